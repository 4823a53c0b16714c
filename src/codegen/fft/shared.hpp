#pragma once
// Shared-memory FFTs: the Stockham pass driver that transforms one row in place in block
// memory, and the generic batched complex kernel welkor_fft built on it. Launchers never
// launch an empty batch (rows past the end are clamped to row nrows - 1).
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/backend.hpp"
#include "codegen/builder.hpp"
#include "codegen/dialect.hpp"
#include "codegen/epilogue.hpp"
#include "codegen/fft/rader.hpp"
#include "codegen/fft/stockham.hpp"
#include "codegen/prologue.hpp"
#include "codegen/schedule.hpp"

namespace welkor::codegen {

namespace shared_detail {

// Radix r prime > 13 without Rader: every output a full r-term sum by one thread.
inline void emit_direct_prime_stage(Builder& b, const std::string& buf, int M, int r, int Ls,
                                    int tpf) {
  const int Nt = M / r, rLs = r * Ls, outs = (M + tpf - 1) / tpf;
  b.fraw("  {  // cooperative direct radix-$ prime (Ls=$)\n", r, Ls);
  std::vector<std::string> ois(outs), accs(outs);
  for (int s = 0; s < outs; ++s) {
    ois[s] = b.fresh("oi");
    accs[s] = b.fresh("acc");
    b.f("int $ = tid + $;", ois[s], s * tpf);
    b.f("cplx $;", accs[s]);
    b.fraw("  if ($ < $) {\n", ois[s], M);
    const std::string bt = b.fresh("bt"), bo = b.fresh("bo"), bi = b.fresh("bi"),
                      ph = b.fresh("ph");
    b.f("int $ = $ / $;", bt, ois[s], r);
    b.f("int $ = $ % $;", bo, ois[s], r);
    b.f("int $ = $ % $;", bi, bt, Ls);
    b.f("int $ = $ + $ * $;", ph, bi, bo, Ls);
    b.f("$ = $[SHP($)];", accs[s], buf, bt);
    Val w1 = b.twiddle(ph, rLs, false, false);
    Val w = w1;
    for (int a = 1; a < r; ++a) {
      if (a > 1) w = b.cmul(w, w1);
      Val term = b.cmul(w, Builder::expr(buf + "[SHP(" + bt + " + " + std::to_string(a * Nt) + ")]",
                                         Val::Complex));
      b.f("$ = cadd($, $);", accs[s], accs[s], term);
    }
    b.raw("  }\n");
  }
  b.barrier();
  for (int s = 0; s < outs; ++s) {
    b.fraw("  if ($ < $) {\n", ois[s], M);
    const std::string bt = b.fresh("bt"), bo = b.fresh("bo"), bi = b.fresh("bi"),
                      bj = b.fresh("bj");
    b.f("int $ = $ / $;", bt, ois[s], r);
    b.f("int $ = $ % $;", bo, ois[s], r);
    b.f("int $ = $ % $;", bi, bt, Ls);
    b.f("int $ = $ / $;", bj, bt, Ls);
    b.f("$[SHP($*$ + $*$ + $)] = $;", buf, bj, rLs, bo, Ls, bi, accs[s]);
    b.raw("  }\n");
  }
  b.barrier();
  b.raw("  }\n");
}

}  // namespace shared_detail

// In-place self-sorting FFT of the M-point row buf[SHP(i)] by the tpf threads of the row,
// one stage per radix of `sched` (product M). A prime radix above 13 must stand last; it
// takes the cooperative Rader stage (scratch behind the row), or the direct form when
// WELKOR_RADER_DIRECT is set. Both prime forms are forward only, so an inverse request with
// such a radix throws std::logic_error. Returns buf.
inline std::string emit_stockham_passes(Builder& b, std::string buf, int M,
                                        const std::vector<int>& sched, int tpf, bool inverse) {
  if (inverse)
    for (int r : sched)
      if (is_rader_prime(r))
        throw std::logic_error("stockham passes: prime radix " + std::to_string(r) +
                               " has a forward form only");
  int Ls = 1;
  for (int r : sched) {
    if (is_rader_prime(r)) {
      if (std::getenv("WELKOR_RADER_DIRECT"))
        shared_detail::emit_direct_prime_stage(b, buf, M, r, Ls, tpf);
      else
        emit_coop_rader(b, buf, M, r, Ls, tpf);
    } else {
      emit_inplace_stage(b, buf, M, r, Ls, tpf,
                         "in-place radix-" + std::to_string(r) + " (Ls=" + std::to_string(Ls) + ")",
                         inverse);
    }
    Ls *= r;
  }
  return buf;
}

// Complex shared-memory slots of one row of the batched complex kernel.
inline int mixed_fft_stride(int N) {
  return N + (use_mixed_bank_pad() ? N / 16 + 1 : 0) + rader_scratch(N);
}

// Generic batched complex FFT welkor_fft(x, out, tw, nrows): rpb rows of N elements per
// block, TPF threads per row, loaded into shared memory, transformed by the forward passes
// of `sched` and stored. The inverse is conj(FFT(conj x)) / N. Launch: ceil(nrows / rpb)
// blocks of tpf * rpb threads and rpb * mixed_fft_stride(N) * sizeof(cplx) shared bytes.
inline std::string emit_mixed_fft(int N, const std::vector<int>& sched, Dtype dt, int tpf,
                                  const Backend& be, bool inverse, int rpb, Dtype io) {
  if (io != Dtype::F16) io = dt;
  const std::string S = be.scalar(dt);
  const int stride = mixed_fft_stride(N);
  std::ostringstream o;
  o << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt);
  o << "typedef " << (io == dt ? std::string("cplx") : be.vec2(io)) << " iot;\n";
  o << "#define TPF " << tpf << "\n";
  if (inverse) o << "#define INVSC ((" << S << ")(1.0 / " << N << "))\n";
  o << shp_def();
  o << be.kernel_prefix() << " __launch_bounds__(" << tpf * rpb << ") welkor_fft("
    << be.in_ptr("iot") << " x, " << be.out_ptr("iot") << " out, "
    << be.arg_ptr(true, "cplx", "tw", 2) << ", " << be.arg_scalar("int", "nrows", 3) << ") {\n";
  o << "  " << be.shared_decl("cplx", "shbuf") << "\n";

  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", sched);
  const std::string tx = be.tid_in_block();
  b.f("int tid = $ % TPF;", tx);
  b.f("long long batch = (long long)$ * $ + $ / TPF;", be.block_x(), rpb, tx);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* bufA = shbuf + ($ / TPF) * $;", tx, stride);
  b.f("const iot* xb = x + brow * $;", N);

