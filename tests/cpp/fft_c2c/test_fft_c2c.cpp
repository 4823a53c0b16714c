// Batched complex FFT front end: every path against a long-double DFT, partial tiles, streaming
// stores, the Bluestein switch, brief batches, refused lengths and concurrent callers.
#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/fft/c2c.hpp"
#include "dft_reference.hpp"

namespace ce = welkor::cpu_engine;
using welkor::test::cld;

template <typename T>
using CVec = std::vector<std::complex<T>>;

template <typename T>
CVec<T> random_batch(int64_t rows, int n, unsigned seed) {
  const auto v = welkor::test::random_row<T>(2 * static_cast<size_t>(rows) * n, seed);
  CVec<T> x(static_cast<size_t>(rows) * n);
  for (size_t i = 0; i < x.size(); ++i) x[i] = {v[2 * i], v[2 * i + 1]};
  return x;
}

// Worst error / bar of the first and the last row of y = fft_c2c(x) (the last one may sit in a
// partial tile).
template <typename T>
double batch_error(const CVec<T>& x, const CVec<T>& y, int64_t rows, int n, bool inverse) {
  double worst = 0;
  for (int64_t r : {int64_t{0}, rows - 1}) {
    const T* xr = reinterpret_cast<const T*>(x.data() + r * n);
    const T* yr = reinterpret_cast<const T*>(y.data() + r * n);
    const double e = welkor::test::rel_rms(yr, welkor::test::naive_dft(xr, n, inverse),
                                           inverse ? 1.0L / n : 1.0L);
    worst = std::max(worst, e / welkor::test::accuracy_bar<T>(n));
  }
  return worst;
}

template <typename T>
void check_paths() {
  // Tile: 1, 12, 18, 44, 52, 37, 82, 782; row: 16, 20, 24, 36, 48, 100, 1680; Bluestein: 41, 47, 97.
  for (int n : {1, 2, 3, 12, 16, 18, 20, 24, 36, 37, 41, 44, 47, 48, 52, 82, 97, 100, 782, 1680})
    for (bool inverse : {false, true}) {
      const int64_t rows = 9;
      const auto x = random_batch<T>(rows, n, n);
      CVec<T> y(x.size());
      ce::fft_c2c(x.data(), y.data(), rows, n, inverse);
      EXPECT_LT(batch_error(x, y, rows, n, inverse), 1.0) << "n=" << n << " inverse=" << inverse;
      CVec<T> in = x;
      ce::fft_c2c(in.data(), in.data(), rows, n, inverse);
      EXPECT_EQ(in, y) << "in place, n=" << n;
    }
}

TEST(FftC2C, EveryPathMatchesLongDoubleDft) {
  check_paths<double>();
  check_paths<float>();
}

// Sets WELKOR_BLUE_MULT for one scope.
struct BlueMult {
  explicit BlueMult(const char* v) { setenv("WELKOR_BLUE_MULT", v, 1); }
  ~BlueMult() { unsetenv("WELKOR_BLUE_MULT"); }
};

TEST(FftC2C, ForcedBluesteinGivesTheSameTransform) {
  BlueMult all("0");
  for (int n : {1, 4, 16, 12, 1024, 100})
    for (bool inverse : {false, true}) {
      const auto x = random_batch<double>(3, n, n);
      CVec<double> y(x.size());
      ce::fft_c2c(x.data(), y.data(), 3, n, inverse);
      EXPECT_LT(batch_error(x, y, 3, n, inverse), 1.0) << n;
    }
}

