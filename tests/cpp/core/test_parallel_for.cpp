/*
 * Checks how parallel_for cuts a range into chunks, on which threads the chunks run, and how
 * exceptions leave it, along with the thread count setting and the grain helper. The layout tests
 * collect the chunks through one helper, while the coverage tests count a hit per item. The thread
 * count is shared by the whole process, so tests whose result depends on it set it first and the
 * fixture puts the old value back. The last test stands outside the fixture because it needs the
 * count the process started with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/threadpool.hpp"

using welkor::chunk_grain;
using welkor::get_num_threads;
using welkor::max_parallelism;
using welkor::parallel_for;
using welkor::set_num_threads;

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Chunks may run at the same time and end in any order, so the mutex guards the list and the sort
// makes it comparable with a fixed layout.
Ranges chunks_of(int64_t n, int64_t grain) {
  Ranges out;
  std::mutex mu;
  parallel_for(n, grain, [&](int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lk(mu);
    out.emplace_back(b, e);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Restores the automatic thread count after each test.
class ParallelFor : public ::testing::Test {
 protected:
  void TearDown() override { set_num_threads(initial_); }
  // Read while the fixture is built, which gtest does anew for each test before its body can
  // change the count.
  int initial_ = get_num_threads();
};

}  // namespace

TEST_F(ParallelFor, NothingForEmptyRanges) {
  EXPECT_TRUE(chunks_of(0, 1).empty());
  EXPECT_TRUE(chunks_of(-5, 1).empty());
}

TEST_F(ParallelFor, ChunkLayout) {
  set_num_threads(4);
  // The chunk size is n / threads rounded up, or the grain if that is larger. For 10 items on 4
  // threads it is 3, leaving one item for the last chunk; for 100 items with grain 50 it is 50
  // instead of 25, so only two chunks are made.
  struct Case {
    int64_t n, grain;
    Ranges expect;
  } cases[] = {
      {10, 0, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 1, {{0, 3}, {3, 6}, {6, 9}}},  // the fourth chunk is empty and never called
      {100, 50, {{0, 50}, {50, 100}}},
      {100, 1000, {{0, 100}}},
      {1, 1, {{0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(chunks_of(c.n, c.grain), c.expect) << c.n << "/" << c.grain;
}

TEST_F(ParallelFor, CoversEveryItemOnceForManyShapes) {
  for (int threads : {2, 3, 8, 64}) {
    set_num_threads(threads);
    for (int64_t n : {2, 7, 63, 1000, 100001}) {
      // The counters are atomic so that an item wrongly given to two threads shows up as a count
      // of 2 and not as a data race.
      std::vector<std::atomic<int>> hits(n);
      parallel_for(n, 3, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
      });
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " " << n;
    }
  }
}

TEST_F(ParallelFor, OneThreadRunsInline) {
  set_num_threads(1);
  const auto caller = std::this_thread::get_id();
  // A plain int is enough, since the single chunk runs on the calling thread.
  int calls = 0;
  parallel_for(1000, 1, [&](int64_t b, int64_t e) {
    ++calls;
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 1000);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
  EXPECT_EQ(calls, 1);
}

TEST_F(ParallelFor, NestedCallsRunInline) {
  set_num_threads(4);
  std::atomic<int> inner_calls{0}, bad{0};
  parallel_for(8, 1, [&](int64_t, int64_t) {
    parallel_for(100, 1, [&](int64_t b, int64_t e) {
      inner_calls.fetch_add(1);
      if (b != 0 || e != 100) bad.fetch_add(1);
    });
  });
  // The 8 outer items make 4 chunks of 2, and each chunk's inner call arrives as one whole range 0
  // to 100.
  EXPECT_EQ(inner_calls.load(), 4);
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ParallelFor, FirstExceptionReachesTheCaller) {
  set_num_threads(4);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0}, ended{0};
    try {
      parallel_for(400, 1, [&](int64_t b, int64_t) {
        started.fetch_add(1);
        // 400 items on 4 threads give chunks starting at 0, 100, 200 and 300. The first two both
        // throw, and either may be the one that reaches the caller.
        if (b == 0 || b == 100) {
          // Counted before the throw, so that a throwing chunk also balances its started count.
          ended.fetch_add(1);
          throw std::runtime_error(b == 0 ? "first" : "second");
        }
        std::this_thread::yield();
        ended.fetch_add(1);
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what == "first" || what == "second") << what;
    }
    EXPECT_EQ(started.load(), ended.load());  // started chunks had all finished
  }
  EXPECT_EQ(chunks_of(10, 0).size(), 4u);  // still usable
}

TEST_F(ParallelFor, EmptyFunctionThrowsBadFunctionCall) {
  set_num_threads(4);
  std::function<void(int64_t, int64_t)> empty;
  // The exception has to come out of the threaded path here and out of the inline path below.
  EXPECT_THROW(parallel_for(100, 1, empty), std::bad_function_call);
  set_num_threads(1);
  EXPECT_THROW(parallel_for(100, 1, empty), std::bad_function_call);
}

TEST_F(ParallelFor, ConcurrentCallersAreSerialisedAndCorrect) {
  set_num_threads(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < 100; ++r) {
        const int64_t n = 50 + c * 13 + r;
        // Each caller has its own vector and the chunks don't overlap, so the writes need no lock.
        std::vector<int64_t> v(n, 0);
        parallel_for(n, 2, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) v[i] = i * c;
        });
        for (int64_t i = 0; i < n; ++i)
          if (v[i] != i * c) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ParallelFor, ManyRequestedThreadsShareTheWorkers) {
  set_num_threads(4096);  // more chunks than the pool can have workers
  std::vector<std::atomic<int>> hits(10000);
  parallel_for(10000, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST_F(ParallelFor, ThreadCountSettings) {
  set_num_threads(-5);
  // A negative request is stored as 0, yet max_parallelism() still reports at least one thread.
  EXPECT_EQ(get_num_threads(), 0);
  EXPECT_GE(max_parallelism(), 1);
  set_num_threads(5);
  EXPECT_EQ(get_num_threads(), 5);
  EXPECT_EQ(max_parallelism(), 5);
}

TEST_F(ParallelFor, ChunkGrain) {
  set_num_threads(8);
  EXPECT_EQ(chunk_grain(512, 1000), 32);
  EXPECT_EQ(chunk_grain(4096, 10), 8);
  EXPECT_EQ(chunk_grain(1, 1 << 30), 131072);
  // The grain can exceed the item count: one item still gets the minimum of 8.
  EXPECT_EQ(chunk_grain(400, 1), 8);
  EXPECT_EQ(chunk_grain(0, 1000), 8);  // a zero frame length never reaches the division
  for (int n_fft : {1, 3, 400, 1023, 65536})
    for (int64_t total : {1, 17, 1000, 123457}) {
      const int64_t g = chunk_grain(n_fft, total);
      EXPECT_GE(g, 8);
      EXPECT_EQ(g % 8, 0);
    }
}

// The initial thread count comes from the environment at load; CTest runs this with each setting.
TEST(ParallelForEnv, InitialThreadCount) {
  const char* expect = std::getenv("WELKOR_EXPECT_THREADS");
  if (expect == nullptr) GTEST_SKIP() << "needs WELKOR_EXPECT_THREADS";
  EXPECT_EQ(get_num_threads(), std::atoi(expect));
  // Whatever the block time, results are the same.
  std::atomic<long> sum{0};
  // Each round adds 0 + 1 + ... + 999 = 499500, so three rounds give 1498500. The sleep between
  // them lets the next call start after an idle spell.
  for (int r = 0; r < 3; ++r) {
    parallel_for(1000, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) sum.fetch_add(i);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(sum.load(), 3L * 999 * 1000 / 2);
}
