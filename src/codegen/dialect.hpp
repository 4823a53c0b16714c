#pragma once
// Common preamble of the generated kernels: dialect typedefs and macros, the complex
// type with its helpers, and the reflect-padding index macro.
#include <string>

#include "codegen/backend.hpp"

namespace welkor::codegen {

inline std::string emit_dialect_defs(const Backend& be) {
  return "typedef " + be.i64() + " I64;\n#define TG " + be.tg_qual() + "\n#define DEV " +
         be.dev_qual() + "\n";
}

// Starts with emit_dialect_defs; the helper bodies are the same for every precision.
inline std::string emit_cplx_helpers(const Backend& be, Dtype dt) {
  const std::string s = be.scalar(dt), q = be.func_qual();
  return emit_dialect_defs(be) + "typedef " + be.vec2(dt) + " cplx;\n" + q + "cplx cmk(" + s +
         " r, " + s + " i){cplx z;z.x=r;z.y=i;return z;}\n" + q +
         "cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n" + q +
         "cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n" + q +
         "cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n";
}

// refl(pos): index into the unpadded signal of position pos of the padded one,
// mirrored once at each end without repeating the edge sample. The kernel
// declares SIG_LEN.
inline std::string emit_refl_macro(int pad) {
  return "#define PAD " + std::to_string(pad) +
         "\n#define refl(pos) ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + SIG_LEN ? "
         "(2*SIG_LEN - 2 + PAD) - (pos) : (pos) - PAD))\n";
}

}  // namespace welkor::codegen
