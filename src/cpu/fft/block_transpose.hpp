#pragma once
// A VC x VC block of complex values transposed into registers, for passes that read rows and
// need columns (or the other way round) a whole vector at a time.
#include <immintrin.h>

#include <cstddef>

#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// out[e] holds element e of the VC rows at src, src + ss, ... (ss values of T apart, negative for
// rows in reverse order).
inline void transposed(const double* src, ptrdiff_t ss, cvec<double>* out) {
  out[0].v = joined_halves(src, src + ss);
  out[1].v = joined_halves(src + 2, src + ss + 2);
}
inline void transposed(const float* src, ptrdiff_t ss, cvec<float>* out) {
  // A float complex value is one 64-bit lane: a 4 x 4 transpose of doubles' bits. Elements 0, 1
  // of rows 0 and 2 (and of rows 1 and 3) in one register, then in-lane unpacks.
  const double* s = reinterpret_cast<const double*>(src);
  const ptrdiff_t s2 = ss / 2;
  for (int h = 0; h < 2; ++h) {
    const __m256d even = joined_halves(s + 2 * h, s + 2 * s2 + 2 * h);
    const __m256d odd = joined_halves(s + s2 + 2 * h, s + 3 * s2 + 2 * h);
    out[2 * h].v = _mm256_castpd_ps(_mm256_unpacklo_pd(even, odd));
    out[2 * h + 1].v = _mm256_castpd_ps(_mm256_unpackhi_pd(even, odd));
  }
}

}  // namespace welkor::cpu_engine
