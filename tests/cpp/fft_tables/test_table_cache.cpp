// The FFT engine's table cache: least recently used tables leave beyond the budget, a drain empties
// it, a removed table stays readable until the calls that may read it have ended, and no result
// depends on what was evicted, also with calls, evictions and drains on many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/fft/c2c.hpp"
#include "cpu/fft/pool.hpp"
#include "cpu/fft/real.hpp"
#include "cpu/fft/table_cache.hpp"

namespace ce = welkor::cpu_engine;

namespace {

struct Blob {
  std::vector<char> data;
  size_t bytes() const { return ce::vector_bytes(data); }
};
struct BlobTag;

std::atomic<int> g_builds{0};

const Blob& blob(int key, size_t size) {
  return ce::cached_table<Blob, BlobTag>(key, [&] {
    ++g_builds;
    return Blob{std::vector<char>(size, static_cast<char>(key))};
  });
}

class TableCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ce::TableCache::get().set_budget(ce::TableCache::kDefaultBudget);
    ce::drain_tables();
  }
};

TEST_F(TableCacheTest, LeastRecentlyUsedTablesLeaveBeyondTheBudget) {
  ce::TableCache& cache = ce::TableCache::get();
  constexpr size_t kB = 1 << 20;
  cache.set_budget(2 * kB + 4096);  // room for two blobs, not three
  const ce::TableUse use;
  g_builds = 0;
  blob(1, kB);
  blob(2, kB);
  blob(1, kB);  // 1 is used after 2 was stored
  blob(3, kB);  // so 2 leaves
  EXPECT_EQ(g_builds, 3);
  EXPECT_LE(cache.cached_bytes(), 2 * kB + 4096);
  blob(1, kB);
  blob(3, kB);
  EXPECT_EQ(g_builds, 3);
  blob(2, kB);  // rebuilt, with the same contents
  EXPECT_EQ(g_builds, 4);
  EXPECT_EQ(blob(2, kB).data, std::vector<char>(kB, 2));
}

TEST_F(TableCacheTest, DrainEmptiesTheCacheWhenNoCallRuns) {
  ce::TableCache& cache = ce::TableCache::get();
  std::vector<std::complex<double>> x(4 * 1009, {1.0, -0.5}), y(x.size());
  ce::fft_c2c(x.data(), y.data(), 4, 1009, false);  // Bluestein: plan and two row plans
  EXPECT_GT(cache.cached_bytes(), 0u);
  ce::drain_tables();
  EXPECT_EQ(cache.cached_bytes(), 0u);
  EXPECT_EQ(cache.retired_bytes(), 0u);
}

TEST_F(TableCacheTest, RepeatedLookUpAfterADrainBuildsTheTableAgain) {
  // The second look-up of one key is served from the thread's record of its last table; once the
  // drain has freed that table, the record must not answer any more.
  ce::TableCache& cache = ce::TableCache::get();
  constexpr size_t kSize = 1 << 12;
  g_builds = 0;
  {
    const ce::TableUse use;
    blob(5, kSize);
    blob(5, kSize);
  }
  EXPECT_EQ(g_builds, 1);
  ce::drain_tables();
  EXPECT_EQ(cache.retired_bytes(), 0u);  // no call ran: freed at once
  const ce::TableUse use;
  EXPECT_EQ(blob(5, kSize).data, std::vector<char>(kSize, 5));
  EXPECT_EQ(g_builds, 2);
  EXPECT_GE(cache.cached_bytes(), kSize);
}

TEST_F(TableCacheTest, RemovedTableLivesUntilTheCallReadingItEnds) {
  ce::TableCache& cache = ce::TableCache::get();
  constexpr size_t kSize = 1 << 16;
  std::atomic<int> stage{0};
  size_t sevens = 0;
  std::thread call([&] {
    const ce::TableUse use;
    const Blob& b = blob(7, kSize);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    sevens = static_cast<size_t>(std::count(b.data.begin(), b.data.end(), char(7)));
  });
  while (stage.load() != 1) std::this_thread::yield();
  ce::drain_tables();
  EXPECT_EQ(cache.cached_bytes(), 0u);
  EXPECT_GE(cache.retired_bytes(), kSize);  // removed, not freed: the call may still read it
  stage = 2;
  call.join();
  EXPECT_EQ(sevens, kSize);
  EXPECT_EQ(cache.retired_bytes(), 0u);  // freed when the call ended
}

// Lengths that reach every cached table: Bluestein plans and their row plans, row plans, split
// twiddles, twiddles, the 11/13 prime tables and Rader plans (17 and 19 in the tile engine).
constexpr int kLengths[] = {1009, 2000, 44, 34, 38, 143, 1000, 36};

struct Case {
  int n;
  int rows;
  std::vector<std::complex<double>> cx;
  std::vector<float> rx;
  std::vector<std::complex<double>> c_out;
  std::vector<std::complex<float>> r_out;
  std::vector<float> ir_out;
};

void run_case(const Case& c, std::vector<std::complex<double>>& c_out,
              std::vector<std::complex<float>>& r_out, std::vector<float>& ir_out) {
  c_out.resize(c.cx.size());
  r_out.resize(static_cast<size_t>(c.rows) * (c.n / 2 + 1));
  ir_out.resize(c.rx.size());
  ce::fft_c2c(c.cx.data(), c_out.data(), c.rows, c.n, c.rows % 2 == 0);
  ce::rfft(c.rx.data(), r_out.data(), c.rows, c.n);
  ce::irfft(r_out.data(), ir_out.data(), c.rows, c.n);
}

std::vector<Case> make_cases() {
  std::mt19937 gen(5);
  std::normal_distribution<double> nd;
  std::vector<Case> cases;
  int rows = 1;
  for (int n : kLengths) {
    Case c{n, rows, {}, {}, {}, {}, {}};
    rows = rows % 5 + 1;
    for (int i = 0; i < c.rows * n; ++i) {
      c.cx.emplace_back(nd(gen), nd(gen));
      c.rx.push_back(static_cast<float>(nd(gen)));
    }
    run_case(c, c.c_out, c.r_out, c.ir_out);
    cases.push_back(std::move(c));
  }
  return cases;
}

template <typename V>
bool same_bits(const std::vector<V>& a, const std::vector<V>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(V)) == 0;
}

TEST_F(TableCacheTest, ResultsDoNotDependOnEvictionsOrDrains) {
  const std::vector<Case> cases = make_cases();  // with the default budget
  ce::TableCache::get().set_budget(64 << 10);   // far below one call's tables for some lengths
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread drainer([&] {
    while (!stop.load()) {
      ce::drain_tables();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      // Half the threads run their jobs serially, half on the shared job pool.
      std::unique_ptr<ce::SerialFFTGuard> serial;
      if (t % 2) serial = std::make_unique<ce::SerialFFTGuard>();
      std::vector<std::complex<double>> c_out;
      std::vector<std::complex<float>> r_out;
      std::vector<float> ir_out;
      for (int i = 0; i < 12; ++i) {
        const Case& c = cases[static_cast<size_t>(t * 7 + i * 3) % cases.size()];
        run_case(c, c_out, r_out, ir_out);
        if (!same_bits(c_out, c.c_out) || !same_bits(r_out, c.r_out) ||
            !same_bits(ir_out, c.ir_out))
          ++mismatches;
      }
    });
  for (auto& th : callers) th.join();
  stop = true;
  drainer.join();
  EXPECT_EQ(mismatches.load(), 0);
  ce::drain_tables();
  EXPECT_EQ(ce::TableCache::get().retired_bytes(), 0u);
}

}  // namespace
