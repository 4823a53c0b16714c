#pragma once
// Plan record of one STFT-family kernel and the planners that choose its launch shape,
// in-kernel FFT core, twiddle placement and shared-memory size.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "codegen/backend.hpp"
#include "codegen/schedule.hpp"

namespace welkor::codegen {

enum class Core : int { CooleyTukey = 0, Warp = 1, Mixed = 2, Ept16 = 3, FourStep = 4 };

namespace detail {
// n & (n - 1) == 0, which also holds for 0.
inline bool pow2_or_zero(int n) {
  const auto u = static_cast<unsigned>(n);
  return (u & (u - 1u)) == 0;
}
// Complex slots of a mixed-radix buffer of `len` elements addressed through SHP.
inline int mixed_span(int len) { return len + (use_mixed_bank_pad() ? len / 16 + 1 : 0); }
}  // namespace detail

struct Spec {
  Dtype dtype{};
  int n_fft = 0;
  int hop = 0;
  int pad = 0;
  int sig_len = 0;
  int n_frames = 0;
  int ept = 8;
  int tpf = 0;
  int fpb = 1;
  int n_mels = 0;
  int mel_pow = 2;
  OutMode out_mode{};
  double eps = 0.0;
  bool use_lut = false;
  bool lut_global = false;
  Core core = Core::CooleyTukey;
  int n1 = 0;
  int n2 = 0;
  Dtype in_dtype{};
  Dtype out_dtype{};
  bool two_for_one = false;
  int win_kind = 0;
  bool deterministic = false;

