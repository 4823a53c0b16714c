#pragma once
// The real FFT's recombination step on one row of even length n = 2m. The row is transformed as
// m complex values z[j] = x[2j] + i·x[2j+1]; the split turns their m-point FFT Z into the m + 1
// bins of the real spectrum, and the merge turns the bins back into the Z whose inverse FFT is
// the row. Both work on mirror pairs (k, m - k): with E = ½(a + conj b) for a = in[k],
// b = in[m - k] and a twist term P, out[k] = E + P and out[m - k] = conj(E - P).
#include <emmintrin.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <utility>

#include "cpu/fft/nt.hpp"
#include "cpu/fft/split_twiddle.hpp"
#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// Forward recombination of one mirror pair: a = Z[k], b = Z[m - k], c + i·s = W^k.
// Writes X[k] to lo and X[m - k] to hi (interleaved re, im).
template <typename T>
inline void split_bins(T are, T aim, T bre, T bim, T c, T s, T* lo, T* hi) {
  const T er = T(0.5) * (are + bre), ei = T(0.5) * (aim - bim);
  const T o = T(0.5) * (aim + bim), t = -T(0.5) * (are - bre);  // O = (a - conj b) / 2i
  // Explicit fused multiply-adds: a contraction left to the compiler may differ between the
  // vector and scalar copies of a caller's loop, and a row's bits with its place in the batch.
  const T u = std::fma(o, c, -(t * s)), v = std::fma(t, c, o * s);  // W^k · O
  lo[0] = er + u;
  lo[1] = ei + v;
  hi[0] = er - u;
  hi[1] = -ei + v;
}

// Inverse recombination of one mirror pair: a = X[k], b = X[m - k], c = cos(2πk/n),
// s = sin(2πk/n). Writes Z[k] to lo and Z[m - k] to hi.
template <typename T>
inline void merge_bins(T are, T aim, T bre, T bim, T c, T s, T* lo, T* hi) {
  const T er = T(0.5) * (are + bre), ei = T(0.5) * (aim - bim);
  const T h = T(0.5) * (are - bre), g = T(0.5) * (aim + bim);  // D = ½(a - conj b)
  const T p = std::fma(g, c, h * s), q = std::fma(h, c, -(g * s));  // i·D·W^-k = (-p, q)
  lo[0] = er - p;
  lo[1] = ei + q;
  hi[0] = er + p;
  hi[1] = -ei + q;
}

namespace detail {

// One block of VC mirror pairs: a holds bins k .. k+VC-1, br bins kr .. kr+VC-1 with
// kr = m - k - VC + 1 in reverse order; writes their recombined values to the same bins of out.
// twist(d, k) gives conj(2P) from d = a - conj b: in the conjugate, P needs no rotation.
template <typename T, typename Twist>
inline void recombine_vectors(cvec<T> a, cvec<T> br, T* out, int k, int kr, Twist twist) {
  using V = cvec<T>;
  const V ce2 = a.conj() + br;  // conj(2E)
  const V q = twist(a - br.conj(), k);
  (ce2 + q).conj().scaled(T(0.5)).store(out + 2 * k);
  (ce2 - q).scaled(T(0.5)).store_reversed(out + 2 * kr);
}

// The twist of recombine_vectors from the table w of SplitTw, for d = dr + i·di and
// W^k = c + i·s. The split's conj(2·W^k·O) with 2O = -i·d is (di·c + dr·s, dr·c - di·s) =
// fmaddsub(swap(d), c, -d·s); the merge's conj(2·i·D·W^-k) with 2D = d is
// -(di·c - dr·s, dr·c + di·s) = -fmaddsub(swap(d), c, d·s).
template <typename T, bool Merge>
struct RecombineTwist {
  const T* w;
  cvec<T> operator()(cvec<T> d, int k) const {
    using ops = typename cvec<T>::ops;
    const cvec<T> ds{ops::mul(d.v, ops::load_dup_im(w + 2 * k))};
    const cvec<T> q{
        ops::fmaddsub(ops::swapri(d.v), ops::load_dup_re(w + 2 * k), Merge ? ds.v : ds.neg().v)};
    return Merge ? q.neg() : q;
  }
};

// Mirror pairs k = kb .. ke - 1 in blocks of VC bins while a block stays below mid (see
// recombine_vectors for twist). Returns the first bin left for the scalar tail. in == out is
// allowed: a block reads both of its pairs before it writes them.
template <typename T, typename Twist>
inline int recombine_blocks(const T* in, T* out, int m, int kb, int ke, Twist twist) {
  constexpr int VC = cvec<T>::VC;
  const int mid = m / 2;
  int k = kb;
  for (; k + VC <= mid && k + VC <= ke; k += VC) {
    const int kr = m - k - VC + 1;  // first bin of the mirrored block
    recombine_vectors(cvec<T>::load(in + 2 * k), cvec<T>::load_reversed(in + 2 * kr), out, k, kr,
                      twist);
  }
  return k;
}

}  // namespace detail

