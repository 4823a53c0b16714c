#pragma once
// Shared-memory real FFT kernels welkor_rfft (real rows to half spectra) and welkor_irfft
// (half spectra to real rows), both on the forward Stockham passes of the complex kernel.
// Even n runs as one complex transform of n/2 points per row (even samples real, odd
// samples imaginary) with a twiddled split or merge. Odd n runs as one n-point complex
// transform per row whose other component is zero: two rows packed into one transform
// would let a NaN, an inf or the rounding error of a loud row reach its partner.
// Launchers never launch an empty batch (the clamp to row nrows - 1 needs a row).
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/fft/shared.hpp"

namespace welkor::codegen {

// Length of the complex transform behind a real transform of length n.
inline int real_fft_complex_len(int n, bool pair) { return pair ? n : n / 2; }

// Complex shared-memory slots of one row of welkor_rfft / welkor_irfft. Launch: ceil(nrows /
// rpb) blocks of tpf * rpb threads and rpb * real_fft_stride(...) * sizeof(cplx) bytes.
inline int real_fft_stride(int n, bool pair) {
  return mixed_fft_stride(real_fft_complex_len(n, pair));
}

namespace real_detail {

// Prelude and head of the real kernels: types, TPF (when tpf > 0), INVSC (when invsc_len
// > 0), SHP, the signature (x or X, out, tw, nrows) and the shared buffer.
struct RealHead {
  std::string name, in_type, in_name, out_type, shared_type = "cplx";
  int tpf = 0, block = 0, invsc_len = 0;
};

inline std::string real_head(const Backend& be, Dtype dt, Dtype io, const RealHead& h) {
  std::ostringstream o;
  o << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt);
  o << "typedef " << (io == dt ? std::string("cplx") : be.vec2(io)) << " iot;\n";
  if (h.tpf > 0) o << "#define TPF " << h.tpf << "\n";
  if (h.invsc_len > 0)
    o << "#define INVSC ((" << be.scalar(dt) << ")(1.0 / " << h.invsc_len << "))\n";
  o << shp_def();
  o << be.kernel_prefix() << " __launch_bounds__(" << h.block << ") " << h.name << "("
    << be.in_ptr(h.in_type) << " " << h.in_name << ", " << be.out_ptr(h.out_type) << " out, "
    << be.arg_ptr(true, "cplx", "tw", 2) << ", " << be.arg_scalar("int", "nrows", 3) << ") {\n";
  o << "  " << be.shared_decl(h.shared_type, "shbuf") << "\n";
  return o.str();
}

// Thread and row set-up: tid, batch, the clamped row `brow` and the row's buffer bufA.
inline void row_setup(Builder& b, int rpb, int stride) {
  const std::string tx = b.be().tid_in_block();
  b.f("int tid = $ % TPF;", tx);
  b.f("long long batch = (long long)$ * $ + $ / TPF;", b.be().block_x(), rpb, tx);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* bufA = shbuf + ($ / TPF) * $;", tx, stride);
}

// Twiddle e^(-+2 pi i k / n) of the split / merge loop over k = tid, tid + tpf, ...: a table
// read when one covers n, else one sincos before the loop and a product per iteration.
class ChainedTwiddle {
 public:
  ChainedTwiddle(Builder& b, int n, int tpf, bool inverse)
      : b(b), n(n), tpf(tpf), inverse(inverse), chain(b.lut_stride(n) == 0) {}

  void before_loop() {
    if (!chain) return;
    Val t = b.twiddle("tid", n, false, inverse);
    w = b.fresh("wc");
    b.f("cplx $ = $;", w, t);
  }
  std::string at(const std::string& k) { return chain ? w : b.twiddle(k, n, false, inverse).name; }
  void step() {
    if (!chain) return;
    const double a = (inverse ? 6.283185307179586 : -6.283185307179586) * tpf / n;
    double s, c;
    ::sincos(a, &s, &c);
    Val next = b.cmul_const(Builder::expr(w, Val::Complex), c, s);
    b.f("$ = $;", w, next);
  }

 private:
  Builder& b;
  int n, tpf;
  bool inverse, chain;
  std::string w;
};

}  // namespace real_detail

