#pragma once
// Bluestein's chirp-z transform: a DFT of any length n as a circular convolution of power-of-two
// length M >= 2n - 1, computed with two row-engine transforms. Also the gate that sends lengths
// with a large prime factor here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cpu/fft/twiddle.hpp"
#include "cpu/fft/row_engine.hpp"
#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// Largest prime factor by trial division; 1 for n = 1.
inline int largest_prime_factor(int n) {
  int64_t rem = n, last = 1;
  for (int64_t p = 2; p * p <= rem; ++p)
    while (rem % p == 0) {
      rem /= p;
      last = p;
    }
  return static_cast<int>(rem > 1 ? rem : last);
}

// Prime factors above this always take Bluestein: the direct and Rader passes of the tile engine
// cost O(p^2) per plan or per row, which a large WELKOR_BLUE_MULT must not be able to select.
constexpr int kMaxTilePrime = 4096;

// True when the largest prime factor of n exceeds WELKOR_BLUE_MULT (read on every call, default
// 6.0) times log2(2n), or exceeds kMaxTilePrime.
inline bool needs_bluestein(int n) {
  double mult = 6.0;
  if (const char* s = std::getenv("WELKOR_BLUE_MULT")) mult = std::strtod(s, nullptr);
  const int lpf = largest_prime_factor(n);
  if (lpf > kMaxTilePrime) return true;
  return static_cast<double>(lpf) > std::log2(2.0 * n) * mult;
}

// Largest length the Bluestein path accepts: beyond it M would leave the int range.
constexpr int kMaxBluesteinLength = 1 << 29;

// Smallest power of two from 16 on that holds 2n - 1 (n <= kMaxBluesteinLength).
inline int bluestein_M(int n) {
  int M = 16;
  while (M < 2 * static_cast<int64_t>(n) - 1) M *= 2;
  return M;
}

template <typename T>
struct BluesteinPlan {
  int n;
  int M;
  std::vector<T> bch;  // chirp b[k], n interleaved complex values
  std::vector<T> F;    // M-point forward DFT of the filter h = conj(b), wrapped
  size_t bytes() const { return vector_bytes(bch, F); }
};

// exp(i * s * pi * ((k*k) mod 2n) / n): the square is reduced in 64 bits, so the angle stays
// below 2*pi in magnitude.
inline double chirp_angle(int64_t k, int n, double s) {
  const int64_t q = (k * k) % (2 * static_cast<int64_t>(n));
  return static_cast<double>(q) * (s * 2.0 * M_PI) * 0.5 * (1.0 / n);
}

template <typename T>
std::unique_ptr<BluesteinPlan<T>> build_bluestein_plan(int n, bool inverse) {
  const double s = inverse ? 1.0 : -1.0;
  auto bp = std::make_unique<BluesteinPlan<T>>();
  bp->n = n;
  bp->M = bluestein_M(n);
  const size_t M = static_cast<size_t>(bp->M);
  bp->bch.resize(2 * static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const double a = chirp_angle(k, n, s);
    bp->bch[2 * k] = static_cast<T>(std::cos(a));
    bp->bch[2 * k + 1] = static_cast<T>(std::sin(a));
  }
  std::vector<T> h(2 * M, T(0));
  h[0] = T(1);
  for (int m = 1; m < n; ++m) {
    const double a = chirp_angle(m, n, -s);
    const T c = static_cast<T>(std::cos(a)), d = static_cast<T>(std::sin(a));
    h[2 * m] = h[2 * (M - m)] = c;
    h[2 * m + 1] = h[2 * (M - m) + 1] = d;
  }
  bp->F.resize(2 * M);
  std::vector<T> s0(2 * M), s1(2 * M);
  row_c2c(h.data(), bp->F.data(), bp->M, row_plan<T>(bp->M, false), false, T(1), s0.data(),
          s1.data());
  return bp;
}

// The cached plan of (n, direction), n >= 1.
template <typename T>
const BluesteinPlan<T>& bluestein_plan(int n, bool inverse) {
  const int64_t key = 2 * static_cast<int64_t>(n) + (inverse ? 1 : 0);
  return cached_table<BluesteinPlan<T>>(
      key, [&] { return std::move(*build_bluestein_plan<T>(n, inverse)); });
}

// out[k] = x[k] * b[k] * s for k < count (interleaved rows; out may be x).
template <typename T>
inline void cmul_rows(const T* x, const T* b, T* out, int count, T s) {
  constexpr int VC = cvec<T>::VC;
  const int full = count - count % VC;
  const bool scaled = s != T(1);
  for (int k = 0; k < full; k += VC) {
    cvec<T> v = cmulv(cvec<T>::load(x + 2 * k), cvec<T>::load(b + 2 * k));
    if (scaled) v = v.scaled(s);
    v.store(out + 2 * k);
  }
  for (int k = full; k < count; ++k) {
    const T xr = x[2 * k], xi = x[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    out[2 * k] = std::fma(xr, br, -(xi * bi)) * s;
    out[2 * k + 1] = std::fma(xr, bi, xi * br) * s;
  }
}

// y = finalscale * DFT(x) of length bp.n in bp's direction. pmf / pmi are the forward / inverse
// row plans of length bp.M; a, A, s0, s1 are distinct scratch rows of M complex values apart from
// x and y. y == x is allowed (x is read before y is written).
template <typename T>
void bluestein_row(const T* x, T* y, const BluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                   const RowPlan<T>& pmi, T finalscale, T* a, T* A, T* s0, T* s1) {
  const int n = bp.n, M = bp.M;
  cmul_rows(x, bp.bch.data(), a, n, T(1));
  std::fill(a + 2 * static_cast<size_t>(n), a + 2 * static_cast<size_t>(M), T(0));
  row_c2c(a, A, M, pmf, false, T(1), s0, s1);
  cmul_rows(A, bp.F.data(), A, M, T(1));
  row_c2c(A, a, M, pmi, true, static_cast<T>(1.0 / M), s0, s1);
  cmul_rows(a, bp.bch.data(), y, n, finalscale);
}

}  // namespace welkor::cpu_engine
