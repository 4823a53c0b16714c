#pragma once
// Inverse STFT by weighted overlap-add, and the NOLA check that a window and hop can be inverted.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threadpool.hpp"
#include "cpu/framing.hpp"
#include "cpu/real_fft.hpp"

namespace welkor::cpu {

// Every inversion divides by the overlap-added window: a hop past the frame leaves gaps, and
// one below 1 frames nothing. Needs no window, so even an empty request is refused.
inline void check_inversion_hop(int n_fft, int hop) {
  if (hop < 1 || hop > n_fft)
    throw std::invalid_argument("hop_length must be in [1, n_fft] for inversion, got " +
                                std::to_string(hop));
}

// Refuses a hop outside [1, n_fft] and a window whose squares, overlap-added at the hop, come
// within 1e-11 of zero at some hop phase.
template <typename T>
void nola_check(const std::vector<T>& win, int n_fft, int hop) {
  check_inversion_hop(n_fft, hop);
  // A block of phases at a time, each phase summed in increasing j as a loop per phase would (the
  // same bits): the window is read once, in runs of up to kBlock samples, rather than once per
  // phase with a stride of hop, and the sums stay a fixed 8 KiB however large the hop.
  constexpr int kBlock = 1024;
  double sums[kBlock];
  // 64-bit: r0 + kBlock and j0 + hop may pass INT_MAX.
  for (int64_t r0 = 0; r0 < hop; r0 += kBlock) {
    const int width = static_cast<int>(std::min<int64_t>(kBlock, hop - r0));
    std::fill_n(sums, width, 0.0);
    for (int64_t j0 = r0; j0 < n_fft; j0 += hop) {
      const int m = static_cast<int>(std::min<int64_t>(width, n_fft - j0));
      for (int i = 0; i < m; ++i) {
        const double w = static_cast<double>(win[j0 + i]);
        sums[i] += w * w;
      }
    }
    for (int i = 0; i < width; ++i)
      if (sums[i] <= 1e-11)
        throw std::invalid_argument(
            "window/hop combination violates NOLA; inversion is not possible");
  }
}

// The overlap-added squared window at padded positions: position p sums win[p - t*hop]^2 over
// the frames t that cover it, in increasing frame order. Away from the ends every position of a
// hop phase sums the same values in the same order, so the interior is kept once per phase and
// only stretches near an end are summed when asked for: chunks of a parallel loop each read their
// own positions, and get the very bits of one sum over the whole signal.
template <typename T>
class WindowEnvelope {
 public:
  WindowEnvelope(const std::vector<T>& win, int n_fft, int hop, int64_t nf)
      : win_(win), n_fft_(n_fft), hop_(hop), nf_(nf),
        history_((n_fft + hop - 1) / hop - 1), interior_(static_cast<size_t>(hop)) {
    // A stretch far enough from both ends stands for every interior one.
    sum_frames(history_ * hop, (history_ + 1) * hop, std::numeric_limits<int64_t>::max(),
               interior_.data());
  }

  // Writes the envelope at positions [p0, p1) to out.
  void fill(int64_t p0, int64_t p1, T* out) const {
    while (p0 < p1) {
      const int64_t s = p0 / hop_, end = std::min(p1, (s + 1) * hop_);
      if (s >= history_ && s < nf_)
        std::copy(interior_.data() + (p0 - s * hop_), interior_.data() + (end - s * hop_), out);
      else
        sum_frames(p0, end, nf_, out);
      out += end - p0;
      p0 = end;
    }
  }

 private:
  // Positions [p0, p1) of one stretch, summed over the first nf frames.
  void sum_frames(int64_t p0, int64_t p1, int64_t nf, T* out) const {
    std::fill(out, out + (p1 - p0), T(0));
    const int64_t t0 = frame_range(p0, n_fft_, hop_, nf).first;
    const int64_t t1 = frame_range(p1 - 1, n_fft_, hop_, nf).second;
    for (int64_t t = t0; t <= t1; ++t) {
      const int64_t a = std::max(p0, t * hop_), b = std::min(p1, t * hop_ + n_fft_);
      const T* w = win_.data() + (a - t * hop_);
      T* e = out + (a - p0);
      for (int64_t j = 0; j < b - a; ++j) e[j] += w[j] * w[j];
    }
  }

