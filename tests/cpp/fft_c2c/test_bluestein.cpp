// Bluestein transform: the path gate, sizes, plan contents and rows against a long-double DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/fft/bluestein.hpp"
#include "dft_reference.hpp"

namespace ce = welkor::cpu_engine;
using welkor::test::cld;

TEST(Bluestein, LargestPrimeFactor) {
  const std::pair<int, int> cases[] = {{1, 1},   {2, 2},    {4, 2},    {12, 3},   {37, 37},
                                       {49, 7},  {82, 41},  {94, 47},  {782, 23}, {1024, 2},
                                       {10007, 10007}, {2 * 10007, 10007}, {2147483647, 2147483647},
                                       {65536 * 3, 3}};
  for (const auto& [n, p] : cases) EXPECT_EQ(ce::largest_prime_factor(n), p) << n;
}

TEST(Bluestein, ConvolutionLength) {
  const std::pair<int, int> cases[] = {{1, 16}, {8, 16}, {9, 32}, {97, 256}, {129, 512}, {1 << 29, 1 << 30}};
  for (const auto& [n, M] : cases) EXPECT_EQ(ce::bluestein_M(n), M) << n;
}

// The plans' convolution length: a row-engine length from 2n - 1 on (n + n/2 for real rows of odd
// length), at most twice the power of two above that for accuracy, the same in both precisions.
TEST(Bluestein, PlanConvolutionLength) {
  struct Case {
    int n;
    bool real;
  };
  const Case cases[] = {{1, false}, {9, false}, {41, true}, {97, false}, {1021, false},
                        {1021, true}, {1367, true}, {10007, false}, {10007, true}, {65537, false}};
  for (const Case& c : cases) {
    const int need = c.real ? c.n + c.n / 2 : 2 * c.n - 1;
    const int M = c.real ? ce::real_bluestein_plan<double>(c.n, false).M
                         : ce::bluestein_plan<double>(c.n, false).M;
    EXPECT_GE(M, need) << c.n;
    EXPECT_LE(M, ce::pow2_length(2 * need)) << c.n;
    EXPECT_TRUE(ce::row_engine_ok(M)) << c.n;
    EXPECT_EQ(M, c.real ? ce::real_bluestein_plan<float>(c.n, true).M
                        : ce::bluestein_plan<float>(c.n, true).M) << c.n;
  }
  // 20160 = 2^6 3^2 5 7 and its neighbours cost far less than 32768.
  EXPECT_LT(ce::bluestein_plan<double>(10007, false).M, 24000);
}

// Sets WELKOR_BLUE_MULT for one scope (nullptr: unset).
struct BlueMult {
  explicit BlueMult(const char* v) {
    if (v)
      setenv("WELKOR_BLUE_MULT", v, 1);
    else
      unsetenv("WELKOR_BLUE_MULT");
  }
  ~BlueMult() { unsetenv("WELKOR_BLUE_MULT"); }
};

TEST(Bluestein, GateReadsMultiplierOnEveryCall) {
  struct Case {
    const char* mult;
    int n;
    bool real_blue, complex_blue;  // the answers for real and for complex rows
  };
  const Case cases[] = {
      {nullptr, 37, false, false},     {nullptr, 2144, false, false},
      {nullptr, 3 * 61, false, false}, {nullptr, 4 * 61, false, false},
      {nullptr, 8 * 61, false, false},
      // By default lengths with prime factors below 64 stay on the tile engine; a set multiplier
      // decides alone.
      {nullptr, 41, false, false},     {nullptr, 2 * 61, false, false}, {"6", 41, true, true},
      {"6", 94, true, true},           {nullptr, 1, false, false},  {nullptr, 1024, false, false},
      {"0", 1, true, true},            {"0", 1024, true, true},     {"abc", 16, true, true},
      {"-2", 1, true, true},           {"1e9", 41, false, false},   {"1e9", 4093, false, false},
      {"nan", 41, false, false},
      // Prime factors above the fixed bound always take this path.
      {"1e9", 4099, true, true},       {"1e9", 2 * 10007, true, true},
      {"nan", 65537, true, true},
      // So do real rows with a prime factor from 64 on, while complex rows shorter than 128 whose
      // largest prime factor is a Rader prime (p - 1 23-smooth) stay on the tile engine; a set
      // multiplier decides alone.
      {nullptr, 67, true, false},      {nullptr, 97, true, false},
      {nullptr, 127, true, false},     {nullptr, 2 * 67, true, true},
      {nullptr, 229, true, true},      {nullptr, 3 * 79, true, true},
      {"6", 97, true, true},           {nullptr, 2 * 83, true, true},
      {nullptr, 257, true, true},      {nullptr, 2 * 193, true, true},
      {nullptr, 4 * 211, true, true},
  };
  for (const Case& c : cases) {
    BlueMult env(c.mult);
    const char* mult = c.mult ? c.mult : "unset";
    EXPECT_EQ(ce::needs_bluestein(c.n, false), c.real_blue) << mult << " n=" << c.n;
    EXPECT_EQ(ce::needs_bluestein(c.n, true), c.complex_blue) << mult << " n=" << c.n;
  }
}

