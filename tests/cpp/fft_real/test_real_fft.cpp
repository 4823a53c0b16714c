// Real FFT engine: split/merge, the four paths of rfft/irfft, against a long-double DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/fft/pool.hpp"
#include "cpu/fft/real.hpp"

namespace ce = welkor::cpu_engine;
using ld = long double;
using cld = std::complex<ld>;

namespace {

constexpr ld kTwoPi = 6.283185307179586476925286766559L;

// Bins 0 .. nout-1 of the unnormalised DFT of a complex sequence, sign -1 forward, +1 inverse.
std::vector<cld> dft(const std::vector<cld>& x, int sign, size_t nout = 0) {
  const size_t n = x.size();
  if (nout == 0) nout = n;
  std::vector<cld> w(n);
  for (size_t j = 0; j < n; ++j) {
    const ld a = sign * kTwoPi * static_cast<ld>(j) / n;
    w[j] = cld(std::cos(a), std::sin(a));
  }
  std::vector<cld> y(nout);
  for (size_t k = 0; k < nout; ++k) {
    cld acc = 0;
    for (size_t t = 0, kt = 0; t < n; ++t, kt = (kt + k) % n) acc += x[t] * w[kt];
    y[k] = acc;
  }
  return y;
}

template <typename T>
std::vector<T> random_reals(size_t count, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<T> v(count);
  for (auto& e : v) e = static_cast<T>(d(g));
  return v;
}

template <typename T>
std::vector<std::complex<T>> random_bins(size_t count, unsigned seed) {
  auto re = random_reals<T>(2 * count, seed);
  std::vector<std::complex<T>> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = {re[2 * i], re[2 * i + 1]};
  return v;
}

template <typename T>
ld tol(int n) {
  const ld eps = std::numeric_limits<T>::epsilon();
  return 20 * eps * (std::log2(static_cast<ld>(n) + 1) + 1);
}

// Bins 0 .. n/2 of the DFT of one real row.
template <typename T>
std::vector<cld> ref_rfft(const T* x, int n) {
  std::vector<cld> c(x, x + n);
  return dft(c, -1, n / 2 + 1);
}

// Inverse of one row given by its bins: Hermitian extension, bins 0 and n/2 taken as real.
template <typename T>
std::vector<ld> ref_irfft(const std::complex<T>* X, int n) {
  std::vector<cld> P(n);
  for (int k = 0; k <= n / 2; ++k) {
    cld v(X[k].real(), X[k].imag());
    if (k == 0 || 2 * k == n) v = cld(v.real(), 0);
    P[k] = v;
    if (k > 0 && n - k != k) P[n - k] = std::conj(v);
  }
  auto y = dft(P, +1);
  std::vector<ld> r(n);
  for (int t = 0; t < n; ++t) r[t] = y[t].real() / n;
  return r;
}

template <typename T>
ld max_err(const std::complex<T>* y, const std::vector<cld>& ref) {
  ld e = 0, scale = 1;
  for (size_t k = 0; k < ref.size(); ++k) {
    e = std::max(e, std::abs(cld(y[k].real(), y[k].imag()) - ref[k]));
    scale = std::max(scale, std::abs(ref[k]));
  }
  return e / scale;
}

template <typename T>
ld max_err(const T* y, const std::vector<ld>& ref) {
  ld e = 0, scale = 1;
  for (size_t t = 0; t < ref.size(); ++t) {
    e = std::max(e, std::fabs(static_cast<ld>(y[t]) - ref[t]));
    scale = std::max(scale, std::fabs(ref[t]));
  }
  return e / scale;
}

const char* path_name(ce::RealPath p) {
  switch (p) {
    case ce::RealPath::Row: return "row";
    case ce::RealPath::Bluestein: return "bluestein";
    case ce::RealPath::OddTile: return "odd tile";
    case ce::RealPath::EvenTile: return "even tile";
  }
  return "?";
}

template <typename T>
class RealFFT : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RealFFT, Precisions);

}  // namespace

