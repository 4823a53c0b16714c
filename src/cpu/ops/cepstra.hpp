#pragma once
// Cepstral coefficients: the mel spectrogram in dB, floored per signal at its maximum minus
// top_db, times a DCT matrix frame by frame; and their gradient with respect to that mel dB
// spectrogram, including the share that reaches each signal's maximum through its floor.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/threadpool.hpp"
#include "cpu/framing.hpp"
#include "cpu/ops/mel.hpp"
#include "cpu/types.hpp"
#include "dsp/simd.hpp"

namespace welkor::cpu {

namespace detail {

// The mel dB spectrogram of squared magnitudes, [signal][frame][band], and its frame count.
template <typename T>
struct MelDb {
  int64_t nf;
  std::vector<T> M;
};

template <typename T>
MelDb<T> mel_db(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                PadMode pad_mode, double eps) {
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  if (batch > 0) check_reflect_source(n, pad_mode);
  MelDb<T> mel{nf, std::vector<T>(static_cast<size_t>(batch * nf) * bands.size())};
  mel_forward(y, batch, n, win, bands, n_fft, hop, center, pad_mode, Output::DB, 2.0, eps,
              mel.M.data());
  return mel;
}

// Per signal (a block of `block` values of M): the floor, the block's largest value minus top_db
// (a NaN never wins), and the position of the first largest value. With top_db < 0 every floor
// is the lowest finite value, which raises nothing but -infinity.
template <typename T>
struct SignalFloors {
  std::vector<T> floor;
  std::vector<int64_t> peak_at;
};

template <typename T>
SignalFloors<T> signal_floors(const std::vector<T>& M, int64_t batch, int64_t block,
                              double top_db) {
  const T lowest = std::numeric_limits<T>::lowest();
  SignalFloors<T> f{std::vector<T>(batch, lowest), std::vector<int64_t>(batch, 0)};
  if (top_db < 0) return f;
  const T drop = static_cast<T>(top_db);
  parallel_for(batch, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const T* m = M.data() + b * block;
      T mx = lowest;
      int64_t at = 0;
      for (int64_t j = 0; j < block; ++j)
        if (m[j] > mx) {
          mx = m[j];
          at = j;
        }
      f.floor[b] = mx - drop;
      f.peak_at[b] = at;
    }
  });
  return f;
}

// A depth x cols matrix whose rows are padded with zeros to a whole number of wide vectors.
template <typename T>
struct PaddedMatrix {
  static constexpr int kBlock = simd::wide_of<T>::lanes;
  int depth, cols, ld;
  std::vector<T> v;
  // B[s][j] = at(s, j) for s < depth, j < cols.
  template <typename At>
  PaddedMatrix(int depth_, int cols_, At&& at)
      : depth(depth_), cols(cols_), ld((cols_ + kBlock - 1) / kBlock * kBlock),
        v(static_cast<size_t>(depth_) * ld, T(0)) {
    for (int s = 0; s < depth; ++s)
      for (int j = 0; j < cols; ++j) v[static_cast<size_t>(s) * ld + j] = at(s, j);
  }
};

constexpr int kRowBlock = 4;

// out[f * ldo + j] = the sum over s = 0 .. depth - 1, ascending from 0, of a[f * depth + s] *
// B[s][j] (each step one fused multiply-add), for f < rows <= kRowBlock and j < cols. `a` holds
// kRowBlock rows (those past `rows` are computed and dropped). The rows' accumulators stay in
// registers, one wide vector of columns at a time.
template <typename T>
void rows_times(const T* a, int rows, const PaddedMatrix<T>& B, T* out, int64_t ldo) {
  using W = simd::wide_t<T>;
  constexpr int C = PaddedMatrix<T>::kBlock;
  for (int j0 = 0; j0 < B.cols; j0 += C) {
    W acc[kRowBlock];
    for (W& w : acc) w = simd::zero<W>();
    const T* bs = B.v.data() + j0;
    for (int s = 0; s < B.depth; ++s, bs += B.ld) {
      const W bv = simd::load(bs);
      for (int f = 0; f < kRowBlock; ++f)
        acc[f] = simd::fma(simd::bcast(a[f * B.depth + s]), bv, acc[f]);
    }
    const int jn = std::min(C, B.cols - j0);
    T lanes[C];
    for (int f = 0; f < rows; ++f) {
      simd::store(lanes, acc[f]);
      std::copy_n(lanes, jn, out + f * ldo + j0);
    }
  }
}

}  // namespace detail

