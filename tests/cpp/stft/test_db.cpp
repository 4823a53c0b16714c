// dB helpers: the float vector log10 against log10f, special values in every lane position,
// and the dB rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cpu/db.hpp"

using welkor::cpu::db_inplace;
using welkor::cpu::log10_inplace;

namespace {

// NaN never equals itself, so a pair of NaNs is accepted explicitly. Infinities must agree in
// sign, while 0 and -0 count as equal.
bool same_value(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

}  // namespace

TEST(Db, VectorLog10IsAccurateOnNormals) {
  std::mt19937 rng(7);
  // With a mantissa from 1 to 2, these exponents keep the value finite and at or above 2^-125,
  // clear of the subnormals. The two ends of the normal range are set by hand below.
  std::uniform_int_distribution<int> expo(-125, 126);
  std::uniform_real_distribution<float> mant(1.0f, 2.0f);
  std::vector<float> x(4001);
  for (float& v : x) v = std::ldexp(mant(rng), expo(rng));
  x[0] = std::numeric_limits<float>::min();
  x[1] = std::numeric_limits<float>::max();
  x[2] = 1.0f;
  x[3] = 1.41421354f;
  std::vector<float> r = x;
  log10_inplace(r.data(), static_cast<int>(r.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    const double ref = std::log10(static_cast<double>(x[i]));
    // The bound is relative where |ref| exceeds 1 and absolute below that, because near x = 1 the
    // logarithm approaches 0 and a relative bound would be too strict.
    EXPECT_NEAR(r[i], ref, 4 * std::numeric_limits<float>::epsilon() * std::max(1.0, std::abs(ref)))
        << x[i];
  }
}

TEST(Db, SpecialValuesAgreeWithLog10fInEveryLane) {
  const float specials[] = {0.0f,
                            -0.0f,
                            -1.0f,
                            std::numeric_limits<float>::denorm_min(),
                            1e-40f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  for (float s : specials)
    for (int lane = 0; lane < 6; ++lane) {
      // Six elements with, say, four lanes put positions 0 to 3 in a full vector and 4 and 5 in
      // the tail, so the special value meets both routes.
      std::vector<float> row(6, 100.0f);
      row[lane] = s;
      log10_inplace(row.data(), 6);
      EXPECT_TRUE(same_value(row[lane], std::log10(s))) << s << " lane " << lane << " -> "
                                                        << row[lane];
      // The neighbours hold 100 and must still give 2: handling a special value may not disturb
      // the rest of its vector.
      for (int k = 0; k < 6; ++k) {
        if (k != lane) {
          EXPECT_NEAR(row[k], 2.0f, 1e-6f);
        }
      }
    }
}

TEST(Db, RuleOnSilentRowIsUniform) {
  // eps 0 on zero power: -inf in every bin, whichever path the bin takes.
  for (int n : {1, 3, 4, 7, 9}) {
    std::vector<float> f(n, 0.0f);
    db_inplace(f.data(), n, 0.0f);
    std::vector<double> d(n, 0.0);
    db_inplace(d.data(), n, 0.0);
    for (int k = 0; k < n; ++k) {
      EXPECT_TRUE(std::isinf(f[k]) && f[k] < 0) << n << " " << k;
      EXPECT_TRUE(std::isinf(d[k]) && d[k] < 0);
    }
  }
  std::vector<double> d{0.0, 1.0, 99.0};
  // The rule is 10 * log10(p + eps), with eps added to each bin rather than used as a floor. Zero
  // power with eps 1e-10 gives 10 * -10 = -100.
  db_inplace(d.data(), 3, 1e-10);
  EXPECT_DOUBLE_EQ(d[0], -100.0);
  EXPECT_DOUBLE_EQ(d[1], 10 * std::log10(1.0 + 1e-10));
  EXPECT_DOUBLE_EQ(d[2], 10 * std::log10(99.0 + 1e-10));
}
