#pragma once
// Multi-rate constant-Q transform of a batch of real signals and its gradient. The caller's plan
// names, per octave, the pyramid level it analyses (level l = the signal decimated l times by
// hb_decimate), a frame length and hop at that level, and complex kernel rows over the bins of a
// real FFT; each output bin is one kernel row's product with the spectrum of one boxcar frame
// (zero padding of n_fft / 2 on both sides of the level). Outputs are band-major,
// [signal][bin][frame].
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threadpool.hpp"
#include "cpu/frame_groups.hpp"
#include "cpu/framing.hpp"
#include "cpu/ops/adjoint.hpp"
#include "cpu/ops/halfband.hpp"
#include "cpu/real_fft.hpp"
#include "cpu/types.hpp"

namespace welkor::cpu {

// One octave of a CQT plan. re and im (not owned) hold rows x (n_fft / 2 + 1) float64 values,
// row-major.
struct CqtOctaveHost {
  int level;
  int hop;
  int n_fft;
  int row_lo;
  int rows;
  const double* re;
  const double* im;
};

// Frames of an octave on a level of len samples padded with n_fft / 2 zeros on both sides.
// Requires hop >= 1; refuses a padded level shorter than n_fft (an odd n_fft on an empty level).
inline int64_t octave_frame_count(int64_t len, int n_fft, int hop) {
  const int64_t plen = len + 2 * static_cast<int64_t>(n_fft / 2);
  if (plen < n_fft)
    throw std::invalid_argument("input of " + std::to_string(plen) +
                                " samples is shorter than n_fft with center=False");
  return (plen - n_fft) / hop + 1;
}

// Samples per signal at each pyramid level: L, then each level's decimated length.
inline std::vector<int64_t> pyramid_lengths(int64_t L, int n_levels) {
  std::vector<int64_t> lens(std::max(n_levels, 1), L);
  for (int l = 1; l < n_levels; ++l) lens[l] = decimated_length(lens[l - 1]);
  return lens;
}

// Deepest level an octave may read: any signal is down to one sample long well before it.
constexpr int kMaxCqtLevel = 62;

// Levels the octaves read: the pyramid is built no higher than its deepest octave, since the
// levels above it feed no output (and pass no gradient).
inline int pyramid_depth(const std::vector<CqtOctaveHost>& octs) {
  int depth = 1;
  for (const CqtOctaveHost& o : octs) depth = std::max(depth, o.level + 1);
  return depth;
}

// Refuses, with std::invalid_argument, a plan that would make the operators read or write outside
// their buffers: no level, an octave on a level outside the pyramid (or deeper than
// kMaxCqtLevel), a hop or frame length below 1, bins outside [0, n_bins), or more frames than an
// octave has. Kernel and tap sizes are the
// caller's to check (the records do not carry them).
inline void check_cqt_plan(int64_t L, int n_levels, const std::vector<CqtOctaveHost>& octs,
                           int n_bins, int64_t nf) {
  if (n_levels < 1)
    throw std::invalid_argument("n_levels must be at least 1, got " + std::to_string(n_levels));
  const std::vector<int64_t> lens = pyramid_lengths(L, std::min(n_levels, kMaxCqtLevel + 1));
  for (size_t i = 0; i < octs.size(); ++i) {
    const CqtOctaveHost& o = octs[i];
    const std::string name = "octave " + std::to_string(i) + ": ";
    if (o.level < 0 || o.level >= n_levels)
      throw std::invalid_argument(name + "level " + std::to_string(o.level) +
                                  " outside [0, n_levels = " + std::to_string(n_levels) + ")");
    if (o.level > kMaxCqtLevel)
      throw std::invalid_argument(name + "level " + std::to_string(o.level) +
                                  " is deeper than the " + std::to_string(kMaxCqtLevel) +
                                  " decimations a pyramid can usefully have");
    if (o.hop < 1 || o.n_fft < 1)
      throw std::invalid_argument(name + "hop and n_fft must be at least 1, got " +
                                  std::to_string(o.hop) + " and " + std::to_string(o.n_fft));
    if (o.row_lo < 0 || o.rows < 0 ||
        static_cast<int64_t>(o.row_lo) + o.rows > static_cast<int64_t>(n_bins))
      throw std::invalid_argument(name + "bins [" + std::to_string(o.row_lo) + ", " +
                                  std::to_string(static_cast<int64_t>(o.row_lo) + o.rows) +
                                  ") outside [0, n_bins = " + std::to_string(n_bins) + ")");
    const int64_t nfl = octave_frame_count(lens[o.level], o.n_fft, o.hop);
    if (nf > nfl)
      throw std::invalid_argument(name + "frames = " + std::to_string(nf) + " exceeds its " +
                                  std::to_string(nfl) + " frames");
  }
}

namespace detail {

// One kernel row in T, trimmed to its bins from the first to the last non-zero weight: the
// zeros outside add nothing to a product with a finite spectrum.
template <typename T>
struct KernelRow {
  int start = 0;
  std::vector<T> re, im;
};

template <typename T>
std::vector<KernelRow<T>> kernel_rows(const CqtOctaveHost& o) {
  const int half = o.n_fft / 2 + 1;
  std::vector<KernelRow<T>> rows(std::max(o.rows, 0));
  for (int k = 0; k < o.rows; ++k) {
    const double* re = o.re + static_cast<int64_t>(k) * half;
    const double* im = o.im + static_cast<int64_t>(k) * half;
    const NonzeroRun run =
        nonzero_run(half, [re, im](int q) { return re[q] == 0.0 && im[q] == 0.0; });
    rows[k].start = run.start;
    rows[k].re.assign(re + run.start, re + run.end);
    rows[k].im.assign(im + run.start, im + run.end);
  }
  return rows;
}

// Y[f] = the sum over q, ascending, of (re[q] + i im[q]) X[f * stride + start + q] for F frames
// side by side (the kernel is not conjugated). Each frame's chain is the one a single frame
// takes, so the forward and the gradient's recomputation agree exactly.
template <int F, typename T>
void kernel_products(const KernelRow<T>& row, const std::complex<T>* X, int64_t stride,
                     std::complex<T>* Y) {
  T yr[F] = {}, yi[F] = {};
  const T* s = reinterpret_cast<const T*>(X + row.start);
  for (size_t q = 0; q < row.re.size(); ++q) {
    const T br = row.re[q], bi = row.im[q];
    for (int f = 0; f < F; ++f) {
      const T xr = s[2 * (f * stride + q)], xi = s[2 * (f * stride + q) + 1];
      yr[f] = std::fma(br, xr, std::fma(-bi, xi, yr[f]));
      yi[f] = std::fma(br, xi, std::fma(bi, xr, yi[f]));
    }
  }
  for (int f = 0; f < F; ++f) Y[f] = {yr[f], yi[f]};
}

// Writes Y at output element o in the output mode.
template <typename T>
void store_bin(Output mode, std::complex<T> Y, T epsT, void* out, int64_t o) {
  if (mode == Output::Complex) {
    static_cast<std::complex<T>*>(out)[o] = Y;
    return;
  }
  const T p = std::fma(Y.real(), Y.real(), Y.imag() * Y.imag());
  T& v = static_cast<T*>(out)[o];
  if (mode == Output::Magnitude) v = std::sqrt(p);
  else if (mode == Output::Power) v = p;
  else v = T(10) * std::log10(p + epsT);
}

// The decimation pyramid of one call: level 0 is the caller's signal, level l >= 1 an owned
// array of batch rows of lens[l] samples.
template <typename T>
class Pyramid {
 public:
  Pyramid(const T* x, int64_t batch, int64_t L, int n_levels, const std::vector<T>& taps)
      : x_(x), lens_(pyramid_lengths(L, n_levels)), levels_(std::max(n_levels, 1)) {
    for (int l = 1; l < n_levels; ++l) {
      levels_[l].resize(static_cast<size_t>(batch * lens_[l]));
      hb_decimate(level(l - 1), batch, lens_[l - 1], taps, levels_[l].data());
    }
  }
  const T* level(int l) const { return l == 0 ? x_ : levels_[l].data(); }
  int64_t length(int l) const { return lens_[l]; }

