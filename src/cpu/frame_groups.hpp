#pragma once
// Frames of a batch of signals loaded into the per-thread real-FFT plan a group at a time, in
// groups aligned to the plan's group size so that a frame's rounding never depends on how the
// items of a call are split between threads.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "cpu/framing.hpp"
#include "cpu/real_fft.hpp"
#include "cpu/types.hpp"

namespace welkor::cpu {

// The framing of one frame-operator call. Item i = b * nf + t is frame t of signal b; it starts
// at signal index t * hop - pad.
template <typename T>
struct FrameSource {
  const T* y;  // batch signals of n samples, row after row
  int64_t batch;
  int64_t n;
  const std::vector<T>& win;  // n_fft samples
  int n_fft;
  int hop;
  int64_t pad;
  PadMode pad_mode;
  int64_t nf;
};

// Loads the windowed frames of items g0 .. g0 + K - 1 (K the plan's group size) into the plan's
// input slots, zeros in the slots past the last item of the batch.
template <typename T>
void load_frame_group(const FrameSource<T>& src, RealFFT<T>& fft, int64_t g0) {
  const int K = fft.group();
  const int fill = static_cast<int>(std::min<int64_t>(K, src.batch * src.nf - g0));
  for (int g = 0; g < fill; ++g) {
    const int64_t b = (g0 + g) / src.nf, t = (g0 + g) % src.nf;
    load_frame(src.y + b * src.n, src.n, t * src.hop - src.pad, src.win.data(), src.n_fft,
               src.pad_mode, fft.in(g));
  }
  for (int g = fill; g < K; ++g) std::fill_n(fft.in(g), src.n_fft, T(0));
}

// For every group of items [g0, g0 + K) that meets [begin, end) (g0 a multiple of the plan's
// group size K), loads the group's K windowed frames into the plan's input slots (zeros past the
// last item of the batch) and calls group(g0, lo, hi): items g0 + lo .. g0 + hi - 1 lie in
// [begin, end); the others are loaded only so the engine sees the same rows whatever the split.
// The caller runs the transform.
template <typename T, typename Group>
void for_each_frame_group(const FrameSource<T>& src, RealFFT<T>& fft, int64_t begin, int64_t end,
                          Group&& group) {
  const int K = fft.group();
  for (int64_t g0 = begin - begin % K; g0 < end; g0 += K) {
    load_frame_group(src, fft, g0);
    const int lo = static_cast<int>(std::max(g0, begin) - g0);
    const int hi = static_cast<int>(std::min(g0 + K, end) - g0);
    group(g0, lo, hi);
  }
}

}  // namespace welkor::cpu
