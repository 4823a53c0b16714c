#pragma once
// The last Stockham stage of a row whose schedule ends in a prime P > 13, computed by all
// threads of the row together with Rader's algorithm: every butterfly's non-zero inputs are
// permuted into a length-(P-1) cyclic convolution, done by two batched FFTs over all
// butterflies in the scratch behind the row. Forward only.
#include <functional>
#include <string>
#include <vector>

#include "codegen/builder.hpp"
#include "codegen/fft/stockham.hpp"
#include "codegen/schedule.hpp"
#include "dsp/twiddles.hpp"

namespace welkor::codegen {

// Index macro of the Rader scratch. A name of its own, so a kernel that pads its own
// shared arrays differently cannot change the layout the scratch was sized for.
inline const char* kRaderIdx = "RADER_IDX";

// Stage of radix P and span Ls (Ls * P = M) on the row buf[SHP(i)], `tid` in 0..tpf-1.
// The scratch (rader_scratch(M) slots) starts right behind the row. Each per-butterfly step
// walks butterflies tid, tid + tpf, ..., so any tpf covers all M / P of them.
inline void emit_coop_rader(Builder& b, const std::string& buf, int M, int P, int Ls, int tpf) {
  const int B = M / P, rLs = Ls * P, L = P - 1, total = B * L;
  const int iters = (total + tpf - 1) / tpf;
  const int g = prim_root(P);
  std::vector<int> perm_in_inv(P, 0), perm_out(L);
  const int64_t ginv = pow_mod(g, L - 1, P);
  for (int q = 0; q < L; ++q) {
    perm_in_inv[pow_mod(g, q, P)] = q;
    perm_out[q] = static_cast<int>(pow_mod(ginv, q, P));
  }
  std::vector<double> br, bi;
  host_bhat(P, g, br, bi);
  const std::string sc = b.be().scalar(b.dtype());
  const int off = use_mixed_bank_pad() ? M + M / 16 + 1 : M;
  const std::string inv_l = Builder::fmt(1.0 / L);
  const std::string idx = kRaderIdx;
  // Every butterfly step loops over the butterflies this thread owns.
  auto per_butterfly = [&](const std::string& body) {
    b.fraw("  for (int t = tid; t < $; t += $) {\n", B, tpf);
    b.raw(body);
    b.raw("  }\n");
  };

  b.fraw("  {  // === cooperative Rader P=$ (B=$ x FFT-$) ===\n", P, B, L);
  b.fraw("#ifndef $\n#define $(i) $\n#endif\n", idx, idx,
         rader_pad_on() ? "((i) + ((i) >> 4))" : "(i)");
  b.f("TG cplx* rsc = $ + $;", buf, off);
  b.f("TG cplx* g0sh = rsc + $;", rader_padded(total));
  b.f("TG cplx* dcsh = g0sh + $;", B);

  std::string lut;
  for (const auto& [len, name] : b.luts())
    if (len == L) {
      lut = name;
      break;
    }
  const bool table = b.lut_stride(rLs) != 0 && !lut.empty();
  // The B*L items q*B + t spread over all threads: `body` writes the work of item `rx`.
  auto per_item = [&](const std::function<void(const std::string&)>& body) {
    for (int s = 0; s < iters; ++s) {
      const std::string rx = b.fresh("rx");
      b.f("int $ = tid + $;", rx, s * tpf);
      b.fraw("  if ($ < $) {\n", rx, total);
      body(rx);
      b.raw("  }\n");
    }
  };

  if (table) {
    per_butterfly(Builder::subst("    g0sh[t] = $[SHP(t)];\n", {buf}));
    per_item([&](const std::string& rx) {
      b.f("int rk = $ / $ + 1; int rt = $ % $;", rx, B, rx, B);
      Val w = b.twiddle("(rt * rk) % " + std::to_string(rLs), rLs, false, false);
      b.f("cplx gk = cmul($, $[SHP(rt + rk * $)]);", w, buf, B);
      b.f("int pi = (int)($[$ + rk - 1].x);", lut, 2 * L);
      b.f("rsc[$(pi * $ + rt)] = gk;", idx, B);
    });
    b.barrier();
    b.fraw("  for (int t = tid; t < $; t += $) {\n", B, tpf);
    b.line("cplx dc = g0sh[t];");
    for (int i = 0; i < L; ++i) b.f("dc = cadd(dc, rsc[$($ + t)]);", idx, i * B);
    b.line("dcsh[t] = dc;");
    b.raw("  }\n");
    b.barrier();
    emit_batched_stockham(b, "rsc", B, L, tpf, idx);
    per_item([&](const std::string& rx) {
      b.f("cplx bh = $[$ + $ / $];", lut, L, rx, B);
      b.f("cplx aq = rsc[$($)];", idx, rx);
      b.line("cplx pr = cmul(aq, bh);");
      b.f("rsc[$($)] = cmk(pr.x, -pr.y);", idx, rx);
    });
    b.barrier();
    emit_batched_stockham(b, "rsc", B, L, tpf, idx);
    per_butterfly(Builder::subst("    $[SHP(t)] = dcsh[t];\n", {buf}));
    per_item([&](const std::string& rx) {
      b.f("int rq = $ / $; int rt = $ % $;", rx, B, rx, B);
      b.f("cplx fq = rsc[$($)];", idx, rx);
      b.f("cplx cq = cmk(fq.x*($)$, -fq.y*($)$);", sc, inv_l, sc, inv_l);
      b.f("int po = (int)($[$ + rq].y);", lut, 2 * L);
      b.f("$[SHP(po * $ + rt)] = cadd(g0sh[rt], cq);", buf, Ls);
    });
    b.barrier();
    b.raw("  }\n");
    return;
  }

  b.fraw("  for (int t = tid; t < $; t += $) {\n", B, tpf);
  b.f("cplx g0 = $[SHP(t)];", buf);
  b.line("cplx dc = g0;");
  Val w1 = b.twiddle("t", rLs, false, false);
  b.f("cplx rw = $;", w1);
  for (int k = 1; k <= L; ++k) {
    if (k > 1) b.line("rw = cmul(rw, " + w1.name + ");");
    const std::string gk = "gk" + std::to_string(k);
    b.f("cplx $ = cmul(rw, $[SHP(t + $)]);", gk, buf, k * B);
    b.f("dc = cadd(dc, $);", gk);
    b.f("rsc[$($*$ + t)] = $;", idx, perm_in_inv[k], B, gk);
  }
  b.line("g0sh[t] = g0; dcsh[t] = dc;");
  b.raw("  }\n");
  b.barrier();
  emit_batched_stockham(b, "rsc", B, L, tpf, idx);
  for (int q = 0; q < L; ++q) {
    b.fraw("  for (int t = tid; t < $; t += $) {\n", B, tpf);
    b.f("cplx aq = rsc[$($*$ + t)];", idx, q, B);
    Val pr = b.cmul_const(Builder::expr("aq", Val::Complex), br[q], bi[q]);
    b.f("rsc[$($*$ + t)] = cmk($.x, -$.y);", idx, q, B, pr, pr);
    b.raw("  }\n");
  }
  b.barrier();
  emit_batched_stockham(b, "rsc", B, L, tpf, idx);
  b.fraw("  for (int t = tid; t < $; t += $) {\n", B, tpf);
  b.f("$[SHP(t)] = dcsh[t];", buf);
  for (int q = 0; q < L; ++q) {
    const std::string fq = "fq" + std::to_string(q);
    b.f("cplx $ = rsc[$($*$ + t)];", fq, idx, q, B);
    b.f("cplx c$ = cmk($.x*($)$, -$.y*($)$);", fq, fq, sc, inv_l, fq, sc, inv_l);
    b.f("$[SHP($ + t)] = cadd(g0sh[t], c$);", buf, Ls * perm_out[q], fq);
  }
  b.raw("  }\n");
  b.barrier();
  b.raw("  }\n");
}

}  // namespace welkor::codegen