 private:
  const T* x_;
  std::vector<int64_t> lens_;
  std::vector<std::vector<T>> levels_;
};

template <typename T>
std::vector<T> taps_of(const double* taps64) {
  return std::vector<T>(taps64, taps64 + kHalfBandTaps);
}

// The frames 0 .. nf - 1 of one octave: framed boxcar spectra of its level, each frame's kernel
// products written right after its transform (the spectra are never stored).
template <typename T>
void cqt_octave(const T* level, int64_t batch, int64_t slen, const CqtOctaveHost& o,
                int n_bins, int64_t nf, Output mode, T epsT, void* out) {
  const std::vector<KernelRow<T>> rows = kernel_rows<T>(o);
  const std::vector<T> boxcar(o.n_fft, T(1));
  const FrameSource<T> src{level, batch, slen, boxcar, o.n_fft, o.hop, o.n_fft / 2,
                           PadMode::Constant, nf};
  const int half = o.n_fft / 2 + 1;
  const int64_t total = batch * nf;
  constexpr int F = 4;  // frames whose kernel products run side by side
  parallel_for(total, chunk_grain(o.n_fft, total), [&](int64_t begin, int64_t end) {
    RealFFT<T>& fft = thread_plan<T>(o.n_fft);
    // F - 1 rows of zeros past the group: the last step's products read F rows.
    std::vector<std::complex<T>> spec(static_cast<size_t>(fft.group() + F - 1) * half);
    for_each_frame_group(src, fft, begin, end, [&](int64_t g0, int lo, int hi) {
      fft.forward_group(spec.data(), half);
      for (int g = lo; g < hi; g += F) {
        const int cnt = std::min(F, hi - g);
        int64_t base[F];  // output element of each frame's bin row_lo
        for (int f = 0; f < cnt; ++f) {
          const int64_t i = g0 + g + f, b = i / nf, t = i % nf;
          base[f] = (b * n_bins + o.row_lo) * nf + t;
        }
        std::complex<T> Y[F];
        for (int k = 0; k < o.rows; ++k) {
          kernel_products<F>(rows[k], spec.data() + static_cast<size_t>(g) * half, half, Y);
          for (int f = 0; f < cnt; ++f) store_bin(mode, Y[f], epsT, out, base[f] + k * nf);
        }
      }
    });
  });
}

// Output bins no octave covers are set to zero rather than left as whatever the buffer held.
template <typename T>
void zero_uncovered_bins(int64_t batch, const std::vector<CqtOctaveHost>& octs, int n_bins,
                         int64_t nf, Output mode, void* out) {
  std::vector<char> covered(std::max(n_bins, 0), 0);
  for (const CqtOctaveHost& o : octs) std::fill_n(covered.begin() + o.row_lo, o.rows, 1);
  const int64_t width = mode == Output::Complex ? 2 : 1;  // values of T per bin
  T* const v = static_cast<T*>(out);
  for (int64_t b = 0; b < batch; ++b)
    for (int j = 0; j < n_bins; ++j)
      if (!covered[j]) std::fill_n(v + (b * n_bins + j) * nf * width, nf * width, T(0));
}

}  // namespace detail

// CQT of B signals of L samples into out_ (B x n_bins x nf complex<T> for Complex, else T),
// band-major. Octaves run in list order; a later octave overwrites the bins it shares with an
// earlier one; bins no octave covers are 0. Requires a plan that passes check_cqt_plan (against
// n_levels), 65 taps and kernels of rows x (n_fft / 2 + 1) values; the pyramid itself is built
// only as deep as the deepest octave.
template <typename T>
void cqt_forward(const T* x, int64_t B, int64_t L, [[maybe_unused]] int n_levels,
                 const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                 int64_t nf, Output mode, double eps, void* out_) {
  if (B * n_bins * nf == 0) return;  // no output value: nothing to build, however many bins
  detail::zero_uncovered_bins<T>(B, octs, n_bins, nf, mode, out_);
  const std::vector<T> taps = detail::taps_of<T>(taps64);
  const detail::Pyramid<T> pyr(x, B, L, pyramid_depth(octs), taps);
  for (const CqtOctaveHost& o : octs) {
    octave_frame_count(pyr.length(o.level), o.n_fft, o.hop);
    if (o.rows == 0) continue;
    detail::cqt_octave<T>(pyr.level(o.level), B, pyr.length(o.level), o, n_bins, nf, mode,
                          static_cast<T>(eps), out_);
  }
}

namespace detail {

// What the CQT gradient rule of one octave reads. mine[k] tells whether kernel row k's bin is
// still the octave's own in the forward output (no later octave overwrote it).
template <typename T>
struct CqtGradConfig {
  const CqtOctaveHost& oct;
  const std::vector<KernelRow<T>>& rows;
  const std::vector<char>& mine;
  const void* g;  // complex<T> for Complex, else T; band-major
  Output mode;
  T epsT;
  int n_bins;
  int64_t nf;
  int half;
};

// Per-frame rule of the CQT gradient: from the output gradient of the octave's bins in one frame
// to the gradient with respect to the frame's spectrum X: the chain rule of the output mode on
// the recomputed products Y, then the transpose of the kernel product.
template <typename T>
class CqtGradRule {
 public:
  explicit CqtGradRule(const CqtGradConfig<T>& cfg) : cfg_(cfg) {}

