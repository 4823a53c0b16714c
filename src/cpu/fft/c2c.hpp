#pragma once
// Batched complex FFT: `rows` rows of n complex values, forward (unnormalised) or inverse (scaled
// by 1/n), on one of three paths chosen by the length:
//  - Bluestein for lengths with a large prime factor;
//  - the row engine for multiples of 4 from 16 on whose odd part is 3^a 5^b 7^c, long ones split
//    in four steps (four_step.hpp) so that one row uses every thread (not complex double rows of
//    8192 and 16384 points: see complex_four_step_split);
//  - the tile engine, V rows (or V/2, see half_tiles_pay) at a time, for everything else.
// Rows are cut into jobs on the engine's job pool; a batch of fewer rows than the pool has
// threads may instead cut each row across the pool (row_slices.hpp). A batch whose output passes
// what its threads keep in the caches (stream_output_from(threads)) writes it with streaming
// stores (the row engine from a scratch row, whole rows at a time, long rows from twice
// stream_output_from(): stream_rows); the row and tile engines fetch short rows (small tiles)
// ahead in batches whose output is past the caches (prefetch_rows).
#include <immintrin.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/fft/bluestein.hpp"
#include "cpu/fft/four_step.hpp"
#include "cpu/fft/jobs.hpp"
#include "cpu/fft/nt.hpp"
#include "cpu/fft/pool.hpp"
#include "cpu/fft/prefetch.hpp"
#include "cpu/fft/row_engine.hpp"
#include "cpu/fft/row_slices.hpp"
#include "cpu/fft/tile_engine.hpp"
#include "cpu/fft/twiddle.hpp"
#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// One complex value, by a 64-bit streaming store per 8 bytes when nt.
template <typename T>
inline void store_complex(std::complex<T>* p, T re, T im, bool nt) {
  if (!nt) {
    *p = {re, im};
    return;
  }
  const T v[2] = {re, im};
  long long w[sizeof(v) / 8];
  std::memcpy(w, v, sizeof(v));
  for (size_t i = 0; i < sizeof(v) / 8; ++i) _mm_stream_si64(reinterpret_cast<long long*>(p) + i, w[i]);
}

template <typename T>
inline void store_vec(T* p, cvec<T> v, bool nt) {
  if (nt)
    v.store_nt(p);
  else
    v.store(p);
}

// Transposes a block of 4 lanes (g .. g+3) x VC elements (k ..) of the planes into 4 cvec, one
// per lane, each holding the lane's VC consecutive elements, times scale.
template <int V>
inline void tile_block(const double* rr, const double* ri, int g, int k, double scale,
                       cvec<double>* lane) {
  const __m256d s = _mm256_set1_pd(scale);
  const __m256d r0 = _mm256_mul_pd(_mm256_loadu_pd(rr + k * V + g), s);
  const __m256d i0 = _mm256_mul_pd(_mm256_loadu_pd(ri + k * V + g), s);
  const __m256d r1 = _mm256_mul_pd(_mm256_loadu_pd(rr + (k + 1) * V + g), s);
  const __m256d i1 = _mm256_mul_pd(_mm256_loadu_pd(ri + (k + 1) * V + g), s);
  const __m256d u0 = _mm256_unpacklo_pd(r0, i0), u1 = _mm256_unpackhi_pd(r0, i0);
  const __m256d u2 = _mm256_unpacklo_pd(r1, i1), u3 = _mm256_unpackhi_pd(r1, i1);
  lane[0].v = _mm256_permute2f128_pd(u0, u2, 0x20);
  lane[1].v = _mm256_permute2f128_pd(u1, u3, 0x20);
  lane[2].v = _mm256_permute2f128_pd(u0, u2, 0x31);
  lane[3].v = _mm256_permute2f128_pd(u1, u3, 0x31);
}
template <int V>
inline void tile_block(const float* rr, const float* ri, int g, int k, float scale,
                       cvec<float>* lane) {
  const __m128 s = _mm_set1_ps(scale);
  __m128 lo[4], hi[4];  // element k + j: lanes g, g+1 (lo) and g+2, g+3 (hi) as complex pairs
  for (int j = 0; j < 4; ++j) {
    const __m128 r = _mm_mul_ps(_mm_loadu_ps(rr + (k + j) * V + g), s);
    const __m128 i = _mm_mul_ps(_mm_loadu_ps(ri + (k + j) * V + g), s);
    lo[j] = _mm_unpacklo_ps(r, i);
    hi[j] = _mm_unpackhi_ps(r, i);
  }
  const __m256d a = _mm256_castps_pd(_mm256_set_m128(lo[2], lo[0]));
  const __m256d b = _mm256_castps_pd(_mm256_set_m128(lo[3], lo[1]));
  const __m256d c = _mm256_castps_pd(_mm256_set_m128(hi[2], hi[0]));
  const __m256d d = _mm256_castps_pd(_mm256_set_m128(hi[3], hi[1]));
  lane[0].v = _mm256_castpd_ps(_mm256_unpacklo_pd(a, b));
  lane[1].v = _mm256_castpd_ps(_mm256_unpackhi_pd(a, b));
  lane[2].v = _mm256_castpd_ps(_mm256_unpacklo_pd(c, d));
  lane[3].v = _mm256_castpd_ps(_mm256_unpackhi_pd(c, d));
}

