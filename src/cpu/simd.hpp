#pragma once
// cvec<T>: one 256-bit register of interleaved complex values of adjacent row elements
// (VC = 2 for double, 4 for float). The row engine's passes and the real split/merge use it.
// svec<T, Inverse>: 2 * VC complex values split into a register of real and one of imaginary
// parts, for the fused row passes (products and rotations by +-i without shuffles).
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

namespace welkor::cpu_engine {

namespace detail {

// The intrinsics cvec needs, per element type.
template <typename T>
struct avx;

template <>
struct avx<double> {
  using reg = __m256d;
  static reg load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
  static reg set1(double s) { return _mm256_set1_pd(s); }
  // Sign bits on the real (even) or imaginary (odd) lanes.
  static reg re_signs() { return _mm256_set_pd(0.0, -0.0, 0.0, -0.0); }
  static reg im_signs() { return _mm256_set_pd(-0.0, 0.0, -0.0, 0.0); }
  static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
  static reg xor_(reg a, reg b) { return _mm256_xor_pd(a, b); }
  static reg addsub(reg a, reg b) { return _mm256_addsub_pd(a, b); }
  static reg fmaddsub(reg a, reg b, reg c) { return _mm256_fmaddsub_pd(a, b, c); }
  static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_pd(a, b, c); }
  static reg fmsub(reg a, reg b, reg c) { return _mm256_fmsub_pd(a, b, c); }
  static reg swapri(reg v) { return _mm256_permute_pd(v, 0b0101); }
  // Real and imaginary parts of the complex values of a and b (lanes: a0 b0 a1 b1), and back.
  static reg split_re(reg a, reg b) { return _mm256_unpacklo_pd(a, b); }
  static reg split_im(reg a, reg b) { return _mm256_unpackhi_pd(a, b); }
  static reg join_lo(reg re, reg im) { return _mm256_unpacklo_pd(re, im); }
  static reg join_hi(reg re, reg im) { return _mm256_unpackhi_pd(re, im); }
  // Element (of a, then b) in each split lane.
  static constexpr int split_lane[4] = {0, 2, 1, 3};
  static reg dup_re(reg v) { return _mm256_movedup_pd(v); }
  static reg dup_im(reg v) { return _mm256_permute_pd(v, 0b1111); }
  // Real or imaginary parts of VC complex values at p, duplicated by a load alone (no shuffle
  // port); the imaginary one reads one value past them.
  static reg load_dup_re(const double* p) { return _mm256_movedup_pd(_mm256_loadu_pd(p)); }
  static reg load_dup_im(const double* p) { return _mm256_movedup_pd(_mm256_loadu_pd(p + 1)); }
  static __m256i bits(reg v) { return _mm256_castpd_si256(v); }
  static reg from_bits(__m256i v) { return _mm256_castsi256_pd(v); }
};

template <>
struct avx<float> {
  using reg = __m256;
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
  static reg set1(float s) { return _mm256_set1_ps(s); }
  static reg re_signs() { return _mm256_set_ps(0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f); }
  static reg im_signs() { return _mm256_set_ps(-0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  static reg xor_(reg a, reg b) { return _mm256_xor_ps(a, b); }
  static reg addsub(reg a, reg b) { return _mm256_addsub_ps(a, b); }
  static reg fmaddsub(reg a, reg b, reg c) { return _mm256_fmaddsub_ps(a, b, c); }
  static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  static reg fmsub(reg a, reg b, reg c) { return _mm256_fmsub_ps(a, b, c); }
  static reg swapri(reg v) { return _mm256_permute_ps(v, 0b10110001); }
  static reg split_re(reg a, reg b) { return _mm256_shuffle_ps(a, b, 0b10001000); }
  static reg split_im(reg a, reg b) { return _mm256_shuffle_ps(a, b, 0b11011101); }
  static reg join_lo(reg re, reg im) { return _mm256_unpacklo_ps(re, im); }
  static reg join_hi(reg re, reg im) { return _mm256_unpackhi_ps(re, im); }
  static constexpr int split_lane[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  static reg dup_re(reg v) { return _mm256_moveldup_ps(v); }
  static reg dup_im(reg v) { return _mm256_movehdup_ps(v); }
  static reg load_dup_re(const float* p) { return _mm256_moveldup_ps(_mm256_loadu_ps(p)); }
  static reg load_dup_im(const float* p) { return _mm256_moveldup_ps(_mm256_loadu_ps(p + 1)); }
  static __m256i bits(reg v) { return _mm256_castps_si256(v); }
  static reg from_bits(__m256i v) { return _mm256_castsi256_ps(v); }
};

}  // namespace detail

// The 128 bits at lo, then the 128 bits at hi, as one register: a load and an insert from
// memory. Joining halves of two loaded registers takes a cross-lane permute instead, which costs
// 8 micro-ops on AMD Zen cores (3 for a permute of 64-bit lanes).
inline __m256d joined_halves(const double* lo, const double* hi) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)), _mm_loadu_pd(hi), 1);
}
// The store's counterpart: v's low 128 bits to lo, its high ones to hi.
inline void store_halves(double* lo, double* hi, __m256d v) {
  _mm_storeu_pd(lo, _mm256_castpd256_pd128(v));
  _mm_storeu_pd(hi, _mm256_extractf128_pd(v, 1));
}