  void operator()(int64_t i, const std::complex<T>* X, T* gre, T* gim) const {
    std::fill_n(gre, cfg_.half, T(0));
    std::fill_n(gim, cfg_.half, T(0));
    const int64_t b = i / cfg_.nf, t = i % cfg_.nf;
    for (int k = 0; k < cfg_.oct.rows; ++k) {
      if (!cfg_.mine[k]) continue;
      const KernelRow<T>& row = cfg_.rows[k];
      const int64_t o = (b * cfg_.n_bins + cfg_.oct.row_lo + k) * cfg_.nf + t;
      std::complex<T> gy;
      if (cfg_.mode == Output::Complex) {
        gy = static_cast<const std::complex<T>*>(cfg_.g)[o];
      } else {
        std::complex<T> Y;
        kernel_products<1>(row, X, 0, &Y);
        gy = mode_chain(cfg_.mode, static_cast<const T*>(cfg_.g)[o], Y, cfg_.epsT);
      }
      const T gr = gy.real(), gi = gy.imag();
      T* re = gre + row.start;
      T* im = gim + row.start;
      for (size_t q = 0; q < row.re.size(); ++q) {
        re[q] = std::fma(row.re[q], gr, std::fma(row.im[q], gi, re[q]));
        im[q] = std::fma(row.re[q], gi, std::fma(-row.im[q], gr, im[q]));
      }
    }
  }

