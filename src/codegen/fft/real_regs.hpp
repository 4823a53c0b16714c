#pragma once
// Register-resident real FFT kernels welkor_rfft and welkor_irfft: the register stages of
// the complex kernel (scalar split exchange) around a real load and a split, or a merge and
// a real store. Even n runs the n/2-point transform of x[2i] + i x[2i+1]; odd n runs one
// n-point transform per real row with a zero imaginary part, so no row shares arithmetic
// with another. Launchers never launch an empty batch.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/fft/real.hpp"
#include "codegen/fft/regs.hpp"

namespace welkor::codegen {

// Compute scalars of shared memory per row of the register real kernels: the exchanges,
// and for the forward kernel the complex row Z of the split. Launch: ceil(nrows / rpb)
// blocks of (N / ept) * rpb threads and rpb * real_regs_shared(...) scalars.
inline int real_regs_shared(int N, int ept, bool forward) {
  int s = (N / ept) * (ept + 1) + 32;
  if (forward) s = std::max(s, 2 * N);
  return (s + 1) & ~1;
}

namespace real_detail {

// tid, batch, the clamped row, its pointer `name` into `src` (row length `row_len`), the
// row's buffer v (when `use_v`) and the thread's exchange run wb in it (when there is more
// than one stage).
inline void regs_row_setup(Builder& b, int T, int ept, int rpb, int instS, const std::string& elem,
                           const std::string& name, const std::string& src, int row_len,
                           bool use_v, bool exchange) {
  const Backend& be = b.be();
  b.f("int tid = $ % $;", be.tid_in_block(), T);
  b.f("long long batch = (long long)$ * $ + $ / $;", be.block_x(), rpb, be.tid_in_block(), T);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("const $* $ = $ + brow * $;", elem, name, src, row_len);
  if (use_v) b.f("$* v = shbuf + ($ / $) * $;", be.scalar(b.dtype()), be.tid_in_block(), T, instS);
  if (exchange) b.f("int wb = tid * $;", ept + 1);
}

}  // namespace real_detail

// Real forward FFT welkor_rfft(x, out, tw, nrows) with each row in registers. N is the
// complex length (n/2, or n when `odd`), `radices` its schedule (each radix divides ept),
// T = N / ept threads per row; F64 reads the length-n table `tw`.
inline std::string emit_rfft_regs(int N, const std::vector<int>& radices, Dtype dt,
                                  const Backend& be, int rpb, Dtype io, int ept, bool odd) {
  using namespace real_detail;
  if (io != Dtype::F16) io = dt;
  const int T = N / ept, n = odd ? N : 2 * N, instS = real_regs_shared(N, ept, true);
  const std::string scr = be.scalar(dt), ist = io == dt ? scr : be.scalar(io);
  std::ostringstream o;
  o << real_head(be, dt, io, {"welkor_rfft", ist, "x", "iot", scr, 0, T * rpb, 0});

  Builder b(dt, be);
  register_f64_luts(b, dt, n, "tw", {});
  regs_row_setup(b, T, ept, rpb, instS, ist, "xb", "x", n, true, radices.size() > 1);
  RegStages st = emit_register_stages(b, N, radices, ept, true, N, [&](const std::string& c) {
    const std::string u = b.fresh("u");
    if (odd)
      b.f("cplx $ = cmk(($)xb[$], ($)0);", u, scr, c, scr);
    else
      b.f("cplx $ = cmk(($)xb[2 * ($)], ($)xb[2 * ($) + 1]);", u, scr, c, scr, c);
    return u;
  });
  const int last = N / st.r;
  b.barrier();
  b.line("cplx* Z = (cplx*)v;");
  for (int l = 0; l < st.lpt; ++l)
    for (int k1 = 0; k1 < st.r; ++k1) b.f("Z[tid + $] = $;", l * T + k1 * last, st.outs[l][k1]);
  b.barrier();

  const bool pow2 = (N & (N - 1)) == 0;
  const std::string nb = std::to_string(odd ? N / 2 + 1 : N + 1);
  auto dst = [&](const std::string& k) { return "out[batch * " + nb + " + " + k + "]"; };
  b.line("if (batch < nrows) {");
  for (int i = 0; i <= ept / 2; ++i) {
    const std::string kk = b.fresh("kk");
    b.f("int $ = tid + $;", kk, i * T);
    b.f("if ($ <= $) {", kk, N / 2);
    b.f("cplx Zk = Z[$];", kk);
    if (!odd && pow2)
      b.f("cplx Znk = Z[($ - $) & $];", N, kk, N - 1);
    else
      b.f("cplx Znk = Z[$ == 0 ? 0 : $ - $];", kk, N, kk);
    if (odd) {
      // The row's spectrum is Hermitian: (Z[k] + conj Z[N-k]) / 2 halves its rounding error.
      b.f("$ ar = ($)0.5 * (Zk.x + Znk.x), ai = ($)0.5 * (Zk.y - Znk.y);", scr, scr, scr);
      b.line(store_stmt(be, OutMode::Complex, io, scr, dst(kk), "ar", "ai"));
    } else {
      b.f("$ xer = ($)0.5 * (Zk.x + Znk.x), xei = ($)0.5 * (Zk.y - Znk.y);", scr, scr, scr);
      b.f("$ dr = Zk.x - Znk.x, di = Zk.y + Znk.y;", scr);
      b.f("$ xor_ = ($)0.5 * di, xoi = ($)(-0.5) * dr;", scr, scr, scr);
      Val w = b.twiddle(kk, n, false, false);
      b.f("$ wr = $.x, wi = $.y;", scr, w, w);
      b.f("$ tr = wr * xor_ - wi * xoi, ti = wr * xoi + wi * xor_;", scr);
      b.line(store_stmt(be, OutMode::Complex, io, scr, dst(kk), "xer + tr", "xei + ti"));
      // Bin N/2 is its own mirror: written once.
      b.f("if (2 * $ != $) { $ }", kk, N,
          store_stmt(be, OutMode::Complex, io, scr, dst(std::to_string(N) + " - " + kk), "xer - tr",
                     "-(xei - ti)"));
    }
    b.line("}");
  }
  b.line("}");
  o << b.str() << "}\n";
  return o.str();
}

// Real inverse FFT welkor_irfft(X, out, tw, nrows) with each row in registers: the merge
// builds conj Z from the half spectrum in the loads, the forward register stages run, and
// the stores write the real (and for even n the negated imaginary) parts times 1/N. The
// imaginary parts of bin 0 and (even n) bin n/2 are ignored. Arguments as emit_rfft_regs.
inline std::string emit_irfft_regs(int N, const std::vector<int>& radices, Dtype dt,
                                   const Backend& be, int rpb, Dtype io, int ept, bool odd) {
  using namespace real_detail;
  if (io != Dtype::F16) io = dt;
  const int T = N / ept, n = odd ? N : 2 * N, instS = real_regs_shared(N, ept, false);
  const std::string scr = be.scalar(dt), ost = io == dt ? scr : be.scalar(io);
  std::ostringstream o;
  o << real_head(be, dt, io, {"welkor_irfft", "iot", "X", ost, scr, 0, T * rpb, N});

  Builder b(dt, be);
  register_f64_luts(b, dt, n, "tw", {});
  regs_row_setup(b, T, ept, rpb, instS, "iot", "Xb", "X", n / 2 + 1, radices.size() > 1,
                 radices.size() > 1);
  RegStages st = emit_register_stages(b, N, radices, ept, true, N, [&](const std::string& idx) {
    const std::string c = b.fresh("c");
    b.f("int $ = $;", c, idx);
    const std::string u = b.fresh("u");
    if (odd) {
      // conj of the Hermitian extension, bin 0 taken as real.
      b.f("cplx $;", u);
      b.f("if ($ <= $) { iot ta = Xb[$]; $ = cmk(($)ta.x, $ == 0 ? ($)0 : -($)ta.y); }", c, N / 2,
          c, u, scr, c, scr, scr);
      b.f("else { iot ta = Xb[$ - $]; $ = cmk(($)ta.x, ($)ta.y); }", N, c, u, scr, scr);
      return u;
    }
    const std::string xk = b.fresh("Xk"), xm = b.fresh("Xm");
    b.f("iot $s = Xb[$]; cplx $ = cmk(($)$s.x, ($)$s.y);", xk, c, xk, scr, xk, scr, xk);
    b.f("iot $s = Xb[$ - $]; cplx $ = cmk(($)$s.x, ($)$s.y);", xm, N, c, xm, scr, xm, scr, xm);
    b.f("if ($ == 0) { $.y = ($)0; $.y = ($)0; }", c, xk, scr, xm, scr);
    const std::string er = b.fresh("er"), ei = b.fresh("ei"), dr = b.fresh("dr"),
                      di = b.fresh("di");
    b.f("$ $ = ($)0.5 * ($.x + $.x), $ = ($)0.5 * ($.y - $.y);", scr, er, scr, xk, xm, ei, scr, xk,
        xm);
    b.f("$ $ = ($)0.5 * ($.x - $.x), $ = ($)0.5 * ($.y + $.y);", scr, dr, scr, xk, xm, di, scr, xk,
        xm);
    Val w = b.twiddle(c, n, false, true);
    const std::string tr = b.fresh("tr"), ti = b.fresh("ti");
    b.f("$ $ = -($.x * $ + $.y * $), $ = $.x * $ - $.y * $;", scr, tr, w, di, w, dr, ti, w, dr, w,
        di);
    b.f("cplx $ = cmk($ + $, -($ + $));", u, er, tr, ei, ti);
    return u;
  });
  const int last = N / st.r;
  b.line("if (batch < nrows) {");
  for (int l = 0; l < st.lpt; ++l)
    for (int k1 = 0; k1 < st.r; ++k1) {
      const int idx = l * T + k1 * last;
      const std::string& y = st.outs[l][k1];
      if (odd) {
        b.f("out[batch * $ + tid + $] = ($)($.x * INVSC);", n, idx, ost, y);
      } else {
        b.f("out[batch * $ + 2 * (tid + $)] = ($)($.x * INVSC);", n, idx, ost, y);
        b.f("out[batch * $ + 2 * (tid + $) + 1] = ($)(-($.y) * INVSC);", n, idx, ost, y);
      }
    }
  b.line("}");
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace welkor::codegen