// A batch is brief (the bindings keep the interpreter lock) by the cost of its path: chirp-z rows
// (odd 3 * 67, even 2 * 67) brief by their own length are not, for their convolution costs more.
TEST(RealPath, BriefBatchesFollowThePathCost) {
  ASSERT_EQ(std::getenv("WELKOR_BLUE_MULT"), nullptr) << "the paths below are for the default";
  for (int n : {3 * 67, 134})
    for (bool inverse : {false, true}) {
      ASSERT_EQ(ce::real_path(n), ce::RealPath::Bluestein);
      int64_t rows = 1;
      while (ce::brief_batch<double>(rows + 1, n)) ++rows;
      EXPECT_FALSE(ce::real_brief<double>(rows, ce::RealRoute(n), inverse)) << n;
      EXPECT_FALSE(ce::real_brief<float>(2 * rows, ce::RealRoute(n), inverse)) << n;
    }
  for (int n : {64, 100, 37, 1024})
    for (int64_t rows : {1, 4, 64})
      EXPECT_EQ(ce::real_brief<double>(rows, ce::RealRoute(n), true), ce::brief_batch<double>(rows, n))
          << n;
  // A direct prime costs its direct DFT's work.
  for (int64_t rows : {1, 4, 64})
    EXPECT_EQ(ce::real_brief<double>(rows, ce::RealRoute(97), false),
              ce::brief_batch<double>(rows, ce::direct_real_work(97)))
        << rows;
}

TEST(RealPath, ChoiceWithDefaultMultiplier) {
  ASSERT_EQ(std::getenv("WELKOR_BLUE_MULT"), nullptr) << "the choice below is for the default";
  const struct {
    int n;
    ce::RealPath path;
  } cases[] = {
      {16, ce::RealPath::EvenTile},  {24, ce::RealPath::EvenTile}, {30, ce::RealPath::EvenTile},
      {32, ce::RealPath::Row},       {40, ce::RealPath::Row},      {48, ce::RealPath::Row},
      {56, ce::RealPath::Row},       {64, ce::RealPath::Row},      {1024, ce::RealPath::Row},
      {100, ce::RealPath::EvenTile}, {104, ce::RealPath::EvenTile}, {37, ce::RealPath::OddTile},
      {41, ce::RealPath::OddTile},   {82, ce::RealPath::EvenTile}, {106, ce::RealPath::EvenTile},
      {134, ce::RealPath::Bluestein}, {183, ce::RealPath::OddTile}, {3 * 67, ce::RealPath::Bluestein},
      // Odd primes from 17 up to 256 are transformed directly.
      {17, ce::RealPath::OddTile},   {67, ce::RealPath::OddTile},  {97, ce::RealPath::OddTile},
      {251, ce::RealPath::OddTile},  {257, ce::RealPath::Bluestein},
      {1, ce::RealPath::OddTile},    {2, ce::RealPath::EvenTile},
      // Even lengths follow the gate of their half length: 4 * 53 and 4 * 61 stay on the tile
      // engine with the complex transforms of 2 * 53 and 2 * 61.
      {212, ce::RealPath::EvenTile}, {244, ce::RealPath::EvenTile},
  };
  for (const auto& c : cases) EXPECT_EQ(ce::real_path(c.n), c.path) << "n = " << c.n;
}

