#pragma once
// Element-wise stages of the multi-kernel real FFT of even length N, which runs its rows as
// N/2-point complex transforms z[j] = x[2j] + i x[2j+1]: the split of such a transform into
// the N/2 + 1 bins of the real spectrum (welkor_rsplit), and the pack of a half spectrum into
// the N/2-point input of an inverse transform (welkor_rpack). One thread per element, no
// shared memory; the row is blockIdx.y, so a launch covers at most 65535 rows and the caller
// advances the pointers between launches.
#include <sstream>
#include <string>

#include "codegen/backend.hpp"
#include "codegen/builder.hpp"
#include "codegen/dialect.hpp"
#include "codegen/epilogue.hpp"
#include "codegen/prologue.hpp"

namespace welkor::codegen {

namespace real_stage_detail {

inline std::string head(const Backend& be, Dtype dt, bool half, int tpf) {
  return be.headers(half ? Dtype::F16 : dt) + emit_cplx_helpers(be, dt) + "#define TPF " + std::to_string(tpf) +
         "\n";
}

// `name`(in, out, tw, nrows) with `tpf` threads per block.
inline std::string signature(const Backend& be, int tpf, const char* name, const std::string& in_t,
                             const char* in, const std::string& out_t, const char* out) {
  return be.kernel_prefix() + be.launch_bounds(tpf) + " " + name + "(" + be.in_ptr(in_t) + " " + in + ", " +
         be.out_ptr(out_t) + " " + out + ", " + be.arg_ptr(true, "cplx", "tw", 2) + ", " +
         be.arg_scalar("int", "nrows", 3) + be.kernel_builtins() + ") {\n";
}

// Even and odd halves of the pair (a, b): er + i ei = (a + conj b) / 2, or_ + i oi = (a - conj b) / 2.
inline void halves(Builder& b, const std::string& S, const std::string& a, const std::string& c) {
  b.f("$ er = ($)0.5 * ($.x + $.x), ei = ($)0.5 * ($.y - $.y);", S, S, a, c, S, a, c);
  b.f("$ or_ = ($)0.5 * ($.x - $.x), oi = ($)0.5 * ($.y + $.y);", S, S, a, c, S, a, c);
}

// tr + i ti = w (or_ + i oi).
inline void rotate(Builder& b, const std::string& S, const Val& w) {
  b.f("$ tr = $.x * or_ - $.y * oi;", S, w, w);
  b.f("$ ti = $.x * oi + $.y * or_;", S, w, w);
}

}  // namespace real_stage_detail

// welkor_rsplit(z, out, tw, nrows): bin k <= M = N/2 of row blockIdx.y, X[k] = E[k] +
// e^(-2 pi i k/N) O[k] from the M-point transform Z of the packed row (E, O the even and odd
// halves of Z[k] and conj Z[M - k], indices mod M), stored by `mode` in out_dtype at
// out[row * (M + 1) + k]. Launch: grid (ceil((M + 1) / tpf), rows), tpf threads; tw the
// length-N table (read by F64 only).
inline std::string emit_rfft_split(int N, int tpf, Dtype dt, const Backend& be, OutMode mode, Dtype out_dtype,
                                   double eps) {
  using namespace real_stage_detail;
  const int M = N / 2;
  const std::string S = be.scalar(dt);
  const std::string out_t = mode == OutMode::Complex ? be.vec2(out_dtype) : be.scalar(out_dtype);
  std::ostringstream o;
  o << head(be, dt, out_dtype == Dtype::F16, tpf);
  if (mode == OutMode::DB) o << "#define EPS " << eps << "\n";
  o << signature(be, tpf, "welkor_rsplit", "cplx", "z", out_t, "out");

  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.f("if (k > $) return;", M);
  b.f("I64 row = $;", be.block_y());
  b.f("const DEV cplx* zb = z + row * $;", M);
  b.f("DEV $* ob = out + row * $;", out_t, M + 1);
  // k = 0 and k = M both pair Z[0] with itself.
  b.f("cplx zk = zb[k < $ ? k : 0];", M);
  b.f("cplx zn = zb[k == 0 ? 0 : $ - (k < $ ? k : $)];", M, M, M);
  halves(b, S, "zk", "zn");
  rotate(b, S, b.twiddle("k", N, false, false));
  b.f("$", store_stmt(be, mode, out_dtype, S, "ob[k]", "er + ti", "ei - tr"));
  o << b.str() << "}\n";
  return o.str();
}

// welkor_rpack(x, z, tw, nrows): element k < M = N/2 of row blockIdx.y, z[k] = E[k] + i
// e^(+2 pi i k/N) D[k] from the bins X[0 .. M] of the row (E, D the halves of X[k] and conj
// X[M - k]): the M-point transform of x[2j] + i x[2j+1], so an inverse transform scaled by 1/M
// returns the real row. The imaginary parts of X[0] and X[M] are ignored. Input rows of
// M + 1 bins in io, output rows of M complex values of dt. Launch: grid (ceil(M / tpf), rows),
// tpf threads; tw the length-N table (read by F64 only).
inline std::string emit_irfft_pack(int N, int tpf, Dtype dt, const Backend& be, Dtype io) {
  using namespace real_stage_detail;
  const int M = N / 2;
  const bool half = io == Dtype::F16 || dt == Dtype::F16;
  const std::string S = be.scalar(dt), cs = "(" + S + ")";
  const std::string icplx = io == Dtype::F16 && dt != Dtype::F16 ? be.vec2(Dtype::F16) : "cplx";
  std::ostringstream o;
  o << head(be, dt, half, tpf);
  o << signature(be, tpf, "welkor_rpack", icplx, "x", "cplx", "z");

  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.f("if (k >= $) return;", M);
  b.f("I64 row = $;", be.block_y());
  b.f("const DEV $* xb = x + row * $;", icplx, M + 1);
  b.f("DEV cplx* zb = z + row * $;", M);
  b.f("cplx xk; { $ v = xb[k]; xk = cmk($v.x, $v.y); }", icplx, cs, cs);
  b.f("cplx xn; { $ v = xb[$ - k]; xn = cmk($v.x, $v.y); }", icplx, M, cs, cs);
  // Bins 0 and M of a real row's spectrum are real: their imaginary parts are ignored.
  b.f("if (k == 0) { xk.y = ($)0; xn.y = ($)0; }", S, S);
  halves(b, S, "xk", "xn");
  rotate(b, S, b.twiddle("k", N, false, true));
  b.line("zb[k] = cmk(er - ti, ei + tr);");
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace welkor::codegen
