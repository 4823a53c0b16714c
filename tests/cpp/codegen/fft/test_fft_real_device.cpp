// Real FFT kernels on the device stand-in beyond the case table: forward then inverse gives
// the rows back, every row is transformed as if it were alone, and the ignored imaginary
// parts of the edge bins do not reach the output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fft_launch.hpp"

namespace welkor::codegen::test {
namespace {

// rfft then irfft returns the rows, for paired (odd) and half-length (even) n.
TEST(RealRoundTrip, InverseOfForwardGivesTheRows) {
  const std::vector<std::pair<KernelCase, KernelCase>> pairs = {
      {real_case(15, Dtype::F64, false, 3), real_case(15, Dtype::F64, true, 3)},
      {real_case(97, Dtype::F64, false, 3), real_case(97, Dtype::F64, true, 3)},
      {real_case(60, Dtype::F64, false, 3), real_case(60, Dtype::F64, true, 3)},
      {real_case(4096, Dtype::F64, false, 3), real_case(4096, Dtype::F64, true, 3)},
      {real_regs_case(180, {3, 3, 10}, 30, Dtype::F64, false, 3, 2),
       real_regs_case(180, {3, 3, 10}, 30, Dtype::F64, true, 3, 2)},
      {real_regs_case(75, {3, 5, 5}, 15, Dtype::F64, false, 3, 1),
       real_regs_case(75, {3, 5, 5}, 15, Dtype::F64, true, 3, 1)}};
  for (const auto& [fwd, inv] : pairs) {
    const int n = fwd.n;
    const std::vector<cld> x = random_rows(fwd, 5);
    std::vector<cld> spec, back;
    ASSERT_EQ(launch(fwd, x, spec), "") << fwd.name;
    ASSERT_EQ(launch(inv, spec, back), "") << inv.name;
    EXPECT_LT(rel_rms(back.data(), x.data(), int(x.size())), 1e-13) << fwd.name << " " << n;
  }
}

// A batch holding a NaN row and a row 1e5 times louder than the others: every other row
// equals its transform alone (bit for bit: nothing of another row enters its arithmetic).
TEST(RealRows, EachRowAsIfAlone) {
  for (const KernelCase& c : {real_case(63, Dtype::F32, false, 5), real_case(63, Dtype::F32, true, 5),
                              real_case(64, Dtype::F64, false, 5), real_case(33, Dtype::F64, true, 5),
                              real_regs_case(63, {7, 9}, 63, Dtype::F32, false, 5, 2),
                              real_regs_case(75, {3, 5, 5}, 15, Dtype::F64, true, 5, 2),
                              real_regs_case(512, {16, 16}, 16, Dtype::F32, false, 5, 2)}) {
    std::vector<cld> x = random_rows(c, 11), got;
    const int li = in_len(c), lo = out_len(c);
    x[size_t(li) * 1 + 2] = cld(std::nanl(""), 0);
    for (int j = 0; j < li; ++j) x[size_t(li) * 2 + j] *= 1e5L;
    ASSERT_EQ(launch(c, x, got), "") << c.name;
    for (int row : {0, 3, 4}) {
      std::vector<cld> alone(x.begin() + size_t(row) * li, x.begin() + size_t(row + 1) * li), one;
      ASSERT_EQ(launch(c, alone, one), "") << c.name;
      for (int k = 0; k < lo; ++k)
        ASSERT_EQ(got[size_t(row) * lo + k], one[k]) << c.name << " row " << row << " bin " << k;
    }
    std::vector<cld> loud = reference_row(c, &x[size_t(li) * 2]);
    EXPECT_LT(rel_rms(&got[size_t(lo) * 2], loud.data(), lo), error_bound(c)) << c.name;
  }
}

// A row of ones has n at bin 0 and nothing elsewhere; the inverse of (n, 0) at bin 0 is a
// row of ones, whatever the imaginary parts of bin 0 and bin n/2.
TEST(RealEdges, OnesAndIgnoredImaginaryParts) {
  for (int n : {8, 9}) {
    const KernelCase fwd = real_case(n, Dtype::F64, false, 1), inv = real_case(n, Dtype::F64, true, 1);
    std::vector<cld> ones(n, cld(1, 0)), spec, back;
    ASSERT_EQ(launch(fwd, ones, spec), "");
    EXPECT_NEAR(double(spec[0].real()), n, 1e-12);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(double(std::abs(spec[k] - cld(k ? 0 : n, 0))), 0, 1e-12) << n << " " << k;
    }
    std::vector<cld> bins(n / 2 + 1, cld(0, 0));
    bins[0] = cld(n, 7);
    if (n % 2 == 0) bins[n / 2] = cld(0, -3);
    ASSERT_EQ(launch(inv, bins, back), "");
    for (int j = 0; j < n; ++j) EXPECT_NEAR(double(back[j].real()), 1, 1e-13) << n << " " << j;
  }
  EXPECT_NE(real_case(8, Dtype::F32, true, 1).text.find("(1.0 / 4)"), std::string::npos);
}

}  // namespace
}  // namespace welkor::codegen::test
