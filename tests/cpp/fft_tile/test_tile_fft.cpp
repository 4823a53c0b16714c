// The tile engine against a long-double naive DFT.
#include <gtest/gtest.h>

#include <algorithm>

#include "tile_reference.hpp"

using namespace welkor::cpu_engine;
using namespace tile_test;

namespace {

// Worst relative RMS error seen per precision, printed at the end of the sweep.
struct Worst {
  double err = 0;
  int n = 0;
  void see(double e, int len) {
    if (e > err) err = e, n = len;
  }
};

// Runs rows (at most V) through one tile with the given schedule and checks every valid lane and
// every padding lane against the reference transforms `ref` of the rows.
template <typename T>
void check_tile(const std::vector<std::vector<cld>>& rows, const std::vector<std::vector<cld>>& ref,
                bool inverse, const std::vector<int>& sched, Worst* worst = nullptr,
                const std::vector<int>& bins = {}) {
  const int n = static_cast<int>(rows[0].size());
  const int nv = static_cast<int>(rows.size());
  int cur = -1;
  const auto y = run_tile<T>(rows, inverse, sched, &cur);
  EXPECT_EQ(cur, static_cast<int>(sched.size() % 2)) << "n = " << n;
  for (int v = 0; v < lanes<T>; ++v) {
    const int row = std::min(v, nv - 1);  // padding lanes repeat the last row
    const double err = rel_rms(y[v], ref[row], bins);
    EXPECT_LE(err, error_bound<T>(n))
        << (sizeof(T) == 8 ? "double" : "float") << " n = " << n << " lane " << v
        << (inverse ? " inverse" : " forward");
    if (worst) worst->see(err, n);
  }
}

template <typename T>
void sweep(int n_max, Worst& worst) {
  for (int n = 1; n <= n_max; ++n) {
    // Partial tiles of every size occur along the sweep; references for two rows keep it fast.
    const int nv = 1 + n % lanes<T>;
    const auto rows = random_rows(nv, n, 1000u + n);
    for (bool inverse : {false, true}) {
      const auto first = naive_dft(rows[0], inverse);
      const auto last = naive_dft(rows[nv - 1], inverse);
      const auto y = run_tile<T>(rows, inverse, factorize_cpu(n));
      // Lane 0, and lanes nv-1 .. V-1, which hold the last row (padding included).
      for (int v = 0; v < lanes<T>; ++v) {
        if (v != 0 && v < nv - 1) continue;
        const double err = rel_rms(y[v], v == 0 ? first : last);
        EXPECT_LE(err, error_bound<T>(n)) << "n = " << n << " lane " << v;
        worst.see(err, n);
      }
    }
  }
}

// Every lane of a half-wide tile holds the bits the same row gets in either half of a wide tile,
// forward and inverse: batches pick the tile width by their rows and threads.
template <typename T>
void check_half_tile(const std::vector<int>& sched, unsigned seed) {
  constexpr int H = lanes<T> / 2;
  int n = 1;
  for (int r : sched) n *= r;
  const auto rows = random_rows(H, n, seed);
  auto twice = rows;  // the wide tile holds the rows in both halves
  twice.insert(twice.end(), rows.begin(), rows.end());
  for (bool inverse : {false, true}) {
    const auto wide = run_tile<T>(twice, inverse, sched);
    const auto half = run_tile<T, H>(rows, inverse, sched);
    for (int v = 0; v < lanes<T>; ++v)
      EXPECT_EQ(wide[v], half[v % H]) << (sizeof(T) == 8 ? "double" : "float") << " n = " << n
                                      << " lane " << v << (inverse ? " inverse" : " forward");
  }
}

}  // namespace

TEST(TileFft, HalfTilesGiveTheBitsOfWideOnes) {
  std::vector<std::vector<int>> schedules;
  for (int n = 1; n <= 320; ++n) schedules.push_back(factorize_cpu(n));
  for (int n : {529, 782, 1201, 3457}) schedules.push_back(factorize_cpu(n));  // symmetric, Rader
  for (const std::vector<int>& sched : {std::vector<int>{6}, {12, 10}, {2, 17}, {23, 4}, {47, 2}})
    schedules.push_back(sched);  // the generic small radix, prime passes after others
  for (size_t i = 0; i < schedules.size(); ++i) {
    check_half_tile<double>(schedules[i], 300u + static_cast<unsigned>(i));
    check_half_tile<float>(schedules[i], 300u + static_cast<unsigned>(i));
  }
}