TEST(Bluestein, PlanOfLengthOne) {
  const auto& bp = ce::bluestein_plan<double>(1, false);
  EXPECT_EQ(bp.n, 1);
  EXPECT_EQ(bp.M, 16);
  EXPECT_EQ(bp.bch, (std::vector<double>{1.0, 0.0}));
  // h is a unit impulse, so its transform is all ones.
  for (int u = 0; u < 16; ++u) {
    EXPECT_EQ(bp.F[2 * u], 1.0);
    EXPECT_EQ(bp.F[2 * u + 1], 0.0);
  }
  EXPECT_EQ(&bp, &ce::bluestein_plan<double>(1, false));
  EXPECT_NE(&bp, &ce::bluestein_plan<double>(1, true));
}

template <typename T>
struct Runner {
  int n;
  bool inverse;
  const ce::BluesteinPlan<T>& bp;
  std::vector<T> scratch;
  Runner(int n_, bool inv) : n(n_), inverse(inv), bp(ce::bluestein_plan<T>(n_, inv)), scratch(6 * size_t(bp.M)) {}
  void run(const T* x, T* y, T fs) {
    const size_t M = bp.M;
    T* A = scratch.data();
    ce::bluestein_row(x, y, bp, ce::row_plan<T>(bp.M, false), ce::row_plan<T>(bp.M, true), fs, A,
                      A + 2 * M, A + 4 * M);
  }
};

template <typename T>
void check_rows(double* worst) {
  for (int n : {1, 2, 3, 5, 7, 8, 9, 16, 17, 41, 97, 127, 257, 1000, 1021, 2 * 17 * 23, 2011})
    for (bool inverse : {false, true}) {
      Runner<T> run(n, inverse);
      const auto x = welkor::test::random_row<T>(2 * n, n + 3 * inverse);
      std::vector<T> y(2 * n);
      const T fs = inverse ? static_cast<T>(1.0 / n) : T(1);
      run.run(x.data(), y.data(), fs);
      const double err = welkor::test::rel_rms(y.data(), welkor::test::naive_dft(x.data(), n, inverse),
                                               inverse ? 1.0L / n : 1.0L);
      EXPECT_LT(err, welkor::test::accuracy_bar<T>(n)) << "n=" << n << " inverse=" << inverse;
      *worst = std::max(*worst, err / std::max(1.0, std::log2(n)));
      std::vector<T> inplace = x;
      run.run(inplace.data(), inplace.data(), fs);
      EXPECT_EQ(inplace, y) << n;
      if (!inverse) {  // and back
        std::vector<T> back(2 * n);
        Runner<T>(n, true).run(y.data(), back.data(), static_cast<T>(1.0 / n));
        std::vector<cld> ref(n);
        for (int k = 0; k < n; ++k) ref[k] = cld(x[2 * k], x[2 * k + 1]);
        EXPECT_LT(welkor::test::rel_rms(back.data(), ref), welkor::test::accuracy_bar<T>(n)) << n;
      }
    }
}

TEST(Bluestein, RowsMatchLongDoubleDft) {
  double wd = 0, wf = 0;
  check_rows<double>(&wd);
  check_rows<float>(&wf);
  std::printf("worst relative RMS error / log2(n): double %.3g, float %.3g\n", wd, wf);
}

// The chirp-z transforms' first pass reads its row as a product, zero from a count on: the same
// outputs as the plain first pass over the formed row, for each first radix (16, 8, 4), a number of
// columns that is no multiple of the vector width (20, 40, 196, 1000), and counts that end inside a vector,
// a leg or at the row's end.
template <typename T>
void check_first_pass_from() {
  for (int M : {16, 20, 40, 64, 196, 448, 1000, 1024}) {
    const int r = ce::row_plan<T>(M, false).sched[0];
    const auto x = welkor::test::random_row<T>(2 * M, M);
    const auto w = welkor::test::random_row<T>(2 * M, M + 1);
    for (int count : {1, 3, M / r - 1, M / r + 1, M / 2, M - 1, M}) {
      std::vector<T> formed(2 * M, T(0)), want(2 * M), got(2 * M, T(-7));
      ce::cmul_rows(x.data(), w.data(), formed.data(), count, T(1));
      for (bool inverse : {false, true}) {
        const auto im = ce::cvec<T>::imask(inverse);
        ce::RowFirstPass{}(formed.data(), want.data(), M, r, im, inverse, ce::PassSlice{});
        ce::FirstPassFrom{ce::ProductReader<T>{x.data(), w.data(), size_t(count)}}(
            static_cast<const T*>(nullptr), got.data(), M, r, im, inverse, ce::PassSlice{});
        for (int i = 0; i < 2 * M; ++i)
          ASSERT_NEAR(got[i], want[i], 8 * std::numeric_limits<T>::epsilon() * (1 + std::abs(want[i])))
              << "M=" << M << " count=" << count << " inverse=" << inverse << " at " << i;
      }
    }
  }
}

TEST(Bluestein, FirstPassFromAProduct) {
  check_first_pass_from<double>();
  check_first_pass_from<float>();
}
