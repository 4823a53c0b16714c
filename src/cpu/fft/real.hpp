#pragma once
// Batched real FFTs over rows of one length n: rfft (n real samples to n/2 + 1 bins,
// unnormalised) and irfft (n/2 + 1 bins to n samples, scaled by 1/n). Each call picks a path
// from n, builds or fetches its cached plans, and runs the rows as jobs on the engine's pool.
//  - row path: the row engine on the half-length complex row, plus the split or merge step;
//  - Bluestein path and odd tile path: two real rows per complex transform (a + i·b);
//  - even tile path: the tile engine on half-length rows with the split formulas across lanes.
// The imaginary parts of bins 0 and n/2 do not contribute to irfft on any path.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu/fft/bluestein.hpp"
#include "cpu/fft/jobs.hpp"
#include "cpu/fft/nt.hpp"
#include "cpu/fft/pool.hpp"
#include "cpu/fft/real_split.hpp"
#include "cpu/fft/row_engine.hpp"
#include "cpu/fft/split_twiddle.hpp"
#include "cpu/fft/tile_engine.hpp"
#include "cpu/fft/twiddle.hpp"
#include "dsp/simd.hpp"

namespace welkor::cpu_engine {

enum class RealPath { Row, Bluestein, OddTile, EvenTile };

// The same for rfft and irfft of one n (and one WELKOR_BLUE_MULT).
inline RealPath real_path(int n) {
  if (n % 2 == 0 && row_engine_ok(n / 2)) return RealPath::Row;
  if (needs_bluestein(n)) return RealPath::Bluestein;
  return n % 2 ? RealPath::OddTile : RealPath::EvenTile;
}

namespace detail {

template <typename T>
constexpr int real_tile_lanes = simd::wide_of<T>::lanes;

// Pair separation: Z = DFT(a + i·b), read through z(k); writes the n/2 + 1 bins of a to ya and,
// when yb is set, those of b to yb.
template <typename T, typename ZAt>
inline void separate_pair(ZAt z, int n, std::complex<T>* ya, std::complex<T>* yb) {
  const int nb = n / 2 + 1;
  auto run = [&](auto with_b) {
    for (int k = 0; k < nb; ++k) {
      const std::complex<T> p = z(k), q = z(k == 0 ? 0 : n - k);
      ya[k] = {T(0.5) * (p.real() + q.real()), T(0.5) * (p.imag() - q.imag())};
      if constexpr (decltype(with_b)::value)
        yb[k] = {T(0.5) * (p.imag() + q.imag()), -T(0.5) * (p.real() - q.real())};
    }
  };
  if (yb)
    run(std::true_type{});
  else
    run(std::false_type{});
}

// Pair packing: the Hermitian extensions of the bins Xa and Xb (null: all zero) combined as
// Pa + i·Pb, element k handed to put(k, re, im) for k = 0 .. n-1. Bins 0 and n/2 of a real row
// are real: their imaginary parts are dropped, so neither row leaks into the other.
template <typename T, typename Put>
inline void pack_pair(const std::complex<T>* Xa, const std::complex<T>* Xb, int n, Put put) {
  auto at = [](const std::complex<T>* X, int k) { return X ? X[k] : std::complex<T>(); };
  put(0, at(Xa, 0).real(), at(Xb, 0).real());
  for (int k = 1; 2 * k < n; ++k) {
    const std::complex<T> a = at(Xa, k), b = at(Xb, k);
    put(k, a.real() - b.imag(), a.imag() + b.real());
    put(n - k, a.real() + b.imag(), b.real() - a.imag());
  }
  if (n % 2 == 0 && n > 0) put(n / 2, at(Xa, n / 2).real(), at(Xb, n / 2).real());
}

// Rows of pair p: 2p always, 2p + 1 when it exists.
struct RowPair {
  int64_t a;
  bool has_b;
};
inline RowPair row_pair(int64_t p, int64_t rows) { return {2 * p, 2 * p + 1 < rows}; }

template <typename T>
void rfft_row_path(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const int m = n / 2, nb = m + 1;
  const RowPlan<T>& pl = row_plan<T>(m, false);
  const std::complex<double>* tw = twiddle_cache(n).data();
  const SplitTw<T>& st = split_tw<T>(n);
  nt_hint().store(false, std::memory_order_relaxed);
  const int64_t rpj = items_per_job(rows, n);
  Pool::get().run(job_count(rows, rpj), [&](int j) {
    T* s0 = tile_scratch<T>().grow(6 * static_cast<size_t>(m));
    T* s1 = s0 + 2 * m;
    T* z = s1 + 2 * m;
    for (int64_t r = j * rpj, end = std::min(rows, r + rpj); r < end; ++r) {
      row_c2c<T>(x + r * n, z, m, pl, false, T(1), s0, s1);
      rfft_split(z, y + r * nb, m, tw, st);
    }
  });
}

template <typename T>
void irfft_row_path(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const int m = n / 2, nb = m + 1;
  const RowPlan<T>& pl = row_plan<T>(m, true);
  const SplitTw<T>& st = split_tw<T>(n);
  const T inv = static_cast<T>(1.0 / m);  // with the merge's halving: 1/n overall
  const int64_t rpj = items_per_job(rows, n);
  Pool::get().run(job_count(rows, rpj), [&](int j) {
    T* s0 = tile_scratch<T>().grow(6 * static_cast<size_t>(m));
    T* s1 = s0 + 2 * m;
    T* zin = s1 + 2 * m;
    for (int64_t r = j * rpj, end = std::min(rows, r + rpj); r < end; ++r) {
      irfft_merge(X + r * nb, zin, m, st);
      row_c2c<T>(zin, y + r * n, m, pl, true, inv, s0, s1);
    }
  });
}

// Runs job(p, a, A, s0, s1, buf) for every row pair, with the Bluestein scratch of the thread:
// four rows of M complex values and one row of n complex values for the packed pair.
template <typename T, typename PairJob>
void bluestein_pairs(int64_t rows, int n, int M, PairJob pair_job) {
  const int64_t pairs = (rows + 1) / 2;
  const int64_t rpj = items_per_job(pairs, 4 * static_cast<int64_t>(M));  // two M-point FFTs
  const size_t row = 2 * static_cast<size_t>(M);
  Pool::get().run(job_count(pairs, rpj), [&](int j) {
    T* a = tile_scratch<T>().grow(4 * row + 2 * static_cast<size_t>(n));
    T* A = a + row;
    T* s0 = A + row;
    T* s1 = s0 + row;
    T* buf = s1 + row;
    for (int64_t p = j * rpj, end = std::min(pairs, p + rpj); p < end; ++p)
      pair_job(p, a, A, s0, s1, buf);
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
  const BluesteinPlan<T>& bp = bluestein_plan<T>(n, false);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  bluestein_pairs<T>(rows, n, bp.M, [&](int64_t p, T* a, T* A, T* s0, T* s1, T* buf) {
    const RowPair rp = row_pair(p, rows);
    const T* xa = x + rp.a * n;
    for (int t = 0; t < n; ++t) {
      buf[2 * t] = xa[t];
      buf[2 * t + 1] = rp.has_b ? xa[n + t] : T(0);
    }
    bluestein_row<T>(buf, buf, bp, pmf, pmi, T(1), a, A, s0, s1);
    separate_pair<T>([buf](int k) { return std::complex<T>(buf[2 * k], buf[2 * k + 1]); }, n,
                     y + rp.a * nb, rp.has_b ? y + (rp.a + 1) * nb : nullptr);
  });
}

template <typename T>
void irfft_bluestein_path(const std::complex<T>* X, T* y, int64_t rows, int n) {
  check_bluestein_length(n, "irfft");
  const int nb = n / 2 + 1;
  const BluesteinPlan<T>& bp = bluestein_plan<T>(n, true);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  const T fs = static_cast<T>(1.0 / n);
  bluestein_pairs<T>(rows, n, bp.M, [&](int64_t p, T* a, T* A, T* s0, T* s1, T* buf) {
    const RowPair rp = row_pair(p, rows);
    pack_pair<T>(X + rp.a * nb, rp.has_b ? X + (rp.a + 1) * nb : nullptr, n,
                 [buf](int k, T re, T im) {
                   buf[2 * k] = re;
                   buf[2 * k + 1] = im;
                 });
    bluestein_row<T>(buf, buf, bp, pmf, pmi, fs, a, A, s0, s1);
    T* ya = y + rp.a * n;
    for (int t = 0; t < n; ++t) ya[t] = buf[2 * t];
    if (rp.has_b)
      for (int t = 0; t < n; ++t) ya[n + t] = buf[2 * t + 1];
  });
}

// The four planes of one tile of `len` elements from the thread's scratch.
template <typename T>
struct TilePlanes {
  T *ar, *ai, *br, *bi;
  std::vector<T>* prime;
  TilePlanes(int len) {
    constexpr int V = real_tile_lanes<T>;
    TileScratch<T>& ts = tile_scratch<T>();
    const size_t plane = static_cast<size_t>(V) * len;
    ar = ts.grow(4 * plane);
    ai = ar + plane;
    br = ai + plane;
    bi = br + plane;
    prime = &ts.prime;
  }
  // Runs the tile engine and returns the result planes (real, imaginary).
  std::pair<const T*, const T*> fft(int len, const std::vector<int>& sched,
                                    const std::complex<double>* tw, bool inverse) {
    const int cur = tile_fft<T, real_tile_lanes<T>>(ar, ai, br, bi, len, sched, tw, inverse, *prime);
    return cur ? std::pair<const T*, const T*>{br, bi} : std::pair<const T*, const T*>{ar, ai};
  }
};

// Odd tile path: lane v of tile j holds pair j·V + v; lanes past the last pair repeat it.
template <typename T, typename TileJob>
void odd_tiles(int64_t rows, TileJob tile_job) {
  constexpr int V = real_tile_lanes<T>;
  const int64_t pairs = (rows + 1) / 2;
  Pool::get().run(job_count(pairs, V), [&](int j) {
    const int64_t p0 = static_cast<int64_t>(j) * V;
    tile_job(p0, static_cast<int>(std::min<int64_t>(V, pairs - p0)));
  });
}

template <typename T>
void rfft_odd_tile_path(const T* x, std::complex<T>* y, int64_t rows, int n) {
  constexpr int V = real_tile_lanes<T>;
  constexpr int KB = 64;  // elements per block of the transposing load
  const int nb = n / 2 + 1;
  const std::vector<int> sched = factorize_cpu(n);
  const std::complex<double>* twn = twiddle_cache(n).data();
  odd_tiles<T>(rows, [&](int64_t p0, int npv) {
    TilePlanes<T> tp(n);
    for (int k0 = 0; k0 < n; k0 += KB) {
      const int k1 = std::min(n, k0 + KB);
      for (int v = 0; v < V; ++v) {
        const RowPair rp = row_pair(p0 + std::min(v, npv - 1), rows);
        const T* xa = x + rp.a * n;
        for (int k = k0; k < k1; ++k) tp.ar[k * V + v] = xa[k];
        if (rp.has_b)
          for (int k = k0; k < k1; ++k) tp.ai[k * V + v] = xa[n + k];
        else
          for (int k = k0; k < k1; ++k) tp.ai[k * V + v] = T(0);
      }
    }
    const auto [rr, ri] = tp.fft(n, sched, twn, false);
    for (int v = 0; v < npv; ++v) {
      const RowPair rp = row_pair(p0 + v, rows);
      separate_pair<T>(
          [&, rr = rr, ri = ri](int k) { return std::complex<T>(rr[k * V + v], ri[k * V + v]); },
          n, y + rp.a * nb, rp.has_b ? y + (rp.a + 1) * nb : nullptr);
    }
  });
}

template <typename T>
void irfft_odd_tile_path(const std::complex<T>* X, T* y, int64_t rows, int n) {
  constexpr int V = real_tile_lanes<T>;
  const int nb = n / 2 + 1;
  const std::vector<int> sched = factorize_cpu(n);
  const std::complex<double>* twn = twiddle_cache(n).data();
  const T invn = static_cast<T>(1.0 / n);
  odd_tiles<T>(rows, [&](int64_t p0, int npv) {
    TilePlanes<T> tp(n);
    for (int v = 0; v < V; ++v) {
      const RowPair rp = row_pair(p0 + std::min(v, npv - 1), rows);
      pack_pair<T>(X + rp.a * nb, rp.has_b ? X + (rp.a + 1) * nb : nullptr, n,
                   [&](int k, T re, T im) {
                     tp.ar[k * V + v] = re;
                     tp.ai[k * V + v] = im;
                   });
    }
    const auto [rr, ri] = tp.fft(n, sched, twn, true);
    for (int v = 0; v < npv; ++v) {
      const RowPair rp = row_pair(p0 + v, rows);
      T* ya = y + rp.a * n;
      for (int t = 0; t < n; ++t) ya[t] = rr[t * V + v] * invn;
      if (rp.has_b)
        for (int t = 0; t < n; ++t) ya[n + t] = ri[t * V + v] * invn;
    }
  });
}

// Even tile path: lane v of tile j holds row j·V + v as m complex values; lanes past the last
// row repeat it.
template <typename T, typename TileJob>
void even_tiles(int64_t rows, TileJob tile_job) {
  constexpr int V = real_tile_lanes<T>;
  Pool::get().run(job_count(rows, V), [&](int j) {
    const int64_t r0 = static_cast<int64_t>(j) * V;
    tile_job(r0, static_cast<int>(std::min<int64_t>(V, rows - r0)));
  });
}

template <typename T>
void rfft_even_tile_path(const T* x, std::complex<T>* y, int64_t rows, int n) {
  constexpr int V = real_tile_lanes<T>;
  const int m = n / 2, nb = m + 1;
  const std::vector<int> sched = factorize_cpu(m);
  const std::complex<double>* twm = twiddle_cache(m).data();
  const std::complex<double>* twn = twiddle_cache(n).data();
  even_tiles<T>(rows, [&](int64_t r0, int nv) {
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
  even_tiles<T>(rows, [&](int64_t r0, int nv) {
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

// y[r][k] = Σ_t x[r][t]·exp(-2πi·kt/n), k = 0 .. n/2, for `rows` rows of n samples.
// n < 1 or rows < 1 writes nothing; a Bluestein length above kMaxBluesteinLength throws
// std::invalid_argument before anything is written.
template <typename T>
void rfft(const T* x, std::complex<T>* y, int64_t rows, int n) {
  if (n < 1) return;
  const RealPath path = real_path(n);
  if (path == RealPath::Bluestein) detail::check_bluestein_length(n, "rfft");
  if (rows <= 0) return;  // no rows: build no plan either
  const TableUse tables;   // the path's tables stay alive until every job is done
  switch (path) {
    case RealPath::Row: return detail::rfft_row_path(x, y, rows, n);
    case RealPath::Bluestein: return detail::rfft_bluestein_path(x, y, rows, n);
    case RealPath::OddTile: return detail::rfft_odd_tile_path(x, y, rows, n);
    case RealPath::EvenTile: return detail::rfft_even_tile_path(x, y, rows, n);
  }
}

// y[r][t] = (1/n)·Σ_k P[k]·exp(+2πi·kt/n) with P the Hermitian extension of the n/2 + 1 bins of
// row r (imaginary parts of bins 0 and n/2 ignored). n < 1 or rows < 1 writes nothing; a
// Bluestein length above kMaxBluesteinLength throws std::invalid_argument before anything is
// written.
template <typename T>
void irfft(const std::complex<T>* X, T* y, int64_t rows, int n) {
  if (n < 1) return;
  const RealPath path = real_path(n);
  if (path == RealPath::Bluestein) detail::check_bluestein_length(n, "irfft");
  if (rows <= 0) return;  // no rows: build no plan either
  const TableUse tables;   // the path's tables stay alive until every job is done
  switch (path) {
    case RealPath::Row: return detail::irfft_row_path(X, y, rows, n);
    case RealPath::Bluestein: return detail::irfft_bluestein_path(X, y, rows, n);
    case RealPath::OddTile: return detail::irfft_odd_tile_path(X, y, rows, n);
    case RealPath::EvenTile: return detail::irfft_even_tile_path(X, y, rows, n);
  }
}

}  // namespace welkor::cpu_engine
