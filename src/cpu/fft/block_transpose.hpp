#pragma once
// A VC x VC block of complex values transposed into registers, for passes that read rows and
// need columns (or the other way round) a whole vector at a time.
#include <immintrin.h>

#include <cstddef>

#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// out[e] holds element e of the VC rows at src, src + ss, ... (ss values of T apart, negative for
// rows in reverse order), each row 32-byte aligned.
inline void transposed(const double* src, ptrdiff_t ss, cvec<double>* out) {
  const __m256d a = _mm256_load_pd(src), b = _mm256_load_pd(src + ss);
  out[0].v = _mm256_permute2f128_pd(a, b, 0x20);
  out[1].v = _mm256_permute2f128_pd(a, b, 0x31);
}
inline void transposed(const float* src, ptrdiff_t ss, cvec<float>* out) {
  // A float complex value is one 64-bit lane: a 4 x 4 transpose of doubles' bits.
  const double* s = reinterpret_cast<const double*>(src);
  const ptrdiff_t s2 = ss / 2;
  const __m256d r0 = _mm256_load_pd(s), r1 = _mm256_load_pd(s + s2);
  const __m256d r2 = _mm256_load_pd(s + 2 * s2), r3 = _mm256_load_pd(s + 3 * s2);
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  const __m256d e[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                        _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
  for (int i = 0; i < 4; ++i) out[i].v = _mm256_castpd_ps(e[i]);
}

}  // namespace welkor::cpu_engine