// Tile output of one lane out of V leaves the other rows alone, also with element tails, with
// plain and with streaming stores.
// Tiles of V lanes, wide or half-wide.
template <typename T, int V>
void check_partial_tile_out() {
  for (bool nt : {false, true})
    for (int n : {1, 3, 7, 8, 13})
      for (int nv : {1, 3, 5, V}) {
        if (nv > V) continue;
        std::vector<T> rr(static_cast<size_t>(V) * n), ri(rr.size());
        for (size_t i = 0; i < rr.size(); ++i) {
          rr[i] = static_cast<T>(i);
          ri[i] = -static_cast<T>(i) - T(0.5);
        }
        const std::complex<T> sentinel(T(7777), T(-7777));
        CVec<T> y(static_cast<size_t>(V + 1) * n, sentinel);
        ce::tile_out<T, V>(rr.data(), ri.data(), y.data(), 1, nv, n, T(0.5), nt);  // rows 1 .. nv
        for (int row = 0; row <= V; ++row)
          for (int k = 0; k < n; ++k) {
            const int v = row - 1;
            const std::complex<T> expect =
                v >= 0 && v < nv ? std::complex<T>(T(0.5) * rr[k * V + v], T(0.5) * ri[k * V + v]) : sentinel;
            ASSERT_EQ(y[static_cast<size_t>(row) * n + k], expect)
                << "n=" << n << " nv=" << nv << " row=" << row << " nt=" << nt;
          }
      }
}

TEST(FftC2C, TileOutputWritesOnlyValidLanes) {
  check_partial_tile_out<double, 8>();
  check_partial_tile_out<double, 4>();
  check_partial_tile_out<float, 16>();
  check_partial_tile_out<float, 8>();
}

// A row alone runs in a half-wide tile, a batch of 64 rows on one thread in wide tiles: each row
// gets the same bits either way (fixed radices, the symmetric prime passes, Rader).
template <typename T>
void check_tile_widths() {
  const ce::SerialFFTGuard serial;
  const int64_t rows = 64;
  for (int n : {12, 18, 37, 82, 97, 782})
    for (bool inverse : {false, true}) {
      const auto x = random_batch<T>(rows, n, 40u + n);
      CVec<T> y(x.size());
      ce::fft_c2c(x.data(), y.data(), rows, n, inverse);
      for (int64_t r : {0, 5, 63}) {
        CVec<T> alone(static_cast<size_t>(n));
        ce::fft_c2c(x.data() + r * n, alone.data(), 1, n, inverse);
        EXPECT_EQ(alone, CVec<T>(y.begin() + r * n, y.begin() + (r + 1) * n))
            << "n=" << n << " row " << r << " inverse=" << inverse;
      }
    }
}

TEST(FftC2C, TileRowsGetTheirBitsInTilesOfEitherWidth) {
  check_tile_widths<double>();
  check_tile_widths<float>();
}

TEST(FftC2C, TilePathAroundTheStreamingThreshold) {
  // n = 12 takes the tile path; larger outputs are streamed out.
  const int n = 12;
  const int64_t limit_rows =
      static_cast<int64_t>(ce::stream_output_from(ce::Pool::get().threads())) / (n * 16);
  for (int64_t rows : {limit_rows, limit_rows + 1, int64_t{9}}) {
    const auto x = random_batch<double>(rows, n, 3);
    CVec<double> y(x.size());
    ce::fft_c2c(x.data(), y.data(), rows, n, false);
    const int64_t r0 = rows - 9;  // the last rows: a partial tile
    const CVec<double> xs(x.begin() + r0 * n, x.end()), ys(y.begin() + r0 * n, y.end());
    EXPECT_LT(batch_error(xs, ys, 9, n, false), 1.0) << rows;
  }
}

// Past the bytes the pool keeps in the caches the row engine fetches rows below its own-scratch
// limit ahead, and the tile engine (45, 97 points) tiles below it: every row keeps the bits it
// gets alone, in place as well.
TEST(FftC2C, RowsAroundThePrefetchThresholdKeepTheirBits) {
  const int threads = ce::Pool::get().threads();
  for (int n : {64, 256, 1024, 45, 97})
    for (bool inverse : {false, true}) {
      const int64_t limit_rows =
          static_cast<int64_t>(ce::cached_batch_bytes(ce::kStreamOutputBytes, threads)) / (n * 16);
      for (int64_t rows : {limit_rows, limit_rows + 1}) {
        ASSERT_EQ(ce::prefetch_rows(static_cast<uint64_t>(rows) * n * 16, n * 16, threads),
                  rows > limit_rows);
        const auto x = random_batch<double>(rows, n, 11u + n);
        CVec<double> y(x.size());
        ce::fft_c2c(x.data(), y.data(), rows, n, inverse);
        for (int64_t r : {int64_t{0}, rows / 2, rows - 1}) {
          CVec<double> alone(static_cast<size_t>(n));
          ce::fft_c2c(x.data() + r * n, alone.data(), 1, n, inverse);
          EXPECT_EQ(alone, CVec<double>(y.begin() + r * n, y.begin() + (r + 1) * n))
              << "n=" << n << " rows=" << rows << " row " << r;
        }
        CVec<double> in_place = x;
        ce::fft_c2c(in_place.data(), in_place.data(), rows, n, inverse);
        EXPECT_EQ(in_place, y) << "n=" << n << " rows=" << rows;
      }
    }
}

