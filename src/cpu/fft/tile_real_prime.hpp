#pragma once
// Real rows of a prime length p as a direct DFT, one row per lane of a tile (or a row alone with
// its outputs across the vector, the same bits). A real row
// needs bins 0 .. (p-1)/2 only, each the sum over the mirror pairs (t, p - t) of a cosine times
// the pair's sum and a sine times its difference (and the inverse the same over the bins): a
// quarter of the products of the symmetric butterfly on complex rows.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "cpu/fft/bluestein.hpp"
#include "cpu/fft/table_cache.hpp"
#include "cpu/fft/tile_prime.hpp"
#include "cpu/fft/unit_roots.hpp"
#include "dsp/simd.hpp"

namespace welkor::cpu_engine {

// Primes from 17 (below, the tile engine's fixed and unrolled passes) up to 256 transform
// directly. One core, 16 double rows: 17 and 61 2.5-5x as fast as through the symmetric
// butterfly; 67 to 251 (Bluestein before) 1.4-3.8x as fast as Bluestein (97: 7 against 19.6
// us); from 257 on Bluestein's convolution of 512 points is the faster (257: 31 us against 36).
constexpr int kMinDirectRealPrime = 17;
constexpr int kDirectRealPrimeEnd = 256;

inline bool direct_real_prime(int n) {
  return n >= kMinDirectRealPrime && n < kDirectRealPrimeEnd && largest_prime_factor(n) == n;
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

// A single row computes the sums of cos_sin_sums with its outputs across the vector lanes, from
// this table: c[m·kp + k-1] = cos(2πk(m+1)/p) for k = 1 .. half (and s the sines), each pair's
// row padded with zeros to kp, a multiple of kRowBlock vectors of half width (250 KiB for 251
// points in double).
constexpr int kRowBlock = 4;
template <typename T>
struct PrimeRowTab {
  int kp = 0;
  std::vector<T> c, s;
  size_t bytes() const { return vector_bytes(c, s); }
};

template <typename T>
const PrimeRowTab<T>& prime_row_tab(int p) {
  return cached_table<PrimeRowTab<T>>(p, [p] {
    constexpr int step = kRowBlock * simd::wide_of<T>::lanes / 2;
    const int half = (p - 1) / 2;
    PrimeRowTab<T> t;
    t.kp = (half + step - 1) / step * step;
    t.c.assign(static_cast<size_t>(half) * t.kp, T(0));
    t.s.assign(t.c.size(), T(0));
    const UnitRoots root(p);  // the values of prime_tab
    for (int m = 0; m < half; ++m)
      for (int k = 1; k <= half; ++k) {
        const std::complex<double> w = root(static_cast<int>(int64_t{k} * (m + 1) % p));
        t.c[static_cast<size_t>(m) * t.kp + k - 1] = static_cast<T>(w.real());
        t.s[static_cast<size_t>(m) * t.kp + k - 1] = static_cast<T>(w.imag());
      }
    return t;
  });
}

// cos_sin_sums for one row, every output k = 1 .. half at once: A[k-1] and B[k-1] (kp values
// each), with the same products and partial sums in the same order, so the same bits.
template <typename T>
void row_cos_sin_sums(int half, const PrimeRowTab<T>& rt, const T* u, const T* w, T a0, T* A,
                      T* B) {
  using W = simd::half_t<T>;
  constexpr int L = simd::wide_of<T>::lanes / 2;
  for (int k = 0; k < rt.kp; k += kRowBlock * L) {
    for (int j = 0; j < kRowBlock; ++j) {
      simd::store(A + k + j * L, simd::splat<W>(a0));
      simd::store(B + k + j * L, simd::zero<W>());
    }
    for (int mb = 0; mb < half; mb += kTermsPerBlock) {
      W Ab[kRowBlock], Bb[kRowBlock];
      for (int j = 0; j < kRowBlock; ++j) Ab[j] = Bb[j] = simd::zero<W>();
      for (int m = mb, me = std::min(half, mb + kTermsPerBlock); m < me; ++m) {
        const W um = simd::splat<W>(u[m]), wm = simd::splat<W>(w[m]);
        const T* cm = rt.c.data() + static_cast<size_t>(m) * rt.kp + k;
        const T* sm = rt.s.data() + static_cast<size_t>(m) * rt.kp + k;
        for (int j = 0; j < kRowBlock; ++j) {
          Ab[j] = fma(simd::load_half(cm + j * L), um, Ab[j]);
          Bb[j] = fma(simd::load_half(sm + j * L), wm, Bb[j]);
        }
      }
      for (int j = 0; j < kRowBlock; ++j) {
        simd::store(A + k + j * L, simd::load_half(A + k + j * L) + Ab[j]);
        simd::store(B + k + j * L, simd::load_half(B + k + j * L) + Bb[j]);
      }
    }
  }
}

// block_sum of one row.
template <typename T>
T row_block_sum(T a0, const T* u, int count) {
  T total = a0;
  for (int mb = 0; mb < count; mb += kTermsPerBlock) {
    T part = T(0);
    for (int m = mb, me = std::min(count, mb + kTermsPerBlock); m < me; ++m) part = part + u[m];
    total = total + part;
  }
  return total;
}

}  // namespace detail

// real_prime_bins of one row x into the p/2 + 1 bins y, with rt = prime_row_tab(p). `scratch`
// holds 4 * rt.kp values.
template <typename T>
void real_prime_row_bins(const T* x, std::complex<T>* y, int p, const detail::PrimeRowTab<T>& rt,
                         T* scratch) {
  const int half = (p - 1) / 2;
  T *u = scratch, *w = u + rt.kp, *A = w + rt.kp, *B = A + rt.kp;
  for (int m = 0; m < half; ++m) {
    u[m] = x[m + 1] + x[p - 1 - m];
    w[m] = x[m + 1] - x[p - 1 - m];
  }
  const T x0 = x[0];
  y[0] = {detail::row_block_sum(x0, u, half), T(0)};
  detail::row_cos_sin_sums(half, rt, u, w, x0, A, B);
  for (int k = 1; k <= half; ++k) y[k] = {A[k - 1], T(0) - B[k - 1]};
}

// real_prime_samples of one row: bins X to the p samples y (rt and scratch as above).
template <typename T>
void real_prime_row_samples(const std::complex<T>* X, T* y, int p,
                            const detail::PrimeRowTab<T>& rt, T* scratch, T scale) {
  const int half = (p - 1) / 2;
  T *u = scratch, *w = u + rt.kp, *A = w + rt.kp, *B = A + rt.kp;
  for (int m = 0; m < half; ++m) {
    u[m] = X[m + 1].real() + X[m + 1].real();
    w[m] = X[m + 1].imag() + X[m + 1].imag();
  }
  const T x0 = X[0].real();
  y[0] = detail::row_block_sum(x0, u, half) * scale;
  detail::row_cos_sin_sums(half, rt, u, w, x0, A, B);
  for (int k = 1; k <= half; ++k) {
    y[k] = (A[k - 1] - B[k - 1]) * scale;
    y[p - k] = (A[k - 1] + B[k - 1]) * scale;
  }
}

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