  int N() const { return n_fft / 2; }
  int log2N() const { return ilog2(N()); }
  int nb() const { return n_fft / 2 + 1; }
  int fft_len() const { return two_for_one ? n_fft : n_fft / 2; }
  int twn() const { return n_fft / 4 + n_fft / 2; }
  int twn_shared() const { return use_lut && !lut_global ? twn() : 0; }
  int block() const { return tpf * fpb; }
  int padded_frame() const {
    const int bs = bank_shift();
    return N() + 1 + (bs != 0 ? N() >> bs : 0);
  }
  int padded_frame_mixed() const { return detail::mixed_span(fft_len()); }
  int rader_extra() const { return rader_scratch(fft_len()); }
  int shared_bytes() const {
    const int cb = cbytes_of(dtype);
    if (core == Core::Mixed)
      return ((use_lut ? twn() : 0) + padded_frame_mixed() + rader_extra()) * cb;
    return (twn_shared() + fpb * padded_frame()) * cb;
  }
  int grid_x() const {
    if (core == Core::Mixed && two_for_one) return (n_frames + 1) / 2;
    return (n_frames + fpb - 1) / fpb;
  }
  // Pass widths in bits of the radix-2 cores.
  std::vector<int> passes() const {
    std::vector<int> r;
    const int step = std::max(ilog2(ept), 1);
    for (int rem = log2N(); rem > 0; rem -= std::min(step, rem)) r.push_back(std::min(step, rem));
    return r;
  }
};

// Shared bytes of one single-frame mixed-radix kernel of length `len`: the frame as
// the SHP macro spreads it, then the Rader scratch.
inline int frame_shared(int len, Dtype dt) {
  return (detail::mixed_span(len) + rader_scratch(len)) * cbytes_of(dt);
}

// Split of a too-large frame into n1 <= n2 with n1 * n2 = M, n1 the largest divisor
// not above sqrt(M) whose factors both fit; (0, 0) when no split is needed or found.
inline std::pair<int, int> four_step_split(int M, Dtype dt, int cap) {
  auto fits = [&](int len) {
    return static_cast<uint64_t>(static_cast<int64_t>(cap)) >=
           static_cast<uint64_t>(static_cast<int64_t>(frame_shared(len, dt)));
  };
  if (M <= 3 || fits(M)) return {0, 0};
  for (int d = static_cast<int>(std::sqrt(static_cast<double>(M))); d >= 2; --d)
    if (M % d == 0 && fits(d) && fits(M / d)) return {d, M / d};
  return {0, 0};
}

namespace detail {
constexpr int kDefaultSmem = 98304;
constexpr int kMaxBlock = 1024;

inline Spec base_spec(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames,
                      OutMode out_mode, double eps, Dtype out_dtype) {
  Spec s;
  s.dtype = dtype;
  s.n_fft = n_fft;
  s.hop = hop;
  s.pad = pad;
  s.sig_len = sig_len;
  s.n_frames = n_frames;
  s.out_mode = out_mode;
  s.eps = eps;
  s.out_dtype = out_dtype;
  s.in_dtype = dtype;
  return s;
}

// Fewer frames per block until the block fits the shared memory, then the thread limit.
inline void shrink_fpb(Spec& s, int cap) {
  while (s.fpb > 1 && s.shared_bytes() > cap) --s.fpb;
  while (s.fpb > 1 && s.fpb * s.tpf > kMaxBlock) --s.fpb;
}
}  // namespace detail

// Planner of the power-of-two radix-2 cores. Overrides <= 0 choose automatically;
// core_override 1 CooleyTukey, 2 Warp, 3 Ept16.
inline Spec plan(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames,
                 int ept_override, int fpb_override, OutMode out_mode, double eps,
                 int tpf_override, int core_override, Dtype out_dtype, int smem_cap) {
  Spec s = detail::base_spec(dtype, n_fft, hop, pad, sig_len, n_frames, out_mode, eps, out_dtype);
  const int N = n_fft / 2, cb = cbytes_of(dtype);
  s.ept = ept_override > 0 ? ept_override : 8;
  while (s.ept > std::max(N, 1)) s.ept >>= 1;
  s.tpf = tpf_override > 0 ? tpf_override : std::max(N / s.ept, 1);
  s.use_lut = dtype == Dtype::F64;
  const int aim = n_fft <= 512 ? 256 : 128;
  s.fpb = fpb_override > 0 ? fpb_override : std::clamp(aim / s.tpf, 1, 8);
  const int cap = smem_cap > 0 ? smem_cap : detail::kDefaultSmem;
  if (s.use_lut && cb * (s.twn() + s.padded_frame()) > cap) s.lut_global = true;
  detail::shrink_fpb(s, cap);

  const bool warp_valid = dtype != Dtype::F64 && n_fft <= 1087 && s.tpf == 32;
  const bool pow2 = detail::pow2_or_zero(n_fft);
  s.core = (core_override != 1 && warp_valid) ? Core::Warp : Core::CooleyTukey;
  if (core_override != 1 && core_override != 2) {
    if (core_override == 3 && n_fft >= 512) {
      if (!pow2) return s;
      if (cb * (s.twn_shared() + s.padded_frame()) <= cap) {
        s.core = Core::Ept16;
        s.ept = pow2_schedule(s.log2N(), 4).front();
        s.tpf = N / s.ept;
        s.fpb = 4;
        detail::shrink_fpb(s, cap);
        return s;
      }
    } else if (!warp_valid && core_override == 0 && n_fft > 2047 && dtype == Dtype::F32) {
      if (!pow2) return s;
      s.core = Core::Ept16;
      s.ept = 16;
      s.tpf = n_fft / 32;
      s.fpb = 4;
      detail::shrink_fpb(s, cap);
    }
  }

  if (!pow2) return s;
  auto [n1, n2] = four_step_split(N, dtype, cap);
  if (n1 != 0) {
    s.core = Core::FourStep;
    s.n1 = n1;
    s.n2 = n2;
  }
  return s;
}

// Planner of the mixed-radix core for any frame length; odd lengths pack two frames
// into one transform. smem_cap <= 0 means no limit.
inline Spec plan_mixed(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames,
                       OutMode out_mode, double eps, Dtype out_dtype, int smem_cap) {
  Spec s = detail::base_spec(dtype, n_fft, hop, pad, sig_len, n_frames, out_mode, eps, out_dtype);
  s.core = Core::Mixed;
  s.two_for_one = n_fft % 2 != 0;
  const int L = s.fft_len();
  int leftover;
  const std::vector<int> sched = factorize(L, leftover);
  const int min_r = sched.empty() ? 2 : *std::min_element(sched.begin(), sched.end());
  if (min_r > 6) {
    s.tpf = std::clamp(L, 1, 256);
  } else {
    const int t = std::max(L / min_r, 1);
    s.tpf = std::clamp((t + 31) / 32 * 32, 32, 256);
  }
  if (smem_cap > 0 && static_cast<uint64_t>(smem_cap) <
                          static_cast<uint64_t>(static_cast<int64_t>(s.shared_bytes()))) {
    s.core = Core::FourStep;
    if (!s.two_for_one) std::tie(s.n1, s.n2) = four_step_split(n_fft / 2, dtype, smem_cap);
  }
  return s;
}

}  // namespace welkor::codegen