template <typename T>
struct cvec {
  using ops = detail::avx<T>;
  using reg = typename ops::reg;
  using mask_t = reg;
  static constexpr int VC = 32 / (2 * sizeof(T));

  reg v;

  static cvec load(const T* p) { return {ops::load(p)}; }
  void store(T* p) const { ops::store(p, v); }
  // Four 64-bit streaming stores, so p needs no vector alignment; callers end with a fence.
  void store_nt(T* p) const {
    const __m256i b = ops::bits(v);
    auto* q = reinterpret_cast<long long*>(p);
    _mm_stream_si64(q + 0, _mm256_extract_epi64(b, 0));
    _mm_stream_si64(q + 1, _mm256_extract_epi64(b, 1));
    _mm_stream_si64(q + 2, _mm256_extract_epi64(b, 2));
    _mm_stream_si64(q + 3, _mm256_extract_epi64(b, 3));
  }

  friend cvec operator+(cvec a, cvec b) { return {ops::add(a.v, b.v)}; }
  friend cvec operator-(cvec a, cvec b) { return {ops::sub(a.v, b.v)}; }
  cvec scaled(T s) const { return {ops::mul(v, ops::set1(s))}; }

  // Sign mask of roti: x * (-i) for a forward mask, x * (+i) for an inverse one.
  static mask_t imask(bool inverse) { return inverse ? ops::re_signs() : ops::im_signs(); }

  cvec swapri() const { return {ops::swapri(v)}; }
  cvec muli() const { return {ops::xor_(ops::swapri(v), ops::re_signs())}; }
  cvec conj() const { return {ops::xor_(v, ops::im_signs())}; }
  cvec neg() const { return {ops::xor_(v, ops::set1(T(-0.0)))}; }
  // The VC complex values at p in reverse order, and stored so. Double values swap the
  // register's halves in the load or the store (see joined_halves); float ones take rev(), as
  // halves swapped so and an in-lane permute ran 1.02x slower.
  static cvec load_reversed(const T* p) {
    if constexpr (VC == 2)
      return {joined_halves(p + 2, p)};
    else
      return load(p).rev();
  }
  void store_reversed(T* p) const {
    if constexpr (VC == 2)
      store_halves(p + 2, p, v);
    else
      rev().store(p);
  }
  // Complex elements in reverse order.
  cvec rev() const {
    const __m256d d = _mm256_castsi256_pd(ops::bits(v));
    return {ops::from_bits(_mm256_castpd_si256(_mm256_permute4x64_pd(d, VC == 2 ? 0x4E : 0x1B)))};
  }
};

// Real lanes a - b, imaginary lanes a + b.
template <typename T>
inline cvec<T> addsub(cvec<T> a, cvec<T> b) {
  return {cvec<T>::ops::addsub(a.v, b.v)};
}

// a * s + c with one rounding per part.
template <typename T>
inline cvec<T> madd(cvec<T> a, T s, cvec<T> c) {
  using ops = typename cvec<T>::ops;
  return {ops::fmadd(a.v, ops::set1(s), c.v)};
}

