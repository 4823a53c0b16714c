#pragma once
// Host twiddle tables of the GPU FFT kernels and the Rader constants of a prime length,
// computed in double. Kernels that bake constants into their text and the device tables
// both call prim_root, so the permutation and b-hat always agree on the generator.
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace welkor {

// a^e mod m by square and multiply; 1 when e <= 0. Exact for m below 2^31.
inline int64_t pow_mod(int64_t a, int64_t e, int64_t m) {
  int64_t r = 1;
  a %= m;
  while (e > 0) {
    if (e & 1) r = r * a % m;
    a = a * a % m;
    e >>= 1;
  }
  return r;
}

// Smallest generator modulo P; 2 when P - 1 <= 1 or nothing below P qualifies. P itself is
// not checked for primality.
inline int prim_root(int P) {
  const int m = P - 1;
  if (m <= 1) return 2;
  std::vector<int> factors;
  int rest = m;
  for (int d = 2; d * d <= rest; ++d) {
    if (rest % d != 0) continue;
    factors.push_back(d);
    while (rest % d == 0) rest /= d;
  }
  if (rest > 1) factors.push_back(rest);
  for (int g = 2; g < P; ++g) {
    bool generator = true;
    for (int q : factors)
      if (pow_mod(g, m / q, P) == 1) {
        generator = false;
        break;
      }
    if (generator) return g;
  }
  return 2;
}

// Unnormalised length-(P-1) DFT of b[i] = W^(g^-i mod P), W = exp(-2 pi i / P): the fixed
// operand of Rader's cyclic convolution. Direct O(P^2) sum in double.
inline void host_bhat(int P, int g, std::vector<double>& br, std::vector<double>& bi) {
  constexpr double kMinusTwoPi = -6.283185307179586;
  const int M = P - 1;
  std::vector<std::complex<double>> a(static_cast<size_t>(M));
  for (int m = 0; m < M; ++m) {
    const double phi = (static_cast<double>(pow_mod(g, m, P)) * kMinusTwoPi) * (1.0 / P);
    a[m] = {std::cos(phi), std::sin(phi)};
  }
  br.assign(static_cast<size_t>(M), 0.0);
  bi.assign(static_cast<size_t>(M), 0.0);
  for (int k = 0; k < M; ++k) {
    double sr = 0, si = 0;
    for (int m = 0; m < M; ++m) {
      const std::complex<double> b = a[(M - m) % M];
      const double th = static_cast<double>(m) * (static_cast<double>(k) * kMinusTwoPi) * (1.0 / M);
      double s, c;
      ::sincos(th, &s, &c);
      sr += std::fma(b.real(), c, -(b.imag() * s));
      si += std::fma(b.real(), s, b.imag() * c);
    }
    br[k] = sr;
    bi[k] = si;
  }
}

namespace twiddles_detail {
// exp(-2 pi i k / base) with the angle rounded in this order of operations.
inline std::complex<double> angle_of(int k, int base) {
  const double th = (static_cast<double>(k) * -6.283185307179586) * (1.0 / base);
  double s, c;
  ::sincos(th, &s, &c);
  return {c, s};
}
}  // namespace twiddles_detail

// D twiddles of base D; for a Rader prime P (0 for none) followed by the P-1 twiddles of
// base P-1, b-hat, and the pairs (dlog(q+1), g^-q mod P) as integer-valued doubles.
template <typename T>
std::vector<std::complex<T>> full_twiddles(int D, int P);

template <>
inline std::vector<std::complex<double>> full_twiddles<double>(int D, int P) {
  using twiddles_detail::angle_of;
  std::vector<std::complex<double>> t;
  t.reserve(static_cast<size_t>(P != 0 ? D + 3 * (P - 1) : D));
  for (int k = 0; k < D; ++k) t.push_back(angle_of(k, D));
  if (P == 0) return t;
  for (int k = 0; k < P - 1; ++k) t.push_back(angle_of(k, P - 1));
  const int g = prim_root(P);
  std::vector<double> br, bi;
  host_bhat(P, g, br, bi);
  for (int k = 0; k < P - 1; ++k) t.emplace_back(br[k], bi[k]);
  std::vector<int> dlog(static_cast<size_t>(P), 0);
  for (int i = 0; i < P - 1; ++i) dlog[pow_mod(g, i, P)] = i;
  const int64_t ginv = pow_mod(g, P - 2, P) % P;
  for (int q = 0; q < P - 1; ++q)
    t.emplace_back(static_cast<double>(dlog[q + 1]), static_cast<double>(pow_mod(ginv, q, P)));
  return t;
}

// n_fft/4 twiddles of base n_fft/2 (the half-length transform), then n_fft/2 of base
// n_fft (the real-spectrum split). n_fft is a power of two.
template <typename T>
std::vector<std::complex<T>> pow2_twiddles(int n_fft);

template <>
inline std::vector<std::complex<double>> pow2_twiddles<double>(int n_fft) {
  using twiddles_detail::angle_of;
  const int N = n_fft / 2, Q = n_fft / 4;
  std::vector<std::complex<double>> t;
  t.reserve(static_cast<size_t>(Q + N));
  for (int k = 0; k < Q; ++k) t.push_back(angle_of(k, N));
  for (int k = 0; k < N; ++k) t.push_back(angle_of(k, n_fft));
  return t;
}

}  // namespace welkor