// Writes lanes 0 .. nv-1 of a tile's result planes to rows row0 .. row0+nv-1 of y, times scale,
// with streaming stores when nt (the choice of the caller's batch); V lanes per element.
template <typename T, int V = simd::wide_of<T>::lanes>
void tile_out(const T* rr, const T* ri, std::complex<T>* y, int64_t row0, int nv, int n, T scale,
              bool nt) {
  constexpr int VC = cvec<T>::VC;
  const int nfull = n - n % VC;
  for (int g = 0; g < V && g < nv; g += 4) {
    const int lanes = nv - g < 4 ? nv - g : 4;
    T* rows[4];
    for (int l = 0; l < lanes; ++l)
      rows[l] = reinterpret_cast<T*>(y + (row0 + g + l) * static_cast<int64_t>(n));
    for (int k = 0; k < nfull; k += VC) {
      cvec<T> lane[4];
      tile_block<V>(rr, ri, g, k, scale, lane);
      for (int l = 0; l < lanes; ++l) store_vec(rows[l] + 2 * k, lane[l], nt);
    }
    for (int k = nfull; k < n; ++k)
      for (int l = 0; l < lanes; ++l)
        store_complex(reinterpret_cast<std::complex<T>*>(rows[l]) + k,
                      scale * rr[k * V + g + l], scale * ri[k * V + g + l], nt);
  }
  if (nt) _mm_sfence();
}

// Per lane, a tile of half the lanes of a wide one costs about 1.1 times as much (0.8-1.2 times
// measured over the tile engine's lengths on one core): half of a wide tile's time.
constexpr double kHalfTileCost = 0.55;

// True when `rows` rows on `threads` threads finish sooner in tiles of V/2 lanes than of V: a
// few rows compute fewer idle lanes, a small batch is cut into twice the jobs. A lane computes
// the same in a tile of either width, so the choice never changes a result.
inline bool half_tiles_pay(int64_t rows, int V, int threads) {
  const auto rounds = [&](int lanes) {
    return static_cast<double>((job_count(rows, lanes) + threads - 1) / threads);
  };
  return rounds(V / 2) * kHalfTileCost < rounds(V);
}

// The tile engine's transform of `rows` rows in tiles of V lanes, on up to `threads` threads.
// A batch past the caches fetches its rows ahead as the row engine does (prefetch_rows, with the
// tile as the unit in hand).
template <typename T, int V>
void tile_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
              const std::vector<int>& sched, const std::complex<double>* twn, bool inverse,
              T scale, bool nt, int threads) {
  const size_t N = static_cast<size_t>(n);
  const size_t row_bytes = N * sizeof(std::complex<T>);
  const bool ahead =
      prefetch_rows(static_cast<uint64_t>(rows) * row_bytes, V * row_bytes, threads);
  run_tiles<V>(rows, threads, [&](int64_t row0, int nv) {
    if (ahead) prefetch_row_ahead(x + row0 * n, nv * row_bytes, y + row0 * n, nv * row_bytes, nt);
    TileScratch<T>& ts = tile_scratch<T>();
    T* ar = ts.grow(4 * V * N);
    T* ai = ar + V * N;
    T* br = ai + V * N;
    T* bi = br + V * N;
    tile_in<V>(x, row0, nv, n, ar, ai);
    const int cur = tile_fft<T, V>(ar, ai, br, bi, n, sched, twn, inverse, ts.prime);
    tile_out<T, V>(cur ? br : ar, cur ? bi : ai, y, row0, nv, n, scale, nt);
  });
}

