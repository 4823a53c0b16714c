#pragma once
// Mel spectrogram of a batch of real signals: STFT frames, the magnitude or power of each bin,
// and per band a weighted sum over its contiguous run of bins, optionally in dB. The dense
// spectrogram is never stored: each frame's bands are summed right after its transform.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/threadpool.hpp"
#include "cpu/db.hpp"
#include "cpu/frame_groups.hpp"
#include "cpu/framing.hpp"
#include "cpu/real_fft.hpp"
#include "cpu/types.hpp"

namespace welkor::cpu {

// Band sums of F frames at once: sums[f] = the sum over j, ascending from 0, of w[j] *
// p[f * stride + start + j], one fused multiply-add per weight (0 for an empty band). The frames'
// sums are independent chains run side by side; each takes the steps a single frame's would, so
// the forward and the gradient's recomputation agree exactly.
template <int F, typename T>
void band_sums(const Band<T>& band, const T* p, int64_t stride, T* sums) {
  T acc[F] = {};
  const T* src = p + band.start;
  for (size_t j = 0; j < band.w.size(); ++j)
    for (int f = 0; f < F; ++f) acc[f] = std::fma(band.w[j], src[f * stride + j], acc[f]);
  std::copy_n(acc, F, sums);
}

template <typename T>
T band_sum(const Band<T>& band, const T* p) {
  T sum;
  band_sums<1>(band, p, 0, &sum);
  return sum;
}

// out: batch * nf * bands.size() values, [signal][frame][band]. power == 1.0 sums magnitudes,
// any other value powers; mode DB gives 10 * log10(sum + eps), any other mode the plain sums.
// Requires n_fft >= 1, a window of n_fft samples and every band inside bins [0, n_fft / 2];
// refuses hop < 1, an uncentred signal shorter than n_fft and reflect padding of empty signals
// before any work.
template <typename T>
void mel_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                 const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                 PadMode pad_mode, Output mode, double power, double eps, T* out) {
  const int half = n_fft / 2 + 1;
  const int n_mels = static_cast<int>(bands.size());
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  if (batch > 0) check_reflect_source(n, pad_mode);
  if (n_mels == 0) return;  // nothing to write: no frame needs its transform
  const FrameSource<T> src{y, batch, n, win, n_fft, hop, center ? n_fft / 2 : 0, pad_mode, nf};
  const bool mag = power == 1.0, db = mode == Output::DB;
  const T epsT = static_cast<T>(eps);
  const int64_t total = batch * nf;
  constexpr int F = 4;  // frames whose bands are summed side by side
  parallel_for(total, chunk_grain(n_fft, total), [&](int64_t begin, int64_t end) {
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    std::vector<std::complex<T>> spec(static_cast<size_t>(fft.group()) * half);
    std::vector<T> pw(static_cast<size_t>(F) * half);  // rows past the group's last are unused
    for_each_frame_group(src, fft, begin, end, [&](int64_t g0, int lo, int hi) {
      fft.forward_group(spec.data(), half);
      for (int g = lo; g < hi; g += F) {
        const int rows = std::min(F, hi - g);
        for (int f = 0; f < rows; ++f) {
          T* p = pw.data() + static_cast<size_t>(f) * half;
          power_row(spec.data() + static_cast<size_t>(g + f) * half, half, p);
          if (mag)
            for (int k = 0; k < half; ++k) p[k] = std::sqrt(p[k]);
        }
        T* o = out + (g0 + g) * n_mels;
        T sums[F];
        for (int r = 0; r < n_mels; ++r) {
          band_sums<F>(bands[r], pw.data(), half, sums);
          for (int f = 0; f < rows; ++f) o[f * n_mels + r] = sums[f];
        }
        if (db)
          for (int f = 0; f < rows; ++f) db_inplace(o + f * n_mels, n_mels, epsT);
      }
    });
  });
}

}  // namespace welkor::cpu
