#pragma once
// Exact-as-possible references for the FFT tests: a long-double naive DFT and error measures.
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace welkor::test {

using cld = std::complex<long double>;

// sum_j x[j] exp(sign * 2 pi i jk / n), with the angle reduced exactly through jk mod n.
template <typename T>
std::vector<cld> naive_dft(const T* x, int n, bool inverse) {
  std::vector<long double> c(static_cast<size_t>(n)), s(static_cast<size_t>(n));
  const long double sg = inverse ? 2.0L : -2.0L;
  for (int e = 0; e < n; ++e) {
    const long double a = sg * 3.141592653589793238462643383279502884L * e / n;
    c[e] = std::cos(a);
    s[e] = std::sin(a);
  }
  std::vector<cld> y(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    for (int j = 0, e = 0; j < n; ++j, e = e + k >= n ? e + k - n : e + k) {
      const long double xr = x[2 * j], xi = x[2 * j + 1];
      re += xr * c[e] - xi * s[e];
      im += xr * s[e] + xi * c[e];
    }
    y[k] = {re, im};
  }
  return y;
}

// Relative RMS error of y (interleaved, times 1/scale) against the reference.
template <typename T>
double rel_rms(const T* y, const std::vector<cld>& ref, long double scale = 1) {
  long double e = 0, s = 0;
  for (size_t k = 0; k < ref.size(); ++k) {
    const cld r = ref[k] * scale;
    e += std::norm(cld(y[2 * k], y[2 * k + 1]) - r);
    s += std::norm(r);
  }
  return static_cast<double>(std::sqrt(e / (s > 0 ? s : 1)));
}

// The accuracy bar: about 1e-15 * log2(n) in double, 1e-6 * log2(n) in float.
template <typename T>
double accuracy_bar(int n) {
  const double lg = n > 2 ? std::log2(static_cast<double>(n)) : 1.0;
  return (sizeof(T) == 8 ? 1e-15 : 1e-6) * lg;
}

template <typename T>
std::vector<T> random_row(size_t values, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> nd;
  std::vector<T> v(values);
  for (auto& e : v) e = static_cast<T>(nd(g));
  return v;
}

}  // namespace welkor::test
