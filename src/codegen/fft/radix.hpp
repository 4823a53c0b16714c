#pragma once
// Straight-line DFT codelets over named complex values: the dispatcher, the radix-2, 3 and 5
// forms, the self-sorting in-register FFT of composite lengths, and the prime codelets
// (symmetric pairs for 7, 11, 13 and inverse large primes; Rader for forward primes > 13).
// Codelets only write arithmetic: the caller decides where values come from and go to.
// Every twiddle is a literal constant.
#include <string>
#include <vector>

#include "codegen/builder.hpp"
#include "codegen/schedule.hpp"
#include "dsp/twiddles.hpp"

namespace welkor::codegen {

using Names = std::vector<std::string>;

inline bool is_prime(int n) {
  if (n < 2) return false;
  for (long long d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

inline Names emit_radix_dft(Builder& b, const Names& in, int r, bool inverse);

namespace radix_detail {

inline Val cv(const std::string& name) { return Builder::expr(name, Val::Complex); }

// i * v, written as a component statement.
inline Val times_i(Builder& b, const Val& v) { return b.cmk("-" + v.name + ".y", v.name + ".x"); }

// The result of a forward and an inverse codelet differ only in which of the pair is the sum.
inline void pair_out(Builder& b, bool inverse, const Val& base, const Val& iv, std::string& lo,
                     std::string& hi) {
  if (inverse) {
    lo = b.cadd(base, iv).name;
    hi = b.csub(base, iv).name;
  } else {
    lo = b.csub(base, iv).name;
    hi = b.cadd(base, iv).name;
  }
}

inline Names radix2(Builder& b, const Names& in) {
  return {b.cadd(cv(in[0]), cv(in[1])).name, b.csub(cv(in[0]), cv(in[1])).name};
}

inline Names radix3_module(Builder& b, const Names& in, bool inverse) {
  const Val x0 = cv(in[0]), x1 = cv(in[1]), x2 = cv(in[2]);
  Val t = b.cadd(x1, x2), d = b.csub(x1, x2), y0 = b.cadd(x0, t);
  Val u = b.csub(x0, b.cscale(t, 0.5));
  Val v = times_i(b, b.cscale(d, 0.8660254037844386));
  Names out(3);
  out[0] = y0.name;
  pair_out(b, inverse, u, v, out[1], out[2]);
  return out;
}

inline Names radix5_module(Builder& b, const Names& in, bool inverse) {
  const Val x0 = cv(in[0]), x1 = cv(in[1]), x2 = cv(in[2]), x3 = cv(in[3]), x4 = cv(in[4]);
  Val t1 = b.cadd(x1, x4), t2 = b.cadd(x2, x3), t3 = b.csub(x1, x4), t4 = b.csub(x2, x3);
  Val t5 = b.cadd(t1, t2), y0 = b.cadd(x0, t5);
  Val u = b.csub(x0, b.cscale(t5, 0.25));
  Val w = b.cscale(b.csub(t1, t2), 0.5590169943749475);
  Val m1 = b.cadd(u, w), m2 = b.csub(u, w);
  Val s4a = b.cscale(t4, 0.5877852522924732);
  Val v1 = b.cadd(b.cscale(t3, 0.9510565162951535), s4a);
  Val s4b = b.cscale(t4, 0.9510565162951535);
  Val v2 = b.csub(b.cscale(t3, 0.5877852522924732), s4b);
  Val iv1 = times_i(b, v1), iv2 = times_i(b, v2);
  Names out(5);
  out[0] = y0.name;
  pair_out(b, inverse, m1, iv1, out[1], out[4]);
  pair_out(b, inverse, m2, iv2, out[2], out[3]);
  return out;
}

// Plain O(r^2) sum with constant twiddles.
inline Names direct_dft(Builder& b, const Names& in, int r, bool inverse) {
  Names out(r);
  for (int bo = 0; bo < r; ++bo) {
    Val acc = cv(in[0]);
    for (int a = 1; a < r; ++a) {
      const int e = (a * bo) % r;
      Val term = e == 0 ? cv(in[a]) : b.cmul(b.ctw(e, r, inverse), cv(in[a]));
      acc = b.cadd(acc, term);
    }
    out[bo] = acc.name;
  }
  return out;
}

}  // namespace radix_detail

// M-point DFT of `reg` in natural order by prime-radix Stockham stages in registers; the
// inverse result is scaled by 1/M.
inline Names emit_reg_fft(Builder& b, Names reg, int M, bool inverse) {
  using radix_detail::cv;
  int leftover;
  const std::vector<int> sched = factorize_primes(M, leftover);
  Names src = std::move(reg);
  int Ls = 1;
  for (int r : sched) {
    const int Nt = M / r, rLs = r * Ls;
    Names out(M);
    for (int t = 0; t < Nt; ++t) {
      const int j = t % Ls, k = t / Ls;
      Names in(r);
      for (int a = 0; a < r; ++a) in[a] = src[t + a * Nt];
      for (int a = 1; a < r; ++a)
        if (a * j != 0) in[a] = b.cmul(b.ctw(a * j, rLs, inverse), cv(in[a])).name;
      Names o = emit_radix_dft(b, in, r, inverse);
      for (int bo = 0; bo < r; ++bo) out[k * rLs + j + bo * Ls] = o[bo];
    }
    src = std::move(out);
    Ls = rLs;
  }
  if (inverse)
    for (int a = 0; a < M; ++a) src[a] = b.cscale(cv(src[a]), 1.0 / M).name;
  return src;
}

// Prime r >= 3 through the sums and differences of the input pairs (n, r - n); unscaled.
inline Names emit_prime_symmetric(Builder& b, const Names& in, int r, bool inverse) {
  using radix_detail::cv;
  constexpr double kTwoPi = 6.283185307179586;
  const int h = (r - 1) / 2;
  const Val x0 = cv(in[0]);
  std::vector<Val> A(h + 1), S(h + 1);
  for (int n = 1; n <= h; ++n) {
    A[n] = b.cadd(cv(in[n]), cv(in[r - n]));
    S[n] = b.csub(cv(in[n]), cv(in[r - n]));
  }
  Names out(r);
  Val dc = x0;
  for (int n = 1; n <= h; ++n) dc = b.cadd(dc, A[n]);
  out[0] = dc.name;
  for (int k = 1; k <= h; ++k) {
    const double a1 = kTwoPi * k * (1.0 / r);
    Val P = b.cscale(A[1], std::cos(a1));
    Val Q = b.cscale(S[1], std::sin(a1));
    for (int n = 2; n <= h; ++n) {
      const double an = n * kTwoPi * k * (1.0 / r);
      P = b.cadd(P, b.cscale(A[n], std::cos(an)));
      Q = b.cadd(Q, b.cscale(S[n], std::sin(an)));
    }
    Val base = b.cadd(x0, P);
    Val iQ = radix_detail::times_i(b, Q);
    radix_detail::pair_out(b, inverse, base, iQ, out[k], out[r - k]);
  }
  return out;
}

// Forward DFT of a prime P >= 3 by Rader's algorithm: the non-zero inputs permuted by powers
// of the generator, cyclically convolved with the b-hat constants by two (P-1)-point
// register FFTs (the inverse one supplies the 1/(P-1)).
inline Names emit_rader(Builder& b, const Names& in, int P) {
  using radix_detail::cv;
  const int M = P - 1;
  const int g = prim_root(P);
  const int64_t ginv = pow_mod(g, P - 2, P);
  Val X0 = cv(in[0]);
  for (int a = 1; a < P; ++a) X0 = b.cadd(X0, cv(in[a]));
  Names a(M);
  for (int p = 0; p < M; ++p) a[p] = in[pow_mod(g, p, P)];
  Names A = emit_reg_fft(b, std::move(a), M, false);
  std::vector<double> br, bi;
  host_bhat(P, g, br, bi);
  Names C(M);
  for (int q = 0; q < M; ++q) {
    Val k = b.cconst(br[q], bi[q]);
    C[q] = b.cmul(cv(A[q]), k).name;
  }
  Names c = emit_reg_fft(b, std::move(C), M, true);
  Names out(P);
  out[0] = X0.name;
  for (int q = 0; q < M; ++q) out[pow_mod(ginv, q, P)] = b.cadd(cv(in[0]), cv(c[q])).name;
  return out;
}

// out[k] = sum_n in[n] exp(-+2 pi i n k / r). Prime and radix 2..5 forms are unscaled; a
// composite radix in inverse mode comes back scaled by 1/r (emit_reg_fft).
inline Names emit_radix_dft(Builder& b, const Names& in, int r, bool inverse) {
  const bool prime = is_prime(r);
  if (prime && r > 13 && !inverse) return emit_rader(b, in, r);
  if (r == 2) return radix_detail::radix2(b, in);
  const bool modules = use_radix_modules(b.dtype());
  if (r == 3 && modules) return radix_detail::radix3_module(b, in, inverse);
  if (r == 5 && modules) return radix_detail::radix5_module(b, in, inverse);
  if (!prime) return emit_reg_fft(b, Names(in.begin(), in.begin() + (r > 0 ? r : 0)), r, inverse);
  if (r >= 7) return emit_prime_symmetric(b, in, r, inverse);
  return radix_detail::direct_dft(b, in, r, inverse);
}

}  // namespace welkor::codegen