// out: batch * nf * n_out values, [signal][frame][coefficient]; coefficient k of a frame is the
// sum over bands m, ascending, of D[k * n_in + m] * max(M[m], floor of its signal), a NaN of M
// passing through. D is n_out x n_in row-major, n_in = bands.size() >= 1. Framing as mel_forward.
template <typename T>
void cepstra_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                     const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                     PadMode pad_mode, const std::vector<T>& D, int n_out, double top_db,
                     double eps, T* out) {
  const int n_in = static_cast<int>(bands.size());
  const detail::MelDb<T> mel =
      detail::mel_db(y, batch, n, win, bands, n_fft, hop, center, pad_mode, eps);
  const int64_t nf = mel.nf, items = batch * nf;
  const detail::SignalFloors<T> floors =
      detail::signal_floors(mel.M, batch, nf * n_in, top_db);
  const detail::PaddedMatrix<T> Dt(n_in, n_out, [&](int c, int k) {
    return D[static_cast<size_t>(k) * n_in + c];
  });
  constexpr int F = detail::kRowBlock;
  parallel_for(items, chunk_grain(n_in, items), [&](int64_t begin, int64_t end) {
    std::vector<T> r(static_cast<size_t>(F) * n_in, T(0));  // floored rows of F frames
    for (int64_t i0 = begin; i0 < end; i0 += F) {
      const int rows = static_cast<int>(std::min<int64_t>(F, end - i0));
      for (int f = 0; f < rows; ++f) {
        const T fl = floors.floor[(i0 + f) / nf];
        const T* m = mel.M.data() + (i0 + f) * n_in;
        for (int c = 0; c < n_in; ++c) r[f * n_in + c] = m[c] < fl ? fl : m[c];
      }
      detail::rows_times(r.data(), rows, Dt, out + i0 * n_out, n_out);
    }
  });
}

// Gradient of cepstra_forward with respect to M. gc is the coefficient gradient as a C-order
// (batch, n_out, nf) array; gM receives batch * nf * n_in values, [signal][frame][band], every
// one written. With top_db >= 0 a value strictly below its floor gets 0 and the sum of those
// gradients goes to the signal's first maximum (frame-major order), which the floor follows.
// Requires n_out >= 1 and the preconditions of cepstra_forward.
template <typename T>
void cepstra_adjoint_gm(const T* gc, const T* y, int64_t batch, int64_t n,
                        const std::vector<T>& win, const std::vector<Band<T>>& bands, int n_fft,
                        int hop, bool center, PadMode pad_mode, const std::vector<T>& D,
                        int n_out, double top_db, double eps, T* gM) {
  const int n_in = static_cast<int>(bands.size());
  const detail::MelDb<T> mel =
      detail::mel_db(y, batch, n, win, bands, n_fft, hop, center, pad_mode, eps);
  const int64_t nf = mel.nf, items = batch * nf, block = nf * n_in;
  const bool clamp = top_db >= 0;
  const detail::SignalFloors<T> floors = detail::signal_floors(mel.M, batch, block, top_db);
  // gcol[k] = gc(b, k, t): the coefficient gradient of one frame.
  auto gather = [&](int64_t b, int64_t t, T* gcol) {
    for (int k = 0; k < n_out; ++k) gcol[k] = gc[(b * n_out + k) * nf + t];
  };
  const detail::PaddedMatrix<T> Dp(n_out, n_in, [&](int k, int c) {
    return D[static_cast<size_t>(k) * n_in + c];
  });
  constexpr int F = detail::kRowBlock;
  parallel_for(items, chunk_grain(n_out, items), [&](int64_t begin, int64_t end) {
    std::vector<T> gcols(static_cast<size_t>(F) * n_out, T(0));  // gc of F frames, row by row
    for (int64_t i0 = begin; i0 < end; i0 += F) {
      const int rows = static_cast<int>(std::min<int64_t>(F, end - i0));
      for (int f = 0; f < rows; ++f) gather((i0 + f) / nf, (i0 + f) % nf, gcols.data() + f * n_out);
      // g[c] = the sum over k ascending of D[k][c] * gc(b, k, t)
      detail::rows_times(gcols.data(), rows, Dp, gM + i0 * n_in, n_in);
      if (!clamp) continue;
      for (int f = 0; f < rows; ++f) {
        const T fl = floors.floor[(i0 + f) / nf];
        const T* m = mel.M.data() + (i0 + f) * n_in;
        T* g = gM + (i0 + f) * n_in;
        for (int c = 0; c < n_in; ++c)
          if (m[c] < fl) g[c] = 0;
      }
    }
  });
  if (!clamp) return;
  parallel_for(batch, 1, [&](int64_t b0, int64_t b1) {
    std::vector<T> gcol(n_out);
    for (int64_t b = b0; b < b1; ++b) {
      const T fl = floors.floor[b];
      const T* m = mel.M.data() + b * block;
      T acc = 0;
      for (int64_t t = 0; t < nf; ++t) {
        bool gathered = false;
        for (int c = 0; c < n_in; ++c) {
          if (!(fl > m[t * n_in + c])) continue;
          if (!gathered) gather(b, t, gcol.data()), gathered = true;
          for (int k = 0; k < n_out; ++k) acc += D[static_cast<size_t>(k) * n_in + c] * gcol[k];
        }
      }
      if (block > 0) gM[b * block + floors.peak_at[b]] += acc;
    }
  });
}

}  // namespace welkor::cpu