// A batch is brief (the bindings keep the interpreter lock) by the cost of its path: the most rows
// of a chirp-z length that are brief by that length alone are not, for their convolution costs
// far more; other lengths are brief by their own length.
TEST(FftC2C, BriefBatchesFollowThePathCost) {
  for (int n : {257, 1021})
    for (bool inverse : {false, true}) {
      ASSERT_TRUE(ce::needs_bluestein(n, true));
      ASSERT_TRUE(ce::brief_batch<double>(1, n));
      int64_t rows = 1;
      while (ce::brief_batch<double>(rows + 1, n)) ++rows;
      EXPECT_FALSE(ce::c2c_brief<double>(rows, ce::C2CRoute(n, inverse))) << n;
      EXPECT_FALSE(ce::c2c_brief<float>(2 * rows, ce::C2CRoute(n, inverse))) << n;
    }
  for (int n : {64, 100, 1024})
    for (int64_t rows : {1, 4, 64})
      EXPECT_EQ(ce::c2c_brief<double>(rows, ce::C2CRoute(n, false)), ce::brief_batch<double>(rows, n))
          << n;
}

TEST(FftC2C, StreamCopyWritesExactlyTheBytesAtAnyAlignment) {
  // Heads and tails around the 32-byte vector body, and destinations not 4-byte aligned.
  std::vector<unsigned char> src(300), dst(340);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
  for (size_t shift : {0, 1, 4, 8, 12, 28, 32})
    for (size_t bytes : {0, 4, 8, 28, 32, 36, 64, 100, 256, 292}) {
      std::fill(dst.begin(), dst.end(), 0xEE);
      ce::stream_copy(src.data() + 4, dst.data() + shift, bytes);
      _mm_sfence();
      for (size_t i = 0; i < dst.size(); ++i) {
        const bool inside = i >= shift && i < shift + bytes;
        ASSERT_EQ(dst[i], inside ? src[4 + i - shift] : 0xEE) << shift << " " << bytes << " " << i;
      }
    }
}

TEST(FftC2C, NothingWrittenWithoutRowsOrLength) {
  CVec<float> x(16, {1, 2}), y(16, {5, 5});
  ce::fft_c2c(x.data(), y.data(), 0, 16, false);
  ce::fft_c2c(x.data(), y.data(), 1, 0, false);
  ce::fft_c2c(x.data(), y.data(), 1, -4, true);
  for (const auto& v : y) EXPECT_EQ(v, std::complex<float>(5, 5));
}

TEST(FftC2C, RefusesBluesteinLengthsBeyondIntRange) {
  // 2^29 + 1 = 3 * 178956971: a large prime factor, and M would be 2^31.
  EXPECT_THROW(ce::fft_c2c<float>(nullptr, nullptr, 0, (1 << 29) + 1, false), std::invalid_argument);
}

TEST(FftC2C, ConcurrentCallersGetTheirOwnResults) {
  const int lengths[] = {12, 64, 97, 1000, 13, 4096};
  std::vector<CVec<double>> xs, expect;
  for (int n : lengths) {
    xs.push_back(random_batch<double>(40, n, n));
    expect.emplace_back(xs.back().size());
    ce::fft_c2c(xs.back().data(), expect.back().data(), 40, n, false);
  }
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const int k = (t + i) % 6;
        CVec<double> y(xs[k].size());
        ce::fft_c2c(xs[k].data(), y.data(), 40, lengths[k], false);
        mismatches[t] += y != expect[k];
      }
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}
