#pragma once
// Batched real FFTs over rows of one length n: rfft (n real samples to n/2 + 1 bins,
// unnormalised) and irfft (n/2 + 1 bins to n samples, scaled by 1/n). Each call picks a path
// from n, builds or fetches its cached plans, and runs the rows as jobs on the engine's pool.
//  - row path: the row engine on the half-length complex row (split in four steps when long),
//    plus the split or merge step; an output past what the threads keep in the caches
//    (stream_rows) is built row by row in scratch and streamed out;
//  - Bluestein path: even n as the row engine path with a Bluestein transform of n/2; odd n one
//    row per complex transform, with a convolution cut to the half spectrum;
//  - odd tile path: the tile engine with one row per lane, its decimated sequences paired (an
//    odd prime from kMinDirectRealPrime below kDirectRealPrimeEnd as a direct DFT,
//    tile_real_prime.hpp);
//  - even tile path: the tile engine on half-length rows with the split formulas across lanes.
// The row and tile paths fetch the rows (tiles) of a batch out of the caches ahead
// (prefetch_rows).
// Every row is transformed on its own: its result does not depend on the other rows of the
// batch, bit for bit, and a NaN or a loud row reaches no other row. The imaginary parts of bin 0
// and of bin n/2 of an even n do not contribute to irfft on any path.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu/fft/bluestein.hpp"
#include "cpu/fft/c2c.hpp"
#include "cpu/fft/four_step.hpp"
#include "cpu/fft/jobs.hpp"
#include "cpu/fft/nt.hpp"
#include "cpu/fft/pool.hpp"
#include "cpu/fft/prefetch.hpp"
#include "cpu/fft/real_split.hpp"
#include "cpu/fft/row_engine.hpp"
#include "cpu/fft/split_twiddle.hpp"
#include "cpu/fft/tile_engine.hpp"
#include "cpu/fft/tile_real_prime.hpp"
#include "cpu/fft/twiddle.hpp"
#include "dsp/simd.hpp"

