// Convolution and gradient templates against the circular formulas evaluated directly in long
// double, with every offset and slice at the edge of its array (exact-size buffers, so the
// address-sanitised build sees any access past them), on every engine path.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/ops/conv.hpp"

namespace {

using welkor::cpu::conv_bwd_forward;
using welkor::cpu::conv_cplx_bwd_forward;
using welkor::cpu::conv_cplx_forward;
using welkor::cpu::conv_forward;

template <typename E>
std::vector<E> random_rows(int64_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  std::vector<E> v(static_cast<size_t>(count));
  for (auto& x : v) {
    if constexpr (std::is_same_v<E, double>)
      x = nd(gen);
    else
      x = E(nd(gen), nd(gen));
  }
  return v;
}

using LD = std::complex<long double>;
LD ld(double x) { return LD(x, 0); }
LD ld(std::complex<double> x) { return LD(x.real(), x.imag()); }
double conj_if(double x) { return x; }
std::complex<double> conj_if(std::complex<double> x) { return std::conj(x); }

// Largest |got - want| over the largest |want|.
template <typename E>
double rel_error(const std::vector<E>& got, const std::vector<LD>& want) {
  long double err = 0, scale = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    err = std::max(err, std::abs(ld(got[i]) - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return static_cast<double>(err / (scale > 0 ? scale : 1));
}

struct Case {
  int64_t R, Rb, n, m, nf;
};

// nf on the half-length row engine (96), even tiles (62), odd tiles (45) and Bluestein (97);
// rows as long as nf, a shared kernel and one kernel per row.
const Case kCases[] = {{3, 1, 96, 96, 96}, {3, 3, 40, 62, 62}, {2, 2, 45, 7, 45},
                       {3, 1, 97, 97, 97}, {1, 1, 1, 1, 1}};

template <typename E>
void check_forward(const Case& c) {
  const auto a = random_rows<E>(c.R * c.n, 1), b = random_rows<E>(c.Rb * c.m, 2);
  // The tail of the row: start + outlen = nf.
  for (int64_t start : {int64_t{0}, c.nf / 3, c.nf - 1}) {
    const int64_t outlen = c.nf - start;
    std::vector<E> y(static_cast<size_t>(c.R * outlen));
    if constexpr (std::is_same_v<E, double>)
      conv_forward(a.data(), b.data(), c.R, c.Rb, c.n, c.m, c.nf, start, outlen, y.data());
    else
      conv_cplx_forward(a.data(), b.data(), c.R, c.Rb, c.n, c.m, c.nf, start, outlen, y.data());
    std::vector<LD> want(y.size());
    for (int64_t i = 0; i < c.R; ++i) {
      const int64_t r = c.Rb == c.R ? i : 0;
      for (int64_t j = 0; j < outlen; ++j)
        for (int64_t p = 0; p < c.n; ++p) {
          const int64_t q = ((start + j - p) % c.nf + c.nf) % c.nf;
          if (q < c.m) want[i * outlen + j] += ld(a[i * c.n + p]) * ld(b[r * c.m + q]);
        }
    }
    EXPECT_LT(rel_error(y, want), 1e-13) << c.nf << " start " << start;
  }
}

template <typename E>
void check_gradient(const Case& c) {
  const int64_t leng = c.n, lenw = c.m;
  const auto gy = random_rows<E>(c.R * leng, 3), w = random_rows<E>(c.Rb * lenw, 4);
  const int64_t off = c.nf - leng;  // off + leng = nf
  for (bool sum_rows : {false, true}) {
    for (int64_t sl_start : {int64_t{0}, c.nf / 2}) {
      const int64_t sl_len = c.nf - sl_start;
      std::vector<E> out(static_cast<size_t>((sum_rows ? 1 : c.R) * sl_len));
      if constexpr (std::is_same_v<E, double>)
        conv_bwd_forward(gy.data(), w.data(), c.R, c.Rb, leng, lenw, c.nf, off, sl_start, sl_len,
                         sum_rows, out.data());
      else
        conv_cplx_bwd_forward(gy.data(), w.data(), c.R, c.Rb, leng, lenw, c.nf, off, sl_start,
                              sl_len, sum_rows, out.data());
      std::vector<LD> want(out.size());
      for (int64_t i = 0; i < c.R; ++i) {
        const int64_t r = c.Rb == c.R ? i : 0;
        for (int64_t k = 0; k < sl_len; ++k)
          for (int64_t j = 0; j < leng; ++j) {
            const int64_t d = ((sl_start + k - off - j) % c.nf + c.nf) % c.nf;
            if (d < lenw)
              want[(sum_rows ? 0 : i * sl_len) + k] +=
                  ld(gy[i * leng + j]) * ld(conj_if(w[r * lenw + lenw - 1 - d]));
          }
      }
      EXPECT_LT(rel_error(out, want), 1e-13) << c.nf << " sum " << sum_rows << " " << sl_start;
    }
  }
}

TEST(Conv, RealForwardAtTheLimits) {
  for (const Case& c : kCases) check_forward<double>(c);
}
TEST(Conv, ComplexForwardAtTheLimits) {
  for (const Case& c : kCases) check_forward<std::complex<double>>(c);
}
TEST(Conv, RealGradientAtTheLimits) {
  for (const Case& c : kCases) check_gradient<double>(c);
}
TEST(Conv, ComplexGradientAtTheLimits) {
  for (const Case& c : kCases) check_gradient<std::complex<double>>(c);
}

// Empty slices write nothing; no rows with sum_rows writes zeros; empty rows give zeros.
TEST(Conv, DegenerateSizes) {
  std::vector<double> out(4, 7.0);
  const double one = 1.0;
  conv_forward(&one, &one, 1, 1, 1, 1, 4, 4, 0, out.data());
  conv_bwd_forward(&one, &one, 1, 1, 1, 1, 4, 0, 2, 0, true, out.data());
  EXPECT_EQ(out, std::vector<double>(4, 7.0));
  conv_bwd_forward<double>(nullptr, &one, 0, 1, 0, 1, 4, 0, 0, 4, true, out.data());
  EXPECT_EQ(out, std::vector<double>(4, 0.0));
  std::vector<double> y(8, 7.0);
  conv_forward<double>(&one, nullptr, 2, 1, 0, 0, 4, 0, 4, y.data());
  EXPECT_EQ(y, std::vector<double>(8, 0.0));
}

}  // namespace
