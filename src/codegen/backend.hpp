/*
 * Turns a precision and some operand names into pieces of CUDA source text; nothing here touches a
 * GPU. A Builder holds a dialect by const reference, and the kernel generators paste the returned
 * strings into the text they assemble, so spacing and semicolons are part of each result. The base
 * class answers with an empty string or a CUDA default, and the CUDA dialect replaces the first
 * group and inherits the rest. Kernel text is hashed into cache names, so equal arguments must
 * keep giving equal text within a process.
 */
#pragma once
// Precision and output-mode enums, the named-value record and the dialect that
// supplies every target-specific piece of generated kernel text.
#include <string>

#include "codegen/env.hpp"

namespace welkor::codegen {

enum class Dtype : int { F16 = 0, F32 = 1, F64 = 2 };

enum class OutMode : int { Complex = 0, Magnitude = 1, Power = 2, DB = 3 };

// A value of the generated kernel: a variable name or any expression text.
struct Val {
  enum Kind : int { Scalar = 0, Complex = 1, Int = 2, Float = 3 };
  // Pasted without added parentheses: Builder::cscale appends ".x*" to it, so "a + b" would become
  // "a + b.x*...". Compound expressions must bring their own.
  std::string name;
  Kind kind;
};

// Whole-string, case-sensitive; every unknown name is Complex.
inline OutMode outmode_from(const std::string& m) {
  if (m == "magnitude") return OutMode::Magnitude;
  if (m == "power") return OutMode::Power;
  if (m == "db") return OutMode::DB;
  return OutMode::Complex;
}

// Bytes of one complex element.
inline int cbytes_of(Dtype d) {
  // Two components of 2, 8 or 4 bytes each, in the order of these returns.
  if (d == Dtype::F16) return 4;
  if (d == Dtype::F64) return 16;
  return 8;
}

// Smallest k >= 0 with 2^k >= n.
inline int ilog2(int n) {
  // n = 5 passes 1, 2 and 4 and stops at 8, giving 3; n <= 1, negatives included, gives 0. The
  // 64-bit shift matters near INT_MAX, where k reaches 31 and an int shift would overflow.
  int k = 0;
  while ((1LL << k) < static_cast<long long>(n)) ++k;
  return k;
}

// Dialect interface. The order of the virtual operations is fixed; a dialect
// overrides the target texts (headers .. pack_real) and may keep the rest.
class Backend {
 public:
  virtual ~Backend() = default;

  // An operation that a dialect leaves out still compiles, and its empty string goes into the
  // kernel text.
  virtual std::string headers(Dtype) const { return {}; }
  virtual std::string scalar(Dtype) const { return {}; }
  virtual std::string vec2(Dtype) const { return {}; }
  virtual std::string kernel_prefix() const { return {}; }
  virtual std::string launch_bounds(int) const { return {}; }
  virtual std::string in_ptr(const std::string&) const { return {}; }
  virtual std::string out_ptr(const std::string&) const { return {}; }
  virtual std::string shared_decl(const std::string&, const std::string&) const { return {}; }
  virtual std::string tid_in_block() const { return {}; }
  virtual std::string block_x() const { return {}; }
  virtual std::string block_y() const { return {}; }
  virtual std::string block_dim() const { return {}; }
  virtual std::string barrier() const { return {}; }
  virtual std::string sincos(Dtype, const std::string&, const std::string&,
                             const std::string&) const { return {}; }
  virtual std::string shuffle_xor(const std::string&, const std::string&) const { return {}; }
  virtual std::string log10f_(const std::string&) const { return {}; }
  virtual std::string sqrtf_(const std::string&) const { return {}; }
  virtual std::string cos_(Dtype, const std::string&) const { return {}; }
  virtual std::string atomic_add(const std::string&, const std::string&) const { return {}; }
  virtual int warp_size() const { return 32; }
  virtual std::string pack_complex(Dtype, const std::string&, const std::string&) const {
    return {};
  }
  virtual std::string pack_real(Dtype, const std::string&) const { return {}; }

  // The trailing space is needed: emit_cplx_helpers puts the return type directly after it.
  virtual std::string func_qual() const { return "__device__ __forceinline__ "; }
  virtual std::string u32() const { return "unsigned"; }
  virtual std::string i64() const { return "long long"; }
  virtual std::string bit_reverse(const std::string& x) const { return "__brev(" + x + ")"; }
  virtual bool vector_loads() const { return true; }
  virtual std::string tg_ptr(const std::string& ty) const { return ty + "*"; }
  // Empty here, so the preamble defines TG as nothing and the qualifier vanishes from the kernel
  // text; dev_qual does the same for DEV.
  virtual std::string tg_qual() const { return {}; }
  virtual std::string dev_qual() const { return {}; }
  // The index is the argument's place in the kernel's parameter list, which this text does not
  // need. Separating commas are the caller's.
  virtual std::string arg_ptr(bool is_const, const std::string& ty, const std::string& name,
                              int /*idx*/) const {
    return (is_const ? "const " : "") + ty + "* __restrict__ " + name;
  }
  virtual std::string arg_scalar(const std::string& ty, const std::string& name,
                                 int /*idx*/) const {
    return ty + " " + name;
  }
  virtual std::string kernel_builtins() const { return {}; }
  virtual std::string kernel_extra_params(const std::string&, const std::string&) const {
    return {};
  }
  // The array has no size, so its bytes are set at launch. CUDA starts all such arrays of a kernel
  // at the same address, so two of them would overlap.
  virtual std::string shared_body(const std::string& ty, const std::string& name) const {
    return "extern __shared__ " + ty + " " + name + "[];";
  }
};

class CudaBackend : public Backend {
 public:
  ~CudaBackend() override {}

