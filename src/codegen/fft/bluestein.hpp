#pragma once
// Chirp-z (Bluestein) FFT kernels for lengths with a large prime factor: a row times the
// chirp bch, zero-padded to the power of two M >= 2N - 1, convolved with the chirp filter
// (forward FFT of length M, product with filt, normalised inverse FFT) and multiplied by the
// chirp again. The single-kernel forms run a whole row in block-shared memory; the global
// forms run the same steps as elementwise kernels around two-factor FFTs of a scratch row.
// The kernel texts have no direction: the chirp tables and `scale` carry it. Real rows are
// transformed one per complex transform: two rows sharing one would let a NaN, an inf or
// the rounding error of a loud row reach its partner. Launchers never launch an empty batch.
#include <sstream>
#include <string>
#include <vector>

#include "codegen/fft/shared.hpp"

namespace welkor::codegen {

// Convolution length of a length-N chirp-z transform: the smallest power of two that is at
// least 16 and at least 2N - 1.
inline int bluestein_conv_len(int N) {
  int M = 16;
  while (M < 2 * N - 1) M *= 2;
  return M;
}

// Complex shared slots of one row of the single-kernel Bluestein forms: the row padded by
// bluestein_pad_shift(dt) (one slot per 16 elements, per 8 for double), one slot more, and the Rader scratch. The generators, the fit
// test and the launchers all size rows with this one function.
inline int bluestein_row_slots(int M, Dtype dt) {
  return M + (M >> bluestein_pad_shift(dt)) + 1 + rader_scratch(M);
}

namespace bluestein_detail {

inline std::string head(const Backend& be, Dtype dt, int tpf, int rpb, const std::string& name,
                        const std::string& in_t, const std::string& out_t) {
  return be.kernel_prefix() + " __launch_bounds__(" + std::to_string(tpf * rpb) + ") " + name +
         "(" + be.in_ptr(in_t) + " x, " + be.out_ptr(out_t) + " out, " +
         be.arg_ptr(true, "cplx", "tw", 2) + ", " + be.arg_ptr(true, "cplx", "bch", 3) + ", " +
         be.arg_ptr(true, "cplx", "filt", 4) + ", " + be.arg_scalar(be.scalar(dt), "scale", 5) +
         ", " + be.arg_scalar("int", "nrows", 6) + ") {\n  " + be.shared_decl("cplx", "shbuf") +
         "\n";
}

// Row set-up, the chirp premultiplication into the zero-padded row (`load(i)` writes the
// input value times the chirp into zz), the convolution with the filter, and the return of
// rows past the end after the last barrier.
template <class Load>
void convolve_row(Builder& b, int N, int M, const std::vector<int>& schedM, int tpf, int rpb,
                  const std::string& row_ptr, Load&& load) {
  const int stride = bluestein_row_slots(M, b.dtype());
  const std::string S = b.be().scalar(b.dtype()), tx = b.be().tid_in_block();
  b.f("int tid = $ % TPF;", tx);
  b.f("long long batch = (long long)$ * $ + $ / TPF;", b.be().block_x(), rpb, tx);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* bufA = shbuf + ($ / TPF) * $;", tx, stride);
  b.line(row_ptr);
  b.range("i", "tid", std::to_string(M), "TPF", [&](const std::string& i) {
    b.f("cplx zz = cmk(($)0, ($)0);", S, S);
    b.if_(i + " < " + std::to_string(N), [&] { load(i); });
    b.f("bufA[SHP($)] = zz;", i);
  });
  b.barrier();
  emit_stockham_passes(b, "bufA", M, schedM, tpf, false);
  b.barrier();
  b.range("u", "tid", std::to_string(M), "TPF",
          [&](const std::string& u) { b.f("bufA[SHP($)] = cmul(bufA[SHP($)], filt[$]);", u, u, u); });
  b.barrier();
  emit_stockham_passes(b, "bufA", M, schedM, tpf, true);
  b.line("if (batch >= nrows) return;");
}

inline std::string prelude(const Backend& be, Dtype dt, int tpf, int psh) {
  return be.headers(dt) + emit_cplx_helpers(be, dt) + "#define TPF " + std::to_string(tpf) +
         "\n#define SHP(i) ((i)+((i)>>" + std::to_string(psh) + "))\n";
}

}  // namespace bluestein_detail

// Complex chirp-z kernel welkor_fft(x, out, tw, bch, filt, scale, nrows): out row r =
// scale * bch * (the length-N transform's convolution) of x row r; with the forward tables
// and scale 1 the forward DFT, with the inverse tables and scale 1/N the inverse. tw is the
// length-M table (read by F64 only). Launch: ceil(nrows / rpb) blocks of tpf * rpb threads,
// rpb * bluestein_row_slots(M, dt) * sizeof(cplx) shared bytes.
inline std::string emit_fft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt,
                                      int tpf, const Backend& be, int rpb) {
  const std::string S = be.scalar(dt);
  std::ostringstream o;
  o << bluestein_detail::prelude(be, dt, tpf, bluestein_pad_shift(dt));
  o << "typedef cplx iot;\n";  // after the prelude's cplx
  o << bluestein_detail::head(be, dt, tpf, rpb, "welkor_fft", "iot", "iot");
  Builder b(dt, be);
  register_f64_luts(b, dt, M, "tw", schedM);
  bluestein_detail::convolve_row(b, N, M, schedM, tpf, rpb,
                                 "const iot* xb = x + brow * " + std::to_string(N) + ";",
                                 [&](const std::string& i) {
                                   b.f("iot v = xb[$]; zz = cmul(cmk(($)v.x, ($)v.y), bch[$]);", i,
                                       S, S, i);
                                 });
  b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
    b.f("cplx r = cmul(bufA[SHP($)], bch[$]);", k, k);
    b.line(store_stmt(be, OutMode::Complex, dt, S, "out[batch * " + std::to_string(N) + " + " + k + "]",
                      "r.x * scale", "r.y * scale"));
  });
  o << b.str() << "}\n";
  return o.str();
}

