// Four-step split of long rows: the split rule, and one row transformed serially (whole) against
// the same row cut into blocks across the pool, against a long-double DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/fft/c2c.hpp"
#include "cpu/fft/four_step.hpp"
#include "dft_reference.hpp"

namespace ce = welkor::cpu_engine;

TEST(FourStep, SplitRule) {
  struct Case {
    int n, n1, n2, B, W, B_from_memory;
  };
  // The longer factor is n1, in either precision. Stage 2 takes blocks of 32 columns when n1 is a
  // power of two with 8 blocks of 32, else 16 where n1 has 8 blocks of 16, else B. Stage 1 from
  // memory takes the widest of 32, 16 and B dividing both factors.
  const Case cases[] = {{16384, 128, 128, 8, 16, 32},  {32768, 256, 128, 8, 32, 32},
                        {65536, 256, 256, 8, 32, 32},  {1 << 17, 512, 256, 8, 32, 32},
                        {1000000, 1000, 1000, 8, 8, 8}, {3 << 15, 384, 256, 8, 16, 32},
                        {30000, 300, 100, 4, 4, 4},     {160000, 400, 400, 8, 16, 16}};
  const auto expect_split = [](const ce::FourStepSplit& sp, const Case& c) {
    EXPECT_EQ(sp.n1, c.n1) << c.n;
    EXPECT_EQ(sp.n2, c.n2) << c.n;
    EXPECT_EQ(sp.B, c.B) << c.n;
    EXPECT_EQ(sp.W, c.W) << c.n;
    EXPECT_EQ(sp.B_from_memory, c.B_from_memory) << c.n;
  };
  for (const Case& c : cases) {
    expect_split(ce::choose_four_step_factors<float>(c.n), c);
    expect_split(ce::choose_four_step_factors<double>(c.n), c);
  }
  // Double rows split from 8192 on, float rows from 16384.
  expect_split(ce::choose_four_step_factors<double>(8192), {8192, 128, 64, 8, 16, 32});
  EXPECT_FALSE(ce::choose_four_step_factors<double>(8188));
  // Complex double rows of 8192 and 16384 points run whole; other complex rows take the split.
  for (int n : {8192, 16384}) EXPECT_FALSE(ce::complex_four_step_split<double>(n)) << n;
  for (int n : {3 << 12, 20000, 32768}) EXPECT_TRUE(ce::complex_four_step_split<double>(n)) << n;
  EXPECT_TRUE(ce::complex_four_step_split<float>(16384));
  // Too short, not a row engine length, or no split into two row engine lengths (4 * 3^9).
  for (int n : {8192, 16383, 65537, 4 * 19683}) EXPECT_FALSE(ce::choose_four_step_factors<float>(n)) << n;
  for (int n = ce::kFourStepMinLength<double>; n <= (1 << 20); n += 4 * 3 * 5 * 7 + 4) {
    const ce::FourStepSplit sp = ce::choose_four_step_factors<double>(n);
    if (!sp) continue;
    EXPECT_EQ(int64_t{sp.n1} * sp.n2, n);
    EXPECT_TRUE(ce::row_engine_ok(sp.n1) && ce::row_engine_ok(sp.n2)) << n;
    EXPECT_TRUE(sp.n1 % sp.B == 0 && sp.n2 % sp.B == 0) << n;
    EXPECT_TRUE(sp.W % sp.B == 0 && sp.n1 % sp.W == 0) << n;
    EXPECT_TRUE(sp.B_from_memory % sp.B == 0 && sp.n1 % sp.B_from_memory == 0 &&
                sp.n2 % sp.B_from_memory == 0)
        << n;
  }
}

TEST(FourStep, StageTwoBlocksNarrowUntilEachThreadHasFour) {
  struct Case {
    int n;
    int64_t rows;
    int threads, W;
  };
  // 2^16 double: 256 x 256 in blocks of 32; 30000: 300 x 100 in blocks of B = 4, never narrower.
  for (const Case& c : {Case{65536, 1, 2, 32}, Case{65536, 1, 4, 16}, Case{65536, 1, 8, 8},
                        Case{65536, 4, 8, 32}, Case{65536, 1, 64, 8}, Case{30000, 1, 8, 4}}) {
    const ce::FourStep<double> fs(ce::choose_four_step_factors<double>(c.n), false);
    EXPECT_EQ(fs.stage2_width(c.rows, c.threads), c.W) << c.n << " " << c.rows << " " << c.threads;
  }
}

