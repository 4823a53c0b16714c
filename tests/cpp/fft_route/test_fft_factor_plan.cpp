// Shapes of the two-factor launchers: the split, transforms and threads per block of each
// stage, at the shared-memory limits of small and large devices; lengths no split fits.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cuda/fft_factor_plan.hpp"

namespace welkor::cuda {
namespace {

struct PlanCase {
  int L;
  bool dbl;
  long long cap;
  int a, b, t1, tpf1, t2, tpf2;
};

void expect_plan(const std::optional<FactorPlan>& p, const PlanCase& c) {
  ASSERT_TRUE(p.has_value()) << c.L;
  EXPECT_EQ(p->a, c.a) << c.L;
  EXPECT_EQ(p->b, c.b) << c.L;
  EXPECT_EQ(p->t1, c.t1) << c.L;
  EXPECT_EQ(p->tpf1, c.tpf1) << c.L;
  EXPECT_EQ(p->t2, c.t2) << c.L;
  EXPECT_EQ(p->tpf2, c.tpf2) << c.L;
}

TEST(FactorPlan, ComplexShapes) {
  for (const PlanCase& c : std::vector<PlanCase>{
           // 16 columns of 256 need (4096 + 255 + 1) * 8 = 34816 bytes, of 128 17408
           {32768, false, 49152, 128, 256, 16, 256, 16, 128},
           // a = 90 is the largest divisor up to sqrt(9000); 16 and 8 divide neither factor
           {9000, false, 49152, 90, 100, 2, 128, 4, 128},
           // double: 128 threads up to 1023 elements, then elements / 8
           {16384, true, 101376, 128, 128, 16, 256, 16, 256},
           {65536, true, 101376, 256, 256, 16, 512, 16, 512},
           // a small device: fewer columns per block
           {65536, false, 8192, 256, 256, 2, 128, 2, 128},
           // 12 = 3 * 4 on 300 bytes: one column of 4 per block (3 is odd), then four columns of 3
           {12, true, 300, 3, 4, 1, 128, 4, 128},
           // the largest columns: 16 * 1024 elements, 1024 threads
           {1 << 20, false, 232448, 1024, 1024, 16, 1024, 16, 1024},
       })
    expect_plan(plan_fft_factor(c.L, c.dbl, c.cap), c);
}

TEST(FactorPlan, RealFusedShapes) {
  // M = 32768 (real length 65536): the mirror stage holds 2 * 16 columns of 128
  expect_plan(plan_rfft_fused(32768, false, 49152), {32768, false, 49152, 128, 256, 16, 256, 16, 256});
  expect_plan(plan_rfft_fused(2048, true, 101376), {2048, true, 101376, 32, 64, 16, 128, 16, 128});
  // M = 1125 = 25 * 45: the second factor is odd, no mirror stage
  EXPECT_FALSE(plan_rfft_fused(1125, false, 101376).has_value());
  EXPECT_TRUE(plan_fft_factor(1125, false, 101376).has_value());
}

TEST(FactorPlan, NoSplitFits) {
  // 2 * 8191: the only divisor up to the square root leaves 8191 points, 69624 bytes in single
  // precision and twice that in double
  EXPECT_TRUE(plan_fft_factor(2 * 8191, false, 101376).has_value());
  EXPECT_FALSE(plan_fft_factor(2 * 8191, true, 101376).has_value());
  EXPECT_FALSE(plan_fft_factor(2 * 8191, false, 49152).has_value());
  EXPECT_FALSE(plan_rfft_fused(2 * 8191, false, 49152).has_value());
  // primes and lengths below 4 have no divisor to split at
  for (int L : {1, 2, 3, 8191}) EXPECT_FALSE(plan_fft_factor(L, false, 1 << 30).has_value()) << L;
  // 12288 needs columns of at least 112 points; 512 bytes hold 59
  EXPECT_FALSE(plan_fft_factor(12288, false, 512).has_value());
}

}  // namespace
}  // namespace welkor::cuda
