// Half-band decimation against a direct sum over the masked taps, at the row lengths whose ends
// differ (0, 1, odd, even), and its adjoint by the dot-product test in both precisions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "../fft_c2c/dft_reference.hpp"
#include "cpu/ops/halfband.hpp"

using namespace welkor::cpu;
using welkor::test::random_row;

namespace {

// The decimation matrix entry: weight of fine sample i in coarse sample m (even taps other
// than the centre are zero).
double weight(const std::vector<double>& taps, int64_t m, int64_t i) {
  const int64_t k = i - 2 * m + 32;
  if (k < 0 || k > 64 || (k % 2 == 0 && k != 32)) return 0.0;
  return taps[k];
}

TEST(HalfBand, MatchesTheDirectSumAndItsTranspose) {
  const std::vector<double> taps = random_row<double>(65, 1);  // asymmetric on purpose
  for (int64_t n : {0, 1, 7, 8, 70}) {
    const int64_t rows = 3, on = decimated_length(n);
    const std::vector<double> x = random_row<double>(rows * n, 2);
    const std::vector<double> g = random_row<double>(rows * on, 3);
    std::vector<double> y(rows * on, -1.0), gx(rows * n, -1.0);
    hb_decimate(x.data(), rows, n, taps, y.data());
    hb_decimate_adj(g.data(), rows, n, taps, gx.data());
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t m = 0; m < on; ++m) {
        double want = 0;
        for (int64_t i = 0; i < n; ++i) want += weight(taps, m, i) * x[r * n + i];
        EXPECT_NEAR(y[r * on + m], want, 1e-12) << "n " << n << " m " << m;
      }
      for (int64_t i = 0; i < n; ++i) {
        double want = 0;
        for (int64_t m = 0; m < on; ++m) want += weight(taps, m, i) * g[r * on + m];
        EXPECT_NEAR(gx[r * n + i], want, 1e-12) << "n " << n << " i " << i;
      }
    }
  }
}

TEST(HalfBand, EmptyRowsTouchNothing) {
  const std::vector<float> taps(65, 1.0f);
  float sentinel = 7.0f;
  hb_decimate<float>(nullptr, 0, 10, taps, &sentinel);
  hb_decimate_adj<float>(nullptr, 0, 10, taps, &sentinel);
  hb_decimate<float>(nullptr, 4, 0, taps, &sentinel);
  hb_decimate_adj<float>(nullptr, 4, 0, taps, &sentinel);
  EXPECT_EQ(sentinel, 7.0f);
}

TEST(HalfBand, FloatAdjointIsTheTranspose) {
  const std::vector<float> taps = random_row<float>(65, 4);
  const int64_t rows = 2, n = 1001, on = decimated_length(n);
  const std::vector<float> x = random_row<float>(rows * n, 5);
  const std::vector<float> g = random_row<float>(rows * on, 6);
  std::vector<float> y(rows * on), gx(rows * n);
  hb_decimate(x.data(), rows, n, taps, y.data());
  hb_decimate_adj(g.data(), rows, n, taps, gx.data());
  double lhs = 0, rhs = 0, scale = 0;
  for (int64_t i = 0; i < rows * on; ++i) {
    lhs += double(y[i]) * g[i];
    scale += std::abs(double(y[i]) * g[i]);
  }
  for (int64_t i = 0; i < rows * n; ++i) rhs += double(x[i]) * gx[i];
  EXPECT_NEAR(lhs, rhs, 1e-5 * scale);
}

}  // namespace