  const std::vector<T>& win_;
  const int n_fft_, hop_;
  const int64_t nf_, history_;  // history_: earlier frames reaching into a stretch
  std::vector<T> interior_;     // one interior stretch, by hop phase
};

// Z[b*zb + k*zk + t*zt] is bin k of frame t of signal b; zt < 0 means half, zb < 0 means
// half * nf. Writes all batch * out_len samples of y. Requires 1 <= hop <= n_fft and win of at
// least n_fft samples.
//
// Output position p = i + off lies in the stretch s = p / hop; frame min(s, nf - 1) is the last
// frame covering it and owns it. Frames are inverted in groups that start at multiples of the
// plan's group size K and always hold the same K spectra (zeros past the last); each frame is
// inverted on its own, so its bits do not depend on its group or thread. Each worker keeps its
// latest frames in a ring long enough for every frame that covers a stretch its frames own,
// and writes those stretches right after inverting the group of their owner: no frame of the
// batch is stored beyond the ring. Every sample sums its frames, and its envelope, in
// increasing frame order.
template <typename T>
void istft_forward(const std::complex<T>* Z, int64_t batch, int64_t nf, const std::vector<T>& win,
                   int n_fft, int hop, bool center, T* y, int64_t out_len, int64_t zb, int64_t zk,
                   int64_t zt) {
  const int half = n_fft / 2 + 1;
  const int64_t off = center ? n_fft / 2 : 0;
  const int64_t full = static_cast<int64_t>(hop) * (nf - 1) + n_fft;
  const int64_t n_copy = nf > 0 ? std::max<int64_t>(0, std::min(out_len, full - off)) : 0;
  const T inv_n = T(1) / static_cast<T>(n_fft);
  if (zt < 0) zt = half;
  if (zb < 0) zb = static_cast<int64_t>(half) * nf;
  const bool direct = zk == 1 && zt == half && zb == static_cast<int64_t>(half) * nf;
  const int64_t total = batch * nf;

  if (n_copy > 0 && total > 0) {
    const WindowEnvelope<T> env(win, n_fft, hop, nf);
    constexpr T kFloor = std::numeric_limits<T>::min();
    const int64_t s_lo = off / hop, s_hi = (off + n_copy - 1) / hop;
    const int64_t history = (n_fft + hop - 1) / hop - 1;  // earlier frames reaching a stretch

    parallel_for(total, chunk_grain(n_fft, total), [&](int64_t begin, int64_t end) {
      RealFFT<T>& fft = thread_plan<T>(n_fft);
      const int K = fft.group();
      // Whole groups of history before the group being written; a chunk that inverts fewer
      // frames than that in all keeps them all without wrapping.
      const int64_t first = begin - begin % K;
      const int64_t reach = K * ((history + K - 1) / K);
      const int64_t own = K * ((end - first + K - 1) / K);
      const int64_t ring_frames = std::min(reach + K, std::min(reach, first) + own);
      std::vector<T> ring(static_cast<size_t>(ring_frames) * n_fft);
      std::vector<std::complex<T>> zbuf(static_cast<size_t>(K) * half);
      std::vector<T> ebuf(static_cast<size_t>(hop));
      auto frame_at = [&](int64_t f) { return ring.data() + (f % ring_frames) * n_fft; };

      auto invert_group = [&](int64_t g0) {
        const int fill = static_cast<int>(std::min<int64_t>(K, total - g0));
        const std::complex<T>* spectra = Z + g0 * half;
        if (!direct || fill < K) {
          for (int r = 0; r < fill; ++r) {
            const int64_t b = (g0 + r) / nf, t = (g0 + r) % nf;
            const std::complex<T>* src = Z + b * zb + t * zt;
            std::complex<T>* dst = zbuf.data() + static_cast<size_t>(r) * half;
            for (int k = 0; k < half; ++k) dst[k] = src[k * zk];
          }
          std::fill(zbuf.begin() + static_cast<size_t>(fill) * half, zbuf.end(),
                    std::complex<T>(0));
          spectra = zbuf.data();
        }
        T* dst = frame_at(g0);
        fft.inverse_group(spectra, half, dst, n_fft, K);
        for (int r = 0; r < fill; ++r, dst += n_fft)
          for (int j = 0; j < n_fft; ++j) dst[j] = (dst[j] * inv_n) * win[j];
      };

      // Stretch s of signal b: positions [s * hop, (s + 1) * hop) within [off, off + n_copy).
      auto write_stretch = [&](int64_t b, int64_t s) {
        const int64_t p0 = std::max<int64_t>(s * hop, off);
        const int64_t p1 = std::min<int64_t>((s + 1) * hop, off + n_copy);
        T* row = y + b * out_len + (p0 - off);
        const int64_t len = p1 - p0;
        std::fill(row, row + len, T(0));
        const auto [t0, t1] = frame_range(p0, n_fft, hop, nf);
        for (int64_t t = t0; t <= t1; ++t) {
          const T* frame = frame_at(b * nf + t) + (p0 - t * hop);
          const int64_t stop = std::min<int64_t>(p1, t * hop + n_fft) - p0;
          for (int64_t k = 0; k < stop; ++k) row[k] += frame[k];
        }
        const T* e = ebuf.data();
        env.fill(p0, p1, ebuf.data());
        for (int64_t k = 0; k < len; ++k)
          if (e[k] > kFloor) row[k] /= e[k];
      };

      for (int64_t g0 = std::max<int64_t>(0, first - reach); g0 < first; g0 += K)
        invert_group(g0);
      for (int64_t g0 = first; g0 < end; g0 += K) {
        invert_group(g0);
        for (int64_t f = std::max(g0, begin), f_end = std::min(g0 + K, end); f < f_end; ++f) {
          const int64_t b = f / nf, t = f % nf;
          const int64_t s_a = std::max(t, s_lo), s_b = std::min(t == nf - 1 ? s_hi : t, s_hi);
          for (int64_t s = s_a; s <= s_b; ++s) write_stretch(b, s);
        }
      }
    });
  }
  for (int64_t b = 0; b < batch; ++b)
    std::fill(y + b * out_len + n_copy, y + (b + 1) * out_len, T(0));
}

}  // namespace welkor::cpu