// The split of the pairs' FFT gives the real spectrum, and the merge turns it back; m covers the
// all-scalar tails (m < 6 double, m < 10 float), odd and even m, and several vector blocks.
TYPED_TEST(RealFFT, SplitAndMergeMatchTheDft) {
  using T = TypeParam;
  for (int m = 1; m <= 70; ++m) {
    const int n = 2 * m;
    auto x = random_reals<T>(n, 100 + m);
    std::vector<cld> pairs(m);
    for (int j = 0; j < m; ++j) pairs[j] = cld(x[2 * j], x[2 * j + 1]);
    const auto Zl = dft(pairs, -1);
    std::vector<T> Z(2 * m);
    for (int j = 0; j < m; ++j) {
      Z[2 * j] = static_cast<T>(Zl[j].real());
      Z[2 * j + 1] = static_cast<T>(Zl[j].imag());
    }
    const auto& st = ce::split_tw<T>(n);
    std::vector<std::complex<T>> y(m + 1, {T(7), T(7)});
    ce::rfft_split(Z.data(), y.data(), m, st);
    const auto ref = ref_rfft(x.data(), n);
    EXPECT_LT(max_err(y.data(), ref), tol<T>(n)) << "m = " << m;
    EXPECT_EQ(y[0].imag(), T(0));
    EXPECT_EQ(y[m].imag(), T(0));

    // Merge of the exact bins, with junk in the imaginary parts of bins 0 and m.
    std::vector<std::complex<T>> X(m + 1);
    for (int k = 0; k <= m; ++k)
      X[k] = {static_cast<T>(ref[k].real()), static_cast<T>(ref[k].imag())};
    X[0].imag(T(3));
    X[m].imag(T(-5));
    std::vector<T> z(2 * m, T(7));
    ce::irfft_merge(X.data(), z.data(), m, st);
    std::vector<std::complex<T>> zc(m);
    for (int j = 0; j < m; ++j) zc[j] = {z[2 * j], z[2 * j + 1]};
    EXPECT_LT(max_err(zc.data(), Zl), tol<T>(n)) << "m = " << m;
  }
}

TYPED_TEST(RealFFT, SplitTableIsCachedAndMatchesTileTwiddles) {
  using T = TypeParam;
  const int n = 1000;
  const auto& a = ce::split_tw<T>(n);
  EXPECT_EQ(&a, &ce::split_tw<T>(n));
  ASSERT_EQ(a.w.size(), size_t(2 * (n / 2) + 3));
  const auto& tw = ce::twiddle_cache(n);
  for (int k = 0; k <= n / 2; ++k) {
    EXPECT_EQ(a.w[2 * k], static_cast<T>(tw[k].real())) << k;
    EXPECT_EQ(a.w[2 * k + 1], static_cast<T>(tw[k].imag())) << k;
  }
}

// Every path against the long-double DFT, for row counts that leave partial tiles; the inverse
// gets junk imaginary parts at bins 0 and n/2, which must not reach any row.
TYPED_TEST(RealFFT, AllPathsMatchTheDft) {
  using T = TypeParam;
  const int lengths[] = {1,   2,   3,   4,   5,   6,   7,   8,   9,   12,  15,  16,
                         25,  30,  32,  37,  41,  48,  64,  82,  100, 104, 106, 121,
                         125, 128, 135, 210, 240, 254, 255, 256, 1025,
                         17,  61,  67,  97,  251};  // direct primes
  bool seen[4] = {};
  for (int n : lengths) {
    seen[static_cast<int>(ce::real_path(n))] = true;
    const int nb = n / 2 + 1;
    for (int rows : {1, 2, 3, 9, 17}) {
      SCOPED_TRACE(::testing::Message() << "n = " << n << " rows = " << rows << " path "
                                        << path_name(ce::real_path(n)));
      auto x = random_reals<T>(size_t(rows) * n, n * 31 + rows);
      std::vector<std::complex<T>> y(size_t(rows + 1) * nb, {T(9), T(9)});
      ce::rfft(x.data(), y.data(), rows, n);
      for (int r = 0; r < rows; ++r)
        EXPECT_LT(max_err(y.data() + size_t(r) * nb, ref_rfft(x.data() + size_t(r) * n, n)),
                  tol<T>(n));
      for (int k = 0; k < nb; ++k) EXPECT_EQ(y[size_t(rows) * nb + k], std::complex<T>(9, 9));

      auto X = random_bins<T>(size_t(rows) * nb, n * 57 + rows);
      std::vector<T> xi(size_t(rows + 1) * n, T(9));
      ce::irfft(X.data(), xi.data(), rows, n);
      for (int r = 0; r < rows; ++r)
        EXPECT_LT(max_err(xi.data() + size_t(r) * n, ref_irfft(X.data() + size_t(r) * nb, n)),
                  tol<T>(n));
      for (int t = 0; t < n; ++t) EXPECT_EQ(xi[size_t(rows) * n + t], T(9));

      std::vector<T> back(size_t(rows) * n);
      ce::irfft(y.data(), back.data(), rows, n);
      std::vector<ld> xl(x.begin(), x.end());
      EXPECT_LT(max_err(back.data(), xl), tol<T>(n));
    }
  }
  for (int p = 0; p < 4; ++p) EXPECT_TRUE(seen[p]) << "path " << p << " not covered";
}

