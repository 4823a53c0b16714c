#pragma once
// Gradients of the frame operators: the fold of frame gradients back onto the signal, the frame
// adjoint driver every spectral gradient with respect to a signal runs on, the chain rules of the
// STFT output modes, and the gradient of the inverse STFT with respect to its spectra.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/host_pool.hpp"
#include "core/threadpool.hpp"
#include "cpu/frame_groups.hpp"
#include "cpu/framing.hpp"
#include "cpu/ops/istft.hpp"
#include "cpu/real_fft.hpp"
#include "cpu/types.hpp"

namespace welkor::cpu {

namespace detail {

// Adds the gradients v of padded positions p0 .. p0 + len - 1, in increasing order, onto the
// samples they were read from: padded position pad + k is sample k; positions outside the
// signal go to their mirror sample (Reflect) or are dropped (Constant).
template <typename T>
void unpad_add(const T* v, int64_t p0, int64_t len, int64_t pad, PadMode pad_mode, int64_t n,
               T* out) {
  const int64_t k0 = p0 - pad, k1 = k0 + len;
  const bool mirror = pad_mode == PadMode::Reflect;
  if (mirror)
    for (int64_t k = k0; k < std::min<int64_t>(0, k1); ++k) out[reflect_index(k, n)] += v[k - k0];
  for (int64_t k = std::max<int64_t>(k0, 0), stop = std::min(n, k1); k < stop; ++k)
    out[k] += v[k - k0];
  if (mirror)
    for (int64_t k = std::max(k0, n); k < k1; ++k) out[reflect_index(k, n)] += v[k - k0];
}

}  // namespace detail

// Transpose of framing: adds frame gradients back onto the signal samples they were read from.
// Row b * nf + t of `scratch` (n_fft values) is the gradient with respect to padded positions
// t * hop .. t * hop + n_fft - 1 of signal b; padded position pad + k is sample k, positions
// outside the signal go to their mirror sample (Reflect) or are dropped (Constant). Writes all
// batch * n values of gx. Requires hop >= 1, and n >= 1 under Reflect when there are frames.
//
// Every value is a fixed sequence of additions (frames in increasing order per padded position,
// then padded positions in increasing order per sample), whatever the thread count. Frames that
// do not overlap (hop >= n_fft) are unpadded straight from `scratch`: positions between them hold
// no gradient, and a padded signal of hop * (nf - 1) + n_fft positions is never materialised, so a
// hop far beyond n_fft costs nothing more than its frames.
template <typename T>
void fold_frames_to_gx(const HostBufT<T>& scratch, int64_t batch, int64_t nf, int n_fft, int hop,
                       bool center, PadMode pad_mode, int64_t n, T* gx) {
  if (batch <= 0 || nf <= 0) {
    // Without frames the covered length hop * (nf - 1) + n_fft may be negative: no padded signal.
    std::fill_n(gx, std::max<int64_t>(batch, 0) * n, T(0));
    return;
  }
  const int64_t pad = center ? n_fft / 2 : 0;
  const T* const frames = scratch.data();
  if (hop >= n_fft) {
    parallel_for(batch, 1, [&](int64_t begin, int64_t end) {
      for (int64_t b = begin; b < end; ++b) {
        T* out = gx + b * n;
        std::fill_n(out, n, T(0));
        for (int64_t t = 0; t < nf; ++t)
          detail::unpad_add(frames + (b * nf + t) * n_fft, t * hop, n_fft, pad, pad_mode, n, out);
      }
    });
    return;
  }
  // Padded positions whose sum is the first term of a sample's gradient are summed straight
  // into gx. The others wait in `edges` until pass 2 adds them in order: the padding, and the
  // first z samples, onto which (Reflect) the padding before the signal mirrors first.
  const int64_t full = static_cast<int64_t>(hop) * (nf - 1) + n_fft;
  const bool mirror = pad_mode == PadMode::Reflect;
  const int64_t z = mirror ? std::min(n, pad + 1) : 0;
  const int64_t head = std::min(full, pad + z);                       // kept: [0, head)
  const int64_t tail = std::max(head, std::min(full, pad + n));       // kept: [tail, full)
  const int64_t kept = head + (full - tail);
  HostBufT<T> edges(static_cast<size_t>(batch * kept));
  T* const kept_sums = edges.data();

  // Overlap-add in gather form: dst[p - q0] = the sum of the frames covering padded position p of
  // signal b, frames in increasing order, for q0 <= p < q1. Frames overlap (hop < n_fft), so
  // every position is covered; positions before `done` hold a partial sum, the others start
  // theirs with a copy of the frame value (the sum 0 + v).
  auto gather = [&](int64_t b, int64_t q0, int64_t q1, T* dst) {
    if (q0 >= q1) return;
    const int64_t t0 = frame_range(q0, n_fft, hop, nf).first;
    const int64_t t1 = frame_range(q1 - 1, n_fft, hop, nf).second;
    int64_t done = q0;
    for (int64_t t = t0; t <= t1; ++t) {
      const int64_t start = t * hop;  // frame sample j is padded position start + j
      const int64_t lo = std::max(q0, start), hi = std::min(q1, start + n_fft);
      const T* f = frames + (b * nf + t) * n_fft;
      for (int64_t p = lo, stop = std::min(hi, done); p < stop; ++p) dst[p - q0] += f[p - start];
      for (int64_t p = std::max(lo, done); p < hi; ++p) dst[p - q0] = f[p - start] + T(0);
      done = std::max(done, hi);
    }
  };
  parallel_for(batch * full, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end;) {
      const int64_t b = i / full, p0 = i % full;
      const int64_t p1 = std::min(full, p0 + (end - i));
      T* e = kept_sums + b * kept;
      gather(b, p0, std::min(p1, head), e + p0);
      const int64_t s0 = std::max(p0, head), s1 = std::min(p1, tail);
      gather(b, s0, s1, gx + b * n + (s0 - pad));
      const int64_t r0 = std::max(p0, tail);
      gather(b, r0, p1, e + head + (r0 - tail));
      i += p1 - p0;
    }
  });

  parallel_for(batch, 1, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      const T* e = kept_sums + b * kept;
      T* out = gx + b * n;
      std::fill_n(out, z, T(0));
      detail::unpad_add(e, 0, head, pad, pad_mode, n, out);
      std::fill(out + std::max(z, tail - pad), out + n, T(0));  // samples no frame covers
      detail::unpad_add(e + head, tail, full - tail, pad, pad_mode, n, out);
    }
  });
}