  const bool vec4 = dt == Dtype::F32 && io == Dtype::F32;
  // 16-byte asynchronous copies need 16-byte-aligned shared destinations: no bank padding
  // and a row stride that keeps every row on a 16-byte boundary.
  const bool async_ok = !use_mixed_bank_pad() && (stride * cbytes_of(dt)) % 16 == 0;
  const std::string neg = inverse ? "-" : "";
  const std::string half_n = std::to_string(N / 2), full_n = std::to_string(N);
  auto float4_load = [&](const std::string& i) {
    b.f("float4 t = ((const float4*)xb)[$];", i);
    b.f("bufA[SHP(2 * $)] = cmk(t.x, $t.y);", i, neg);
    b.f("bufA[SHP(2 * $ + 1)] = cmk(t.z, $t.w);", i, neg);
  };
  auto elem_load = [&](const std::string& i) {
    b.f("iot v = xb[$]; bufA[SHP($)] = cmk(($)v.x, $($)v.y);", i, i, S, neg, S);
  };
  auto async_block = [&](const std::string& bound, const std::function<void(const std::string&)>& async,
                         const std::function<void(const std::string&)>& regs) {
    b.line("#if __CUDA_ARCH__ >= 800");
    b.range("i", "tid", bound, "TPF", async);
    b.line("asm volatile(\"cp.async.commit_group;\");");
    b.line("asm volatile(\"cp.async.wait_group 0;\");");
    b.line("#else");
    b.range("i", "tid", bound, "TPF", regs);
    b.line("#endif");
  };
  if (vec4 && N % 2 == 0 && (inverse || !async_ok)) {
    b.range("i", "tid", half_n, "TPF", float4_load);
  } else if (vec4 && N % 2 == 0) {
    async_block(
        half_n,
        [&](const std::string& i) {
          b.f("{ unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[SHP(2 * $)]);", i);
          b.f("  asm volatile(\"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), "
              "\"l\"(((const float4*)xb) + $)); }",
              i);
        },
        float4_load);
  } else if (io == Dtype::F16 && N % 4 == 0) {
    b.range("i", "tid", std::to_string(N / 4), "TPF", [&](const std::string& i) {
      b.f("float4 t = ((const float4*)xb)[$];", i);
      b.line("const iot* hp = (const iot*)&t;");
      for (int k = 0; k < 4; ++k)
        b.f("bufA[SHP(4 * $ + $)] = cmk(($)hp[$].x, $($)hp[$].y);", i, k, S, k, neg, S, k);
    });
  } else if (dt == Dtype::F64 && io == Dtype::F64 && !inverse && async_ok) {
    async_block(
        full_n,
        [&](const std::string& i) {
          b.f("{ unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[SHP($)]);", i);
          b.f("  asm volatile(\"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), "
              "\"l\"(xb + $)); }",
              i);
        },
        [&](const std::string& i) { b.f("bufA[SHP($)] = xb[$];", i, i); });
  } else {
    b.range("i", "tid", full_n, "TPF", elem_load);
  }
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", N, sched, tpf, false);
  b.line("if (batch >= nrows) return;");

  const std::string scale = inverse ? " * INVSC" : "";
  if (io == Dtype::F16 && N % 4 == 0) {
    b.range("i", "tid", std::to_string(N / 4), "TPF", [&](const std::string& i) {
      b.line("float4 t; iot* hp = (iot*)&t;");
      for (int k = 0; k < 4; ++k) {
        const std::string r = "r" + std::to_string(k);
        b.f("cplx $ = $[SHP(4 * $ + $)];", r, fin, i, k);
        b.f("hp[$] = $;", k, be.pack_complex(io, r + ".x" + scale, neg + "(" + r + ".y" + scale + ")"));
      }
      b.f("((float4*)(out + batch * $))[$] = t;", N, i);
    });
  } else if (vec4 && N % 2 == 0) {
    b.range("i", "tid", half_n, "TPF", [&](const std::string& i) {
      b.f("cplx a = $[SHP(2 * $)]; cplx c = $[SHP(2 * $ + 1)];", fin, i, fin, i);
      b.f("((float4*)(out + batch * $))[$] = make_float4(a.x$, $(a.y$), c.x$, $(c.y$));", N, i,
          scale, neg, scale, scale, neg, scale);
    });
  } else {
    b.range("i", "tid", full_n, "TPF", [&](const std::string& i) {
      const std::string st =
          store_stmt(be, OutMode::Complex, io, S, "out[batch * " + full_n + " + " + i + "]",
                     "r.x" + scale, inverse ? "-(r.y * INVSC)" : "r.y");
      b.f("cplx r = $[SHP($)]; $", fin, i, st);
    });
  }
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace welkor::codegen