TEST(TileFft, EveryLengthUpTo320) {
  Worst wd, wf;
  sweep<double>(320, wd);
  sweep<float>(320, wf);
  std::printf("worst relative RMS error, n <= 320: double %.3g (n = %d), float %.3g (n = %d)\n",
              wd.err, wd.n, wf.err, wf.n);
}

TEST(TileFft, LengthOneLeavesTheTileAlone) {
  const auto rows = random_rows(3, 1, 7);
  int cur = -1;
  const auto y = run_tile<double>(rows, false, factorize_cpu(1), &cur);
  EXPECT_EQ(cur, 0);
  for (int v = 0; v < 8; ++v) {
    EXPECT_EQ(y[v][0].real(), static_cast<double>(rows[std::min(v, 2)][0].real()));
    EXPECT_EQ(y[v][0].imag(), static_cast<double>(rows[std::min(v, 2)][0].imag()));
  }
}

// Every bin up to 1000 points, beyond that a fixed sample of 97 bins (the naive reference costs
// n per bin).
static std::vector<int> checked_bins(int n) {
  std::vector<int> bins;
  if (n > 1000)
    for (int i = 0; i < 97; ++i) bins.push_back(static_cast<int>((i * 7919LL + i * i) % n));
  return bins;
}

// Lengths through each prime pass (direct up to 4093, Rader from 191 up to 3457 = 2^7 * 27 + 1);
// three rows in a tile, padding lanes checked too.
TEST(TileFft, PrimePassesAndAwkwardLengths) {
  Worst wd, wf;
  for (int n : {11, 13, 17, 23, 34, 121, 141, 169, 187, 289, 529, 782, 1000, 2 * 3 * 5 * 7 * 11,
                4 * 9 * 25 * 13, 191, 193 * 4, 1201, 3457, 4093}) {
    const auto rows = random_rows(3, n, 50u + n);
    const std::vector<int> bins = checked_bins(n);
    for (bool inverse : {false, true}) {
      std::vector<std::vector<cld>> ref;
      for (const auto& r : rows) ref.push_back(naive_dft(r, inverse, bins));
      check_tile<double>(rows, ref, inverse, factorize_cpu(n), &wd, bins);
      check_tile<float>(rows, ref, inverse, factorize_cpu(n), &wf, bins);
    }
  }
  std::printf("worst relative RMS error, prime passes: double %.3g (n = %d), float %.3g (n = %d)\n",
              wd.err, wd.n, wf.err, wf.n);
}

TEST(TileFft, DirectPassScratchSize) {
  const auto rows = random_rows(1, 141, 3);
  run_tile<double>(rows, false, factorize_cpu(141));
  // The legs, then their mirrored sums and differences.
  EXPECT_EQ(tile_scratch<double>().prime.size(), 2u * 47 * 8 + 4u * 23 * 8);
}

// Hand-made schedules reach the generic small-radix pass (6, 8, 10, 12, 14, 15, also 1) and mix
// every pass kind, including Rader after other passes (Ls > 1).
TEST(TileFft, HandMadeSchedules) {
  const std::vector<std::vector<int>> schedules = {
      {6}, {8}, {10}, {12}, {14}, {15}, {1, 6}, {8, 3}, {12, 10}, {6, 14, 15}, {3, 5, 7},
      {2, 17}, {17, 2}, {9, 17}, {23, 4}, {11, 13}, {13, 11, 2}, {25, 4, 9}, {47, 2}, {2, 47}, {2, 73},
      {4, 4, 4}, {16, 1}, {7, 7}, {5, 5, 5}};
  for (const auto& sched : schedules) {
    int n = 1;
    for (int r : sched) n *= r;
    const auto rows = random_rows(2, n, 99u + n);
    for (bool inverse : {false, true}) {
      std::vector<std::vector<cld>> ref;
      for (const auto& r : rows) ref.push_back(naive_dft(r, inverse));
      SCOPED_TRACE(::testing::Message() << "schedule of n = " << n << ", first radix " << sched[0]);
      check_tile<double>(rows, ref, inverse, sched);
      check_tile<float>(rows, ref, inverse, sched);
    }
  }
}
