#pragma once
// Cooperative Stockham stages in block-shared memory: one radix stage of a row computed by
// its tpf threads, and the batched forward transforms of B interleaved short rows. Each
// stage reads all of its inputs before a barrier and writes after it, so it works in place.
#include <string>
#include <vector>

#include "codegen/builder.hpp"
#include "codegen/fft/radix.hpp"
#include "codegen/schedule.hpp"

namespace welkor::codegen {

namespace stockham_detail {

// Multiplies inputs 1..r-1 by W^(a*ii), W = exp(-+2 pi i / rLs): one table read each when a
// registered table covers rLs, else one twiddle raised by repeated products.
inline void twiddle_inputs(Builder& b, Names& g, const std::string& ii, int rLs, bool inverse) {
  const int r = static_cast<int>(g.size());
  auto cv = [](const std::string& n) { return Builder::expr(n, Val::Complex); };
  if (b.lut_stride(rLs) != 0) {
    for (int a = 1; a < r; ++a) {
      Val w = b.twiddle(std::to_string(a) + " * " + ii, rLs, false, inverse);
      g[a] = b.cmul(w, cv(g[a])).name;
    }
    return;
  }
  Val w1 = b.twiddle(ii, rLs, false, inverse);
  Val w = w1;
  for (int a = 1; a < r; ++a) {
    if (a > 1) w = b.cmul(w, w1);
    g[a] = b.cmul(w, cv(g[a])).name;
  }
}

}  // namespace stockham_detail

// One radix-r stage of span Ls on the M-point row buf[SHP(i)], butterflies spread over the
// tpf threads (`tid`). Unscaled in both directions.
inline void emit_inplace_stage(Builder& b, const std::string& buf, int M, int r, int Ls, int tpf,
                               const std::string& tag, bool inverse) {
  const int Nt = M / r, rLs = r * Ls, num = (Nt + tpf - 1) / tpf;
  b.fraw("  {  // $\n", tag);
  struct Item {
    std::string t, ii, jj;
    Names g;
  };
  std::vector<Item> items(num);
  for (int m = 0; m < num; ++m) {
    Item& it = items[m];
    it.t = b.fresh("t");
    it.ii = b.fresh("ii");
    it.jj = b.fresh("jj");
    b.f("int $ = tid + $;", it.t, m * tpf);
    b.f("int $ = 0, $ = 0;", it.ii, it.jj);
    for (int a = 0; a < r; ++a) {
      it.g.push_back(b.fresh("g"));
      b.f("cplx $;", it.g.back());
    }
    b.fraw("  if ($ < $) {\n", it.t, Nt);
    b.f("$ = $ % $; $ = $ / $;", it.ii, it.t, Ls, it.jj, it.t, Ls);
    for (int a = 0; a < r; ++a) b.f("$ = $[SHP($ + $)];", it.g[a], buf, it.t, a * Nt);
    b.raw("  }\n");
  }
  b.barrier();
  for (Item& it : items) {
    b.fraw("  if ($ < $) {\n", it.t, Nt);
    if (Ls > 1) stockham_detail::twiddle_inputs(b, it.g, it.ii, rLs, inverse);
    Names out = emit_radix_dft(b, it.g, r, inverse);
    for (int k = 0; k < r; ++k)
      b.f("$[SHP($*$ + $ + $)] = $;", buf, it.jj, rLs, k * Ls, it.ii, out[k]);
    b.raw("  }\n");
  }
  b.barrier();
  b.raw("  }\n");
}

// Forward, unscaled Stockham FFTs of the B rows of length L stored interleaved in `sc`
// (element e of row j at sc[idx(e*B + j)], `idx` a macro the caller defines), all stages
// spread over the tpf threads.
inline void emit_batched_stockham(Builder& b, const std::string& sc, int B, int L, int tpf,
                                  const std::string& idx = "RSP") {
  int leftover;
  const std::vector<int> sched = factorize(L, leftover);
  int Ls = 1;
  for (int r : sched) {
    const int Nt = L / r, rLs = r * Ls, nb = B * Nt, per = (nb + tpf - 1) / tpf;
    b.fraw("  {  // batched radix-$ (L=$, Ls=$)\n", r, L, Ls);
    std::vector<std::string> bis(per);
    std::vector<Names> ros(per);
    for (int s = 0; s < per; ++s) {
      bis[s] = b.fresh("bi");
      b.f("int $ = tid + $;", bis[s], s * tpf);
      for (int a = 0; a < r; ++a) {
        ros[s].push_back(b.fresh("ro"));
        b.f("cplx $;", ros[s].back());
      }
      b.fraw("  if ($ < $) {\n", bis[s], nb);
      const std::string bf = b.fresh("rbf"), tt = b.fresh("rtt");
      b.f("int $ = $ / $;", bf, bis[s], B);
      b.f("int $ = $ % $;", tt, bis[s], B);
      Names g(r);
      for (int a = 0; a < r; ++a) {
        g[a] = b.fresh("rg");
        b.f("cplx $ = $[$(($ + $)*$ + $)];", g[a], sc, idx, bf, a * Nt, B, tt);
      }
      if (Ls > 1) {
        const std::string ii = b.fresh("rii");
        b.f("int $ = $ % $;", ii, bf, Ls);
        stockham_detail::twiddle_inputs(b, g, ii, rLs, false);
      }
      Names out = emit_radix_dft(b, g, r, false);
      for (int a = 0; a < r; ++a) b.f("$ = $;", ros[s][a], out[a]);
      b.raw("  }\n");
    }
    b.barrier();
    for (int s = 0; s < per; ++s) {
      b.fraw("  if ($ < $) {\n", bis[s], nb);
      const std::string bf = b.fresh("rbf"), tt = b.fresh("rtt"), ii = b.fresh("rii"),
                        jj = b.fresh("rjj");
      b.f("int $ = $ / $;", bf, bis[s], B);
      b.f("int $ = $ % $;", tt, bis[s], B);
      b.f("int $ = $ % $;", ii, bf, Ls);
      b.f("int $ = $ / $;", jj, bf, Ls);
      for (int a = 0; a < r; ++a)
        b.f("$[$(($*$ + $ + $)*$ + $)] = $;", sc, idx, jj, rLs, a * Ls, ii, B, tt, ros[s][a]);
      b.raw("  }\n");
    }
    b.barrier();
    b.raw("  }\n");
    Ls = rLs;
  }
}

}  // namespace welkor::codegen
