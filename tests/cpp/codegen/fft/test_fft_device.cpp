// Runs every generated complex FFT kernel of the case table on the device stand-in and
// compares each row with a long-double DFT. CTest reruns samples with other thread orders,
// under AddressSanitizer and with the generators' environment switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fft_launch.hpp"

namespace welkor::codegen::test {
namespace {

const std::vector<KernelCase>& cases() {
  static const std::vector<KernelCase> cs = all_cases();
  return cs;
}

class Kernel : public ::testing::TestWithParam<size_t> {};

TEST_P(Kernel, MatchesLongDoubleDft) {
  const KernelCase& c = cases()[GetParam()];
  RunResult r = run_case(c);
  ASSERT_TRUE(r.error.empty()) << c.name << ": " << r.error;
  EXPECT_LT(r.rel_rms, error_bound(c)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Kernel, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           return cases()[i.param].name;
                         });

// The inverse kernel undoes the forward kernel.
TEST(RoundTrip, InverseOfForwardGivesTheRows) {
  for (int n : {97, 60, 4096}) {
    const KernelCase fwd = mixed_case(n, Dtype::F64, false, 2), inv = mixed_case(n, Dtype::F64, true, 2);
    const std::vector<cld> x = random_rows(fwd, 5);
    std::vector<cld> spec, back;
    ASSERT_EQ(launch(fwd, x, spec), "");
    ASSERT_EQ(launch(inv, spec, back), "");
    EXPECT_LT(rel_rms(back.data(), x.data(), int(x.size())), 1e-13) << n;
  }
}

// The direct form of a prime stage (WELKOR_RADER_DIRECT) computes the same transform;
// the variable is read every time a kernel is generated.
TEST(PrimeStage, DirectFormMatches) {
  setenv("WELKOR_RADER_DIRECT", "", 1);
  std::vector<KernelCase> cs = {mixed_case(17, Dtype::F32, false, 3),
                                mixed_case(3 * 19, Dtype::F64, false, 2),
                                mixed_case(32 * 17, Dtype::F32, false, 2, Dtype::F32, 16, 1)};
  unsetenv("WELKOR_RADER_DIRECT");
  for (const auto& c : cs) {
    ASSERT_NE(c.text.find("cooperative direct radix-"), std::string::npos);
    RunResult r = run_case(c);
    ASSERT_TRUE(r.error.empty()) << c.name << ": " << r.error;
    EXPECT_LT(r.rel_rms, error_bound(c)) << c.name;
  }
}

// Rows are independent: a NaN in one row leaves the other rows of its block exact,
// including the rows past the end that the last block clamps to.
TEST(Rows, NanStaysInItsRow) {
  for (const KernelCase& c : {mixed_case(64, Dtype::F32, false, 3), mixed_case(17, Dtype::F64, false, 3),
                              regs_case({512, {8, 8, 8}, 8, false, false, 0}, Dtype::F32, false, 3, 2, Dtype::F32),
                              ept_case(8, 2, Dtype::F64, false, 3, 4, Dtype::F64)}) {
    std::vector<cld> x = random_rows(c, 9), got;
    x[size_t(c.n) + 1] = cld(std::nanl(""), 0);
    ASSERT_EQ(launch(c, x, got), "") << c.name;
    for (int row : {0, 2}) {
      std::vector<cld> y = slow_dft(&x[size_t(row) * c.n], c.n, false);
      EXPECT_LT(rel_rms(&got[size_t(row) * c.n], y.data(), c.n), error_bound(c)) << c.name << " row " << row;
    }
  }
}

}  // namespace
}  // namespace welkor::codegen::test