// Real chirp-z kernels, one row per transform: welkor_rfft(x, out, tw, bch, filt, scale,
// nrows) writes the N/2 + 1 bins of the forward DFT of each real row (forward tables, scale
// 1); welkor_irfft(...) writes (1/N) times the real inverse DFT of the Hermitian extension of
// each row's N/2 + 1 bins (inverse tables, scale 1/N), the imaginary parts of bin 0 and (even
// N) bin N/2 ignored. Launch as emit_fft_bluestein.
inline std::string emit_rfft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt,
                                       int tpf, const Backend& be, int rpb) {
  const std::string S = be.scalar(dt);
  const int nbp = N / 2 + 1;
  std::ostringstream o;
  o << bluestein_detail::prelude(be, dt, tpf, 4);
  o << bluestein_detail::head(be, dt, tpf, rpb, "welkor_rfft", S, "cplx");
  Builder b(dt, be);
  register_f64_luts(b, dt, M, "tw", schedM);
  bluestein_detail::convolve_row(
      b, N, M, schedM, tpf, rpb, "const " + S + "* xb = x + brow * " + std::to_string(N) + ";",
      [&](const std::string& i) { b.f("zz = cmul(cmk(($)xb[$], ($)0), bch[$]);", S, i, S, i); });
  b.range("k", "tid", std::to_string(nbp), "TPF", [&](const std::string& k) {
    b.f("cplx r = cmul(bufA[SHP($)], bch[$]);", k, k);
    b.line(store_stmt(be, OutMode::Complex, dt, S, "out[batch * " + std::to_string(nbp) + " + " + k + "]",
                      "r.x * scale", "r.y * scale"));
  });
  o << b.str() << "}\n";
  return o.str();
}

inline std::string emit_irfft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt,
                                        int tpf, const Backend& be, int rpb) {
  const std::string S = be.scalar(dt);
  std::ostringstream o;
  o << bluestein_detail::prelude(be, dt, tpf, 4);
  o << bluestein_detail::head(be, dt, tpf, rpb, "welkor_irfft", "cplx", S);
  Builder b(dt, be);
  register_f64_luts(b, dt, M, "tw", schedM);
  bluestein_detail::convolve_row(
      b, N, M, schedM, tpf, rpb, "const cplx* xb = x + brow * " + std::to_string(N / 2 + 1) + ";",
      [&](const std::string& i) {
        b.line("cplx xi;");
        const std::string edge = N % 2 == 0 ? " || " + i + " == " + std::to_string(N / 2) : "";
        b.f("if ($ <= $) { xi = xb[$]; if ($ == 0$) xi.y = ($)0; }", i, N / 2, i, i, edge, S);
        b.f("else { cplx c = xb[$ - $]; xi = cmk(c.x, -c.y); }", N, i);
        b.f("zz = cmul(xi, bch[$]);", i);
      });
  b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
    b.f("cplx r = cmul(bufA[SHP($)], bch[$]);", k, k);
    b.f("out[batch * $ + $] = ($)(r.x * scale);", N, k, S);
  });
  o << b.str() << "}\n";
  return o.str();
}

