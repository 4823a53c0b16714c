#pragma once
// Forward STFT of a batch of real signals: windowed frames, one-sided unnormalised spectra,
// stored per frame as complex bins, magnitude, power or power in dB.
#include <cmath>
#include <algorithm>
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

// One STFT call's constants. Item i's output row is the `half` values at element i * half of
// `out` (std::complex<T> for Complex, T otherwise).
template <typename T>
struct StftFrames {
  FrameSource<T> src;
  int half;
  Output mode;
  T epsT;
  void* out;
};

// Computes the output rows of items [begin, end), a plan group of frames per engine call.
template <typename T>
void stft_chunk(const StftFrames<T>& job, int64_t begin, int64_t end) {
  RealFFT<T>& fft = thread_plan<T>(job.src.n_fft);
  const int K = fft.group();
  const int half = job.half;
  std::vector<std::complex<T>> spec(static_cast<size_t>(K) * half);
  auto* out_c = static_cast<std::complex<T>*>(job.out);
  auto* out_r = static_cast<T*>(job.out);
  for_each_frame_group(job.src, fft, begin, end, [&](int64_t g0, int lo, int hi) {
    // A whole group of complex rows goes straight into the output.
    if (job.mode == Output::Complex && lo == 0 && hi == K) {
      fft.forward_group(out_c + g0 * half, half);
      return;
    }
    fft.forward_group(spec.data(), half);
    for (int g = lo; g < hi; ++g) {
      const std::complex<T>* s = spec.data() + static_cast<size_t>(g) * half;
      const int64_t row = (g0 + g) * half;
      if (job.mode == Output::Complex) {
        std::copy_n(s, half, out_c + row);
        continue;
      }
      T* o = out_r + row;
      power_row(s, half, o);
      if (job.mode == Output::Magnitude) {
        for (int k = 0; k < half; ++k) o[k] = std::sqrt(o[k]);
      } else if (job.mode == Output::DB) {
        db_inplace(o, half, job.epsT);
      }
    }
  });
}

// out: batch * nf * half elements, [signal][frame][bin]. Requires n_fft >= 1 and win of n_fft
// samples; refuses hop < 1, an uncentred signal shorter than n_fft and reflect padding of
// empty signals before any work.
template <typename T>
void stft_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win, int n_fft,
                  int hop, bool center, PadMode pad_mode, Output mode, double eps, void* out_) {
  const int half = n_fft / 2 + 1;
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  if (batch > 0) check_reflect_source(n, pad_mode);
  const int64_t pad = center ? n_fft / 2 : 0;
  const StftFrames<T> job{{y, batch, n, win, n_fft, hop, pad, pad_mode, nf},
                          half, mode, static_cast<T>(eps), out_};
  const int64_t total = batch * nf;
  parallel_for(total, chunk_grain(n_fft, total),
               [&job](int64_t begin, int64_t end) { stft_chunk(job, begin, end); });
}

}  // namespace welkor::cpu