// Swap real and imaginary parts and flip the signs selected by m.
template <typename T>
inline cvec<T> roti(cvec<T> x, typename cvec<T>::mask_t m) {
  using ops = typename cvec<T>::ops;
  return {ops::xor_(ops::swapri(x.v), m)};
}

template <typename T>
inline cvec<T> cmul_v(cvec<T> x, typename cvec<T>::reg c, typename cvec<T>::reg d) {
  using ops = typename cvec<T>::ops;
  return {ops::fmaddsub(x.v, c, ops::mul(ops::swapri(x.v), d))};
}

// x * (wr + i wi) with the twiddles stored duplicated (one value per real/imaginary lane).
template <typename T>
inline cvec<T> cmul(cvec<T> x, const T* wr, const T* wi) {
  using ops = typename cvec<T>::ops;
  return cmul_v(x, ops::load(wr), ops::load(wi));
}

// x * w for VC twiddles w stored interleaved like x at p, duplicated by loads alone; reads one
// value past them, so the table must extend that far.
template <typename T>
inline cvec<T> cmulp(cvec<T> x, const T* p) {
  using ops = typename cvec<T>::ops;
  return cmul_v(x, ops::load_dup_re(p), ops::load_dup_im(p));
}

// x * w element by element, w interleaved like x.
template <typename T>
inline cvec<T> cmulv(cvec<T> x, cvec<T> w) {
  using ops = typename cvec<T>::ops;
  return cmul_v(x, ops::dup_re(w.v), ops::dup_im(w.v));
}

// x * (c + i d) for one scalar complex number.
template <typename T>
inline cvec<T> cmuls(cvec<T> x, T c, T d) {
  using ops = typename cvec<T>::ops;
  return cmul_v(x, ops::set1(c), ops::set1(d));
}

// Products and rotations of split values compute, lane by lane, the operations of their cvec
// counterparts (the same bits); a rotation's negation folds into the sum or difference it feeds.
template <typename T, bool Inverse>
struct svec {
  using ops = detail::avx<T>;
  using reg = typename ops::reg;
  using mask_t = std::bool_constant<Inverse>;  // roti's direction, as cvec's mask
  static constexpr int VC = 2 * cvec<T>::VC;
  static constexpr const int* lane = ops::split_lane;

  reg re, im;

  // VC complex values at p.
  static svec load(const T* p) {
    const reg a = ops::load(p), b = ops::load(p + VC);
    return {ops::split_re(a, b), ops::split_im(a, b)};
  }
  // Stores the first VC / 2 values at p (when Halves & 1) and the others after them (when
  // Halves & 2).
  template <int Halves = 3>
  void store(T* p) const {
    if (Halves & 1) ops::store(p, ops::join_lo(re, im));
    if (Halves & 2) ops::store(p + VC, ops::join_hi(re, im));
  }
  friend svec operator+(svec a, svec b) { return {a.re + b.re, a.im + b.im}; }
  friend svec operator-(svec a, svec b) { return {a.re - b.re, a.im - b.im}; }
  svec scaled(T s) const { return {ops::mul(re, ops::set1(s)), ops::mul(im, ops::set1(s))}; }
};

template <typename T, bool Inverse>
inline svec<T, Inverse> roti(svec<T, Inverse> x, std::bool_constant<Inverse>) {
  if constexpr (Inverse)
    return {-x.im, x.re};
  else
    return {x.im, -x.re};
}

// x * (c + i d) for vectors c, d of the split lanes (cmul_v's operations).
template <typename T, bool Inverse>
inline svec<T, Inverse> cmul_v(svec<T, Inverse> x, typename svec<T, Inverse>::reg c,
                               typename svec<T, Inverse>::reg d) {
  using ops = typename svec<T, Inverse>::ops;
  return {ops::fmsub(x.re, c, ops::mul(x.im, d)), ops::fmadd(x.im, c, ops::mul(x.re, d))};
}

template <typename T, bool Inverse>
inline svec<T, Inverse> cmuls(svec<T, Inverse> x, T c, T d) {
  using ops = typename svec<T, Inverse>::ops;
  return cmul_v(x, ops::set1(c), ops::set1(d));
}

}  // namespace welkor::cpu_engine
