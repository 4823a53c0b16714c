#pragma once
// Tile layout of the tile engine and the per-thread scratch of every FFT engine job.
//
// A tile holds V rows (lanes) of one length n as two planes of n*V values: element k of lane v is
// plane[k*V + v]. A tile with fewer than V caller rows repeats its last row in the spare lanes.
#include <immintrin.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/fft/cache_size.hpp"
#include "cpu/fft/pool.hpp"

namespace welkor::cpu_engine {

template <typename T>
struct TileScratch {
  std::vector<T> buf;    // general work area; the four planes of a tile job
  std::vector<T> prime;  // scratch of the prime-radix passes
  std::vector<T> rows;   // whole rows a split transform keeps between its pool runs

  // At least `elems` values starting on a cache line (the buffer never shrinks; new values are
  // zero). A row that starts off a 32-byte boundary splits every other vector access across two
  // lines: a row of 4096 complex values took 1.15-1.2x as long on one core with its scratch rows
  // where a large allocation puts them (16 bytes past a page).
  T* grow(size_t elems) {
    constexpr size_t kLine = kCacheLineBytes;
    if (buf.size() < elems + kLine / sizeof(T)) buf.resize(elems + kLine / sizeof(T));
    const uintptr_t at = reinterpret_cast<uintptr_t>(buf.data());
    return buf.data() + ((kLine - at % kLine) % kLine) / sizeof(T);
  }
};

template <typename T>
TileScratch<T>& tile_scratch() {
  thread_local TileScratch<T> scratch;
  return scratch;
}

// Two complex values (re, im, re, im) from each of the four rows p0 .. p3 into four lanes of two
// consecutive elements: the first at dr / di, the second `next` values on.
inline void tile_in_block4(const double* p0, const double* p1, const double* p2, const double* p3,
                           double* dr, double* di, int64_t next) {
  const __m256d r0 = _mm256_loadu_pd(p0), r1 = _mm256_loadu_pd(p1);
  const __m256d r2 = _mm256_loadu_pd(p2), r3 = _mm256_loadu_pd(p3);
  const __m256d re01 = _mm256_unpacklo_pd(r0, r1), im01 = _mm256_unpackhi_pd(r0, r1);
  const __m256d re23 = _mm256_unpacklo_pd(r2, r3), im23 = _mm256_unpackhi_pd(r2, r3);
  _mm256_storeu_pd(dr, _mm256_permute2f128_pd(re01, re23, 0x20));
  _mm256_storeu_pd(dr + next, _mm256_permute2f128_pd(re01, re23, 0x31));
  _mm256_storeu_pd(di, _mm256_permute2f128_pd(im01, im23, 0x20));
  _mm256_storeu_pd(di + next, _mm256_permute2f128_pd(im01, im23, 0x31));
}

// Frees the scratch of the calling thread and of the job pool's threads (they grow it again on
// their next job). Must not run inside a job.
inline void release_engine_scratch() {
  auto release = [] {
    tile_scratch<float>() = {};
    tile_scratch<double>() = {};
  };
  if (Pool* pool = Pool::built())
    pool->on_each_thread(release);
  else
    release();
}

// Rows row0 .. row0+nv-1 of the row-major batch x into a tile of V double lanes (8, or 4 for a
// half-wide tile).
template <int V = 8>
inline void tile_in(const std::complex<double>* x, int64_t row0, int nv, int n, double* ar,
                    double* ai) {
  static_assert(V == 8 || V == 4);
  const double* rows[V];
  for (int v = 0; v < V; ++v)
    rows[v] = reinterpret_cast<const double*>(x + (row0 + (v < nv ? v : nv - 1)) * n);
  const int n2 = n & ~1;
  for (int g = 0; g < V; g += 4) {
    const double* p0 = rows[g];
    const double* p1 = rows[g + 1];
    const double* p2 = rows[g + 2];
    const double* p3 = rows[g + 3];
    for (int k = 0; k < n2; k += 2) {
      const int64_t e = 2 * static_cast<int64_t>(k);
      tile_in_block4(p0 + e, p1 + e, p2 + e, p3 + e, ar + static_cast<int64_t>(k) * V + g,
                     ai + static_cast<int64_t>(k) * V + g, V);
    }
  }
  for (int k = n2; k < n; ++k)
    for (int v = 0; v < V; ++v) {
      ar[static_cast<int64_t>(k) * V + v] = rows[v][2 * static_cast<int64_t>(k)];
      ai[static_cast<int64_t>(k) * V + v] = rows[v][2 * static_cast<int64_t>(k) + 1];
    }
}

// Rows row0 .. row0+nv-1 of the row-major batch x into a tile of V float lanes (16, or 8 for a
// half-wide tile).
template <int V = 16>
inline void tile_in(const std::complex<float>* x, int64_t row0, int nv, int n, float* ar,
                    float* ai) {
  static_assert(V == 16 || V == 8);
  const float* rows[V];
  for (int v = 0; v < V; ++v)
    rows[v] = reinterpret_cast<const float*>(x + (row0 + (v < nv ? v : nv - 1)) * n);
  const int n4 = n & ~3;
  for (int g = 0; g < V; g += 8) {
    for (int k = 0; k < n4; k += 4) {
      const int64_t k64 = k;
      // 8 rows x 4 elements (re, im interleaved) transposed to 8 vectors of one column each:
      // re[k], im[k], re[k+1], im[k+1], ... over the 8 lanes of the group.
      __m256 r[8];
      for (int v = 0; v < 8; ++v) r[v] = _mm256_loadu_ps(rows[g + v] + 2 * k64);
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
      const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
      const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      const __m256 col[8] = {
          _mm256_permute2f128_ps(s0, s4, 0x20), _mm256_permute2f128_ps(s1, s5, 0x20),
          _mm256_permute2f128_ps(s2, s6, 0x20), _mm256_permute2f128_ps(s3, s7, 0x20),
          _mm256_permute2f128_ps(s0, s4, 0x31), _mm256_permute2f128_ps(s1, s5, 0x31),
          _mm256_permute2f128_ps(s2, s6, 0x31), _mm256_permute2f128_ps(s3, s7, 0x31)};
      for (int e = 0; e < 4; ++e) {
        _mm256_storeu_ps(ar + static_cast<int64_t>(k + e) * V + g, col[2 * e]);
        _mm256_storeu_ps(ai + static_cast<int64_t>(k + e) * V + g, col[2 * e + 1]);
      }
    }
  }
  for (int k = n4; k < n; ++k)
    for (int v = 0; v < V; ++v) {
      ar[static_cast<int64_t>(k) * V + v] = rows[v][2 * static_cast<int64_t>(k)];
      ai[static_cast<int64_t>(k) * V + v] = rows[v][2 * static_cast<int64_t>(k) + 1];
    }
}

}  // namespace welkor::cpu_engine