// The mirror pairs (k, m - k) of part p of `parts`: k in [first, second), cut at multiples of
// cvec's VC from 1 so that each pair takes the same (vector or scalar) code for every cut.
template <typename T>
inline std::pair<int, int> recombine_part(int m, int p, int parts) {
  constexpr int VC = cvec<T>::VC;
  const int mid = m / 2;
  if (parts == 1) return {1, mid + 1};  // what the cut below gives, without its divisions
  const int64_t blocks = (mid + VC - 1) / VC;
  const auto at = [&](int q) {
    return std::min(mid + 1, 1 + static_cast<int>(blocks * q / parts) * VC);
  };
  return {at(p), at(p + 1)};
}

// Bins 0 and m of a row, from z[0] of its half-length transform (z: values of T).
template <typename T>
inline void split_end_bins(const T* z, T* y, int m) {
  const T z0 = z[0], z1 = z[1];
  y[0] = z0 + z1;
  y[1] = T(0);
  y[2 * static_cast<size_t>(m)] = z0 - z1;
  y[2 * static_cast<size_t>(m) + 1] = T(0);
}

// z: the m-point FFT of the row's pairs (2m values); yr: the m + 1 bins. Part p of `parts`
// (recombine_part; part 0 also writes bins 0 and m); z may be yr's storage.
template <typename T>
void rfft_split(const T* z, std::complex<T>* yr, int m, const SplitTw<T>& st, int p = 0,
                int parts = 1) {
  T* y = reinterpret_cast<T*>(yr);
  if (p == 0) split_end_bins(z, y, m);
  const auto [kb, ke] = recombine_part<T>(m, p, parts);
  const T* w = st.w.data();
  int k = detail::recombine_blocks(z, y, m, kb, ke, detail::RecombineTwist<T, false>{w});
  for (; k < ke; ++k) {
    const int km = m - k;
    split_bins(z[2 * k], z[2 * k + 1], z[2 * km], z[2 * km + 1], w[2 * k], w[2 * k + 1],
               y + 2 * k, y + 2 * km);
  }
}

// Xr: the m + 1 bins of one row; z: the m complex values whose inverse FFT (scale 1/m) is the
// row. The imaginary parts of X[0] and X[m] are not read. Part p of `parts` (recombine_part;
// part 0 also writes z[0]).
template <typename T>
void irfft_merge(const std::complex<T>* Xr, T* z, int m, const SplitTw<T>& st, int p = 0,
                 int parts = 1) {
  const T* X = reinterpret_cast<const T*>(Xr);
  if (p == 0) {
    z[0] = T(0.5) * (X[0] + X[2 * m]);
    z[1] = T(0.5) * (X[0] - X[2 * m]);
  }
  const auto [kb, ke] = recombine_part<T>(m, p, parts);
  const T* w = st.w.data();
  int k = detail::recombine_blocks(X, z, m, kb, ke, detail::RecombineTwist<T, true>{w});
  for (; k < ke; ++k) {
    const int km = m - k;
    merge_bins(X[2 * k], X[2 * k + 1], X[2 * km], X[2 * km + 1], w[2 * k], -w[2 * k + 1],
               z + 2 * k, z + 2 * km);
  }
}

}  // namespace welkor::cpu_engine
