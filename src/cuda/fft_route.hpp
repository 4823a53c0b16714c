#pragma once
// Which kernel serves a batched complex FFT of length N, decided from the length, precision,
// direction and the device's shared-memory limit alone (no device work), so a launcher and its
// tests read the same answer.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/backend.hpp"
#include "codegen/env.hpp"
#include "codegen/schedule.hpp"
#include "codegen/spec.hpp"

namespace welkor::cuda {

using codegen::Dtype;

// True when N has a prime factor too large for the in-kernel transforms (chirp-z route).
inline bool bluestein_gpu_gate(int N) {
  if ((N & (N - 1)) == 0) return false;
  long long m = N, p = 1;
  for (long long c = 2; c * c <= m; ++c)
    while (m % c == 0) {
      p = c;
      m /= c;
    }
  if (m > 1) p = m;
  return double(p) > 6.0 * std::log2(2.0 * N);
}

inline bool real_fft_bluestein_ok(int n) { return n > 3 && bluestein_gpu_gate(n); }

// Register schedule of a length that is not a power of two: the first elements-per-thread e in
// [lo, hi] (from the top) that divides N and whose remaining radices all divide e.
inline bool np_regs_schedule(int N, int lo, int hi, std::vector<int>& rad, int& ept) {
  for (int e = std::min(hi, N); e >= lo; --e) {
    if (e < 1 || N % e) continue;
    std::vector<int> s{e};
    int m = N / e;
    bool ok = true;
    while (m >= 2) {
      int c = std::min(e, 16);
      while (c >= 2 && (e % c || m % c)) --c;
      if (c < 2) {
        ok = false;
        break;
      }
      s.push_back(c);
      m /= c;
    }
    if (ok) {
      rad = s;
      ept = e;
      return true;
    }
  }
  return false;
}

// Whether an odd real length n has a native (non-chirp-z) schedule on a device with `cap` bytes
// of opt-in shared memory: the whole row fits one block and its radices are served in-kernel.
inline bool real_fft_odd_ok_cap(int n, bool f64, long long cap) {
  if (n % 2 == 0 || n <= 8) return false;
  const long long bytes = (n + n / 16 + 1LL + codegen::rader_scratch(n)) * (f64 ? 16 : 8);
  if (bytes > cap) return false;
  std::vector<int> rad;
  int ept = 0;
  if (np_regs_schedule(n, 5, 25, rad, ept)) return true;
  int leftover = 0;
  for (int r : codegen::factorize(n, leftover)) {
    if (r <= 16) continue;
    int rest = 0;
    const auto primes = codegen::factorize_primes(r, rest);
    if (primes.size() != 1) return false;  // a composite radix above 16
    codegen::factorize_primes(r - 1, rest);
    if (rest != 1) return false;
  }
  return true;
}

struct FftRoute {
  enum Kind { Bluestein, TwoFactor, Fixed, Cube, Paired, Regs, Generic };
  Kind kind = Generic;
  std::string key;           // kernel-cache key (empty for the routes that are other launchers)
  Dtype dt = Dtype::F32;     // compute precision
  Dtype io = Dtype::F32;     // element precision of the caller's buffers
  int E = 0;                 // fixed and cube kernels: elements per thread along each axis
  std::vector<int> radices;  // register and paired kernels
  int ept = 0;               // register and paired kernels: elements per thread
  bool split = false;
  int tpf = 0;               // generic kernel: threads per row
  int rpb = 1;               // rows per block (paired: 2 rows per block of one pair)
  unsigned block = 0, shared = 0;
  int rader_p = 0;           // Rader prime of the twiddle table
  bool remember = true;      // recorded in the per-thread launch memo
};

namespace route_detail {

inline bool pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

// A tuning value read at every plan; zero, negative or non-numeric values count as unset.
inline std::optional<int> positive_env(const char* name) {
  const auto t = codegen::env::text(name);
  if (!t) return std::nullopt;
  const auto v = codegen::env::parse_int(*t);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// A radix switch is used only when it is a power of two of at least 2 dividing N.
inline std::optional<int> radix_env(const char* name, int N) {
  const auto v = positive_env(name);
  if (!v || *v < 2 || !pow2(*v) || N % *v) return std::nullopt;
  return v;
}

inline int int_env_once_default0(const char* name) {
  const auto t = codegen::env::text(name);
  return t ? codegen::env::parse_int(*t).value_or(0) : 0;
}

// Radices of a power-of-two register kernel with R elements per thread.
inline std::vector<int> pow2_radices(int N, int R) {
  std::vector<int> r;
  int m = N;
  if (R > 16) {
    r.push_back(R);
    m /= R;
  }
  while (m > 1) {
    const int c = std::min(std::min(R, 16), m);
    r.push_back(c);
    m /= c;
  }
  return r;
}

inline std::string dir(bool inverse) { return inverse ? "_i" : "_f"; }
inline std::string num(long long v) { return std::to_string(v); }
inline std::string code(Dtype d) { return num(static_cast<int>(d)); }

}  // namespace route_detail

// Switches read once per process.
struct FftSwitches {
  bool p16, no_regs, f16c;
  int np_env, split_env;
  static const FftSwitches& get() {
    static const FftSwitches s{
        !codegen::env::starts_with(codegen::env::text("WELKOR_FFT_PAIR16"), '0'),
        codegen::env::text("WELKOR_FFT_NO_REGS").has_value(),
        codegen::env::text("WELKOR_FFT_F16C").has_value(),
        route_detail::int_env_once_default0("WELKOR_FFT_NP"),
        route_detail::int_env_once_default0("WELKOR_FFT_SPLIT")};
    return s;
  }
};

// Routes taken before the launch memo: chirp-z and the two-factor split by size.
inline std::optional<FftRoute::Kind> fft_pre_route(int N, bool dbl) {
  if (bluestein_gpu_gate(N)) return FftRoute::Bluestein;
  if (route_detail::pow2(N) && N >= (dbl ? 16384 : 32768)) return FftRoute::TwoFactor;
  return std::nullopt;
}

// The two-factor split by shared memory: a long length that is no power of two and whose row
// does not fit the device.
inline bool fft_factor_by_smem(int N, bool dbl, long long cap) {
  return N > 8192 && !route_detail::pow2(N) && cap < (N + N / 16 + 1LL) * (dbl ? 16 : 8);
}

// The full route of a complex FFT of length N >= 1 on a device with `cap` bytes of opt-in
// shared memory. Throws std::invalid_argument when no route fits.
inline FftRoute plan_fft_route(int N, bool dbl, bool half_io, bool inverse, long long cap) {
  using namespace route_detail;
  const FftSwitches& sw = FftSwitches::get();
  FftRoute r;
  const Dtype own = dbl ? Dtype::F64 : Dtype::F32;
  r.dt = own;
  r.io = half_io ? Dtype::F16 : own;
  const int c = dbl ? 16 : 8;
  if (auto k = fft_pre_route(N, dbl)) {
    r.kind = *k;
    return r;
  }
  if (fft_factor_by_smem(N, dbl, cap)) {
    r.kind = FftRoute::TwoFactor;
    return r;
  }
  const std::string tail = "_" + code(own) + "_" + code(r.io) + dir(inverse) + "_";

  // Square lengths: one radix-E pass per axis.
  int E = N == 64 ? 8 : N == 256 ? 16 : N == 121 ? 11 : (dbl && N == 169) ? 13 : 0;
  if (E) {
    r.kind = FftRoute::Fixed;
    r.E = E;
    r.rpb = dbl && N == 121 ? 8 : dbl && N == 169 ? 12 : 4;
    if (auto v = positive_env("WELKOR_FFT_EPT_RPB")) r.rpb = *v;
    r.key = "ceptfft_" + num(N) + tail + num(r.rpb);
    r.block = unsigned(r.rpb * E);
    r.shared = unsigned(r.rpb * E * (E + 1) * c);
    r.remember = false;
    return r;
  }
  // Cubes in double precision, when the rows of a block fit.
  E = dbl ? (N == 343 ? 7 : N == 1331 ? 11 : 0) : 0;
  if (E) {
    int rpb = N == 343 ? 6 : 2;
    if (auto v = positive_env("WELKOR_FFT_EPT3_RPB")) rpb = *v;
    if (1LL * rpb * N * 16 <= cap) {
      r.kind = FftRoute::Cube;
      r.E = E;
      r.rpb = rpb;
      r.key = "cept3_" + num(N) + tail + num(rpb);
      r.block = unsigned(rpb * E * E);
      r.shared = unsigned(rpb * N * 16);
      r.remember = false;
      return r;
    }
  }
  // Forward half-precision rows in pairs, two per thread.
  if (sw.p16 && half_io && !inverse && (N == 512 || N == 1024 || N == 2048 || N == 4096)) {
    int R = N == 4096 ? 32 : 16;
    if (auto v = radix_env("WELKOR_FFT_FORCE_REGS", N)) R = *v;
    r.kind = FftRoute::Paired;
    r.dt = Dtype::F16;
    r.ept = R;
    r.radices = pow2_radices(N, R);
    r.split = true;
    r.rpb = 2;
    r.block = unsigned(N / R);
    r.shared = unsigned((R + 1) * (N / R) * 4 + 128);
    r.key = "cpair16_" + num(N) + "e" + num(R);
    return r;
  }
  // Register-resident rows.
  {
    int R = 16;
    bool wanted = false;
    if (!sw.no_regs) {
      if (!dbl) {
        if (N == 4096 || N == 512 || (half_io && (N == 1024 || N == 2048))) wanted = true;
        if (N == 8192) wanted = true, R = 32;
      } else if (!half_io && (N == 2048 || N == 4096 || N == 8192)) {
        wanted = true, R = 8;
      } else if (half_io && (N == 512 || N == 1024 || N == 2048)) {
        wanted = true;
      }
    }
    std::vector<int> sched;
    bool take = false;
    if (auto v = radix_env("WELKOR_FFT_FORCE_REGS", N); v && pow2(N) && N >= 256) {
      R = *v;
      take = true;
    } else if (wanted) {
      take = true;
    } else if (!sw.no_regs && !pow2(N) && N >= 48 && N <= 8192) {
      int lo, hi;
      if (!dbl) {
        lo = hi = N == 96 ? 12 : N == 625 ? 5 : N == 1000 ? 10 : 0;
        if (!lo) lo = 8, hi = 25;
      } else {
        lo = hi = N == 384 ? 6 : 0;
        if (!lo) lo = 5, hi = 12;
      }
      if (auto v = positive_env("WELKOR_FFT_NP_EPT")) lo = hi = *v;
      int ept = 0;
      if (np_regs_schedule(N, lo, hi, sched, ept) &&
          (sw.np_env == 1 || sw.np_env == N || N == 96 || N == 384 || N == 625 || N == 1000)) {
        R = ept;
        take = true;
      } else {
        sched.clear();
      }
    }
    if (take) {
      const bool S = !sched.empty();
      bool p = sw.split_env == 1 || sw.split_env == N || S;
      if (!dbl) p = p || N == 512 || N == 4096 || N == 8192 || (half_io && (N == 1024 || N == 2048));
      else p = p || (half_io && (N == 512 || N == 1024 || N == 2048)) || N >= 512;
      const int T = N / R;
      int rpb = dbl && p && N <= 1024 ? 2 : 1;
      if (S) rpb = std::max(64 / T, 1);
      if (auto v = positive_env("WELKOR_FFT_EPT_RPB")) rpb = *v;
      const Dtype dt = sw.f16c && half_io ? Dtype::F16 : own;
      const long long s = (half_io && codegen::half_exchange_on()) ? 2 : codegen::cbytes_of(dt) / 2;
      const long long need = p ? (1LL * T * (R + 1) + 32) * rpb * s
                               : (N + N / 16 + 1LL) * rpb * codegen::cbytes_of(dt);
      if (need <= cap) {
        r.kind = FftRoute::Regs;
        r.dt = dt;
        r.ept = R;
        r.radices = S ? sched : pow2_radices(N, R);
        r.split = p;
        r.rpb = rpb;
        r.block = unsigned(rpb * T);
        r.shared = unsigned(need);
        r.key = "cregfft_" + num(N) + "_" + code(dt) + "_" + code(r.io) + dir(inverse) + "_" + num(rpb) + "w" +
                num(N) + "e" + num(R) + (p ? "p" : "");
        return r;
      }
    }
  }
  // Shared-memory Stockham rows.
  int tpf, rpb;
  codegen::fft_shape(N, tpf, rpb);
  const int span = codegen::detail::mixed_span(N) + codegen::rader_scratch(N);
  if (!pow2(N) && tpf < 96 && !codegen::env::text("WELKOR_FFT_RPB"))
    rpb = int(std::min<long long>({std::max(1LL, (cap * 3 / 4) / (1LL * span * c)), std::max(128 / tpf, 1), 8}));
  if (dbl && N == 720) tpf = 45, rpb = 2;
  if (dbl && N == 3125 && !codegen::env::text("WELKOR_FFT_TPF")) tpf = 128;
  const long long need = 1LL * span * rpb * c;
  if (!half_io && need > cap && codegen::four_step_split(N, own, int(std::min<long long>(cap, 1 << 30))).first) {
    r.kind = FftRoute::TwoFactor;
    return r;
  }
  if (need > cap) throw std::invalid_argument("fft: n exceeds the device shared-memory limit");
  r.kind = FftRoute::Generic;
  r.tpf = tpf;
  r.rpb = rpb;
  r.block = unsigned(rpb * tpf);
  r.shared = unsigned(need);
  r.rader_p = codegen::rader_prime_of(N);
  r.key = "cfft_" + num(N) + tail + num(tpf) + "x" + num(rpb) + (codegen::use_mixed_bank_pad() ? "_p" : "_n");
  return r;
}

}  // namespace welkor::cuda
