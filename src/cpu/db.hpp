#pragma once
// Value helpers of the spectrum operators: the power of a row of bins, in-place log10 of a row
// (float takes four lanes per step through a Cephes-style vector logarithm) and the dB rule
// 10*log10(v + eps).
#include <immintrin.h>

#include <cmath>
#include <complex>

namespace welkor::cpu {

namespace detail {

// x = 2^e * (1 + t) with 1 + t folded into [sqrt(1/2), sqrt(2)).
inline void reduce(__m128 x, __m128& e, __m128& t) {
  const __m128i xi = _mm_castps_si128(x);
  e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(xi, 23), _mm_set1_epi32(127)));
  __m128 m = _mm_or_ps(_mm_castsi128_ps(_mm_and_si128(xi, _mm_set1_epi32(0x007fffff))),
                       _mm_set1_ps(1.0f));
  const __m128 fold = _mm_cmpgt_ps(m, _mm_set1_ps(1.41421354f));
  m = _mm_blendv_ps(m, _mm_mul_ps(m, _mm_set1_ps(0.5f)), fold);
  e = _mm_add_ps(e, _mm_and_ps(fold, _mm_set1_ps(1.0f)));
  t = _mm_sub_ps(m, _mm_set1_ps(1.0f));
}

// log10 of four positive normal floats.
inline __m128 log10_normal_v(__m128 x) {
  __m128 e, t;
  reduce(x, e, t);
  const __m128 z = _mm_mul_ps(t, t);
  __m128 y = _mm_set1_ps(0.070376836292f);
  for (float c : {-0.11514610310f, 0.11676998740f, -0.12420140846f, 0.14249322787f,
                  -0.16668057665f, 0.20000714765f, -0.24999993993f, 0.33333331174f})
    y = _mm_fmadd_ps(y, t, _mm_set1_ps(c));
  y = _mm_mul_ps(t, y);
  const __m128 w = _mm_fmadd_ps(y, z, _mm_mul_ps(_mm_set1_ps(-0.5f), z));
  const __m128 r = _mm_add_ps(t, w);
  const __m128 q = _mm_mul_ps(w, _mm_set1_ps(0.43359375f));
  __m128 res = _mm_fmadd_ps(r, _mm_set1_ps(7.00731903251827651129e-4f), q);
  res = _mm_fmadd_ps(t, _mm_set1_ps(0.43359375f), res);
  res = _mm_fmadd_ps(e, _mm_set1_ps(2.48745663981195213739e-4f), res);
  return _mm_fmadd_ps(e, _mm_set1_ps(0.30078125f), res);
}

// log10 of four floats; lanes outside the positive normal range (zero, negative, subnormal,
// infinite, NaN) take log10f so every lane of a row follows the same special-value rules.
inline __m128 log10_v(__m128 x) {
  __m128 r = log10_normal_v(x);
  const __m128 normal = _mm_and_ps(_mm_cmp_ps(x, _mm_set1_ps(1.17549435e-38f), _CMP_GE_OQ),
                                   _mm_cmp_ps(x, _mm_set1_ps(3.40282347e+38f), _CMP_LE_OQ));
  const int special = ~_mm_movemask_ps(normal) & 0xF;
  if (special) {
    alignas(16) float xs[4], rs[4];
    _mm_store_ps(xs, x);
    _mm_store_ps(rs, r);
    for (int l = 0; l < 4; ++l)
      if (special & (1 << l)) rs[l] = std::log10(xs[l]);
    r = _mm_load_ps(rs);
  }
  return r;
}

}  // namespace detail

inline void log10_inplace(double* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = std::log10(x[i]);
}

inline void log10_inplace(float* x, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, detail::log10_v(_mm_loadu_ps(x + i)));
  for (; i < n; ++i) x[i] = std::log10(x[i]);
}

// p[k] = re^2 + im^2 of bin k (re * re + im^2 fused), in T.
template <typename T>
void power_row(const std::complex<T>* X, int n, T* p) {
  const T* xr = reinterpret_cast<const T*>(X);
  for (int k = 0; k < n; ++k) p[k] = std::fma(xr[2 * k], xr[2 * k], xr[2 * k + 1] * xr[2 * k + 1]);
}

// The dB rule: v = 10 * log10(v + epsT) over a row; no floor, no clamp, no reference level.
template <typename T>
void db_inplace(T* v, int n, T epsT) {
  for (int k = 0; k < n; ++k) v[k] += epsT;
  log10_inplace(v, n);
  for (int k = 0; k < n; ++k) v[k] = T(10) * v[k];
}

}  // namespace welkor::cpu
