#pragma once
// Inverse STFT by weighted overlap-add, and the NOLA check that a window and hop can be inverted.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host_pool.hpp"
#include "core/threadpool.hpp"
#include "cpu/framing.hpp"
#include "cpu/real_fft.hpp"

namespace welkor::cpu {

// Refuses a hop outside [1, n_fft] and a window whose squares, overlap-added at the hop, come
// within 1e-11 of zero at some hop phase.
template <typename T>
void nola_check(const std::vector<T>& win, int n_fft, int hop) {
  if (hop < 1 || hop > n_fft)
    throw std::invalid_argument("hop_length must be in [1, n_fft] for inversion, got " +
                                std::to_string(hop));
  for (int r = 0; r < hop; ++r) {
    double sum = 0;
    for (int j = r; j < n_fft; j += hop) {
      const double w = static_cast<double>(win[j]);
      sum += w * w;
    }
    if (sum <= 1e-11)
      throw std::invalid_argument(
          "window/hop combination violates NOLA; inversion is not possible");
  }
}

// Z[b*zb + k*zk + t*zt] is bin k of frame t of signal b; zt < 0 means half, zb < 0 means
// half * nf. Writes all batch * out_len samples of y. Requires 1 <= hop <= n_fft and win of at
// least n_fft samples.
template <typename T>
void istft_forward(const std::complex<T>* Z, int64_t batch, int64_t nf, const std::vector<T>& win,
                   int n_fft, int hop, bool center, T* y, int64_t out_len, int64_t zb, int64_t zk,
                   int64_t zt) {
  const int half = n_fft / 2 + 1;
  const int64_t off = center ? n_fft / 2 : 0;
  const int64_t full = static_cast<int64_t>(hop) * (nf - 1) + n_fft;
  const int64_t n_copy = std::max<int64_t>(0, std::min(out_len, full - off));
  const T inv_n = T(1) / static_cast<T>(n_fft);
  std::vector<T> win2(n_fft);
  for (int j = 0; j < n_fft; ++j) win2[j] = win[j] * win[j];
  if (zt < 0) zt = half;
  if (zb < 0) zb = static_cast<int64_t>(half) * nf;
  const bool direct = zk == 1 && zt == half && zb == static_cast<int64_t>(half) * nf;
  const int64_t total = batch * nf;
  HostBufT<T> scratch(static_cast<size_t>(total) * n_fft);
  T* frames_td = scratch.data();

  // Pass 1: every frame to the time domain, windowed and normalised.
  parallel_for(total, chunk_grain(n_fft, total), [&](int64_t begin, int64_t end) {
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    const int K = fft.group();
    std::vector<T> frames(static_cast<size_t>(K) * n_fft);
    std::vector<std::complex<T>> zbuf(direct ? 0 : static_cast<size_t>(K) * half);
    for (int64_t idx = begin; idx < end;) {
      const int m = static_cast<int>(std::min<int64_t>(K, end - idx));
      const std::complex<T>* spectra = Z + idx * half;
      if (!direct) {
        for (int r = 0; r < m; ++r) {
          const int64_t b = (idx + r) / nf, t = (idx + r) % nf;
          const std::complex<T>* src = Z + b * zb + t * zt;
          std::complex<T>* dst = zbuf.data() + static_cast<size_t>(r) * half;
          for (int k = 0; k < half; ++k) dst[k] = src[k * zk];
        }
        spectra = zbuf.data();
      }
      fft.inverse_group(spectra, half, frames.data(), n_fft, m);
      for (int r = 0; r < m; ++r) {
        const T* src = frames.data() + static_cast<size_t>(r) * n_fft;
        T* dst = frames_td + (idx + r) * n_fft;
        for (int j = 0; j < n_fft; ++j) dst[j] = (src[j] * inv_n) * win[j];
      }
      idx += m;
    }
  });

  // Pass 2: each output sample gathers its covering frames and divides by their window energy.
  constexpr T kFloor = std::numeric_limits<T>::min();
  if (n_copy > 0) {
    parallel_for(batch * n_copy, 4096, [&](int64_t begin, int64_t end) {
      for (int64_t q = begin; q < end; ++q) {
        const int64_t b = q / n_copy, i = q % n_copy, p = i + off;
        const auto [t0, t1] = frame_range(p, n_fft, hop, nf);
        T acc = 0, e = 0;
        for (int64_t t = t0; t <= t1; ++t) {
          const int64_t j = p - t * hop;
          acc += frames_td[(b * nf + t) * n_fft + j];
          e += win2[j];
        }
        y[b * out_len + i] = e > kFloor ? acc / e : acc;
      }
    });
  }
  for (int64_t b = 0; b < batch; ++b)
    std::fill(y + b * out_len + n_copy, y + (b + 1) * out_len, T(0));
}

}  // namespace welkor::cpu
