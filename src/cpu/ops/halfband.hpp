#pragma once
// Half-band decimation by two (one level of the constant-Q pyramid) and its exact transpose.
// The filter has 65 taps, centre at index 32; as a half-band filter its even taps other than the
// centre are zero, so only the centre and the 32 odd taps are read. Samples outside a row count
// as zero (no extension, no renormalisation at the ends).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/threadpool.hpp"
#include "dsp/simd.hpp"

namespace welkor::cpu {

constexpr int kHalfBandTaps = 65;

// Length of a decimated row of n samples: n / 2 rounded up.
inline int64_t decimated_length(int64_t n) { return (n + 1) / 2; }

namespace detail {

// Outputs [m0, m1) of one row whose 32 odd-tap terms all lie inside it, a wide vector of outputs
// at a time: tap k = 2j + 1 meets odd sample 2(m + j - 16) + 1, so with the row's even and odd
// samples gathered once into `even` and `odd` the terms are contiguous loads. Each output takes
// the steps of the direct rule.
template <typename T>
void decimate_interior(const T* even, const T* odd, const std::vector<T>& taps, int64_t m0,
                       int64_t m1, T* out) {
  using W = simd::wide_t<T>;
  constexpr int kW = simd::wide_of<T>::lanes;
  int64_t m = m0;
  for (; m + kW <= m1; m += kW) {
    W acc = simd::bcast(taps[32]) * simd::load(even + m);
    for (int j = 0; j < 32; ++j)
      acc = simd::fma(simd::bcast(taps[2 * j + 1]), simd::load(odd + m + j - 16), acc);
    simd::store(out + m, acc);
  }
  for (; m < m1; ++m) {
    T acc = taps[32] * even[m];
    for (int j = 0; j < 32; ++j) acc = std::fma(taps[2 * j + 1], odd[m + j - 16], acc);
    out[m] = acc;
  }
}

// Odd fine samples 2i + 1, i in [i0, i1), whose 32 terms all lie inside g: tap k = 2jj + 1 meets
// g[i + 16 - jj], contiguous in i. Writes the sums to sums[i - i0].
template <typename T>
void decimate_adj_interior(const T* g, const std::vector<T>& taps, int64_t i0, int64_t i1,
                           T* sums) {
  using W = simd::wide_t<T>;
  constexpr int kW = simd::wide_of<T>::lanes;
  int64_t i = i0;
  for (; i + kW <= i1; i += kW) {
    W acc = simd::zero<W>();
    for (int jj = 0; jj < 32; ++jj)
      acc = simd::fma(simd::load(g + i + 16 - jj), simd::bcast(taps[2 * jj + 1]), acc);
    simd::store(sums + (i - i0), acc);
  }
  for (; i < i1; ++i) {
    T acc = T(0);
    for (int jj = 0; jj < 32; ++jj) acc = std::fma(g[i + 16 - jj], taps[2 * jj + 1], acc);
    sums[i - i0] = acc;
  }
}

}  // namespace detail

// out[r][m] = taps[32] x[r][2m] + the sum over odd k, ascending, of taps[k] x[r][2m + k - 32]
// (terms outside [0, n) left out), for rows rows of n samples; writes rows * (n + 1) / 2 values.
// Requires at least 64 taps. One parallel_for item per row.
template <typename T>
void hb_decimate(const T* x, int64_t rows, int64_t n, const std::vector<T>& taps, T* out) {
  const int64_t on = decimated_length(n), n_odd = n / 2;
  // Outputs whose terms all lie inside the row: 16 <= m and m + 15 < n_odd.
  const int64_t m0 = std::min<int64_t>(16, on), m1 = std::max(m0, n_odd - 15);
  parallel_for(rows, 1, [&](int64_t begin, int64_t end) {
    std::vector<T> even(static_cast<size_t>(on)), odd(static_cast<size_t>(n_odd));
    for (int64_t r = begin; r < end; ++r) {
      const T* xr = x + r * n;
      T* o = out + r * on;
      for (int64_t i = 0; i < n_odd; ++i) even[i] = xr[2 * i], odd[i] = xr[2 * i + 1];
      if (on > n_odd) even[n_odd] = xr[2 * n_odd];
      auto edge = [&](int64_t m) {
        T acc = taps[32] * xr[2 * m];
        for (int k = 1; k < 64; k += 2) {
          const int64_t i = 2 * m + k - 32;
          if (i >= 0 && i < n) acc = std::fma(taps[k], xr[i], acc);
        }
        o[m] = acc;
      };
      for (int64_t m = 0; m < m0; ++m) edge(m);
      detail::decimate_interior(even.data(), odd.data(), taps, m0, m1, o);
      for (int64_t m = m1; m < on; ++m) edge(m);
    }
  });
}

// gin = D^T gout for the matrix D that hb_decimate applies to rows of n samples: reads
// rows * (n + 1) / 2 values of gout and overwrites all rows * n values of gin.
template <typename T>
void hb_decimate_adj(const T* gout, int64_t rows, int64_t n, const std::vector<T>& taps, T* gin) {
  const int64_t on = decimated_length(n);
  // Odd samples j = 2i + 1 whose terms all lie inside gout: tap k = 2jj + 1 meets
  // gout[i + 16 - jj], so 15 <= i and i + 16 < on.
  const int64_t i0 = std::min<int64_t>(15, n / 2), i1 = std::max(i0, std::min(n / 2, on - 16));
  parallel_for(rows, 1, [&](int64_t begin, int64_t end) {
    std::vector<T> sums(static_cast<size_t>(i1 - i0));
    for (int64_t r = begin; r < end; ++r) {
      const T* g = gout + r * on;
      T* o = gin + r * n;
      // An even j meets the centre tap only (j / 2 < on always holds).
      for (int64_t j = 0; j < n; j += 2) o[j] = taps[32] * g[j / 2];
      auto odd_edge = [&](int64_t i) {
        T acc = T(0);
        for (int k = 1; k < 64; k += 2) {
          const int64_t c = 2 * i + 1 + 32 - k;  // even
          if (c >= 0 && c / 2 < on) acc = std::fma(g[c / 2], taps[k], acc);
        }
        o[2 * i + 1] = acc;
      };
      for (int64_t i = 0; i < i0; ++i) odd_edge(i);
      detail::decimate_adj_interior(g, taps, i0, i1, sums.data());
      for (int64_t i = i0; i < i1; ++i) o[2 * i + 1] = sums[i - i0];
      for (int64_t i = i1; i < n / 2; ++i) odd_edge(i);
    }
  });
}

}  // namespace welkor::cpu
