#pragma once
// End of the fused STFT kernels: recombination of the half-length transform of a
// packed real frame into its n_fft/2 + 1 bins, and the per-mode output stores.
#include <functional>
#include <string>

#include "codegen/backend.hpp"
#include "codegen/builder.hpp"
#include "codegen/spec.hpp"

namespace welkor::codegen {

using BinFn = std::function<void(const std::string& k, const std::string& re,
                                 const std::string& im)>;
using NyquistFn = std::function<void(const std::string& re)>;

// Stores one bin (re, im) into `dst` in mode `m`, computed in `sc` and packed to `outdt`.
// Modes other than Complex, Magnitude and Power are written as DB.
inline std::string store_stmt(const Backend& be, OutMode m, Dtype outdt, const std::string& sc,
                              const std::string& dst, const std::string& re,
                              const std::string& im) {
  if (m == OutMode::Complex) return dst + " = " + be.pack_complex(outdt, re, im) + ";";
  const bool f64 = sc == "double";
  std::string val;
  if (m == OutMode::Magnitude)
    val = f64 ? "sqrt(re*re + im*im)" : be.sqrtf_("(float)(re*re + im*im)");
  else if (m == OutMode::Power)
    val = "(re*re + im*im)";
  else
    val = f64 ? "((double)10*log10(re*re + im*im + (double)EPS))"
              : "((float)10*" + be.log10f_("(float)(re*re + im*im) + (float)EPS") + ")";
  return "{ " + sc + " re=" + re + ", im=" + im + "; " + dst + " = " + be.pack_real(outdt, val) +
         "; }";
}

// X[k] = E[k] + W^k O[k] for k < N from Z in `buf` (Z[N] read as Z[0]); `bin` gets each
// bin, `nyquist` the real value of bin N once after the loop. Writes no barrier.
inline void emit_recombine_bins(Builder& b, const Spec& s, const std::string& buf,
                                const BinFn& bin, const NyquistFn& nyquist) {
  const Backend& be = b.be();
  const int N = s.n_fft / 2;
  const std::string sc = be.scalar(s.dtype);
  if (s.use_lut) b.f("const cplx* twr = twsh + ($/2);", N);
  b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
    b.f("cplx Zk = $[SHP($)];", buf, k);
    b.f("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", k, buf, buf, N, k);
    b.f("$ zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;", sc);
    b.f("$ xer = ($)0.5*(zkr + znr), xei = ($)0.5*(zki - zni);", sc, sc, sc);
    b.f("$ dr = zkr - znr, di = zki + zni;", sc);
    b.f("$ xo_r = ($)0.5*di, xo_i = ($)(-0.5)*dr;", sc, sc, sc);
    if (s.use_lut) {
      b.f("$ wr = twr[$].x, wi = twr[$].y;", sc, k, k);
    } else if (int stride = b.lut_stride(2 * N); stride != 0) {
      const std::string v = b.fresh("wv");
      b.f("cplx $ = $[($) * $];", v, b.lut_buf(2 * N), k, stride);
      b.f("$ wr = $.x, wi = $.y;", sc, v, v);
    } else {
      const std::string a = b.fresh("a"), c = b.fresh("c"), sn = b.fresh("s");
      const std::string tt = s.dtype == Dtype::F64 ? "double" : "float";
      b.f("$ $ = ($)($) * ($)$;", tt, a, tt, Builder::fmt(-3.141592653589793 / N), tt, k);
      b.f("$ $, $; $", tt, c, sn, be.sincos(s.dtype, a, c, sn));
      b.f("$ wr = ($)$, wi = ($)$;", sc, sc, c, sc, sn);
    }
    bin(k, "(" + sc + ")(xer + wr*xo_r - wi*xo_i)", "(" + sc + ")(xei + wr*xo_i + wi*xo_r)");
  });
  nyquist("(" + sc + ")(" + buf + "[0].x - " + buf + "[0].y)");
}

// Recombination with one store per bin into row ((batch*NFRAMES) + frame)*NB of `out`;
// thread 0 of the frame stores bin N. Frames past the end store nothing.
inline void emit_recombine(Builder& b, const Spec& s, const std::string& buf) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype);
  const int N = s.n_fft / 2;
  b.if_("frame < NFRAMES", [&] {
    b.line("I64 ob = ((I64)batch*NFRAMES + frame) * NB;");
    emit_recombine_bins(
        b, s, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
          b.f("$", store_stmt(be, s.out_mode, s.out_dtype, sc, "out[ob + " + k + "]", re, im));
        },
        [&](const std::string& ny) {
          b.f("if (tid == 0) $", store_stmt(be, s.out_mode, s.out_dtype, sc,
                                            "out[ob + " + std::to_string(N) + "]", ny,
                                            "(" + sc + ")0"));
        });
  });
}

}  // namespace welkor::codegen
