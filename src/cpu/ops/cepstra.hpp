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
  // Column-major D: each frame's coefficients accumulate side by side, band after band, which
  // keeps every coefficient's sum in ascending band order.
  std::vector<T> Dt(D.size());
  for (size_t k = 0; k < static_cast<size_t>(n_out); ++k)
    for (size_t c = 0; c < static_cast<size_t>(n_in); ++c) Dt[c * n_out + k] = D[k * n_in + c];
  parallel_for(items, chunk_grain(n_in, items), [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const T fl = floors.floor[i / nf];
      const T* m = mel.M.data() + i * n_in;
      T* o = out + i * n_out;
      std::fill_n(o, n_out, T(0));
      for (int c = 0; c < n_in; ++c) {
        const T r = m[c] < fl ? fl : m[c];
        const T* d = Dt.data() + static_cast<size_t>(c) * n_out;
        for (int k = 0; k < n_out; ++k) o[k] += d[k] * r;
      }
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
  auto gather = [&](int64_t b, int64_t t, std::vector<T>& gcol) {
    for (int k = 0; k < n_out; ++k) gcol[k] = gc[(b * n_out + k) * nf + t];
  };
  parallel_for(items, chunk_grain(n_out, items), [&](int64_t begin, int64_t end) {
    std::vector<T> gcol(n_out);
    for (int64_t i = begin; i < end; ++i) {
      const int64_t b = i / nf;
      gather(b, i % nf, gcol);
      const T fl = floors.floor[b];
      const T* m = mel.M.data() + i * n_in;
      T* g = gM + i * n_in;
      // g[c] sums D[k][c] * gcol[k] in ascending k; the bands accumulate side by side.
      std::fill_n(g, n_in, T(0));
      for (int k = 0; k < n_out; ++k) {
        const T* d = D.data() + static_cast<size_t>(k) * n_in;
        for (int c = 0; c < n_in; ++c) g[c] += d[c] * gcol[k];
      }
      if (clamp)
        for (int c = 0; c < n_in; ++c)
          if (m[c] < fl) g[c] = 0;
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
          if (!gathered) gather(b, t, gcol), gathered = true;
          for (int k = 0; k < n_out; ++k) acc += D[static_cast<size_t>(k) * n_in + c] * gcol[k];
        }
      }
      if (block > 0) gM[b * block + floors.peak_at[b]] += acc;
    }
  });
}

}  // namespace welkor::cpu