// Real forward FFT welkor_rfft(x, out, tw, nrows): out row r holds bins 0..n/2 of the
// unscaled forward DFT of real row r. `pair` (odd n) transforms the row as an n-point complex
// row; otherwise (even n) as n/2 complex values followed by the split. `sched` factors
// real_fft_complex_len(n, pair); F64 reads its twiddles from the length-n table `tw`.
inline std::string emit_rfft(int n, const std::vector<int>& sched, Dtype dt, int tpf,
                             const Backend& be, int rpb, Dtype io, bool pair) {
  using namespace real_detail;
  if (io != Dtype::F16) io = dt;
  const std::string S = be.scalar(dt), ist = io == dt ? S : be.scalar(io);
  const int m = real_fft_complex_len(n, pair), nbp = n / 2 + 1,
            stride = real_fft_stride(n, pair);
  std::ostringstream o;
  o << real_head(be, dt, io, {"welkor_rfft", ist, "x", "iot", "cplx", tpf, tpf * rpb, 0});

  Builder b(dt, be);
  register_f64_luts(b, dt, n, "tw", sched);
  row_setup(b, rpb, stride);
  b.f("const $* xb = x + brow * $;", ist, n);
  const std::string mm = std::to_string(m);
  if (pair) {
    b.range("j", "tid", mm, "TPF",
            [&](const std::string& j) { b.f("bufA[SHP($)] = cmk(($)xb[$], ($)0);", j, S, j, S); });
  } else {
    auto elem = [&](const std::string& j) {
      b.f("bufA[SHP($)] = cmk(($)xb[2 * $], ($)xb[2 * $ + 1]);", j, S, j, S, j);
    };
    // 16-byte asynchronous copies need 16-byte-aligned shared destinations: no bank padding
    // and a row stride that keeps every row on a 16-byte boundary.
    const bool async_ok = dt == Dtype::F32 && io == Dtype::F32 && m % 2 == 0 &&
                          !use_mixed_bank_pad() && (stride * cbytes_of(dt)) % 16 == 0;
    if (async_ok) {
      b.line("#if __CUDA_ARCH__ >= 800");
      b.range("j", "tid", std::to_string(m / 2), "TPF", [&](const std::string& j) {
        b.f("{ unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[SHP(2 * $)]);", j);
        b.f("  asm volatile(\"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), "
            "\"l\"(((const float4*)xb) + $)); }",
            j);
      });
      b.line("asm volatile(\"cp.async.commit_group;\");");
      b.line("asm volatile(\"cp.async.wait_group 0;\");");
      b.line("#else");
      b.range("j", "tid", mm, "TPF", elem);
      b.line("#endif");
    } else {
      b.range("j", "tid", mm, "TPF", elem);
    }
  }
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", m, sched, tpf, false);
  b.line("if (batch >= nrows) return;");
  auto mirror = [&](const std::string& k) {
    b.f("cplx Zk = $[SHP($)];", fin, k);
    b.f("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", k, fin, fin, m, k);
  };
  if (pair) {
    // The row's spectrum is Hermitian: (Z[k] + conj Z[m-k]) / 2 halves its rounding error.
    b.range("k", "tid", std::to_string(m / 2 + 1), "TPF", [&](const std::string& k) {
      mirror(k);
      b.f("$ ar = ($)0.5 * (Zk.x + Znk.x), ai = ($)0.5 * (Zk.y - Znk.y);", S, S, S);
      b.line(store_stmt(be, OutMode::Complex, io, S,
                        "out[batch * " + std::to_string(nbp) + " + " + k + "]", "ar", "ai"));
    });
  } else {
    ChainedTwiddle tw(b, n, tpf, false);
    tw.before_loop();
    b.range("k", "tid", std::to_string(m + 1), "TPF", [&](const std::string& k) {
      b.line("cplx r;");
      b.if_(k + " == " + mm, [&] { b.f("r = cmk($[0].x - $[0].y, ($)0);", fin, fin, S); });
      b.line("else {");
      mirror(k);
      b.f("$ xer = ($)0.5 * (Zk.x + Znk.x), xei = ($)0.5 * (Zk.y - Znk.y);", S, S, S);
      b.f("$ dr = Zk.x - Znk.x, di = Zk.y + Znk.y;", S);
      b.f("$ xor_ = ($)0.5 * di, xoi = ($)(-0.5) * dr;", S, S, S);
      const std::string w = tw.at(k);
      b.f("$ wr = $.x, wi = $.y;", S, w, w);
      b.line("r = cmk(xer + wr * xor_ - wi * xoi, xei + wr * xoi + wi * xor_);");
      b.line("}");
      b.line(store_stmt(be, OutMode::Complex, io, S,
                        "out[batch * " + std::to_string(m + 1) + " + " + k + "]", "r.x", "r.y"));
      tw.step();
    });
  }
  o << b.str() << "}\n";
  return o.str();
}