TEST(FourStep, SerialAndPooledRowsAgreeWithTheDft) {
  const int n = 3 << 12;  // 128 x 96 (complex double rows of 8192 and 16384 run whole)
  const std::vector<double> x = welkor::test::random_row<double>(4 * static_cast<size_t>(n), 5);
  const auto* xc = reinterpret_cast<const std::complex<double>*>(x.data());
  for (bool inverse : {false, true}) {
    std::vector<std::complex<double>> pooled(2 * static_cast<size_t>(n)), serial(pooled.size());
    ce::fft_c2c(xc, pooled.data(), 2, n, inverse);
    {
      const ce::SerialFFTGuard serial_only;
      ce::fft_c2c(xc, serial.data(), 2, n, inverse);
    }
    EXPECT_EQ(pooled, serial) << inverse;
    const auto ref = welkor::test::naive_dft(x.data() + 2 * n, n, inverse);
    const double err = welkor::test::rel_rms(reinterpret_cast<const double*>(pooled.data() + n), ref,
                                             inverse ? 1.0L / n : 1.0L);
    EXPECT_LT(err, welkor::test::accuracy_bar<double>(n)) << inverse;
  }
}

// Rows off a 32-byte boundary (strided loads of the first pass, stores in 16-byte halves): the same values
// must land in the same places as from aligned rows, in both precisions and directions.
template <typename T>
void expect_offset_rows_keep_their_bits(int n) {
  using C = std::complex<T>;
  const std::vector<T> x = welkor::test::random_row<T>(2 * static_cast<size_t>(n), 9);
  for (bool inverse : {false, true}) {
    // 16 spare values: room for up to 111 bytes of shift at 8 bytes a value
    std::vector<C> aligned_in(n + 16), aligned_out(n + 16), off_in(n + 16), off_out(n + 16);
    const auto at = [](std::vector<C>& v, size_t off_bytes) {
      auto base = reinterpret_cast<uintptr_t>(v.data());
      base = (base + 63) / 64 * 64 + off_bytes;
      return reinterpret_cast<C*>(base);
    };
    C* a_in = at(aligned_in, 0);
    C* a_out = at(aligned_out, 0);
    C* o_in = at(off_in, 16);
    C* o_out = at(off_out, 48);
    std::copy_n(reinterpret_cast<const C*>(x.data()), n, a_in);
    std::copy_n(reinterpret_cast<const C*>(x.data()), n, o_in);
    ce::fft_c2c(a_in, a_out, 1, n, inverse);
    ce::fft_c2c(o_in, o_out, 1, n, inverse);
    EXPECT_TRUE(std::equal(a_out, a_out + n, o_out)) << n << " " << inverse;
    ce::fft_c2c(o_in, o_in, 1, n, inverse);  // in place, through the middle scratch
    EXPECT_TRUE(std::equal(a_out, a_out + n, o_in)) << n << " " << inverse;
  }
}

TEST(FourStep, RowsOffALineKeepTheirBits) {
  expect_offset_rows_keep_their_bits<double>(1 << 16);
  expect_offset_rows_keep_their_bits<double>(3 << 15);
  expect_offset_rows_keep_their_bits<float>(1 << 16);
}

TEST(FourStep, TwiddleProductsStayWithinTwoUlpOfTheRoots) {
  // Elements are multiplied by a tail, then by a lead entry: their product must be w^(j2*k1) to
  // about 2 ulp; a wrong index, layout or direction would be off by O(1).
  for (int n : {8192, 3 << 15, 1 << 17}) {
    const ce::FourStepSplit sp = ce::choose_four_step_factors<double>(n);
    for (bool inverse : {false, true}) {
      const ce::FourStepTwiddles<double>& tw = ce::four_step_twiddles<double>(sp, inverse);
      ASSERT_EQ(sp.n1 % tw.F, 0);
      const ce::UnitRoots root(n);
      const int heads = sp.n1 / tw.F;
      double worst = 0;
      for (int64_t j2 = 0; j2 < sp.n2; ++j2)
        for (int64_t k1 = 0; k1 < sp.n1; ++k1) {
          const size_t h = 2 * (j2 * heads + k1 / tw.F), l = 2 * (j2 * tw.F + k1 % tw.F);
          const std::complex<double> w = std::complex<double>(tw.lead[h], tw.lead[h + 1]) *
                                         std::complex<double>(tw.tail[l], tw.tail[l + 1]);
          const std::complex<long double> exact = root.ld((inverse ? 1 : -1) * ((j2 * k1) % n));
          worst = std::max(worst, static_cast<double>(std::abs(
                                      std::complex<long double>(w.real(), w.imag()) - exact)));
        }
      EXPECT_LT(worst, 2.5 * std::ldexp(1.0, -53)) << n << " " << inverse;
    }
  }
}
