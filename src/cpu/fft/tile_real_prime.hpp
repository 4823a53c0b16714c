#pragma once
// Real rows of a prime length p on the tile engine as a direct DFT, one row per lane. A real row
// needs bins 0 .. (p-1)/2 only, each the sum over the mirror pairs (t, p - t) of a cosine times
// the pair's sum and a sine times its difference (and the inverse the same over the bins): a
// quarter of the products of the symmetric butterfly on complex rows.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "cpu/fft/bluestein.hpp"
#include "cpu/fft/tile_prime.hpp"
#include "dsp/simd.hpp"

namespace welkor::cpu_engine {

// Primes from 17 (below, the tile engine's fixed and unrolled passes) up to 256 transform
// directly. One core, 16 double rows: 17 and 61 2.5-5x as fast as through the symmetric
// butterfly; 67 to 251 (Bluestein before) 1.6-2.9x as fast as Bluestein (97: 5.5 against 18.7
// us); from 257 on Bluestein's convolution of 512 points is the faster (257: 31 us against 36).
constexpr int kMinDirectRealPrime = 17;
constexpr int kMaxDirectRealPrime = 256;

inline bool direct_real_prime(int n) {
  return n >= kMinDirectRealPrime && n < kMaxDirectRealPrime && largest_prime_factor(n) == n;
}

// Work of one such row in the samples of the cost model (jobs.hpp): about p^2 / 48 measured
// from 17 to 251 on one core.
inline int64_t direct_real_work(int p) { return std::max<int64_t>(p, int64_t{p} * p / 48); }

namespace detail {

// Terms per partial sum: each block of terms is summed on its own, then added to the total. One
// running sum over the pairs rounds up to 1.6 times as much as numpy's direct pass (241 points);
// blocks of 8 round less than numpy from 17 to 251 points (97: 0.84 times, 241: 0.78).
constexpr int kTermsPerBlock = 8;

// a0 + Σ_m u[m] over m < count (u at stride V), in blocks.
template <typename T, int V>
simd::lanes_t<T, V> block_sum(simd::lanes_t<T, V> a0, const T* u, int count) {
  using W = simd::lanes_t<T, V>;
  W total = a0;
  for (int mb = 0; mb < count; mb += kTermsPerBlock) {
    W part = simd::zero<W>();
    for (int m = mb, me = std::min(count, mb + kTermsPerBlock); m < me; ++m)
      part = part + simd::load_lanes<W>(u + static_cast<int64_t>(m) * V);
    total = total + part;
  }
  return total;
}

// For the K outputs k = k0 .. k0+K-1: A_k = a0 + Σ_m c[e]·u[m] and B_k = Σ_m s[e]·w[m] over
// m < half, e = k·(m+1) mod p, in blocks (u and w at stride V); A_k to a + (k - k0)·V, B_k to
// b(k - k0). The totals wait in memory between blocks: in registers they would leave too few
// for the blocks' sums.
template <typename T, int V, int K, typename BAt>
void cos_sin_sums(int k0, int p, int half, const PrimeTab<T>& tab, const T* u, const T* w,
                  simd::lanes_t<T, V> a0, T* a, BAt b) {
  using W = simd::lanes_t<T, V>;
  const T* c = tab.c.data();
  const T* s = tab.s.data();
  int e[K];
  for (int j = 0; j < K; ++j) {
    simd::store(a + j * V, a0);
    simd::store(b(j), simd::zero<W>());
    e[j] = k0 + j;
  }
  for (int mb = 0; mb < half; mb += kTermsPerBlock) {
    W A[K], B[K];
    for (int j = 0; j < K; ++j) A[j] = B[j] = simd::zero<W>();
    for (int m = mb, me = std::min(half, mb + kTermsPerBlock); m < me; ++m) {
      const W um = simd::load_lanes<W>(u + static_cast<int64_t>(m) * V);
      const W wm = simd::load_lanes<W>(w + static_cast<int64_t>(m) * V);
      for (int j = 0; j < K; ++j) {
        A[j] = fma(simd::splat<W>(c[e[j]]), um, A[j]);
        B[j] = fma(simd::splat<W>(s[e[j]]), wm, B[j]);
        const int next = e[j] + k0 + j;
        e[j] = next >= p ? next - p : next;
      }
    }
    for (int j = 0; j < K; ++j) {
      simd::store(a + j * V, simd::load_lanes<W>(a + j * V) + A[j]);
      simd::store(b(j), simd::load_lanes<W>(b(j)) + B[j]);
    }
  }
}

// Runs out(k, K) for k = 1 .. half, two outputs at a time (they share the loads of the terms).
template <typename Out>
void in_pairs(int half, Out out) {
  int k = 1;
  for (; k + 1 <= half; k += 2) out(k, std::integral_constant<int, 2>{});
  if (k <= half) out(k, std::integral_constant<int, 1>{});
}

}  // namespace detail

// Bins k = 0 .. half (half = (p-1)/2) of V real rows: sample t of lane v at x[t*V + v], bin k at
// (re[k*V + v], im[k*V + v]). `sums` holds 2 * half * V values of scratch.
template <typename T, int V>
void real_prime_bins(const T* __restrict x, T* __restrict re, T* __restrict im, int p,
                     const PrimeTab<T>& tab, T* __restrict sums) {
  using W = simd::lanes_t<T, V>;
  const int half = tab.half;
  T* dif = sums + static_cast<int64_t>(half) * V;
  for (int m = 1; m <= half; ++m) {
    const W a = simd::load_lanes<W>(x + static_cast<int64_t>(m) * V);
    const W b = simd::load_lanes<W>(x + static_cast<int64_t>(p - m) * V);
    simd::store(sums + static_cast<int64_t>(m - 1) * V, a + b);
    simd::store(dif + static_cast<int64_t>(m - 1) * V, a - b);
  }
  const W x0 = simd::load_lanes<W>(x);
  simd::store(re, detail::block_sum<T, V>(x0, sums, half));
  simd::store(im, simd::zero<W>());
  detail::in_pairs(half, [&](int k, auto count) {
    constexpr int K = decltype(count)::value;
    T* imk = im + static_cast<int64_t>(k) * V;
    detail::cos_sin_sums<T, V, K>(k, p, half, tab, sums, dif, x0, re + static_cast<int64_t>(k) * V,
                                  [&](int j) { return imk + j * V; });
    for (int j = 0; j < K; ++j)
      simd::store(imk + j * V, simd::zero<W>() - simd::load_lanes<W>(imk + j * V));
  });
}

// The inverse: samples t = 0 .. p-1 of V real rows, times scale, at y[t*V + v], from bins
// k = 0 .. half at (xr[k*V + v], xi[k*V + v]) (the imaginary part of bin 0 not read). Samples k
// and p - k are A ∓ B, A the cosine sum of twice the bins' real parts and B the sine sum of twice
// their imaginary parts. `sums` holds 2 * half * V values of scratch.
template <typename T, int V>
void real_prime_samples(const T* __restrict xr, const T* __restrict xi, T* __restrict y, int p,
                        const PrimeTab<T>& tab, T* __restrict sums, T scale) {
  using W = simd::lanes_t<T, V>;
  const int half = tab.half;
  T* dif = sums + static_cast<int64_t>(half) * V;
  for (int m = 1; m <= half; ++m) {
    const W a = simd::load_lanes<W>(xr + static_cast<int64_t>(m) * V);
    const W b = simd::load_lanes<W>(xi + static_cast<int64_t>(m) * V);
    simd::store(sums + static_cast<int64_t>(m - 1) * V, a + a);
    simd::store(dif + static_cast<int64_t>(m - 1) * V, b + b);
  }
  const W x0 = simd::load_lanes<W>(xr), sc = simd::splat<W>(scale);
  simd::store(y, detail::block_sum<T, V>(x0, sums, half) * sc);
  detail::in_pairs(half, [&](int k, auto count) {
    constexpr int K = decltype(count)::value;
    T* lo = y + static_cast<int64_t>(k) * V;  // A at sample k, B at sample p - k
    const auto hi = [&](int j) { return y + static_cast<int64_t>(p - k - j) * V; };
    detail::cos_sin_sums<T, V, K>(k, p, half, tab, sums, dif, x0, lo, hi);
    for (int j = 0; j < K; ++j) {
      const W A = simd::load_lanes<W>(lo + j * V), B = simd::load_lanes<W>(hi(j));
      simd::store(lo + j * V, (A - B) * sc);
      simd::store(hi(j), (A + B) * sc);
    }
  });
}

}  // namespace welkor::cpu_engine