// Real inverse FFT welkor_irfft(X, out, tw, nrows): out row r = (1/n) times the inverse DFT
// of the Hermitian extension of the n/2 + 1 bins of X row r; the imaginary parts of bin 0
// and (even n) bin n/2 are ignored. Modes, schedule, table and launch as for emit_rfft.
// The inverse is the conjugate of the forward passes over the conjugated spectrum.
inline std::string emit_irfft(int n, const std::vector<int>& sched, Dtype dt, int tpf,
                              const Backend& be, int rpb, Dtype io, bool pair) {
  using namespace real_detail;
  if (io != Dtype::F16) io = dt;
  const std::string S = be.scalar(dt), ost = io == dt ? S : be.scalar(io);
  const int m = real_fft_complex_len(n, pair), nbp = n / 2 + 1,
            stride = real_fft_stride(n, pair);
  std::ostringstream o;
  o << real_head(be, dt, io, {"welkor_irfft", "iot", "X", ost, "cplx", tpf, tpf * rpb, m});

  Builder b(dt, be);
  register_f64_luts(b, dt, n, "tw", sched);
  row_setup(b, rpb, stride);
  b.f("const iot* Xb = X + brow * $;", nbp);
  const std::string mm = std::to_string(m);
  if (pair) {
    // conj of the Hermitian extension, bin 0 taken as real.
    b.range("j", "tid", mm, "TPF", [&](const std::string& j) {
      b.line("cplx u;");
      b.f("if ($ <= $) {", j, m / 2);
      b.f("iot ta = Xb[$];", j);
      b.f("u = cmk(($)ta.x, $ == 0 ? ($)0 : -($)ta.y);", S, j, S, S);
      b.line("} else {");
      b.f("iot ta = Xb[$ - $];", m, j);
      b.f("u = cmk(($)ta.x, ($)ta.y);", S, S);
      b.line("}");
      b.f("bufA[SHP($)] = u;", j);
    });
  } else {
    ChainedTwiddle tw(b, n, tpf, true);
    tw.before_loop();
    b.range("k", "tid", mm, "TPF", [&](const std::string& k) {
      b.f("iot Xks = Xb[$]; cplx Xk = cmk(($)Xks.x, ($)Xks.y);", k, S, S);
      b.f("iot Xms = Xb[$ - $]; cplx Xmk = cmk(($)Xms.x, ($)Xms.y);", m, k, S, S);
      b.f("if ($ == 0) { Xk.y = ($)0; Xmk.y = ($)0; }", k, S, S);
      b.f("$ er = ($)0.5 * (Xk.x + Xmk.x), ei = ($)0.5 * (Xk.y - Xmk.y);", S, S, S);
      b.f("$ dr = ($)0.5 * (Xk.x - Xmk.x), di = ($)0.5 * (Xk.y + Xmk.y);", S, S, S);
      const std::string w = tw.at(k);
      b.f("$ twr = $.x, twi = $.y;", S, w, w);
      b.f("$ tr = -(twr * di + twi * dr), ti = twr * dr - twi * di;", S);
      b.f("bufA[SHP($)] = cmk(er + tr, -(ei + ti));", k);
      tw.step();
    });
  }
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", m, sched, tpf, false);
  b.line("if (batch >= nrows) return;");
  b.range("j", "tid", mm, "TPF", [&](const std::string& j) {
    b.f("cplx r = $[SHP($)];", fin, j);
    if (pair) {
      b.f("out[batch * $ + $] = ($)(r.x * INVSC);", n, j, ost);
    } else {
      b.f("out[batch * $ + 2 * $] = ($)(r.x * INVSC);", n, j, ost);
      b.f("out[batch * $ + 2 * $ + 1] = ($)(-r.y * INVSC);", n, j, ost);
    }
  });
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace welkor::codegen
