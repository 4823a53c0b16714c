#pragma once
// Chroma of a batch of signals: the constant-Q magnitudes of every frame summed per pitch class
// and scaled so that the frame's strongest class is 1, and its gradient, which holds each
// frame's peak constant.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/host_pool.hpp"
#include "core/threadpool.hpp"
#include "cpu/ops/cqt.hpp"

namespace welkor::cpu {

namespace detail {

// Class sums of frame t of signal b of the band-major magnitudes mag (bins in ascending order)
// into acc; returns the frame's normaliser, the largest sum but at least 1e-30.
template <typename T>
T class_sums(const T* mag, int64_t b, int64_t t, int n_bins, int64_t nf, const int64_t* cls,
             int n_chroma, T* acc) {
  std::fill_n(acc, n_chroma, T(0));
  const T* m = mag + b * n_bins * nf + t;
  for (int j = 0; j < n_bins; ++j) acc[cls[j]] += m[j * nf];
  T peak = T(1e-30);
  for (int c = 0; c < n_chroma; ++c)
    if (!(acc[c] <= peak)) peak = acc[c];
  return peak;
}

// The CQT magnitudes of the chroma plan, B x n_bins x nf values (uncovered bins 0).
template <typename T>
HostBufT<T> chroma_magnitudes(const T* x, int64_t B, int64_t L, int n_levels,
                              const std::vector<CqtOctaveHost>& octs, const double* taps64,
                              int n_bins, int64_t nf) {
  HostBufT<T> mag(static_cast<size_t>(B * n_bins * nf));
  cqt_forward<T>(x, B, L, n_levels, octs, taps64, n_bins, nf, Output::Magnitude, 0.0,
                 mag.data());
  return mag;
}

// Runs item(b, t, acc, peak) for every frame, acc holding the frame's class sums.
template <typename T, typename Item>
void for_each_chroma_frame(const T* mag, int64_t B, int n_bins, int64_t nf, const int64_t* cls,
                           int n_chroma, Item&& item) {
  const int64_t total = B * nf;
  parallel_for(total, chunk_grain(n_bins, total), [&](int64_t begin, int64_t end) {
    std::vector<T> acc(n_chroma);
    for (int64_t i = begin; i < end; ++i) {
      const int64_t b = i / nf, t = i % nf;
      const T peak = class_sums(mag, b, t, n_bins, nf, cls, n_chroma, acc.data());
      item(b, t, acc.data(), peak);
    }
  });
}

}  // namespace detail

// out: B x n_chroma x nf values, band-major: class c of frame t is the sum of the magnitudes of
// the bins j with cls[j] = c, divided by the frame's largest class sum (at least 1e-30).
// Requires everything cqt_forward does, n_bins >= 1 and every cls[j] in [0, n_chroma).
template <typename T>
void chroma_forward(const T* x, int64_t B, int64_t L, int n_levels,
                    const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                    int64_t nf, const int64_t* cls, int n_chroma, T* out) {
  const HostBufT<T> mag =
      detail::chroma_magnitudes<T>(x, B, L, n_levels, octs, taps64, n_bins, nf);
  detail::for_each_chroma_frame<T>(
      mag.data(), B, n_bins, nf, cls, n_chroma, [&](int64_t b, int64_t t, const T* acc, T peak) {
        const T inv = T(1) / peak;
        T* o = out + b * n_chroma * nf + t;
        for (int c = 0; c < n_chroma; ++c) o[c * nf] = acc[c] * inv;
      });
}

// Gradient of chroma_forward with respect to the signals, given g (B x n_chroma x nf): every
// bin of class c receives g(c) / peak in its frame, the peak held constant, and the CQT
// magnitude gradient carries that back to gx (all B x L values written).
template <typename T>
void chroma_backward(const T* g, const T* x, int64_t B, int64_t L, int n_levels,
                     const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                     int64_t nf, const int64_t* cls, int n_chroma, T* gx) {
  const HostBufT<T> mag =
      detail::chroma_magnitudes<T>(x, B, L, n_levels, octs, taps64, n_bins, nf);
  HostBufT<T> gmag(static_cast<size_t>(B * n_bins * nf));
  T* const gm = gmag.data();
  detail::for_each_chroma_frame<T>(
      mag.data(), B, n_bins, nf, cls, n_chroma, [&](int64_t b, int64_t t, const T*, T peak) {
        const T inv = T(1) / peak;
        const T* gf = g + b * n_chroma * nf + t;
        T* o = gm + b * n_bins * nf + t;
        for (int j = 0; j < n_bins; ++j) o[j * nf] = inv * gf[cls[j] * nf];
      });
  cqt_adjoint_forward<T>(x, gm, B, L, n_levels, octs, taps64, n_bins, nf, Output::Magnitude, 0.0,
                         gx);
}

}  // namespace welkor::cpu