TYPED_TEST(RealFFT, SmallestLengthsAreExact) {
  using T = TypeParam;
  const T x1[] = {T(2.5), T(-1.25)};
  std::complex<T> y1[2];
  ce::rfft(x1, y1, 2, 1);  // n = 1: one pair, each bin is the sample
  EXPECT_EQ(y1[0].real(), T(2.5));
  EXPECT_EQ(y1[1].real(), T(-1.25));
  EXPECT_EQ(y1[0].imag(), T(0));

  const T x2[] = {T(3), T(5)};
  std::complex<T> y2[2];
  ce::rfft(x2, y2, 1, 2);
  EXPECT_EQ(y2[0], std::complex<T>(8, 0));
  EXPECT_EQ(y2[1], std::complex<T>(-2, 0));
  const std::complex<T> X2[] = {{T(8), T(4)}, {T(-2), T(6)}};
  T back[2];
  ce::irfft(X2, back, 1, 2);
  EXPECT_EQ(back[0], T(3));
  EXPECT_EQ(back[1], T(5));
}

TYPED_TEST(RealFFT, ZeroRowsWriteNothing) {
  using T = TypeParam;
  for (int n : {7, 41, 64, 100}) {
    std::vector<T> x(n, T(1));
    std::vector<std::complex<T>> y(n, {T(4), T(4)});
    ce::rfft(x.data(), y.data(), 0, n);
    std::vector<T> z(n, T(4));
    ce::irfft(y.data(), z.data(), 0, n);
    for (auto v : y) EXPECT_EQ(v, std::complex<T>(4, 4));
    for (auto v : z) EXPECT_EQ(v, T(4));
  }
}

// The serial flag runs all jobs in the calling thread; results are the same bits.
TYPED_TEST(RealFFT, SerialRunMatchesPooledRun) {
  using T = TypeParam;
  for (int n : {41, 64, 99, 100}) {
    const int rows = 40, nb = n / 2 + 1;
    auto x = random_reals<T>(size_t(rows) * n, n);
    std::vector<std::complex<T>> a(size_t(rows) * nb), b(a.size());
    ce::rfft(x.data(), a.data(), rows, n);
    {
      ce::SerialFFTGuard serial;
      ce::rfft(x.data(), b.data(), rows, n);
    }
    EXPECT_EQ(a, b) << "n = " << n;
  }
}

// Lengths over every path: row (32, 1000), even tile (30, 100), odd tile with a sub-transform
// (15, 105 = 3·5·7, 255 with a prime 17, 1025 with a prime 41, 2025), odd tile of one prime
// radix (7, 13), direct primes (37, 41, 97), Bluestein odd (1021) and even (2042), small lengths
// with a larger prime factor (106), and 1, 2.
constexpr int kIsolationLengths[] = {1,   2,   7,   13,   15,   30,   32,   37,   41,  97,
                                     100, 105, 106, 255, 1000, 1021, 1025, 2025, 2042};

template <typename V>
bool same_bits(const V* a, const V* b, size_t count) {
  return std::memcmp(a, b, count * sizeof(V)) == 0;
}

