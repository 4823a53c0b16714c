#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpu/fft/job_share.hpp"
#include "cpu/fft/jobs.hpp"
#include "cpu/fft/pool.hpp"

using welkor::cpu_engine::fft_serial_flag;
using welkor::cpu_engine::JobShare;
using welkor::cpu_engine::Pool;
using welkor::cpu_engine::pool_thread_count;
using welkor::cpu_engine::SerialFFTGuard;

namespace {

// Runs `jobs` jobs and returns how often each index was called.
std::vector<int> run_counts(int jobs) {
  std::vector<std::atomic<int>> hits(jobs > 0 ? jobs : 0);
  Pool::get().run(jobs, [&](int i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
  std::vector<int> out;
  for (auto& h : hits) out.push_back(h.load());
  return out;
}

struct EnvVar {
  std::string name;
  EnvVar(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

}  // namespace

TEST(JobPool, EmptyAndNegativeRunsCallNothing) {
  int calls = 0;
  Pool::get().run(0, [&](int) { ++calls; });
  Pool::get().run(-3, [&](int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(JobPool, OneJobRunsInTheCaller) {
  std::thread::id where;
  Pool::get().run(1, [&](int i) {
    EXPECT_EQ(i, 0);
    where = std::this_thread::get_id();
  });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(JobPool, EveryIndexRunsExactlyOnce) {
  for (int jobs : {2, 3, 7, 64, 1000, 100003}) {
    const auto counts = run_counts(jobs);
    for (int i = 0; i < jobs; ++i) ASSERT_EQ(counts[i], 1) << "jobs=" << jobs << " i=" << i;
  }
}

// The cuts of batches of `work` samples per item: every item in exactly one job, no more threads
// than the pool has, and where the threads get fewer than four jobs each, thread shares (the
// pool's contiguous runs of jobs) within a sixteenth of an even split.
template <typename T>
void check_cuts() {
  for (int64_t items = 1; items <= 1100; items += items < 40 ? 1 : 97)
    for (int64_t work : {64, 256, 512, 1024, 4096}) {
      const welkor::cpu_engine::JobCut cut = welkor::cpu_engine::cut_jobs<T>(items, work);
      SCOPED_TRACE(::testing::Message() << "items " << items << " work " << work);
      ASSERT_GE(cut.per_job, 1);
      ASSERT_LT((cut.jobs - 1) * cut.per_job, items);
      ASSERT_GE(cut.jobs * cut.per_job, items);
      ASSERT_GE(cut.threads, 1);
      ASSERT_LE(cut.threads, Pool::get().threads());
      if (cut.threads == 1 || cut.jobs >= 4 * cut.threads) continue;
      const int64_t parts = std::min<int64_t>(cut.threads, cut.jobs);
      const int64_t even = (items + cut.threads - 1) / cut.threads;
      for (int64_t t = 0; t < parts; ++t) {
        const int64_t first = cut.jobs * t / parts * cut.per_job;
        const int64_t last = std::min(items, cut.jobs * (t + 1) / parts * cut.per_job);
        EXPECT_LE(last - first, even + even / 16) << "share " << t << " of " << parts;
      }
    }
}

TEST(JobCuts, EveryItemOnceAndEvenShares) {
  check_cuts<double>();
  check_cuts<float>();
}

TEST(JobPool, ThreadCapLimitsTheThreadsTakingPart) {
  // A cap of 1 runs inline, in order; a cap of 2 lets at most one worker join the caller. Every
  // index still runs exactly once.
  for (int cap : {1, 2}) {
    for (int round = 0; round < 50; ++round) {
      std::mutex mu;
      std::set<std::thread::id> ids;
      std::vector<int> order;
      std::vector<std::atomic<int>> hits(64);
      Pool::get().run(64, [&](int i) {
        hits[i].fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lk(mu);
        ids.insert(std::this_thread::get_id());
        order.push_back(i);
      }, cap);
      ASSERT_LE(static_cast<int>(ids.size()), cap);
      for (auto& h : hits) ASSERT_EQ(h.load(), 1);
      if (cap == 1) {
        ASSERT_EQ(*ids.begin(), std::this_thread::get_id());
        for (int i = 0; i < 64; ++i) ASSERT_EQ(order[i], i);
      }
    }
  }
}

TEST(JobPool, OnEachThreadReachesEveryThreadOnce) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  int calls = 0;
  Pool::get().on_each_thread([&] {
    std::lock_guard<std::mutex> lk(mu);
    ids.insert(std::this_thread::get_id());
    ++calls;
  });
  EXPECT_EQ(calls, Pool::get().threads());
  EXPECT_EQ(static_cast<int>(ids.size()), Pool::get().threads());
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
  SerialFFTGuard serial;  // a serial caller reaches only itself
  Pool::get().on_each_thread([&] { ++calls; });
  EXPECT_EQ(calls, Pool::get().threads() + 1);
}

TEST(JobPool, RunsAfterIdleSpellsReachEveryThread) {
  // Pauses around the workers' spin time (150 us by default) find workers asleep or falling
  // asleep as the caller offers their seats: offers that wake no sleeper leave that worker out of
  // the run, and on_each_thread counts fewer threads. A race in the ordering itself is caught only
  // by chance (its window is a few instructions wide).
  for (int us = 50; us <= 400; us += 10) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    std::mutex mu;
    std::set<std::thread::id> ids;
    Pool::get().on_each_thread([&] {
      std::lock_guard<std::mutex> lk(mu);
      ids.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(static_cast<int>(ids.size()), Pool::get().threads()) << "after " << us << " us";
  }
}

TEST(JobPool, SerialFlagRunsInOrderInTheCaller) {
  SerialFFTGuard guard;
  std::vector<int> order;
  const auto caller = std::this_thread::get_id();
  Pool::get().run(100, [&](int i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(JobPool, GuardsNestAndRestore) {
  ASSERT_FALSE(fft_serial_flag());
  {
    SerialFFTGuard outer;
    {
      SerialFFTGuard inner;
      EXPECT_TRUE(fft_serial_flag());
    }
    EXPECT_TRUE(fft_serial_flag());
  }
  EXPECT_FALSE(fft_serial_flag());
}

TEST(JobPool, ThrowingJobIsRethrownAfterClaimedJobsFinish) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> started{0}, finished{0}, thrown{0};
    bool caught = false;
    try {
      Pool::get().run(256, [&](int i) {
        started.fetch_add(1);
        if (i % 37 == 5) {
          thrown.fetch_add(1);
          throw std::runtime_error("job failed");
        }
        std::this_thread::yield();
        finished.fetch_add(1);
      });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "job failed";
    }
    EXPECT_TRUE(caught);
    EXPECT_GE(thrown.load(), 1);
    // Every job that was claimed had ended before run() returned.
    EXPECT_EQ(started.load(), finished.load() + thrown.load());
  }
  const auto counts = run_counts(500);  // the pool is still usable afterwards
  for (int c : counts) ASSERT_EQ(c, 1);
}

TEST(JobPool, ConcurrentCallersGetTheirOwnResults) {
  constexpr int kCallers = 6, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        const int jobs = 3 + (c * 31 + r * 7) % 90;
        std::vector<long> out(jobs, 0);
        Pool::get().run(jobs, [&](int i) { out[i] += long(c) * 1000 + i; });
        for (int i = 0; i < jobs; ++i)
          if (out[i] != long(c) * 1000 + i) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(JobPool, SerialRunsOverlapPooledRuns) {
  std::atomic<bool> stop{false};
  std::atomic<long> serial_sum{0};
  std::thread serial([&] {
    SerialFFTGuard guard;
    while (!stop.load()) {
      long local = 0;
      Pool::get().run(50, [&](int i) { local += i; });
      serial_sum.store(local);
      EXPECT_EQ(local, 49 * 50 / 2);
    }
  });
  for (int r = 0; r < 300; ++r) {
    const auto counts = run_counts(64);
    for (int c : counts) ASSERT_EQ(c, 1);
  }
  stop.store(true);
  serial.join();
}

TEST(JobShare, OwnerTakesTheFrontOthersTheBackWhileTwoAreLeft) {
  JobShare share;
  share.assign(3, 7);
  EXPECT_EQ(share.claim_front(), 3);
  EXPECT_EQ(share.steal_back(), 6);
  EXPECT_EQ(share.steal_back(), 5);
  EXPECT_EQ(share.steal_back(), -1);  // one job left: the owner's
  EXPECT_EQ(share.claim_front(), 4);
  EXPECT_EQ(share.claim_front(), -1);
  share.assign(0, 5);
  share.close();
  EXPECT_EQ(share.claim_front(), -1);
  EXPECT_EQ(share.steal_back(), -1);
}

TEST(JobShare, ConcurrentClaimsTakeEveryJobOnce) {
  constexpr int kJobs = 20000, kThieves = 3;
  JobShare share;
  share.assign(0, kJobs);
  std::vector<std::atomic<int>> hits(kJobs);
  const auto take = [&](bool owner) {
    for (int i; (i = owner ? share.claim_front() : share.steal_back()) >= 0;)
      hits[i].fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> thieves;
  for (int t = 0; t < kThieves; ++t) thieves.emplace_back(take, false);
  take(true);
  for (auto& t : thieves) t.join();
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(JobPoolSettings, ThreadCountReadsLikeAtoi) {
  const int hw = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    const char* value;
    int expect;
  } cases[] = {{"0", hw}, {"", hw}, {"abc", hw}, {"8x", 8}, {" 3", 3}, {"1", 1},
               {"-2", 1}, {"999999", 4096}};
  for (const Case& c : cases) {
    EnvVar v("WELKOR_CPU_THREADS", c.value);
    EXPECT_EQ(pool_thread_count(), c.expect) << "'" << c.value << "'";
  }
  EXPECT_EQ(pool_thread_count(), hw);
}

// Runs only in the CTest entries that set WELKOR_CPU_THREADS for the whole process.
TEST(JobPoolEnv, PoolSizeFollowsTheSetting) {
  const char* expect = std::getenv("WELKOR_EXPECT_POOL_THREADS");
  if (expect == nullptr) GTEST_SKIP() << "needs WELKOR_EXPECT_POOL_THREADS";
  EXPECT_EQ(Pool::get().threads(), std::atoi(expect));
  std::vector<int> order;
  std::thread::id caller = std::this_thread::get_id();
  Pool::get().run(20, [&](int i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}