// The four-step split of a complex row of n points, or none. Double rows of 8192 and 16384 points
// run whole on the row engine instead (the shortest the split serves, and the only powers of two
// among them below 2^15): they still fit the core's level-2 cache and the row engine's
// power-of-two steps are its fastest. A single row of 16384 is cut across the pool step by step
// (row_slices.hpp); one of 8192 is below kSlicedRowNs and runs on the calling thread. Against the
// split, separate processes alternated: one core 1.35-1.46x (8192) and 1.15-1.58x (16384)
// faster, 2 threads 1.03-1.53x, 16-row batches on 2 and 8 threads 1.17-1.31x; single rows on 8
// threads 1.04-1.57x on a loaded machine, while on a quiet one a row of 8192 on one thread (23
// us) about matches the split across eight (18.5-22 us). Other lengths gained as much on one
// core, but as single rows cut across 8 threads ran 0.65-0.93x of the split (double 12000 and
// 20000, float 16384 to 32768). Real rows keep the split at these half lengths: a single real
// row is not cut across the pool.
template <typename T>
FourStepSplit complex_four_step_split(int n) {
  const bool whole = std::is_same_v<T, double> && n < 32768 && (n & (n - 1)) == 0;
  return whole ? FourStepSplit{} : choose_four_step_factors<T>(n);
}

// The path of fft_c2c for one length and direction, decided once per call (the chirp-z gate reads
// WELKOR_BLUE_MULT) and shared by the cost estimate and the transform.
struct C2CRoute {
  int n;
  bool inverse;
  bool bluestein;
  C2CRoute(int n, bool inverse) : n(n), inverse(inverse), bluestein(n > 0 && needs_bluestein(n, true)) {}
};

// True when fft_c2c of `rows` rows on `route` runs inline for a few microseconds (see
// brief_batch), by the cost of the route: a chirp-z row costs its plan's two convolution
// transforms. The plan is looked up (built on first use) only for rows brief by their own length:
// the convolution costs more than that.
template <typename T>
bool c2c_brief(int64_t rows, const C2CRoute& route) {
  if (!brief_batch<T>(rows, tile_work(route.n))) return false;
  if (rows <= 0 || !route.bluestein || route.n > kMaxBluesteinLength) return true;  // no plan
  const TableUse tables;
  return brief_batch<T>(rows, bluestein_plan<T>(route.n, route.inverse).row_work());
}