// Each row of a batch (several tiles and a partial one) gets the bits it gets alone, forward and
// inverse; a NaN in one row and a row 1e5 times louder than the rest change no other row.
TYPED_TEST(RealFFT, EveryRowIsTransformedOnItsOwn) {
  using T = TypeParam;
  using C = std::complex<T>;
  const int rows = 37, nan_row = 3, loud_row = 4;
  for (int n : kIsolationLengths) {
    SCOPED_TRACE(::testing::Message() << "n = " << n << " path " << path_name(ce::real_path(n)));
    const int nb = n / 2 + 1;
    auto x = random_reals<T>(size_t(rows) * n, n * 13);
    std::vector<C> X(size_t(rows) * nb), alone_bins(nb);
    ce::rfft(x.data(), X.data(), rows, n);
    std::vector<T> back(size_t(rows) * n), alone_samples(n);
    ce::irfft(X.data(), back.data(), rows, n);
    for (int r = 0; r < rows; ++r) {
      ce::rfft(x.data() + size_t(r) * n, alone_bins.data(), 1, n);
      EXPECT_TRUE(same_bits(alone_bins.data(), X.data() + size_t(r) * nb, nb)) << "rfft row " << r;
      ce::irfft(X.data() + size_t(r) * nb, alone_samples.data(), 1, n);
      EXPECT_TRUE(same_bits(alone_samples.data(), back.data() + size_t(r) * n, n))
          << "irfft row " << r;
    }

    auto xs = x;
    xs[size_t(nan_row) * n + n / 2] = std::numeric_limits<T>::quiet_NaN();
    for (int t = 0; t < n; ++t) xs[size_t(loud_row) * n + t] *= T(1e5);
    std::vector<C> Xs(X.size());
    ce::rfft(xs.data(), Xs.data(), rows, n);
    auto Xin = X;
    Xin[size_t(nan_row) * nb + nb / 2] = C(std::numeric_limits<T>::quiet_NaN(), T(0));
    for (int k = 0; k < nb; ++k) Xin[size_t(loud_row) * nb + k] *= T(1e5);
    std::vector<T> backs(back.size());
    ce::irfft(Xin.data(), backs.data(), rows, n);
    EXPECT_TRUE(std::isnan(Xs[size_t(nan_row) * nb].real()));
    EXPECT_TRUE(std::isnan(backs[size_t(nan_row) * n]));
    for (int r = 0; r < rows; ++r) {
      if (r == nan_row || r == loud_row) continue;
      EXPECT_TRUE(same_bits(Xs.data() + size_t(r) * nb, X.data() + size_t(r) * nb, nb))
          << "rfft row " << r;
      EXPECT_TRUE(same_bits(backs.data() + size_t(r) * n, back.data() + size_t(r) * n, n))
          << "irfft row " << r;
    }
  }
}

