#pragma once
// FFTs of rows too long for one block: N = n1 * n2 in two launches over a scratch buffer
// (column transforms of length n2 with the inter-stage twiddles, then column transforms of
// length n1), and the mirror kernel that takes the place of the second launch for a real
// row read as N/2 complex values, pairing each column with its mirror so Z[k] and Z[M-k]
// meet in shared memory. Each block transforms T columns of one row (blockIdx.y) with the
// batched Stockham sub-transforms, element k of column t at shbuf[RSP(k * T + t)].
#include <sstream>
#include <string>
#include <vector>

#include "codegen/backend.hpp"
#include "codegen/builder.hpp"
#include "codegen/dialect.hpp"
#include "codegen/fft/stockham.hpp"
#include "codegen/prologue.hpp"
#include "codegen/schedule.hpp"

namespace welkor::codegen {

// Complex shared slots of T interleaved columns of length L under the RSP padding.
inline int factor_shared_elems(int T, int L) {
  const int n = T * L;
  return n + ((n - 1) >> 4) + 1;
}

// Threads per block of a two-factor or mirror kernel over `elems` complex values.
inline int factor_block_threads(int elems) {
  return elems < 2048 ? 128 : elems > 16399 ? 1024 : elems / 16;
}

namespace factor_detail {

inline std::string factor_prelude(const Backend& be, Dtype dt, Dtype io, int tpf) {
  return be.headers(io == Dtype::F16 ? Dtype::F16 : dt) + emit_cplx_helpers(be, dt) +
         "#define TPF " + std::to_string(tpf) + "\n#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n";
}

inline std::string factor_head(const Backend& be, int tpf, const std::string& name,
                               const std::string& in_t, const std::string& out_t) {
  return be.kernel_prefix() + be.launch_bounds(tpf) + " " + name + "(" + be.in_ptr(in_t) +
         " x, " + be.out_ptr(out_t) + " out, " + be.arg_ptr(true, "cplx", "tw", 2) + ", " +
         be.arg_scalar("int", "nrows", 3) + be.kernel_extra_params("", "") + ") {\n  " +
         be.shared_decl("cplx", "shbuf") + "\n";
}

}  // namespace factor_detail

// One of the two kernels welkor_fft(x, out, tw, nrows) of the N = n1 * n2 point FFT: the
// first stage (stage2 false) reads rows of N elements, transforms column c (elements
// k * n1 + c) over k, multiplies output k2 by exp(-2 pi i c k2 / N) and writes it at
// c * n2 + k2 of an N-element scratch row in the compute precision; the second stage
// transforms the scratch columns (elements k * n2 + c) and writes bin k1 * n2 + c. The
// inverse conjugates at the first load and at the last store (scaled by 1/N). Launch: grid
// (F / T, rows), F = n1 (first stage) or n2 (second), tpf threads, factor_shared_elems(T,
// L) complex slots, L the other factor; tw the length-N table (read by F64 only).
// nrows is not read: the grid's y dimension is the row count.
inline std::string emit_fft_factor(int N, int n1, int n2, bool stage2, int T, int tpf, Dtype dt,
                                   const Backend& be, bool inverse, Dtype io) {
  if (io != Dtype::F16) io = dt;
  const int L = stage2 ? n1 : n2, F = stage2 ? n2 : n1;
  const std::string S = be.scalar(dt), iot = io == dt ? "cplx" : be.vec2(io);
  const std::string in_t = stage2 ? "cplx" : iot, out_t = stage2 ? iot : "cplx";
  std::ostringstream o;
  o << factor_detail::factor_prelude(be, dt, io, tpf);
  if (stage2 && inverse) o << "#define INVSC ((" << S << ")(1.0 / " << N << "))\n";
  o << factor_detail::factor_head(be, tpf, "welkor_fft", in_t, out_t);

  int leftover;
  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", factorize(L, leftover));
  b.f("int tid = $;", be.tid_in_block());
  b.f("int t0 = $ * $;", be.block_x(), T);
  b.f("I64 row = $;", be.block_y());
  b.line("TG cplx* scb = shbuf;");
  b.f("const DEV $* xb = x + row * $;", in_t, N);
  b.f("DEV $* ob = out + row * $;", out_t, N);
  const bool v4 = be.vector_loads() && dt == Dtype::F32 && io == dt && T > 1 && L % 2 == 0 &&
                  T % 2 == 0 && F % 2 == 0 && N % 2 == 0;
  const std::string neg = inverse && !stage2 ? "-" : "";
  const int Th = T / 2;
  if (v4) {
    b.range("i", "tid", std::to_string(T * L / 2), "TPF", [&](const std::string& i) {
      b.f("float4 q = ((const float4*)(xb + (I64)($ / $) * $ + t0))[$ % $];", i, Th, F, i, Th);
      b.f("int sb = ($ / $) * $ + 2 * ($ % $);", i, Th, T, i, Th);
      b.f("scb[RSP(sb)] = cmk(q.x, $q.y);", neg);
      b.f("scb[RSP(sb + 1)] = cmk(q.z, $q.w);", neg);
    });
  } else {
    b.range("i", "tid", std::to_string(T * L), "TPF", [&](const std::string& i) {
      b.f("$ g = xb[(I64)($ / $) * $ + t0 + ($ % $)];", in_t, i, T, F, i, T);
      b.f(neg.empty() ? "scb[RSP($)] = cmk(($)g.x, ($)g.y);" : "scb[RSP($)] = cmk(($)g.x, -($)g.y);",
          i, S, S);
    });
  }
  b.barrier();
  emit_batched_stockham(b, "scb", T, L, tpf);
  if (!stage2) {
    if (v4) {
      b.range("i", "tid", std::to_string(T * L / 2), "TPF", [&](const std::string& i) {
        b.f("int k2 = 2 * ($ % $); int t = $ / $;", i, L / 2, i, L / 2);
        b.f("cplx va = scb[RSP(k2 * $ + t)];", T);
        b.f("cplx vb = scb[RSP((k2 + 1) * $ + t)];", T);
        Val wa = b.twiddle("((t0 + t) * k2)", N, false, false);
        Val wb = b.twiddle("((t0 + t) * (k2 + 1))", N, false, false);
        Val ra = b.cmul(Builder::expr("va", Val::Complex), wa);
        Val rb = b.cmul(Builder::expr("vb", Val::Complex), wb);
        b.f("float4 q; q.x = $.x; q.y = $.y; q.z = $.x; q.w = $.y;", ra, ra, rb, rb);
        b.f("((float4*)(ob + (I64)(t0 + t) * $))[k2 / 2] = q;", L);
      });
    } else {
      b.range("i", "tid", std::to_string(T * L), "TPF", [&](const std::string& i) {
        b.f("int k2 = $ % $; int t = $ / $;", i, L, i, L);
        b.f("cplx v = scb[RSP(k2 * $ + t)];", T);
        Val w = b.twiddle("((t0 + t) * k2)", N, false, false);
        Val p = b.cmul(Builder::expr("v", Val::Complex), w);
        b.f("ob[(I64)(t0 + t) * $ + k2] = $;", L, p);
      });
    }
  } else {
    const std::string ns = inverse ? "-" : "", ss = inverse ? " * INVSC" : "";
    if (v4) {
      b.range("i", "tid", std::to_string(T * L / 2), "TPF", [&](const std::string& i) {
        b.f("int k1 = $ / $; int u2 = $ % $;", i, Th, i, Th);
        b.f("cplx va = scb[RSP(k1 * $ + 2 * u2)];", T);
        b.f("cplx vb = scb[RSP(k1 * $ + 2 * u2 + 1)];", T);
        b.f("float4 q; q.x = va.x$; q.y = $va.y$; q.z = vb.x$; q.w = $vb.y$;", ss, ns, ss, ss, ns,
            ss);
        b.f("((float4*)(ob + (I64)k1 * $ + t0))[u2] = q;", F);
      });
    } else {
      b.range("i", "tid", std::to_string(T * L), "TPF", [&](const std::string& i) {
        b.f("int k1 = $ / $; int t = $ % $;", i, T, i, T);
        b.f("cplx v = scb[RSP(k1 * $ + t)];", T);
        b.f("ob[(I64)k1 * $ + t0 + t] = $;", F,
            inverse ? be.pack_complex(io, "v.x * INVSC", "-v.y * INVSC")
                    : be.pack_complex(io, "v.x", "v.y"));
      });
    }
  }
  o << b.str() << "}\n";
  return o.str();
}

// Second launch of the forward real FFT of length 2M read as z[p] = x[2p] + i x[2p+1]:
// welkor_rfft2(x, out, tw, nrows) takes the first-stage output of the M = m1 * m2 point
// complex FFT (emit_fft_factor, n1 = m1, n2 = m2, M values per row), transforms columns
// u0 .. u0 + T - 1 together with their mirror columns (m2 - c) mod m2, and writes bins k and
// M - k of the M + 1 bins of each real row. Every bin is written exactly once: columns
// above m2 / 2 (the last block's extra columns) write nothing, column m2 / 2 writes its own
// bins only, and column 0 writes the mirror bin only for bin M. Launch: grid (m2 / (2T) +
// 1, rows), tpf threads, factor_shared_elems(2T, m1) complex slots; m2 even, T divides
// m2 / 2; tw the length-2M table (read by F64 only).
inline std::string emit_rfft_mirror2(int M, int m1, int m2, int T, int tpf, Dtype dt,
                                     const Backend& be, Dtype io) {
  if (io != Dtype::F16) io = dt;
  const int N = 2 * M, R = 2 * T;
  const std::string S = be.scalar(dt), out_t = io == dt ? "cplx" : be.vec2(io);
  std::ostringstream o;
  o << factor_detail::factor_prelude(be, dt, io, tpf);
  o << factor_detail::factor_head(be, tpf, "welkor_rfft2", "cplx", out_t);

  int leftover;
  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", factorize(m1, leftover));
  b.f("int tid = $;", be.tid_in_block());
  b.f("int u0 = $ * $;", be.block_x(), T);
  b.f("I64 row = $;", be.block_y());
  b.line("TG cplx* scb = shbuf;");
  b.f("const DEV cplx* xb = x + row * $;", M);
  b.f("DEV $* ob = out + row * $;", out_t, M + 1);
  b.range("i", "tid", std::to_string(R * m1), "TPF", [&](const std::string& i) {
    b.f("int r = $ % $; int p = $ / $;", i, R, i, R);
    b.f("int c = r < $ ? u0 + r : ($ - (u0 + r - $)) % $;", T, m2, T, m2);
    b.f("scb[RSP($)] = xb[(I64)p * $ + c];", i, m2);
  });
  b.barrier();
  emit_batched_stockham(b, "scb", R, m1, tpf);
  b.range("i", "tid", std::to_string(T * m1), "TPF", [&](const std::string& i) {
    b.f("int k1 = $ / $; int t = $ % $;", i, T, i, T);
    b.line("int c = u0 + t;");
    b.f("if (c <= $) {", m2 / 2);
    b.f("int kp = c == 0 ? ($ - k1) % $ : $ - 1 - k1;", m1, m1, m1);
    b.f("cplx zk = scb[RSP(k1 * $ + t)];", R);
    b.f("cplx zn = scb[RSP(kp * $ + $ + t)];", R, T);
    b.f("$ er = ($)0.5 * (zk.x + zn.x), ei = ($)0.5 * (zk.y - zn.y);", S, S, S);
    b.f("$ or_ = ($)0.5 * (zk.x - zn.x), oi = ($)0.5 * (zk.y + zn.y);", S, S, S);
    b.f("int k = k1 * $ + c;", m2);
    Val w = b.twiddle("k", N, false, false);
    b.f("$ tr = $.x * or_ - $.y * oi;", S, w, w);
    b.f("$ ti = $.x * oi + $.y * or_;", S, w, w);
    b.f("ob[k] = $;", be.pack_complex(io, "er + ti", "ei - tr"));
    b.f("if ((c > 0 && c < $) || (c == 0 && k1 == 0)) {", m2 / 2);
    b.f("int km = $ - k;", M);
    Val w2 = b.twiddle("km", N, false, false);
    b.f("$ t2r = $.x * or_ + $.y * oi;", S, w2, w2);
    b.f("$ t2i = $.y * or_ - $.x * oi;", S, w2, w2);
    b.f("ob[km] = $;", be.pack_complex(io, "er - t2i", "t2r - ei"));
    b.line("}");
    b.line("}");
  });
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace welkor::codegen
