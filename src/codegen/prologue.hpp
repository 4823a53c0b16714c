#pragma once
// First half of the STFT-family kernels: prelude, thread and frame indices, the
// windowed reflect-padded frame load, overlap envelope loops and twiddle staging.
#include <functional>
#include <string>
#include <vector>

#include "codegen/backend.hpp"
#include "codegen/builder.hpp"
#include "codegen/dialect.hpp"
#include "codegen/schedule.hpp"
#include "codegen/spec.hpp"
#include "codegen/window.hpp"

namespace welkor::codegen {

// Half-precision header when any of the three precisions is F16, the complex helpers,
// the L-bit reversal brev (2^L >= n_fft/2) and the reflect macro.
inline std::string emit_prelude(const Spec& s, const Backend& be) {
  const bool f16 =
      s.dtype == Dtype::F16 || s.in_dtype == Dtype::F16 || s.out_dtype == Dtype::F16;
  return be.headers(f16 ? Dtype::F16 : s.dtype) + emit_cplx_helpers(be, s.dtype) +
         be.func_qual() + be.u32() + " brev(" + be.u32() + " x){return " + be.bit_reverse("x") +
         " >> (32 - " + std::to_string(ilog2(s.n_fft / 2)) + ");}\n" + emit_refl_macro(s.pad);
}

// One frame per block; blocks past the last frame leave at once.
inline void emit_frame_ids(Builder& b) {
  const Backend& be = b.be();
  b.f("int tid = $;", be.tid_in_block());
  b.f("int frame = $;", be.block_x());
  b.f("int batch = $;", be.block_y());
  b.line("if (frame >= NF) return;");
}

// F frames of TPF threads per block. No early return: every thread takes part in the
// loads and barriers, and reads and stores are guarded by frame < NFRAMES.
inline void emit_fpb_frame_ids(Builder& b) {
  const Backend& be = b.be();
  b.f("int f_local = $ / TPF;", be.tid_in_block());
  b.f("int tid = $ % TPF;", be.tid_in_block());
  b.f("int frame = $ * F + f_local;", be.block_x());
  b.f("int batch = $;", be.block_y());
}

// First and last frame t0..t1 covering the padded output position p.
inline void emit_t0t1(Builder& b, const Spec& s) {
  b.f("int t0 = (int)((p - $ + $ - 1) / $); if (t0 < 0) t0 = 0;", s.n_fft - 1, s.hop, s.hop);
  b.f("int t1 = (int)(p / $); if (t1 > NF-1) t1 = NF-1;", s.hop);
}

// env += w^2 over the covering frames; `extra` writes further lines into the loop.
inline void emit_env_sum(Builder& b, const Spec& s, const std::function<void()>& extra) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype);
  b.line("for (int t=t0; t<=t1; t++) {");
  b.f("  int j = (int)(p - (I64)t*$);", s.hop);
  b.f("  $ w = $; env += w*w;", sc, window_expr(s, be, sc, "j"));
  if (extra) extra();
  b.line("}");
}

// Loads the frame as N = n_fft/2 complex values (even samples real, odd imaginary),
// windowed, into the bit-reversed padded slots of `sh`. In single precision, frames
// wholly inside an even-length signal are read two samples per load.
inline void emit_load(Builder& b, const Spec& s) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype);
  const std::string ic = s.in_dtype == s.dtype ? "" : "(" + sc + ")";
  const bool vec_ok = be.vector_loads() && s.dtype == Dtype::F32 && s.in_dtype == Dtype::F32 &&
                      s.hop % 2 == 0 && s.pad % 2 == 0;
  auto scalar_load = [&] {
    b.f("v0 = $yb[refl(frame*$ + s0)] * $;", ic, s.hop, window_expr(s, be, sc, "s0"));
    b.f("v1 = $yb[refl(frame*$ + s1)] * $;", ic, s.hop, window_expr(s, be, sc, "s1"));
  };
  b.range("i", "tid", std::to_string(s.N()), "TPF", [&](const std::string& i) {
    b.f("int s0 = 2*$, s1 = 2*$ + 1;", i, i);
    b.f("$ v0 = ($)0, v1 = ($)0;", sc, sc, sc);
    b.if_("frame < NFRAMES", [&] {
      if (!vec_ok) return scalar_load();
      b.f("int _s = frame*$ - $ + s0;", s.hop, s.pad);
      b.fraw("  if ((SIG_LEN & 1)==0 && _s >= 0 && frame*$ - $ + $ <= SIG_LEN && frame*$ >= $) {\n",
             s.hop, s.pad, s.n_fft, s.hop, s.pad);
      b.line("float2 ld = *(const float2*)(yb + _s);");
      b.f("v0 = ld.x * $;", window_expr(s, be, sc, "s0"));
      b.f("v1 = ld.y * $;", window_expr(s, be, sc, "s1"));
      b.raw("  } else {\n");
      scalar_load();
      b.raw("  }\n");
    });
    b.f("sh[SHP(brev($))] = cmk(v0, v1);", i);
  });
  b.barrier();
}

// Points twsh at the twiddle table: the global table itself, or a copy staged in
// shared memory. The caller places a barrier before the first read.
inline void emit_lut_stage(Builder& b, const Spec& s) {
  if (!s.use_lut) return;
  if (s.lut_global) {
    b.line("const cplx* twsh = tw;");
    return;
  }
  b.line("cplx* twsh = sh_all;");
  const Backend& be = b.be();
  b.range("i", be.tid_in_block(), "TWN", be.block_dim(),
          [&](const std::string& i) { b.f("twsh[$] = tw[$];", i, i); });
}

// Registers the double-precision device table `tw`: D twiddles, followed by the P - 1
// twiddles of the Rader transform when the schedule holds a Rader prime P.
inline void register_f64_luts(Builder& b, Dtype dt, int D, const std::string& tw,
                              const std::vector<int>& sched) {
  if (dt != Dtype::F64) return;
  b.set_lut_table(D, tw);
  if (int p = rader_prime_of(sched))
    b.set_lut_table(p - 1, "(" + tw + " + " + std::to_string(D) + ")");
}

}  // namespace welkor::codegen