namespace welkor::cpu_engine {

enum class RealPath { Row, Bluestein, OddTile, EvenTile };

// The same for rfft and irfft of one n (and one WELKOR_BLUE_MULT). Even lengths are transformed
// at n / 2, so the Bluestein gate is that of n / 2: a half length the complex front end keeps on
// the tile engine (its prime butterflies round like a direct DFT) stays there.
inline RealPath real_path(int n) {
  if (n % 2 == 0 && row_engine_ok(n / 2)) return RealPath::Row;
  // Odd primes the odd tile path transforms directly, more accurate than numpy's direct real pass
  // and faster than a convolution; WELKOR_BLUE_MULT, when set, decides alone.
  if (direct_real_prime(n) && !std::getenv("WELKOR_BLUE_MULT")) return RealPath::OddTile;
  if (needs_bluestein(n % 2 ? n : n / 2, false)) return RealPath::Bluestein;
  return n % 2 ? RealPath::OddTile : RealPath::EvenTile;
}

namespace detail {

template <typename T>
constexpr int real_tile_lanes = simd::wide_of<T>::lanes;

// Runs job(j) for every job of `cut`; a cut for one thread runs inline without reaching the pool.
template <typename Job>
void run_cut(const JobCut& cut, Job&& job) {
  if (cut.threads <= 1) {
    for (int j = 0; j < cut.jobs; ++j) job(j);
    return;
  }
  Pool::get().run(cut.jobs, job, cut.threads);
}

// The row path's long half lengths, split in four steps. Out of line, so that the setup of the
// short rows' path stays small.
template <typename T>
__attribute__((noinline)) void rfft_four_step_rows(const T* x, std::complex<T>* y, int64_t rows,
                                                   int n, const FourStepSplit& sp,
                                                   const SplitTw<T>& st) {
  const int m = n / 2, nb = m + 1;
  // The half-length transform lands in the output row; the split then makes the bins there in
  // place, a pass of its own. Recombining each stage-2 block with its mirror block inside stage 2
  // saves that pass, but a job then holds twice the columns and stores each bin pair to two
  // places n1 rows apart: one pinned core, stage 2 and split of a double row of 2^16 points took
  // 150-154 us so against 129-131 (float 56-78 against 50-68). Whole calls, alternated processes
  // (medians, a noisy host): double rows of 2^14 to 2^17 ran 1.03-1.36x faster as a pass alone on
  // 2 to 8 threads, batches of 2^16 1.1-1.24x on 1 to 8; float 1.1-1.25x alone on 2 and 4
  // threads and in batches, but alone on 8 threads 0.87-0.97x, where the pass reads lines that
  // every core wrote.
  four_step_batch(
      FourStep<T>(sp, false), rows, T(1), false, [&](int64_t r) { return x + r * n; },
      [&](int64_t r) { return reinterpret_cast<T*>(y + r * nb); }, NoRowPass{},
      [&](int64_t r, int p, int parts, T* row) {
        rfft_split(row, y + r * nb, m, st, p, parts);
      });
}

template <typename T>
__attribute__((noinline)) void irfft_four_step_rows(const std::complex<T>* X, T* y, int64_t rows,
                                                    int n, const FourStepSplit& sp,
                                                    const SplitTw<T>& st) {
  const int m = n / 2, nb = m + 1;
  const T inv = static_cast<T>(1.0 / m);  // with the merge's halving: 1/n overall
  // The merge stages the half-length spectrum in scratch; the transform lands in the output row.
  const auto out = [&](int64_t r) { return y + r * n; };
  four_step_batch(
      FourStep<T>(sp, true), rows, inv, false, out, out,
      [&](int64_t r, int p, int parts, T* row) { irfft_merge(X + r * nb, row, m, st, p, parts); });
}

template <typename T>
void rfft_row_path(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const int m = n / 2, nb = m + 1;
  const SplitTw<T>& st = split_tw<T>(n);
  if (const FourStepSplit sp = choose_four_step_factors<T>(m))
    return rfft_four_step_rows(x, y, rows, n, sp, st);
  const RowPlan<T>& pl = row_plan<T>(m, false);
  const size_t out_row = nb * sizeof(std::complex<T>);
  const JobCut cut = cut_jobs<T>(rows, n);
  const uint64_t out_bytes = static_cast<uint64_t>(rows) * out_row;
  const bool nt = stream_rows(out_bytes, out_row, cut.threads);
  const bool ahead = prefetch_rows(out_bytes, out_row, cut.threads);
  const int64_t rpj = cut.per_job;
  // A half-length row that serves as its own scratch (see row_c2c) is transformed into a scratch
  // row of the job, which stays in the cache from row to row and is aligned to the vector (output
  // rows of m + 1 bins are not all), and the split writes the output row from there. One core,
  // 16 rows, against the split in place: double 1.01x at 1000 points, 1.04x at 1024, 1.07x at
  // 2048 and 4096; float 1.02-1.06x from 512 to 8192. A longer row lands in the output row and
  // the split runs there in place: one row less in the cache (a scratch row: 0.97x at 8192).
  const bool via_scratch = 2 * static_cast<size_t>(m) * sizeof(T) <= kRowsOwnScratch;
  run_cut(cut, [&](int j) {
    const size_t ld = 2 * static_cast<size_t>(m) + kScratchGap;
    T* s0 = tile_scratch<T>().grow(4 * ld);
    T* s1 = s0 + ld;
    T* z = s1 + ld;
    std::complex<T>* bins = reinterpret_cast<std::complex<T>*>(z + ld);  // before streaming
    RowAhead fetch(ahead, n * sizeof(T), out_row, nt, pl.steps() + 2);
    for (int64_t r = j * rpj, end = std::min(rows, r + rpj); r < end; ++r) {
      std::complex<T>* yr = nt ? bins : y + r * nb;
      fetch.start(x + r * n, yr);
      T* zr = via_scratch ? z : reinterpret_cast<T*>(yr);
      row_c2c<T>(x + r * n, zr, m, pl, false, T(1), s0, s1, RowFirstPass{}, &fetch);
      rfft_split(zr, yr, m, st);
      fetch.rest();
      if (nt) stream_copy(bins, y + r * nb, out_row);
    }
    if (nt) _mm_sfence();
  });
}

template <typename T>
void irfft_row_path(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const int m = n / 2, nb = m + 1;
  const SplitTw<T>& st = split_tw<T>(n);
  if (const FourStepSplit sp = choose_four_step_factors<T>(m))
    return irfft_four_step_rows(X, y, rows, n, sp, st);
  const T inv = static_cast<T>(1.0 / m);  // with the merge's halving: 1/n overall
  const RowPlan<T>& pl = row_plan<T>(m, true);
  const size_t out_row = n * sizeof(T);
  const JobCut cut = cut_jobs<T>(rows, n);
  const uint64_t out_bytes = static_cast<uint64_t>(rows) * out_row;
  const bool nt = stream_rows(out_bytes, out_row, cut.threads);
  const bool ahead = prefetch_rows(out_bytes, out_row, cut.threads);
  const int64_t rpj = cut.per_job;
  run_cut(cut, [&](int j) {
    T* s0 = tile_scratch<T>().grow(6 * static_cast<size_t>(m));
    T* s1 = s0 + 2 * m;
    T* row = s1 + 2 * m;  // before streaming
    RowAhead fetch(ahead, nb * sizeof(std::complex<T>), out_row, nt, pl.steps() + 2);
    for (int64_t r = j * rpj, end = std::min(rows, r + rpj); r < end; ++r) {
      // The merge writes the half-length spectrum into the output row, transformed there in
      // place (as in the split above).
      T* yr = nt ? row : y + r * n;
      fetch.start(X + r * nb, yr);
      irfft_merge(X + r * nb, yr, m, st);
      fetch.next();
      row_c2c<T>(yr, yr, m, pl, true, inv, s0, s1, RowFirstPass{}, &fetch);
      fetch.rest();
      if (nt) stream_copy(row, y + r * n, out_row);
    }
    if (nt) _mm_sfence();
  });
}

// Runs row_job(r, A, s0, s1, buf) for every row, with the Bluestein scratch of the thread:
// three rows of bp.M complex values and one row of len complex values.
template <typename T, typename RowJob>
void bluestein_rows(int64_t rows, int len, const BluesteinPlan<T>& bp, RowJob row_job) {
  const JobCut cut = cut_jobs<T>(rows, bp.row_work());
  const int64_t rpj = cut.per_job;
  const size_t row = 2 * static_cast<size_t>(bp.M) + kScratchGap;
  run_cut(cut, [&](int j) {
    T* A = tile_scratch<T>().grow(3 * row + 2 * static_cast<size_t>(len));
    T* s0 = A + row;
    T* s1 = s0 + row;
    T* buf = s1 + row;
    for (int64_t r = j * rpj, end = std::min(rows, r + rpj); r < end; ++r)
      row_job(r, A, s0, s1, buf);
  });
}

// The Bluestein convolution length must stay an int.
inline void check_bluestein_length(int n, const char* op) {
  if (n > kMaxBluesteinLength)
    throw std::invalid_argument(std::string(op) + ": length " + std::to_string(n) +
                                " is too long for the Bluestein transform (at most " +
                                std::to_string(kMaxBluesteinLength) + ")");
}

template <typename T>
void rfft_bluestein_path(const T* x, std::complex<T>* y, int64_t rows, int n) {
  check_bluestein_length(n, "rfft");
  const int nb = n / 2 + 1;
  if (n % 2 == 0) {
    const int m = n / 2;
    const BluesteinPlan<T>& bp = bluestein_plan<T>(m, false);
    const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
    const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
    const SplitTw<T>& st = split_tw<T>(n);
    bluestein_rows<T>(rows, m, bp, [&](int64_t r, T* A, T* s0, T* s1, T* buf) {
      bluestein_row<T>(x + r * n, buf, bp, pmf, pmi, T(1), A, s0, s1);
      rfft_split(buf, y + r * nb, m, st);
    });
    return;
  }
  const BluesteinPlan<T>& bp = real_bluestein_plan<T>(n, false);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  bluestein_rows<T>(rows, 0, bp, [&](int64_t r, T* A, T* s0, T* s1, T*) {
    // The plan forms bins 0 .. n/2 only, straight into the output row (no row of its own).
    T* yr = reinterpret_cast<T*>(y + r * nb);
    bluestein_row_from(RealProductReader<T>{x + r * n, bp.bch.data(), static_cast<size_t>(n)}, yr,
                       bp, pmf, pmi, T(1), A, s0, s1);
    yr[1] = T(0);  // the sum of a real row
  });
}

// Q times the chirp for irfft on odd lengths: Q[0] = Re X[0], Q[k] = 2 X[k] for 0 < k < count
// (the Hermitian spectrum folded onto its first half), zero from count on. Read as FirstPassFrom
// reads a row.
template <typename T>
struct FoldedSpectrumReader {
  const T* X;  // count interleaved bins
  const T* w;
  size_t count;
  cvec<T> operator()(size_t e) const {
    constexpr size_t VC = cvec<T>::VC;
    if (e > 0 && e + VC <= count)
      return cmulv(cvec<T>::load(X + 2 * e).scaled(T(2)), cvec<T>::load(w + 2 * e));
    if (e >= count) return cvec_zero<T>();
    const size_t live = std::min(VC, count - e);
    T q[2 * VC];
    for (size_t k = e; k < e + live; ++k) {
      q[2 * (k - e)] = k == 0 ? X[0] : T(2) * X[2 * k];
      q[2 * (k - e) + 1] = k == 0 ? T(0) : T(2) * X[2 * k + 1];
    }
    return product_at(q, w + 2 * e, 0, live);
  }
};

template <typename T>
void irfft_bluestein_path(const std::complex<T>* X, T* y, int64_t rows, int n) {
  check_bluestein_length(n, "irfft");
  const int nb = n / 2 + 1;
  if (n % 2 == 0) {
    const int m = n / 2;
    const BluesteinPlan<T>& bp = bluestein_plan<T>(m, true);
    const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
    const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
    const SplitTw<T>& st = split_tw<T>(n);
    const T inv = static_cast<T>(1.0 / m);  // with the merge's halving: 1/n overall
    bluestein_rows<T>(rows, m, bp, [&](int64_t r, T* A, T* s0, T* s1, T* buf) {
      irfft_merge(X + r * nb, buf, m, st);
      bluestein_row<T>(buf, y + r * n, bp, pmf, pmi, inv, A, s0, s1);
    });
    return;
  }
  // y = (1/n)·Re Σ_{k <= n/2} Q[k]·exp(+2πi·kt/n) with Q[0] = Re X[0] and Q[k] = 2·X[k]: the
  // conjugate half of the Hermitian spectrum folded onto the first.
  const BluesteinPlan<T>& bp = real_bluestein_plan<T>(n, true);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  const T fs = static_cast<T>(1.0 / n);
  bluestein_rows<T>(rows, n, bp, [&](int64_t r, T* A, T* s0, T* s1, T* buf) {
    const FoldedSpectrumReader<T> q{reinterpret_cast<const T*>(X + r * nb), bp.bch.data(),
                                    static_cast<size_t>(nb)};
    bluestein_row_from(q, buf, bp, pmf, pmi, fs, A, s0, s1);
    T* yr = y + r * n;
    for (int t = 0; t < n; ++t) yr[t] = buf[2 * t];
  });
}

// The four planes of one tile of `len` elements from the thread's scratch: pair 0 is (ar, ai),
// pair 1 is (br, bi).
template <typename T>
struct TilePlanes {
  static constexpr int V = real_tile_lanes<T>;
  T *ar, *ai, *br, *bi;
  std::vector<T>* prime;
  TilePlanes(int len) {
    TileScratch<T>& ts = tile_scratch<T>();
    const size_t plane = static_cast<size_t>(V) * len;
    ar = ts.grow(4 * plane);
    ai = ar + plane;
    br = ai + plane;
    bi = br + plane;
    prime = &ts.prime;
  }
  T* re(int pair) const { return pair ? br : ar; }
  T* im(int pair) const { return pair ? bi : ai; }
  // Runs the tile engine and returns the result planes (real, imaginary).
  std::pair<const T*, const T*> fft(int len, const std::vector<int>& sched,
                                    const std::complex<double>* tw, bool inverse) {
    const int cur = tile_fft<T, V>(ar, ai, br, bi, len, sched, tw, inverse, *prime);
    return {re(cur), im(cur)};
  }
  // tile_passes from pair 0; returns the pair holding the result.
  int passes(int len, const std::vector<int>& sched, const std::complex<double>* tw, int n_tw,
             bool inverse) {
    return tile_passes<T, V>(ar, ai, br, bi, len, sched, tw, n_tw, inverse, *prime);
  }
  // One pass of radix r from pair `from` into the other pair.
  void pass(int from, int len, int r, int Ls, const std::complex<double>* tw, int n_tw,
            bool inverse) {
    tile_pass<T, V>(re(from), im(from), re(from ^ 1), im(from ^ 1), len, r, Ls, tw, n_tw, inverse,
                    *prime);
  }
};

// Tile paths: lane v of tile j holds row j·V + v; lanes past the last row repeat it. `work` is
// the samples of one row. The batch reads rows of `in_row` bytes at `in` and writes rows of
// `out_row` bytes at `out`: past the caches, each tile fetches them ahead as the complex tile path
// does (prefetch_rows).
template <typename T, typename TileJob>
void row_tiles(int64_t rows, int64_t work, const void* in, size_t in_row, const void* out,
               size_t out_row, TileJob tile_job) {
  constexpr int V = real_tile_lanes<T>;
  const int threads = batch_threads<T>(rows, work);
  const bool ahead = prefetch_rows(static_cast<uint64_t>(rows) * out_row, V * out_row, threads);
  run_tiles<V>(rows, threads, [&](int64_t r0, int nv) {
    if (ahead)
      prefetch_row_ahead(static_cast<const char*>(in) + r0 * in_row, nv * in_row,
                         static_cast<const char*>(out) + r0 * out_row, nv * out_row, false);
    tile_job(r0, nv);
  });
}

// Odd tile path. With r the largest radix of n and m = n/r, the row's decimated sequences
// x[a + r·t] (a < r) are paired within the row: sequence p < q = (r+1)/2 is
// x[2p + r·t] + i·x[2p+1 + r·t] (the last, a = r-1, alone). The passes of m transform the q
// sequences at once; separating the pairs gives the spectra S_a of the r sequences, of which
// bins k < h = (m+1)/2 suffice (the others are their conjugates). One radix-r pass over those
// bins gives the row's bins b·m + k (k < h), and the rest of bins 0 .. n/2 are conjugates of
// them: half the work of a complex transform, and no lane ever holds data of another row.
struct OddSplit {
  int r, m, q, h;
  std::vector<int> sub;  // the radices of m
  explicit OddSplit(int n) : sub(factorize_cpu(n)) {
    const auto largest = std::max_element(sub.begin(), sub.end());
    r = largest == sub.end() ? 1 : *largest;  // n = 1: no radix
    if (largest != sub.end()) sub.erase(largest);
    m = n / r;
    q = (r + 1) / 2;
    h = (m + 1) / 2;
  }
};

// The forward input of the odd tile path for rows r0 .. r0+nv-1 (the last repeated in spare
// lanes). Double: four rows at a time straight into the planes; float: each row padded to q·m
// complex values in pair 1, then transposed.
template <typename T>
void load_odd_sequences(const T* x, int64_t r0, int nv, int n, const OddSplit& sp,
                        TilePlanes<T>& tp) {
  constexpr int V = real_tile_lanes<T>;
  const int r = sp.r, m = sp.m, q = sp.q;
  if constexpr (std::is_same_v<T, double>) {
    const double* rows[V];
    for (int v = 0; v < V; ++v) rows[v] = x + (r0 + std::min(v, nv - 1)) * n;
    for (int t = 0; t < m; ++t) {
      const int64_t o = static_cast<int64_t>(r) * t, e0 = static_cast<int64_t>(q) * t * V;
      for (int g = 0; g < V; g += 4) {
        const double *p0 = rows[g] + o, *p1 = rows[g + 1] + o;
        const double *p2 = rows[g + 2] + o, *p3 = rows[g + 3] + o;
        int p = 0;
        for (; p + 2 < q; p += 2)
          tile_in_block4(p0 + 2 * p, p1 + 2 * p, p2 + 2 * p, p3 + 2 * p, tp.ar + e0 + p * V + g,
                         tp.ai + e0 + p * V + g, V);
        for (; p < q; ++p)
          for (int l = 0; l < 4; ++l) {
            tp.ar[e0 + p * V + g + l] = rows[g + l][o + 2 * p];
            tp.ai[e0 + p * V + g + l] = p + 1 < q ? rows[g + l][o + 2 * p + 1] : 0.0;
          }
      }
    }
  } else {
    std::complex<T>* packed = reinterpret_cast<std::complex<T>*>(tp.br);
    for (int v = 0; v < nv; ++v) {
      const T* s = x + (r0 + v) * n;
      T* d = reinterpret_cast<T*>(packed + static_cast<int64_t>(v) * q * m);
      for (int t = 0; t < m; ++t, s += r, d += r + 1) {
        for (int a = 0; a < r; ++a) d[a] = s[a];
        d[r] = T(0);
      }
    }
    tile_in(packed, 0, nv, q * m, tp.ar, tp.ai);
  }
}

// Samples t of rows r0 .. r0+nv-1 (the last repeated in spare lanes) at tile elements t.
template <typename T>
void load_real_rows(const T* x, int64_t r0, int nv, int n, T* tile) {
  constexpr int V = real_tile_lanes<T>;
  for (int v = 0; v < V; ++v) {
    const T* row = x + (r0 + std::min(v, nv - 1)) * n;
    for (int t = 0; t < n; ++t) tile[static_cast<int64_t>(t) * V + v] = row[t];
  }
}

// Odd tile path of a direct_real_prime length: the bins of each lane straight from its samples.
// A tile of at most V/2 rows computes them one by one, with the outputs across the vector (the
// same bits): one core, double, one row of 97 points 0.55 us (a full tile 3.3 us), four rows
// 1.7 us (a full tile 3.3, a tile of V/2 lanes 2.3).
template <typename T>
void rfft_prime_tile_path(const T* x, std::complex<T>* y, int64_t rows, int n) {
  constexpr int V = real_tile_lanes<T>;
  const PrimeTab<T>& tab = prime_tab<T>(n);
  const detail::PrimeRowTab<T>& rt = detail::prime_row_tab<T>(n);
  const int nb = n / 2 + 1;
  const size_t x_row = n * sizeof(T), y_row = nb * sizeof(std::complex<T>);
  row_tiles<T>(rows, direct_real_work(n), x, x_row, y, y_row, [&](int64_t r0, int nv) {
    TilePlanes<T> tp(n);
    if (2 * nv <= V) {
      for (int64_t r = r0; r < r0 + nv; ++r)
        real_prime_row_bins(x + r * n, y + r * nb, n, rt, tp.ar);
      return;
    }
    load_real_rows(x, r0, nv, n, tp.ar);
    real_prime_bins<T, V>(tp.ar, tp.br, tp.bi, n, tab, tp.ai);
    tile_out(tp.br, tp.bi, y, r0, nv, nb, T(1), false);
  });
}

template <typename T>
void rfft_odd_tile_path(const T* x, std::complex<T>* y, int64_t rows, int n) {
  using W = simd::wide_t<T>;
  constexpr int V = real_tile_lanes<T>;
  const int nb = n / 2 + 1;
  if (direct_real_prime(n)) return rfft_prime_tile_path(x, y, rows, n);
  const OddSplit sp(n);
  const int r = sp.r, m = sp.m, q = sp.q, h = sp.h;
  const std::complex<double>* twn = twiddle_cache(n).data();
  const size_t x_row = n * sizeof(T), y_row = nb * sizeof(std::complex<T>);
  row_tiles<T>(rows, tile_work(n), x, x_row, y, y_row, [&](int64_t r0, int nv) {
    TilePlanes<T> tp(n);
    // Sequence p at elements p + q·t: (x[2p + r·t], x[2p+1 + r·t]), the last (a = r-1) with a
    // zero imaginary part.
    load_odd_sequences(x, r0, nv, n, sp, tp);
    const int z = tp.passes(q * m, sp.sub, twn, n, false);
    // S_a[k] for k < h at elements a·h + k of the other pair.
    const T *zr = tp.re(z), *zi = tp.im(z);
    T *sr = tp.re(z ^ 1), *si = tp.im(z ^ 1);
    const W half = simd::bcast(T(0.5));
    for (int p = 0; p + 1 < q; ++p)
      for (int k = 0; k < h; ++k) {
        const int64_t e = (static_cast<int64_t>(p) * m + k) * V;
        const int64_t c = (static_cast<int64_t>(p) * m + (k == 0 ? 0 : m - k)) * V;
        const int64_t ea = (static_cast<int64_t>(2 * p) * h + k) * V, eb = ea + int64_t{h} * V;
        const W pr = simd::load(zr + e), pi = simd::load(zi + e);
        const W cr = simd::load(zr + c), ci = simd::load(zi + c);
        simd::store(sr + ea, half * (pr + cr));
        simd::store(si + ea, half * (pi - ci));
        simd::store(sr + eb, half * (pi + ci));
        simd::store(si + eb, half * (cr - pr));
      }
    const int64_t last = static_cast<int64_t>(q - 1) * m * V, hv = int64_t{h} * V;
    std::copy_n(zr + last, hv, sr + static_cast<int64_t>(r - 1) * hv);
    std::copy_n(zi + last, hv, si + static_cast<int64_t>(r - 1) * hv);
    // Bins b·m + j (j < h) at elements b·h + j: stage twiddle exp(-2πi·a·j/n) is twn[a·j]. The
    // other bins are conjugates: bin b·m + j (j >= h) is conj(bin (r-1-b)·m + (m - j)).
    tp.pass(z ^ 1, r * h, r, h, twn, r * h, false);
    std::complex<T>* bins = reinterpret_cast<std::complex<T>*>(sr);
    tile_out(tp.re(z), tp.im(z), bins, 0, nv, r * h, T(1), false);  // to scratch
    for (int v = 0; v < nv; ++v) {
      const std::complex<T>* s = bins + static_cast<int64_t>(v) * r * h;
      std::complex<T>* yr = y + (r0 + v) * nb;
      for (int b = 0; b * m < nb; ++b) {
        std::complex<T>* yb = yr + static_cast<int64_t>(b) * m;
        const std::complex<T>* mirror = s + static_cast<int64_t>(r - 1 - b) * h + m;
        const std::complex<T>* sb = s + static_cast<int64_t>(b) * h;
        // One loop of a few values per b (a single one for a prime n): no call per copy.
        for (int j = 0, jend = std::min(m, nb - b * m); j < jend; ++j)
          yb[j] = j < h ? sb[j] : std::conj(mirror[-j]);
      }
    }
  });
}

// The inverse of rfft_prime_tile_path.
template <typename T>
void irfft_prime_tile_path(const std::complex<T>* X, T* y, int64_t rows, int n) {
  constexpr int V = real_tile_lanes<T>;
  const PrimeTab<T>& tab = prime_tab<T>(n);
  const detail::PrimeRowTab<T>& rt = detail::prime_row_tab<T>(n);
  const int nb = n / 2 + 1;
  const T invn = static_cast<T>(1.0 / n);
  const size_t x_row = nb * sizeof(std::complex<T>), y_row = n * sizeof(T);
  row_tiles<T>(rows, direct_real_work(n), X, x_row, y, y_row, [&](int64_t r0, int nv) {
    TilePlanes<T> tp(n);
    if (2 * nv <= V) {
      for (int64_t r = r0; r < r0 + nv; ++r)
        real_prime_row_samples(X + r * nb, y + r * n, n, rt, tp.ar, invn);
      return;
    }
    tile_in(X, r0, nv, nb, tp.ar, tp.ai);
    real_prime_samples<T, V>(tp.ar, tp.ai, tp.br, n, tab, tp.bi, invn);
    for (int v = 0; v < nv; ++v) {
      T* yr = y + (r0 + v) * n;
      for (int t = 0; t < n; ++t) yr[t] = tp.br[static_cast<int64_t>(t) * V + v];
    }
  });
}

template <typename T>
void irfft_odd_tile_path(const std::complex<T>* X, T* y, int64_t rows, int n) {
  using W = simd::wide_t<T>;
  constexpr int V = real_tile_lanes<T>;
  const int nb = n / 2 + 1;
  if (direct_real_prime(n)) return irfft_prime_tile_path(X, y, rows, n);
  const OddSplit sp(n);
  const int r = sp.r, m = sp.m, q = sp.q, h = sp.h;
  const std::complex<double>* twn = twiddle_cache(n).data();
  const T invn = static_cast<T>(1.0 / n);
  const size_t x_row = nb * sizeof(std::complex<T>), y_row = n * sizeof(T);
  row_tiles<T>(rows, tile_work(n), X, x_row, y, y_row, [&](int64_t r0, int nv) {
    TilePlanes<T> tp(n);
    // Bins b·m + k (k < h) of the Hermitian extension at elements b·h + k, bin 0 taken as real:
    // each row unfolded to r·h values in pair 1, then into the tile.
    std::complex<T>* unfolded = reinterpret_cast<std::complex<T>*>(tp.br);
    for (int v = 0; v < nv; ++v) {
      const std::complex<T>* s = X + (r0 + v) * nb;
      std::complex<T>* d = unfolded + static_cast<int64_t>(v) * r * h;
      for (int b = 0; b < r; ++b) {
        const int j0 = b * m, stored = std::clamp(nb - j0, 0, h);  // bins j0 .. j0+stored-1
        std::complex<T>* db = d + static_cast<int64_t>(b) * h;
        std::copy_n(s + j0, stored, db);
        for (int k = stored; k < h; ++k) db[k] = std::conj(s[n - j0 - k]);
      }
      d[0].imag(T(0));
    }
    tile_in(unfolded, 0, nv, r * h, tp.ar, tp.ai);
    // Inverse radix-r DFTs over b: at element k·r + a, S_a[k] before its twiddle exp(2πi·a·k/n).
    tp.pass(0, r * h, r, 1, twn, r * h, true);
    // Sequence p = S_2p + i·S_2p+1 (S_r-1 alone), extended by conjugate symmetry, at elements
    // p + q·k; bin 0 of each S_a is taken as real.
    const T *dr = tp.br, *di = tp.bi;
    const auto twiddled = [&](int64_t e, std::complex<double> w, W& re, W& im) {
      const W c = simd::bcast(static_cast<T>(w.real()));
      const W s = simd::bcast(static_cast<T>(-w.imag()));
      const W xr = simd::load(dr + e), xi = simd::load(di + e);
      re = simd::fnma(xi, s, xr * c);
      im = simd::fma(xr, s, xi * c);
    };
    for (int k = 0; k < h; ++k) {
      T* lr = tp.ar + static_cast<int64_t>(q) * k * V;
      T* li = tp.ai + static_cast<int64_t>(q) * k * V;
      T* hr = tp.ar + static_cast<int64_t>(q) * (m - k) * V;
      T* hi = tp.ai + static_cast<int64_t>(q) * (m - k) * V;
      for (int p = 0; p < q; ++p) {
        const int a = 2 * p;
        const int64_t e0 = (static_cast<int64_t>(k) * r + a) * V;
        W ur, ui, vr = simd::zero<W>(), vi = simd::zero<W>();
        twiddled(e0, twn[a * k], ur, ui);
        if (a + 1 < r) twiddled(e0 + V, twn[(a + 1) * k], vr, vi);
        if (k == 0) {
          simd::store(lr + p * V, ur);
          simd::store(li + p * V, vr);
        } else {
          simd::store(lr + p * V, ur - vi);
          simd::store(li + p * V, ui + vr);
          simd::store(hr + p * V, ur + vi);
          simd::store(hi + p * V, vr - ui);
        }
      }
    }
    // Sequence p's inverse at elements p·m + t: x[2p + r·t] and x[2p+1 + r·t] of the row.
    const int z = tp.passes(q * m, sp.sub, twn, n, true);
    std::complex<T>* seqs = reinterpret_cast<std::complex<T>*>(tp.re(z ^ 1));
    tile_out(tp.re(z), tp.im(z), seqs, 0, nv, q * m, invn, false);  // to scratch
    for (int v = 0; v < nv; ++v) {
      const std::complex<T>* s = seqs + static_cast<int64_t>(v) * q * m;
      T* yr = y + (r0 + v) * n;
      for (int t = 0; t < m; ++t, yr += r) {
        for (int p = 0; p + 1 < q; ++p) {
          yr[2 * p] = s[p * m + t].real();
          yr[2 * p + 1] = s[p * m + t].imag();
        }
        yr[r - 1] = s[(q - 1) * m + t].real();
      }
    }
  });
}

template <typename T>
void rfft_even_tile_path(const T* x, std::complex<T>* y, int64_t rows, int n) {
  constexpr int V = real_tile_lanes<T>;
  const int m = n / 2, nb = m + 1;
  const std::vector<int> sched = factorize_cpu(m);
  const std::complex<double>* twm = twiddle_cache(m).data();
  const std::complex<double>* twn = twiddle_cache(n).data();
  const size_t x_row = n * sizeof(T), y_row = nb * sizeof(std::complex<T>);
  row_tiles<T>(rows, tile_work(n), x, x_row, y, y_row, [&](int64_t r0, int nv) {
    TilePlanes<T> tp(m);
    tile_in(reinterpret_cast<const std::complex<T>*>(x), r0, nv, m, tp.ar, tp.ai);
    const auto [rr, ri] = tp.fft(m, sched, twm, false);
    for (int k = 0; 2 * k <= m; ++k) {
      const int kn = k == 0 ? 0 : m - k;
      const T c = static_cast<T>(twn[k].real()), s = static_cast<T>(twn[k].imag());
      for (int v = 0; v < nv; ++v) {
        T* yr = reinterpret_cast<T*>(y + (r0 + v) * nb);
        split_bins(rr[k * V + v], ri[k * V + v], rr[kn * V + v], ri[kn * V + v], c, s,
                   yr + 2 * k, yr + 2 * (m - k));
      }
    }
  });
}

template <typename T>
void irfft_even_tile_path(const std::complex<T>* X, T* y, int64_t rows, int n) {
  constexpr int V = real_tile_lanes<T>;
  const int m = n / 2, nb = m + 1;
  const std::vector<int> sched = factorize_cpu(m);
  const std::complex<double>* twm = twiddle_cache(m).data();
  const std::complex<double>* twn = twiddle_cache(n).data();
  const T inv = static_cast<T>(1.0 / m);
  const size_t x_row = nb * sizeof(std::complex<T>), y_row = n * sizeof(T);
  row_tiles<T>(rows, tile_work(n), X, x_row, y, y_row, [&](int64_t r0, int nv) {
    TilePlanes<T> tp(m);
    // Each lane gets conj(merged half spectrum): the forward transform of the conjugate,
    // conjugated again on output, is the inverse transform.
    for (int v = 0; v < V; ++v) {
      const T* Xr = reinterpret_cast<const T*>(X + (r0 + std::min(v, nv - 1)) * nb);
      tp.ar[v] = T(0.5) * (Xr[0] + Xr[2 * m]);
      tp.ai[v] = -T(0.5) * (Xr[0] - Xr[2 * m]);
      for (int k = 1; 2 * k <= m; ++k) {
        const int km = m - k;
        T lo[2], hi[2];
        merge_bins(Xr[2 * k], Xr[2 * k + 1], Xr[2 * km], Xr[2 * km + 1],
                   static_cast<T>(twn[k].real()), static_cast<T>(-twn[k].imag()), lo, hi);
        tp.ar[k * V + v] = lo[0];
        tp.ai[k * V + v] = -lo[1];
        tp.ar[km * V + v] = hi[0];
        tp.ai[km * V + v] = -hi[1];
      }
    }
    const auto [rr, ri] = tp.fft(m, sched, twm, false);
    for (int v = 0; v < nv; ++v) {
      T* yr = y + (r0 + v) * n;
      for (int t = 0; t < m; ++t) {
        yr[2 * t] = rr[t * V + v] * inv;
        yr[2 * t + 1] = -ri[t * V + v] * inv;
      }
    }
  });
}

}  // namespace detail

// The path of rfft and irfft for one length, decided once per call (the chirp-z gate reads
// WELKOR_BLUE_MULT) and shared by the cost estimate and the transform.
struct RealRoute {
  int n;
  RealPath path;
  explicit RealRoute(int n) : n(n), path(n > 0 ? path_of(n) : RealPath::Row) {}

