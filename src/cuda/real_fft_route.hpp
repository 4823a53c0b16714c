#pragma once
// Which kernel serves a batched real FFT of length N, decided from the length, precision,
// direction and the device's shared-memory limit alone (no device work), so the real launcher
// and its tests read the same answer. Every kernel keeps its rows apart: an odd length runs one
// N-point complex transform per row (no two rows share a transform), so a block of rpb
// transforms serves rpb rows.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/fft/real.hpp"
#include "codegen/fft/real_regs.hpp"
#include "cuda/fft_route.hpp"

namespace welkor::cuda {

struct RealFftRoute {
  enum Kind { Bluestein, TwoFactor, Regs, Shared };
  Kind kind = Shared;
  std::string key;           // kernel-cache key (empty for the routes that are other launchers)
  Dtype dt = Dtype::F32;     // compute precision
  Dtype io = Dtype::F32;     // element precision of the caller's buffers
  int h = 0;                 // length of the complex transform: N when odd, N/2 when even
  bool odd = false;
  std::vector<int> radices;  // register kernel: schedule of h
  int ept = 0;               // register kernel: elements per thread
  int tpf = 0;               // shared kernel: threads per row
  int rpb = 1;               // rows per block
  unsigned block = 0, shared = 0;
  int rader_p = 0;           // Rader prime of the twiddle table
};

inline const char* real_fft_kernel_name(bool inverse) { return inverse ? "welkor_irfft" : "welkor_rfft"; }

// Routes taken before the launch memo: chirp-z by the gate, the refusal of N <= 3, and the
// two-factor launcher for long even rows. An odd N without a native schedule (real_fft_odd_ok)
// also goes to chirp-z; the launcher asks that after the memo.
inline std::optional<RealFftRoute::Kind> real_fft_pre_route(int N, bool dbl) {
  if (bluestein_gpu_gate(N)) return RealFftRoute::Bluestein;
  if (N <= 3) throw std::invalid_argument("rfft: no native schedule for this n");
  if (N % 2 == 0 && (route_detail::pow2(N) ? N >= (dbl ? 16384 : 32768) : N >= 16386))
    return RealFftRoute::TwoFactor;
  return std::nullopt;
}

namespace route_detail {

// Elements per thread of a register real kernel over h complex points, or 0 when there is no
// register schedule. `rad` receives the radices.
inline int real_regs_schedule(int h, bool odd, bool dbl, bool half_io, std::vector<int>& rad) {
  // WELKOR_RFFT_EPT is used only when the kernel can be built with it: it must divide h, and for
  // a power-of-two h it must be a power of two itself.
  std::optional<int> forced = positive_env("WELKOR_RFFT_EPT");
  if (forced && (*forced < 2 || h % *forced || (pow2(h) && !pow2(*forced)))) forced.reset();
  if (pow2(h)) {
    if (h < 2) return 0;
    int ept = !dbl ? (half_io ? (h <= 64 ? 4 : h <= 128 ? 8 : 16) : (h <= 128 ? 4 : h <= 1024 ? 8 : 16))
                   : (h < 4096 ? 8 : 16);
    if (forced) ept = *forced;
    while (h % ept) ept /= 2;
    rad.clear();
    for (int m = h; m > 1;) {
      int r = std::min(ept, m);
      while (m % r) --r;
      rad.push_back(r);
      m /= r;
    }
    return ept;
  }
  int lo, hi;
  if (!dbl) {
    lo = hi = h == 48 ? 6 : h == 500 ? 10 : h == 625 ? 5 : 0;
    if (!lo) lo = odd ? 5 : 8, hi = 25;
  } else {
    lo = hi = h == 625 ? 5 : 0;
    if (!lo) lo = 5, hi = odd ? 25 : 12;
  }
  if (forced) lo = hi = *forced;
  int ept = 0;
  return np_regs_schedule(h, lo, hi, rad, ept) ? ept : 0;
}

}  // namespace route_detail

// The single-kernel route of a real FFT of length N > 3 that real_fft_pre_route leaves to this
// launcher (for odd N: one that real_fft_odd_ok accepts), on a device with `cap` bytes of opt-in
// shared memory. Throws std::invalid_argument when the row does not fit.
inline RealFftRoute plan_real_fft_route(int N, bool dbl, bool half_io, bool inverse, long long cap) {
  using namespace route_detail;
  RealFftRoute r;
  const Dtype own = dbl ? Dtype::F64 : Dtype::F32;
  r.dt = own;
  r.io = half_io ? Dtype::F16 : own;
  r.odd = N % 2 != 0;
  r.h = codegen::real_fft_complex_len(N, r.odd);
  const int h = r.h;
  const std::string odd_mark = r.odd ? "o" : "";

  // Register-resident rows: always for odd N, for even N by length, direction and switches.
  bool wanted = r.odd;
  static const bool no_rr = codegen::env::text("WELKOR_RFFT_NO_REGS").has_value();
  if (!r.odd && !no_rr) {
    if (auto v = positive_env("WELKOR_RFFT_MIN")) wanted = h >= *v;
    else if (!dbl) wanted = !inverse && h >= 32;
    else wanted = h >= (pow2(h) ? 16 : 32);
  }
  if (wanted) {
    std::vector<int> rad;
    if (const int ept = real_regs_schedule(h, r.odd, dbl, half_io, rad)) {
      const int T = h / ept;
      int rpb = std::max(64 / T, 1);
      if (auto v = positive_env("WELKOR_RFFT_RPB")) rpb = *v;
      const long long shared = 1LL * codegen::real_regs_shared(h, ept, !inverse) * rpb * (dbl ? 8 : 4);
      if (shared <= cap) {
        r.kind = RealFftRoute::Regs;
        r.radices = std::move(rad);
        r.ept = ept;
        r.rpb = rpb;
        r.block = unsigned(rpb * T);
        r.shared = unsigned(shared);
        r.key = std::string(inverse ? "cirfftregs_" : "crfftregs_") + num(N) + "_" + code(r.io) + "e" + num(ept) +
                "r" + num(rpb) + odd_mark;
        return r;
      }
    }
  }

  // Shared-memory Stockham rows.
  int tpf, rpb;
  codegen::fft_shape(h, tpf, rpb);
  if (r.odd) rpb = 1;
  const long long need = 1LL * codegen::real_fft_stride(N, r.odd) * rpb * (dbl ? 16 : 8);
  if (need > cap) throw std::invalid_argument("rfft: n exceeds the device shared-memory limit");
  r.kind = RealFftRoute::Shared;
  r.tpf = tpf;
  r.rpb = rpb;
  r.block = unsigned(rpb * tpf);
  r.shared = unsigned(need);
  r.rader_p = codegen::rader_prime_of(h);
  r.key = std::string(inverse ? "cirfft_" : "crfft_") + num(N) + "_" + code(own) + "_" + code(r.io) + "_" +
          num(tpf) + "x" + num(rpb) + odd_mark;
  return r;
}

}  // namespace welkor::cuda