template <typename T>
void fft_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, const C2CRoute& route) {
  const int n = route.n;
  const bool inverse = route.inverse;
  if (n <= 0) return;
  const bool bluestein = route.bluestein;
  if (bluestein && n > kMaxBluesteinLength)
    throw std::invalid_argument("fft: length " + std::to_string(n) +
                                " is too long for the Bluestein transform (at most " +
                                std::to_string(kMaxBluesteinLength) + ")");
  if (rows <= 0) return;  // no rows: build no plan either
  const TableUse tables;   // the tables below stay alive until every job is done
  const T* xs = reinterpret_cast<const T*>(x);
  T* ys = reinterpret_cast<T*>(y);
  const size_t N = static_cast<size_t>(n);
  const T recip = static_cast<T>(1.0 / n);

  if (bluestein) {
    const BluesteinPlan<T>& bp = bluestein_plan<T>(n, inverse);
    const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
    const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
    const T fs = inverse ? recip : T(1);
    const size_t M = static_cast<size_t>(bp.M);
    if (bluestein_rows_sliced(xs, ys, rows, bp, pmf, pmi, fs)) return;
    const JobCut cut = cut_jobs<T>(rows, bp.row_work());
    const int64_t rpj = cut.per_job;
    Pool::get().run(cut.jobs, [&](int j) {
      T* A = tile_scratch<T>().grow(6 * M + 2 * kScratchGap);
      T* s0 = A + 2 * M + kScratchGap;
      T* s1 = s0 + 2 * M + kScratchGap;
      const int64_t end = (j + 1) * rpj < rows ? (j + 1) * rpj : rows;
      for (int64_t r = j * rpj; r < end; ++r)
        bluestein_row(xs + 2 * r * N, ys + 2 * r * N, bp, pmf, pmi, fs, A, s0, s1);
    }, cut.threads);
    return;
  }

  if (const FourStepSplit sp = complex_four_step_split<T>(n)) {
    four_step_batch(
        FourStep<T>(sp, inverse), rows, inverse ? recip : T(1), xs == ys,
        [&](int64_t r) { return xs + 2 * r * N; }, [&](int64_t r) { return ys + 2 * r * N; });
    return;
  }

  if (row_engine_ok(n)) {
    const RowPlan<T>& pl = row_plan<T>(n, inverse);
    const T scale = inverse ? recip : T(1);
    if (const int want = sliced_want<T>(rows, n); want >= 2) {  // threads left idle by whole rows
      const RowSteps<T> steps(pl, n, inverse, scale);
      const RowSplit<T> split(steps, want, batch_ns<T>(1, n));
      if (split && sliced_pays<T>(rows, n, split.ns())) {
        const size_t stride = 4 * N + 2 * kScratchGap;  // row r's scratch rows s0, s1
        T* scratch = tile_scratch<T>().grow(static_cast<size_t>(rows) * stride);
        row_c2c_sliced(
            split, n, rows, [&](int64_t r) { return xs + 2 * r * N; },
            [&](int64_t r) { return ys + 2 * r * N; },
            [&](int64_t r) { return scratch + r * stride; });
        return;
      }
    }
    const JobCut cut = cut_jobs<T>(rows, n);
    const int64_t rpj = cut.per_job;
    const uint64_t out_bytes = static_cast<uint64_t>(rows) * N * sizeof(std::complex<T>);
    const size_t row_bytes = N * sizeof(std::complex<T>);
    const bool nt = stream_rows(out_bytes, row_bytes, cut.threads);
    const bool ahead = prefetch_rows(out_bytes, row_bytes, cut.threads);
    Pool::get().run(cut.jobs, [&](int j) {
      T* s0 = tile_scratch<T>().grow(6 * N + 2 * kScratchGap);
      T* s1 = s0 + 2 * N + kScratchGap;
      T* s2 = s1 + 2 * N + kScratchGap;  // the row before it is streamed out
      RowAhead fetch(ahead, row_bytes, row_bytes, nt, pl.steps() + 1);
      const int64_t end = (j + 1) * rpj < rows ? (j + 1) * rpj : rows;
      for (int64_t r = j * rpj; r < end; ++r) {
        T* yr = ys + 2 * r * N;
        fetch.start(xs + 2 * r * N, yr);
        row_c2c(xs + 2 * r * N, nt ? s2 : yr, n, pl, inverse, scale, s0, s1, RowFirstPass{},
                &fetch);
        fetch.rest();
        if (nt) stream_copy(s2, yr, row_bytes);
      }
      if (nt) _mm_sfence();
    }, cut.threads);
    return;
  }

  const std::vector<int> sched = factorize_cpu(n);
  const std::complex<double>* twn = twiddle_cache(n).data();
  const int threads = batch_threads<T>(rows, tile_work(n));
  const bool nt = stream_output(static_cast<uint64_t>(rows) * N * sizeof(std::complex<T>),
                                stream_output_from(threads));
  const T scale = inverse ? recip : T(1);
  constexpr int V = simd::wide_of<T>::lanes;
  if (half_tiles_pay(rows, V, threads))
    tile_c2c<T, V / 2>(x, y, rows, n, sched, twn, inverse, scale, nt, threads);
  else
    tile_c2c<T, V>(x, y, rows, n, sched, twn, inverse, scale, nt, threads);
}

// The same on the route of (n, inverse).
template <typename T>
void fft_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n, bool inverse) {
  fft_c2c(x, y, rows, C2CRoute(n, inverse));
}

}  // namespace welkor::cpu_engine