// Long rows split in four steps run the split after the half-length transform, in parts across
// the pool or whole after each row: each bin must get the bits of the half-length complex
// transform followed by one split over the whole row (rfft_split). Half lengths: 128 x 128,
// 256 x 256, 512 x 256, 384 x 256, 300 x 100, 324 x 108, 196 x 180, 200 x 160; one row and
// three, serially (whole rows) and pooled (on a pool of more threads than rows, stage by stage
// and the split in parts); rows of ordinary size and rows of subnormal numbers, where the
// split's vector and scalar formulas (the latter for a few pairs by the middle) round apart.
TYPED_TEST(RealFFT, LongRowsMatchTheHalfLengthTransformAndTheSplit) {
  using T = TypeParam;
  using C = std::complex<T>;
  for (int m : {16384, 65536, 1 << 17, 3 << 15, 30000, 34992, 35280, 32000}) {
    const int n = 2 * m, nb = m + 1;
    SCOPED_TRACE(::testing::Message() << "n = " << n);
    ASSERT_EQ(ce::real_path(n), ce::RealPath::Row);
    ASSERT_TRUE(ce::choose_four_step_factors<T>(m));
    for (auto [rows, scale] : {std::pair{1, T(1)}, std::pair{3, T(1)},
                               std::pair{1, std::numeric_limits<T>::denorm_min() * T(4096)}}) {
      auto x = random_reals<T>(size_t(rows) * n, m + rows);
      for (T& v : x) v *= scale;
      std::vector<C> z(size_t(rows) * m), expect(size_t(rows) * nb);
      {
        // The half-length transform in four steps, as the real path runs it (complex rows of
        // some of these lengths run whole).
        const ce::TableUse tables;
        ce::four_step_batch(
            ce::FourStep<T>(ce::choose_four_step_factors<T>(m), false), rows, T(1), false,
            [&](int64_t r) { return x.data() + size_t(r) * n; },
            [&](int64_t r) { return reinterpret_cast<T*>(z.data() + size_t(r) * m); });
      }
      for (int r = 0; r < rows; ++r)
        ce::rfft_split(reinterpret_cast<const T*>(z.data() + size_t(r) * m),
                       expect.data() + size_t(r) * nb, m, ce::split_tw<T>(n));
      std::vector<C> pooled(expect.size()), serial(expect.size());
      ce::rfft(x.data(), pooled.data(), rows, n);
      {
        ce::SerialFFTGuard serial_only;
        ce::rfft(x.data(), serial.data(), rows, n);
      }
      EXPECT_TRUE(same_bits(pooled.data(), expect.data(), expect.size())) << rows << " " << scale;
      EXPECT_TRUE(same_bits(serial.data(), expect.data(), expect.size())) << rows << " " << scale;
    }
  }
}

// Past the bytes the pool keeps in the caches the row path (64, 256 points) and the odd and even
// tile paths (45, 60; 97 a direct prime) fetch their rows ahead: rows of a batch just past that,
// first, middle and last, still get the bits they get alone.
TYPED_TEST(RealFFT, RowsPastThePrefetchThresholdKeepTheirBits) {
  using T = TypeParam;
  using C = std::complex<T>;
  const int threads = ce::Pool::get().threads();
  const uint64_t limit = ce::cached_batch_bytes(ce::kStreamOutputBytes, threads);
  for (int n : {64, 256, 45, 60, 97}) {
    const int nb = n / 2 + 1;
    const int64_t rf = int64_t(limit / (nb * sizeof(C))) + 1;
    const int64_t ri = int64_t(limit / (n * sizeof(T))) + 1;
    ASSERT_TRUE(ce::prefetch_rows(uint64_t(rf) * nb * sizeof(C), nb * sizeof(C), threads));
    ASSERT_TRUE(ce::prefetch_rows(uint64_t(ri) * n * sizeof(T), n * sizeof(T), threads));
    const auto x = random_reals<T>(size_t(rf) * n, n + 5);
    std::vector<C> X(size_t(rf) * nb), alone_bins(nb);
    ce::rfft(x.data(), X.data(), rf, n);
    for (int64_t r : {int64_t{0}, rf / 2, rf - 1}) {
      ce::rfft(x.data() + size_t(r) * n, alone_bins.data(), 1, n);
      EXPECT_TRUE(same_bits(alone_bins.data(), X.data() + size_t(r) * nb, nb))
          << "n=" << n << " rfft row " << r;
    }
    const auto Xin = random_bins<T>(size_t(ri) * nb, n + 6);
    std::vector<T> y(size_t(ri) * n), alone_samples(n);
    ce::irfft(Xin.data(), y.data(), ri, n);
    for (int64_t r : {int64_t{0}, ri / 2, ri - 1}) {
      ce::irfft(Xin.data() + size_t(r) * nb, alone_samples.data(), 1, n);
      EXPECT_TRUE(same_bits(alone_samples.data(), y.data() + size_t(r) * n, n))
          << "n=" << n << " irfft row " << r;
    }
  }
}