// Elementwise kernels of the chirp-z transform through global memory, 256 threads per
// block, element blockIdx.x * 256 + threadIdx.x of row blockIdx.y. `kind` 0: complex rows;
// 1: real rows to N/2 + 1 bins; 2: N/2 + 1 bins to real rows. The sequence on one stream:
// welkor_bgpre(x, z, bch) over ((M + 255) / 256, rows) writes the M-value scratch rows z =
// input * bch, zero from N on; the two-factor forward FFT of length M in place on z;
// welkor_bgmul(filt, z) over ((M + 255) / 256, rows); the two-factor inverse FFT (scaled by
// 1/M); welkor_bgpost(z, out, bch, scale) over ((count + 255) / 256, rows), count = N/2 + 1
// for kind 1 and N otherwise, writes scale * z * bch (kind 2: its real part). `io` F16 reads
// and writes half-precision rows; other values mean dt.
inline std::string emit_bluestein_gpre(int N, int M, Dtype dt, int kind, const Backend& be,
                                       Dtype io) {
  if (io != Dtype::F16) io = dt;
  const std::string S = be.scalar(dt), cs = "(" + S + ")";
  const std::string in_t = kind == 1 ? be.scalar(io) : io == dt ? "cplx" : be.vec2(io);
  const int in_row = kind == 2 ? N / 2 + 1 : N;
  std::ostringstream o;
  o << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt);
  o << be.kernel_prefix() << " welkor_bgpre(" << be.in_ptr(in_t) << " x, " << be.out_ptr("cplx")
    << " out, " << be.arg_ptr(true, "cplx", "bch", 2) << ") {\n";
  Builder b(dt, be);
  b.f("long long i = (long long)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.f("if (i >= $) return;", M);
  b.f("long long row = $;", be.block_y());
  b.f("const $* xb = x + row * $;", in_t, in_row);
  b.f("cplx zz = cmk(($)0, ($)0);", S, S);
  b.if_("i < " + std::to_string(N), [&] {
    if (kind == 0) {
      b.f("$ v = xb[i]; zz = cmul(cmk($v.x, $v.y), bch[i]);", in_t, cs, cs);
    } else if (kind == 1) {
      b.f("zz = cmul(cmk(($)xb[i], ($)0), bch[i]);", S, S);
    } else {
      b.line("cplx xi;");
      b.f("if (i <= $) { $ v = xb[i]; xi = cmk($v.x, $v.y); } else { $ c = xb[$ - i]; xi = cmk($c.x, -$c.y); }",
          N / 2, in_t, cs, cs, in_t, N, cs, cs);
      b.line("zz = cmul(xi, bch[i]);");
    }
  });
  b.f("out[row * $ + i] = zz;", M);
  o << b.str() << "}\n";
  return o.str();
}

inline std::string emit_bluestein_gmul(int M, Dtype dt, const Backend& be) {
  std::ostringstream o;
  o << be.headers(dt) << emit_cplx_helpers(be, dt);
  o << be.kernel_prefix() << " welkor_bgmul(" << be.in_ptr("cplx") << " filt, " << be.out_ptr("cplx")
    << " z) {\n";
  Builder b(dt, be);
  b.f("long long i = (long long)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.f("if (i >= $) return;", M);
  b.f("long long row = $;", be.block_y());
  b.f("z[row * $ + i] = cmul(z[row * $ + i], filt[i]);", M, M);
  o << b.str() << "}\n";
  return o.str();
}

inline std::string emit_bluestein_gpost(int N, int M, Dtype dt, int kind, const Backend& be,
                                        Dtype io) {
  if (io != Dtype::F16) io = dt;
  const std::string S = be.scalar(dt);
  const std::string out_t = kind == 2 ? be.scalar(io) : io == dt ? "cplx" : be.vec2(io);
  const int count = kind == 1 ? N / 2 + 1 : N;
  std::ostringstream o;
  o << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt);
  o << be.kernel_prefix() << " welkor_bgpost(" << be.in_ptr("cplx") << " z, " << be.out_ptr(out_t)
    << " out, " << be.arg_ptr(true, "cplx", "bch", 2) << ", " << be.arg_scalar(S, "scale", 3)
    << ") {\n";
  Builder b(dt, be);
  b.f("long long i = (long long)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.f("if (i >= $) return;", count);
  b.f("long long row = $;", be.block_y());
  b.f("cplx r = cmul(z[row * $ + i], bch[i]);", M);
  b.f("out[row * $ + i] = $;", count,
      kind == 2 ? be.pack_real(io, "r.x * scale") : be.pack_complex(io, "r.x * scale", "r.y * scale"));
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace welkor::codegen