  std::string headers(Dtype d) const override {
    return d == Dtype::F16 ? "#include <cuda_fp16.h>\n" : "";
  }
  std::string scalar(Dtype d) const override {
    return by_dtype(d, "__half", "float", "double");
  }
  std::string vec2(Dtype d) const override {
    return by_dtype(d, "__half2", "float2", "double2");
  }
  // C linkage keeps the kernel's name unmangled, so it can be looked up as written.
  std::string kernel_prefix() const override { return "extern \"C\" __global__ void"; }
  std::string launch_bounds(int block) const override {
    // Minimum blocks per multiprocessor, fixed at the first call.
    static const int min_blocks = [] {
      // Later changes to the variable have no effect. With "2", a block of 256 gives "
      // __launch_bounds__(256, 2)"; unset, without digits or 0, the second bound is left out.
      auto t = env::text("WELKOR_LB2");
      return t ? env::parse_int(*t).value_or(0) : 0;
    }();
    std::string r = " __launch_bounds__(" + std::to_string(block);
    if (min_blocks != 0) r += ", " + std::to_string(min_blocks);
    return r + ")";
  }
  std::string in_ptr(const std::string& ty) const override {
    // __restrict__ promises that this memory is not written through another pointer, so a kernel
    // that updates rows in place takes them through one pointer, as welkor_bgmul does with z.
    return "const " + ty + "* __restrict__";
  }
  std::string out_ptr(const std::string& ty) const override { return ty + "* __restrict__"; }
  std::string shared_decl(const std::string& ty, const std::string& name) const override {
    return shared_body(ty, name);
  }
  std::string tid_in_block() const override { return "threadIdx.x"; }
  std::string block_x() const override { return "blockIdx.x"; }
  std::string block_y() const override { return "blockIdx.y"; }
  std::string block_dim() const override { return "blockDim.x"; }
  std::string barrier() const override { return "__syncthreads();"; }
  std::string sincos(Dtype dt, const std::string& ang, const std::string& c,
                     const std::string& s) const override {
    // CUDA takes the sine pointer first, the reverse of this method's parameters: ("a0", "c1",
    // "s2") in F32 gives "__sincosf(a0, &s2, &c1);". F16 shares the float call, so its angle and
    // results must be float variables.
    return (dt == Dtype::F64 ? "sincos(" : "__sincosf(") + ang + ", &" + s + ", &" + c + ");";
  }
  std::string shuffle_xor(const std::string& v, const std::string& mask) const override {
    // The mask names all 32 lanes, so every thread of the warp must reach the shuffle; in a branch
    // that only some take, the result is undefined.
    return "__shfl_xor_sync(0xffffffffu, " + v + ", " + mask + ")";
  }
  // Single precision only; store_stmt writes log10 itself for double.
  std::string log10f_(const std::string& x) const override { return "log10f(" + x + ")"; }
  std::string sqrtf_(const std::string& x) const override { return "sqrtf(" + x + ")"; }
  std::string cos_(Dtype dt, const std::string& x) const override {
    return (dt == Dtype::F64 ? "cos(" : "__cosf(") + x + ")";
  }
  std::string atomic_add(const std::string& addr, const std::string& val) const override {
    return "atomicAdd(&(" + addr + "), " + val + ");";
  }
  int warp_size() const override { return 32; }
  std::string pack_complex(Dtype out, const std::string& re,
                           const std::string& im) const override {
    // The parentheses make the cast cover the whole operand: "r.x * scale" is multiplied in the
    // compute precision and then converted. Half output goes through float and rounds to nearest.
    if (out == Dtype::F16)
      return "__floats2half2_rn((float)(" + re + "),(float)(" + im + "))";
    if (out == Dtype::F64)
      return "make_double2((double)(" + re + "),(double)(" + im + "))";
    return "make_float2((float)(" + re + "),(float)(" + im + "))";
  }
  std::string pack_real(Dtype out, const std::string& v) const override {
    if (out == Dtype::F16) return "__float2half_rn((float)(" + v + "))";
    if (out == Dtype::F64) return "(double)(" + v + ")";
    return "(float)(" + v + ")";
  }

 private:
  // Every value but F16 and F64 takes the single-precision text.
  static std::string by_dtype(Dtype d, const char* f16, const char* f32, const char* f64) {
    if (d == Dtype::F16) return f16;
    if (d == Dtype::F64) return f64;
    return f32;
  }
};

}  // namespace welkor::codegen