// Gradient with respect to the signals of a frame operator whose output per frame is a function
// of the unnormalised one-sided spectrum X of the windowed frame (frame t of signal b starts at
// padded position t * hop, the signal at padded position pad = center ? n_fft / 2 : 0).
//
// make_emit() is called once per chunk; the emitter it returns is called as
// emit(i, X, gre, gim) for frame items i = b * nf + t, in increasing order within a chunk, with
// X the frame's n_fft / 2 + 1 recomputed bins (null unless `recompute`), and must write
// dL/dRe X[k] to gre[k] and dL/dIm X[k] to gim[k] for every bin. It may read shared inputs and
// keep per-chunk scratch; it must not write anything shared.
//
// x (batch rows of n samples) is read only when `recompute` is set. Writes all batch * n values
// of gx. Requires n_fft >= 1, hop >= 1, win of n_fft samples and, when there are frames, n >= 1
// under Reflect. An exception of a chunk (the emitter's included) propagates after every chunk
// has ended and leaves gx untouched.
//
// Frames go through the engine in groups of the plan's size K that start at multiples of K, and
// chunks are whole groups: the engine transforms rows in pairs on some paths, so a frame's
// rounding would otherwise depend on how the items are split between threads.
template <typename T, typename MakeEmit>
void stft_adjoint_frames(const T* x, int64_t batch, int64_t nf, const std::vector<T>& win,
                         int n_fft, int hop, bool center, PadMode pad_mode, int64_t n,
                         bool recompute, T* gx, const MakeEmit& make_emit) {
  const int64_t total = batch * nf;
  if (total <= 0) {
    std::fill_n(gx, std::max<int64_t>(batch, 0) * n, T(0));
    return;
  }
  const int half = n_fft / 2 + 1;
  const int64_t pad = center ? n_fft / 2 : 0;
  const int K = thread_plan<T>(n_fft).group();
  const int64_t groups = (total + K - 1) / K;
  const int64_t grain = (chunk_grain(n_fft, total) + K - 1) / K;
  HostBufT<T> scratch(static_cast<size_t>(total) * n_fft);
  T* const rows = scratch.data();
  const FrameSource<T> src{x, batch, n, win, n_fft, hop, pad, pad_mode, nf};

  parallel_for(groups, grain, [&](int64_t group_begin, int64_t group_end) {
    auto emit = make_emit();
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    const size_t bins = static_cast<size_t>(K) * half;
    std::vector<std::complex<T>> spec(recompute ? bins : 0);
    std::vector<T> re(bins), im(bins), gre(half), gim(half);
    std::vector<T> frames(static_cast<size_t>(K) * n_fft);
    for (int64_t group = group_begin; group < group_end; ++group) {
      const int64_t i0 = group * K;
      const int m = static_cast<int>(std::min<int64_t>(K, total - i0));
      if (recompute) {
        load_frame_group(src, fft, i0);
        fft.forward_group(spec.data(), half);
      }
      for (int g = 0; g < m; ++g) {
        const size_t row = static_cast<size_t>(g) * half;
        emit(i0 + g, recompute ? spec.data() + row : nullptr, gre.data(), gim.data());
        pack_rfft_adjoint(gre.data(), gim.data(), n_fft, half, re.data() + row, im.data() + row);
      }
      std::fill(re.begin() + static_cast<size_t>(m) * half, re.end(), T(0));
      std::fill(im.begin() + static_cast<size_t>(m) * half, im.end(), T(0));
      // A whole group is inverted straight into its scratch rows.
      T* const out = rows + i0 * n_fft;
      T* const inv = m == K ? out : frames.data();
      fft.inverse_group(re.data(), im.data(), half, inv, n_fft);
      for (int g = 0; g < m; ++g) {
        const size_t row = static_cast<size_t>(g) * n_fft;
        for (int j = 0; j < n_fft; ++j) out[row + j] = inv[row + j] * win[j];
      }
    }
  });
  fold_frames_to_gx(scratch, batch, nf, n_fft, hop, center, pad_mode, n, gx);
}

