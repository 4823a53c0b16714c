#pragma once
// Radix schedules, Rader sizes, shared-memory padding macros, launch shapes and the
// environment switches that tune them. Each switch is read once per process.
#include <algorithm>
#include <string>
#include <vector>

#include "codegen/backend.hpp"
#include "codegen/env.hpp"

namespace welkor::codegen {

// Radices of a 2^p-point transform in passes of at most 2^mb, larger radices first.
inline std::vector<int> pow2_schedule(int p, int mb) {
  std::vector<int> r;
  if (p <= 0) return r;
  const int passes = (p + mb - 1) / mb, base = p / passes, extra = p % passes;
  for (int i = 0; i < passes; ++i) r.push_back(1 << (i < extra ? base + 1 : base));
  return r;
}

inline const std::vector<int>& radix_set() {
  static const std::vector<int> set = [] {
    std::vector<int> r{16, 13, 11, 9, 8, 7, 5, 4, 3, 2};
    if (env::text("WELKOR_R25")) r.insert(r.begin(), 25);
    return r;
  }();
  return set;
}

// Greedy schedule over the radix set; the cofactor no radix divides becomes one last
// entry and is reported in `leftover` (1 when none). Lengths <= 0 give no passes.
inline std::vector<int> factorize(int n, int& leftover) {
  std::vector<int> r;
  leftover = n;
  if (n <= 0) return r;
  if (n > 1 && (n & (n - 1)) == 0) {
    leftover = 1;
    return pow2_schedule(ilog2(n), 4);
  }
  int d = n;
  for (int f : radix_set())
    while (d % f == 0) {
      r.push_back(f);
      d /= f;
    }
  leftover = d;
  if (d != 1) r.push_back(d);
  return r;
}

// Prime factors: 7, 5, 3, 2 first, then odd trial divisors from 11.
inline std::vector<int> factorize_primes(int n, int& leftover) {
  std::vector<int> r;
  leftover = n;
  if (n <= 0) return r;
  int rem = n;
  auto take = [&](int p) {
    while (rem % p == 0) {
      r.push_back(p);
      rem /= p;
    }
  };
  for (int p : {7, 5, 3, 2}) take(p);
  for (long long d = 11; d * d <= rem; d += 2) take(static_cast<int>(d));
  leftover = rem;
  if (rem != 1) r.push_back(rem);
  return r;
}

// A prime above 13: such a radix runs through Rader's algorithm.
inline bool is_rader_prime(int r) {
  if (r <= 13) return false;
  for (long long d = 2; d * d <= r; ++d)
    if (r % d == 0) return false;
  return true;
}

inline int rader_prime_of(const std::vector<int>& sched) {
  for (int r : sched)
    if (is_rader_prime(r)) return r;
  return 0;
}

inline int rader_prime_of(int len) {
  int leftover;
  return rader_prime_of(factorize(len, leftover));
}

inline bool rader_pad_on() {
  static const bool on = env::starts_with(env::text("WELKOR_RADER_PAD"), '1');
  return on;
}

inline int rader_padded(int elems) { return rader_pad_on() ? elems + elems / 16 + 1 : elems; }

// Complex shared-memory slots of the Rader scratch of a `len`-point transform.
inline int rader_scratch(int len) {
  const int p = rader_prime_of(len);
  if (p == 0) return 0;
  const int s = len / p;
  return rader_padded((p - 1) * s) + 2 * s;
}

inline bool use_mixed_bank_pad() {
  static const bool on = env::text("WELKOR_MIXPAD").has_value();
  return on;
}

// Index macro of the mixed-radix shared buffers.
inline std::string shp_def() {
  return use_mixed_bank_pad() ? "#define SHP(i) ((i)+((i)>>4))\n" : "#define SHP(i) (i)\n";
}

// Shift of the radix-2 bank padding; values outside 0..31 would be no valid shift
// and count as unset.
inline int bank_shift() {
  static const int shift = [] {
    auto t = env::text("WELKOR_BANKPAD");
    if (!t) return 4;
    const int v = env::parse_int(*t).value_or(0);
    return v >= 0 && v <= 31 ? v : 4;
  }();
  return shift;
}

// Index macro of the radix-2 STFT and mel cores.
inline std::string shp_pow2_def() {
  const int s = bank_shift();
  if (s == 0) return "#define SHP(i) (i)\n";
  return "#define SHP(i) ((i) + ((i)>>" + std::to_string(s) + "))\n";
}

inline bool half_exchange_on() {
  static const bool on = env::starts_with(env::text("WELKOR_FFT_HXCH"), '1');
  return on;
}

inline bool f16_mixed_compute(int /*n_fft*/, bool /*inverse*/) {
  static const bool on = [] {
    auto t = env::text("WELKOR_F16_MIXED");
    return !t || env::on_unless_zero(t);
  }();
  return on;
}

namespace detail {
// Switch that defaults to on for double precision only.
inline bool f64_default_switch(const std::optional<std::string>& t, Dtype dt) {
  return t ? env::on_unless_zero(t) : dt == Dtype::F64;
}
}  // namespace detail

inline bool use_radix_modules(Dtype dt) {
  static const auto t = env::text("WELKOR_RADIX_MODULES");
  return detail::f64_default_switch(t, dt);
}

inline bool const_first_pass(Dtype dt) {
  static const auto t = env::text("WELKOR_CONST_TW");
  return detail::f64_default_switch(t, dt);
}

inline int bluestein_pad_shift(Dtype dt) { return dt == Dtype::F64 ? 3 : 4; }

// Launch shape of the batched FFT kernels: threads per row and rows per block.
// Override values that are not positive integers are ignored.
inline void fft_shape(int n, int& tpf, int& rpb) {
  static const auto tpf_text = env::text("WELKOR_FFT_TPF");
  static const auto rpb_text = env::text("WELKOR_FFT_RPB");
  auto positive = [](const std::optional<std::string>& t) {
    int v = t ? env::parse_int(*t).value_or(0) : 0;
    return v > 0 ? v : 0;
  };
  const bool pow2 = (static_cast<unsigned>(n) & (static_cast<unsigned>(n) - 1u)) == 0;
  tpf = std::clamp(n / 8, 16, 256);
  if (int t = positive(tpf_text)) {
    tpf = t;
    rpb = pow2 ? std::clamp(64 / tpf, 1, 8) : 1;
  } else {
    rpb = pow2 ? std::max(64 / tpf, 1) : 1;
  }
  if (int r = positive(rpb_text)) rpb = r;
}

inline int frame_tpf(int len) { return std::clamp(len, 32, 256); }

}  // namespace welkor::codegen
