#pragma once
// Framing rules shared by the frame operators: frame count, the reflection mirror, the windowed
// frame read with padding, and the frames that cover a padded position.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "cpu/types.hpp"

namespace welkor::cpu {

// Every framing divides by the hop.
inline void check_hop(int hop_length) {
  if (hop_length < 1)
    throw std::invalid_argument("hop_length must be at least 1, got " +
                                std::to_string(hop_length));
}

// Frames per signal of n samples. Refuses a hop below 1 before anything divides by it.
inline int64_t stft_frame_count(int64_t n, int n_fft, int hop_length, bool center) {
  check_hop(hop_length);
  if (!center && n < n_fft)
    throw std::invalid_argument("input of " + std::to_string(n) +
                                " samples is shorter than n_fft with center=False");
  const int64_t padded = n + (center ? 2 * static_cast<int64_t>(n_fft / 2) : 0);
  return (padded - n_fft) / hop_length + 1;
}

// Reflect padding mirrors the signal, so an empty one has nothing to read.
inline void check_reflect_source(int64_t n, PadMode pad_mode) {
  if (pad_mode == PadMode::Reflect && n < 1)
    throw std::invalid_argument(
        "pad_mode='reflect' needs at least one signal sample; use 'constant' for empty signals");
}

// Signal index read by padded index i under reflection: ..., 2, 1 | 0, 1, ..., n-1 | n-2, ...
// Requires n >= 1.
inline int64_t reflect_index(int64_t i, int64_t n) {
  if (n == 1) return 0;
  const int64_t period = 2 * n - 2;
  int64_t r = i % period;
  if (r < 0) r += period;
  return r < n ? r : period - r;
}

// One windowed frame of n_fft samples of y (n samples) starting at signal index `start`.
// Reflect requires n >= 1.
template <typename T>
void load_frame(const T* y, int64_t n, int64_t start, const T* window, int n_fft,
                PadMode pad_mode, T* out) {
  if (start >= 0 && start + n_fft <= n) {
    const T* src = y + start;
    for (int j = 0; j < n_fft; ++j) out[j] = src[j] * window[j];
  } else if (pad_mode == PadMode::Constant) {
    for (int j = 0; j < n_fft; ++j) {
      const int64_t s = start + j;
      out[j] = (s >= 0 && s < n) ? y[s] * window[j] : T(0);
    }
  } else {
    for (int j = 0; j < n_fft; ++j) out[j] = y[reflect_index(start + j, n)] * window[j];
  }
}

// Hermitian packing of a one-sided spectrum gradient (gre, gim: d/dRe, d/dIm of the half bins)
// so that the unnormalised inverse real DFT of (re, im) is the gradient with respect to the frame:
// interior bins enter the frame's transform as conjugate pairs and are halved here; bin 0 and the
// Nyquist bin of an even n_fft are real, so their imaginary gradients are dropped.
template <typename T>
void pack_rfft_adjoint(const T* gre, const T* gim, int n_fft, int half, T* re, T* im) {
  const int last = n_fft % 2 == 0 ? half - 1 : half;
  re[0] = gre[0];
  im[0] = T(0);
  for (int k = 1; k < last; ++k) {
    re[k] = T(0.5) * gre[k];
    im[k] = T(0.5) * gim[k];
  }
  if (n_fft % 2 == 0) {
    re[last] = gre[last];
    im[last] = T(0);
  }
}

// First and last frame t with t*hop <= pos <= t*hop + n_fft - 1 and 0 <= t < n_frames;
// t0 > t1 when no frame covers pos.
inline std::pair<int64_t, int64_t> frame_range(int64_t pos, int n_fft, int hop,
                                               int64_t n_frames) {
  const int64_t t0 = std::max<int64_t>(0, (pos + hop - n_fft) / hop);
  const int64_t t1 = std::min<int64_t>(pos / hop, n_frames - 1);
  return {t0, t1};
}

}  // namespace welkor::cpu