// Gradient with respect to X of one bin of a magnitude, power or dB spectrum, given the
// gradient g with respect to that bin's output; (0, 0) for Complex, which has no such rule.
// The magnitude gradient is 0 where X = 0.
template <typename T>
std::complex<T> mode_chain(Output mode, T g, std::complex<T> X, T eps) {
  const T re = X.real(), im = X.imag();
  const T p = re * re + im * im;
  T c;
  switch (mode) {
    case Output::Magnitude:
      if (!(p > T(0))) return {};
      c = g / std::sqrt(p);
      break;
    case Output::Power:
      c = T(2) * g;
      break;
    case Output::DB: {
      constexpr T kTenOverLn10 = static_cast<T>(4.342944819032518);
      c = T(2) * ((kTenOverLn10 * g) / (p + eps));
      break;
    }
    default:
      return {};
  }
  return {c * re, c * im};
}

// Gradient of istft_forward with respect to its frame-major spectra: gZ (batch * nf * half
// values) from the gradient gy of its batch rows of out_len samples; every value of gZ is written.
// Requires 1 <= hop <= n_fft and win of n_fft samples. Samples the forward leaves zero (past the
// last frame) carry no gradient; the imaginary parts of bin 0 and of an even n_fft's bin n_fft/2
// are 0.
template <typename T>
void istft_adjoint(const T* gy, int64_t batch, int64_t nf, const std::vector<T>& win, int n_fft,
                   int hop, bool center, int64_t out_len, std::complex<T>* gZ) {
  const int64_t total = batch * nf;
  if (total <= 0) return;
  const int half = n_fft / 2 + 1;
  const int64_t off = center ? n_fft / 2 : 0;
  const int64_t full = static_cast<int64_t>(hop) * (nf - 1) + n_fft;
  const int64_t n_copy = std::max<int64_t>(0, std::min(out_len, full - off));
  const T inv_n = T(1) / static_cast<T>(n_fft);

  // Output samples divided by the envelope the forward divided them by, and by n_fft: the same
  // operations a frame would apply to each sample it reads, done once per sample. The factor 2
  // of the bins that enter the inverse as conjugate pairs is applied here too (scaling by a power
  // of two is exact and commutes with the transform), so only bin 0 and the Nyquist bin are
  // touched after the transform, halved back.
  HostBufT<T> scaled(static_cast<size_t>(batch * n_copy));
  T* const gs = scaled.data();
  if (n_copy > 0) {
    const WindowEnvelope<T> env(win, n_fft, hop, nf);
    constexpr T kFloor = std::numeric_limits<T>::min();
    constexpr int64_t kPiece = 4096;  // envelope values in hand at a time
    parallel_for(batch * n_copy, 65536, [&](int64_t begin, int64_t end) {
      std::vector<T> ebuf(static_cast<size_t>(std::min(kPiece, end - begin)));
      for (int64_t i = begin; i < end;) {
        const int64_t b = i / n_copy, j0 = i % n_copy;
        const int64_t j1 = std::min({n_copy, j0 + (end - i), j0 + kPiece});
        const T* g = gy + b * out_len;
        T* s = gs + b * n_copy;
        env.fill(off + j0, off + j1, ebuf.data());
        for (int64_t j = j0; j < j1; ++j) {
          const T e = ebuf[j - j0];
          s[j] = T(2) * ((g[j] / (e > kFloor ? e : T(1))) * inv_n);
        }
        i += j1 - j0;
      }
    });
  }

  // Groups start at multiples of the plan's size K and chunks are whole groups (pairs of rows
  // share rounding on some engine paths, see stft_adjoint_frames).
  const int K = thread_plan<T>(n_fft).group();
  const int64_t groups = (total + K - 1) / K;
  const int64_t grain = (chunk_grain(n_fft, total) + K - 1) / K;
  const int lim = n_fft % 2 == 0 ? half - 1 : half;
  parallel_for(groups, grain, [&](int64_t group_begin, int64_t group_end) {
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    std::vector<std::complex<T>> spec(static_cast<size_t>(K) * half);
    for (int64_t group = group_begin; group < group_end; ++group) {
      const int64_t i0 = group * K;
      const int m = static_cast<int>(std::min<int64_t>(K, total - i0));
      for (int g = 0; g < m; ++g) {
        const int64_t b = (i0 + g) / nf, t = (i0 + g) % nf;
        const int64_t start = t * hop - off;  // output sample read by frame sample 0
        const int64_t lo = std::clamp<int64_t>(-start, 0, n_fft);
        const int64_t hi = std::clamp<int64_t>(n_copy - start, lo, n_fft);
        T* slot = fft.in(g);
        std::fill(slot, slot + lo, T(0));
        const T* s = gs + b * n_copy;
        for (int64_t k = lo; k < hi; ++k) slot[k] = s[start + k] * win[k];
        std::fill(slot + hi, slot + n_fft, T(0));
      }
      for (int g = m; g < K; ++g) std::fill_n(fft.in(g), n_fft, T(0));
      // A whole group is transformed straight into its output rows.
      std::complex<T>* const out = gZ + i0 * half;
      if (m == K) {
        fft.forward_group(out, half);
      } else {
        fft.forward_group(spec.data(), half);
        std::copy_n(spec.data(), static_cast<size_t>(m) * half, out);
      }
      for (int g = 0; g < m; ++g) {
        std::complex<T>* o = out + static_cast<size_t>(g) * half;
        o[0] = {T(0.5) * o[0].real(), T(0)};
        if (lim < half) o[lim] = {T(0.5) * o[lim].real(), T(0)};
      }
    }
  });
}

}  // namespace welkor::cpu