 private:
  // real_path, with the thread's last row-path length remembered: that path depends on n alone
  // (the others may read WELKOR_BLUE_MULT, so they are decided anew).
  static RealPath path_of(int n) {
    thread_local int last_row_n = 0;
    if (n == last_row_n) return RealPath::Row;
    const RealPath path = real_path(n);
    if (path == RealPath::Row) last_row_n = n;
    return path;
  }
};

// True when rfft (or irfft, when inverse) of `rows` rows on `route` runs inline for a few
// microseconds (see brief_batch), by the cost of the route: a chirp-z row costs its plan's two
// convolution transforms, looked up (built on first use) only for rows brief by their own length.
template <typename T>
bool real_brief(int64_t rows, const RealRoute& route, bool inverse) {
  const int n = route.n;
  const bool direct = route.path == RealPath::OddTile && direct_real_prime(n);
  if (!brief_batch<T>(rows, direct ? direct_real_work(n) : tile_work(n))) return false;
  if (rows <= 0 || route.path != RealPath::Bluestein || n > kMaxBluesteinLength) return true;  // no plan
  const TableUse tables;
  const BluesteinPlan<T>& bp = n % 2 == 0 ? bluestein_plan<T>(n / 2, inverse)
                                          : real_bluestein_plan<T>(n, inverse);
  return brief_batch<T>(rows, bp.row_work());
}

// y[r][k] = Σ_t x[r][t]·exp(-2πi·kt/n), k = 0 .. n/2, for `rows` rows of n samples.
// n < 1 or rows < 1 writes nothing; a Bluestein length above kMaxBluesteinLength throws
// std::invalid_argument before anything is written.
template <typename T>
void rfft(const T* x, std::complex<T>* y, int64_t rows, const RealRoute& route) {
  const int n = route.n;
  if (n < 1) return;
  if (route.path == RealPath::Bluestein) detail::check_bluestein_length(n, "rfft");
  if (rows <= 0) return;  // no rows: build no plan either
  const TableUse tables;   // the path's tables stay alive until every job is done
  switch (route.path) {
    case RealPath::Row: return detail::rfft_row_path(x, y, rows, n);
    case RealPath::Bluestein: return detail::rfft_bluestein_path(x, y, rows, n);
    case RealPath::OddTile: return detail::rfft_odd_tile_path(x, y, rows, n);
    case RealPath::EvenTile: return detail::rfft_even_tile_path(x, y, rows, n);
  }
}

// The same on the route of n.
template <typename T>
void rfft(const T* x, std::complex<T>* y, int64_t rows, int n) {
  rfft(x, y, rows, RealRoute(n));
}

// y[r][t] = (1/n)·Σ_k P[k]·exp(+2πi·kt/n) with P the Hermitian extension of the n/2 + 1 bins of
// row r (imaginary parts of bins 0 and n/2 ignored). n < 1 or rows < 1 writes nothing; a
// Bluestein length above kMaxBluesteinLength throws std::invalid_argument before anything is
// written.
template <typename T>
void irfft(const std::complex<T>* X, T* y, int64_t rows, const RealRoute& route) {
  const int n = route.n;
  if (n < 1) return;
  if (route.path == RealPath::Bluestein) detail::check_bluestein_length(n, "irfft");
  if (rows <= 0) return;  // no rows: build no plan either
  const TableUse tables;   // the path's tables stay alive until every job is done
  switch (route.path) {
    case RealPath::Row: return detail::irfft_row_path(X, y, rows, n);
    case RealPath::Bluestein: return detail::irfft_bluestein_path(X, y, rows, n);
    case RealPath::OddTile: return detail::irfft_odd_tile_path(X, y, rows, n);
    case RealPath::EvenTile: return detail::irfft_even_tile_path(X, y, rows, n);
  }
}

// The same on the route of n.
template <typename T>
void irfft(const std::complex<T>* X, T* y, int64_t rows, int n) {
  irfft(X, y, rows, RealRoute(n));
}

}  // namespace welkor::cpu_engine