 private:
  const CqtGradConfig<T>& cfg_;
};

}  // namespace detail

// Gradient with respect to the signals of cqt_forward (same arguments) given the gradient g_ of
// its output (complex<T> pairs for Complex, else T; band-major): overwrites all B x L values of
// gx. Every octave is differentiated on the bins it produced, so a level may carry several
// octaves; bins no octave covers pass nothing. Walks the pyramid from the coarsest level down,
// carrying each level's complete gradient onto the one below with hb_decimate_adj.
template <typename T>
void cqt_adjoint_forward(const T* x, const void* g_, int64_t B, int64_t L,
                         [[maybe_unused]] int n_levels,
                         const std::vector<CqtOctaveHost>& octs, const double* taps64,
                         int n_bins, int64_t nf, Output mode, double eps, T* gx) {
  if (B * n_bins * nf == 0) {  // no output value, no gradient: nothing to build
    std::fill_n(gx, B * L, T(0));
    return;
  }
  const std::vector<T> taps = detail::taps_of<T>(taps64);
  const int depth = pyramid_depth(octs);  // levels above the deepest octave carry no gradient
  const detail::Pyramid<T> pyr(x, B, L, depth, taps);
  std::vector<int> owner(std::max(n_bins, 0), -1);  // the octave whose value a bin holds
  for (size_t i = 0; i < octs.size(); ++i)
    std::fill_n(owner.begin() + octs[i].row_lo, octs[i].rows, static_cast<int>(i));
  std::vector<std::vector<T>> glev(depth);
  for (int l = depth - 1; l >= 0; --l) {
    const int64_t slen = pyr.length(l);
    if (l > 0) glev[l].resize(static_cast<size_t>(B * slen));
    T* gl = l == 0 ? gx : glev[l].data();
    if (l == depth - 1) {
      std::fill_n(gl, B * slen, T(0));
    } else {
      hb_decimate_adj(glev[l + 1].data(), B, slen, taps, gl);
      std::vector<T>().swap(glev[l + 1]);
    }
    if (B * slen == 0 || nf <= 0) continue;  // no sample or no output frame to carry
    for (size_t i = 0; i < octs.size(); ++i) {
      const CqtOctaveHost& o = octs[i];
      if (o.level != l) continue;
      std::vector<char> mine(std::max(o.rows, 0));
      bool any = false;
      for (int k = 0; k < o.rows; ++k) any |= mine[k] = owner[o.row_lo + k] == static_cast<int>(i);
      if (!any) continue;
      const std::vector<detail::KernelRow<T>> rows = detail::kernel_rows<T>(o);
      const std::vector<T> boxcar(o.n_fft, T(1));
      const detail::CqtGradConfig<T> cfg{o,    rows, mine, g_, mode, static_cast<T>(eps),
                                         n_bins, nf, o.n_fft / 2 + 1};
      // Frames past nf feed no output and would add zero gradients: only frames 0 .. nf - 1
      // run. Zero padding around the level: gradient landing on it is dropped by the fold.
      HostBufT<T> part(static_cast<size_t>(B * slen));
      stft_adjoint_frames<T>(pyr.level(l), B, nf, boxcar, o.n_fft, o.hop, true,
                             PadMode::Constant, slen, true, part.data(),
                             [&cfg] { return detail::CqtGradRule<T>(cfg); });
      const T* p = part.data();
      parallel_for(B, 1, [&](int64_t begin, int64_t end) {
        for (int64_t j = begin * slen; j < end * slen; ++j) gl[j] += p[j];
      });
    }
  }
}

}  // namespace welkor::cpu
