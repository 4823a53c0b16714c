/*
 * Pins the exact text that the CUDA dialect and the preamble emitters produce. The texts become
 * device source, so a changed space or cast shows up here as a string mismatch before any kernel
 * is compiled. The first tests call one shared constant backend, partly through its interface, and
 * the later ones pass it to the emitters for type definitions, complex helpers and the reflect
 * macro. Index arithmetic that exists only as emitted text is also compiled on the host from the
 * same tokens and compared with a simple loop.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "codegen/backend.hpp"
#include "codegen/dialect.hpp"

using namespace welkor::codegen;

namespace {

const CudaBackend kCuda;
// A value outside the three tested precisions; the dialect is expected to treat it as F32.
const Dtype kOdd = static_cast<Dtype>(7);

TEST(CudaBackend, TypeTextsByPrecision) {
  struct Case {
    Dtype d;
    const char *headers, *scalar, *vec2, *pack_c, *pack_r;
  };
  // For half precision both components are cast to float first, because the CUDA conversion
  // functions take float arguments. The rows for 7 and -1 repeat the F32 texts, so an unknown
  // precision yields usable float code and no header.
  const Case cases[] = {
      {Dtype::F16, "#include <cuda_fp16.h>\n", "__half", "__half2",
       "__floats2half2_rn((float)(a),(float)(b))", "__float2half_rn((float)(v))"},
      {Dtype::F32, "", "float", "float2", "make_float2((float)(a),(float)(b))", "(float)(v)"},
      {Dtype::F64, "", "double", "double2", "make_double2((double)(a),(double)(b))",
       "(double)(v)"},
      {kOdd, "", "float", "float2", "make_float2((float)(a),(float)(b))", "(float)(v)"},
      {static_cast<Dtype>(-1), "", "float", "float2", "make_float2((float)(a),(float)(b))",
       "(float)(v)"},
  };
  for (const auto& c : cases) {
    // Prints the numeric precision with a failure, since all rows share the same assertion lines.
    SCOPED_TRACE(static_cast<int>(c.d));
    EXPECT_EQ(kCuda.headers(c.d), c.headers);
    EXPECT_EQ(kCuda.scalar(c.d), c.scalar);
    EXPECT_EQ(kCuda.vec2(c.d), c.vec2);
    EXPECT_EQ(kCuda.pack_complex(c.d, "a", "b"), c.pack_c);
    EXPECT_EQ(kCuda.pack_real(c.d, "v"), c.pack_r);
  }
}

TEST(CudaBackend, StatementAndSignatureTexts) {
  const Backend& be = kCuda;  // through the interface, as the generators use it
  struct Case {
    std::string got;
    const char* want;
  };
  // Each text is generated while the array is built, so all calls have run before the first
  // comparison. The sincos rows pass the cosine name before the sine name, while the CUDA function
  // takes the sine address first; swapping them would still compile and give wrong values. Half
  // precision uses the float functions. The position passed to arg_ptr and arg_scalar leaves no
  // trace in the text.
  const Case cases[] = {
      {be.kernel_prefix(), "extern \"C\" __global__ void"},
      {be.in_ptr("float"), "const float* __restrict__"},
      {be.out_ptr("cplx"), "cplx* __restrict__"},
      {be.shared_decl("cplx", "sh_all"), "extern __shared__ cplx sh_all[];"},
      {be.shared_body("cplx", "sh_all"), "extern __shared__ cplx sh_all[];"},
      {be.tid_in_block(), "threadIdx.x"},
      {be.block_x(), "blockIdx.x"},
      {be.block_y(), "blockIdx.y"},
      {be.block_dim(), "blockDim.x"},
      {be.barrier(), "__syncthreads();"},
      {be.sincos(Dtype::F32, "a", "c", "s"), "__sincosf(a, &s, &c);"},
      {be.sincos(Dtype::F16, "a", "c", "s"), "__sincosf(a, &s, &c);"},
      {be.sincos(Dtype::F64, "a", "c", "s"), "sincos(a, &s, &c);"},
      {be.shuffle_xor("v", "16"), "__shfl_xor_sync(0xffffffffu, v, 16)"},
      {be.log10f_("x"), "log10f(x)"},
      {be.sqrtf_("x"), "sqrtf(x)"},
      {be.cos_(Dtype::F16, "x"), "__cosf(x)"},
      {be.cos_(Dtype::F32, "x"), "__cosf(x)"},
      {be.cos_(Dtype::F64, "x"), "cos(x)"},
      {be.atomic_add("out[i]", "v"), "atomicAdd(&(out[i]), v);"},
      {be.func_qual(), "__device__ __forceinline__ "},
      {be.u32(), "unsigned"},
      {be.i64(), "long long"},
      {be.bit_reverse("x"), "__brev(x)"},
      {be.tg_ptr("float"), "float*"},
      {be.tg_qual(), ""},
      {be.dev_qual(), ""},
      {be.arg_ptr(false, "float", "x", 3), "float* __restrict__ x"},
      {be.arg_ptr(true, "float", "x", 0), "const float* __restrict__ x"},
      {be.arg_scalar("int", "NF", 5), "int NF"},
      {be.kernel_builtins(), ""},
      {be.kernel_extra_params("cplx", "sh"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // 6+1+3+1+10+1+4 characters: there is no trailing space, so whoever appends a kernel name must
  // add one.
  EXPECT_EQ(be.kernel_prefix().size(), 26u);
  EXPECT_EQ(be.warp_size(), 32);
  EXPECT_TRUE(be.vector_loads());
  // Dialects are destroyed through the interface.
  std::unique_ptr<Backend> owned = std::make_unique<CudaBackend>();
  EXPECT_EQ(owned->scalar(Dtype::F64), "double");
}

TEST(Helpers, ComplexBytesAndCeilLog2) {
  // Two components of 2, 4 or 8 bytes each; the unknown precision counts as F32.
  EXPECT_EQ(cbytes_of(Dtype::F16), 4);
  EXPECT_EQ(cbytes_of(Dtype::F32), 8);
  EXPECT_EQ(cbytes_of(Dtype::F64), 16);
  EXPECT_EQ(cbytes_of(kOdd), 8);
  // The result is the smallest k with 2^k >= n, and 0 for n of 1 or less: 5 gives 3 because 4 < 5
  // <= 8. The last two rows need k = 31, where 2^31 no longer fits a signed int, so a search that
  // doubles an int would overflow there.
  const std::pair<int, int> logs[] = {{-5, 0}, {0, 0},  {1, 0},       {2, 1},        {3, 2},
                                      {5, 3},  {8, 3},  {9, 4},       {1024, 10},    {1025, 11},
                                      {1 << 30, 30}, {(1 << 30) + 1, 31}, {0x7fffffff, 31}};
  for (auto [n, k] : logs) EXPECT_EQ(ilog2(n), k) << n;
}

TEST(OutMode, ParsesExactLowerCaseNames) {
  // Matching is exact, and text that matches no name selects Complex without an error. So "dB"
  // gives complex output, not decibels.
  const std::pair<const char*, OutMode> cases[] = {
      {"magnitude", OutMode::Magnitude}, {"power", OutMode::Power}, {"db", OutMode::DB},
      {"complex", OutMode::Complex},     {"", OutMode::Complex},      {"Magnitude", OutMode::Complex},
      {"dB", OutMode::Complex},          {"power ", OutMode::Complex}, {"POWER", OutMode::Complex},
  };
  for (auto [name, mode] : cases) EXPECT_EQ(outmode_from(name), mode) << name;
}

TEST(Preamble, DialectDefinitions) {
  const std::string d = emit_dialect_defs(kCuda);
  EXPECT_EQ(d, "typedef long long I64;\n#define TG \n#define DEV \n");
  // 23 + 12 + 13 characters; the empty qualifiers leave a space before the newline in both
  // defines.
  EXPECT_EQ(d.size(), 48u);
}

TEST(Preamble, ComplexHelpersPerPrecision) {
  // The full F32 text is also the reference for the other precisions below.
  const std::string f32 = emit_cplx_helpers(kCuda, Dtype::F32);
  EXPECT_EQ(f32,
            "typedef long long I64;\n#define TG \n#define DEV \n"
            "typedef float2 cplx;\n"
            "__device__ __forceinline__ cplx cmk(float r, float i){cplx z;z.x=r;z.y=i;return z;}\n"
            "__device__ __forceinline__ cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n"
            "__device__ __forceinline__ cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n"
            "__device__ __forceinline__ cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, "
            "a.x*b.y + a.y*b.x);}\n");
  struct Case {
    Dtype d;
    const char *type_line, *cmk_args;
  };
  const Case cases[] = {{Dtype::F16, "typedef __half2 cplx;\n", "cmk(__half r, __half i)"},
                        {Dtype::F64, "typedef double2 cplx;\n", "cmk(double r, double i)"}};
  for (const auto& c : cases) {
    const std::string t = emit_cplx_helpers(kCuda, c.d);
    EXPECT_NE(t.find(c.type_line), std::string::npos);
    EXPECT_NE(t.find(c.cmk_args), std::string::npos);
    // The half-precision header comes from the prelude, which places it ahead of these helpers.
    EXPECT_EQ(t.find("#include"), std::string::npos);
    // Only the two type texts change with the precision.
    std::string norm = t;
    // The inner loop ends because neither replacement contains one of the searched names. A name
    // with a 2 in it becomes the vector type, the others the scalar.
    for (const char* from : {"__half2", "double2", "__half", "double"})
      for (size_t p; (p = norm.find(from)) != std::string::npos;)
        norm.replace(p, std::strlen(from), std::string(from).find('2') != std::string::npos
                                               ? "float2"
                                               : "float");
    EXPECT_EQ(norm, f32);
  }
}

// The reflect macro is emitted as text; the same tokens are compiled here so the
// index arithmetic can be checked against a brute-force mirror.
#define WK_REFL_BODY \
  ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + SIG_LEN ? (2*SIG_LEN - 2 + PAD) - (pos) : (pos) - PAD))
// Two steps are needed: the outer macro expands its argument first, and the inner one turns the
// result into text. With a single step the text would be the name WK_REFL_BODY itself.
#define WK_STR2(x) #x
#define WK_STR(x) WK_STR2(x)

TEST(Preamble, ReflectMacroTextAndIndices) {
  EXPECT_EQ(emit_refl_macro(4),
            std::string("#define PAD 4\n#define refl(pos) ") + WK_STR(WK_REFL_BODY) + "\n");
  EXPECT_EQ(emit_refl_macro(0).rfind("#define PAD 0\n#define refl(pos)", 0), 0u);
  // A negative pad is printed as given, not clamped.
  EXPECT_EQ(emit_refl_macro(-3).rfind("#define PAD -3\n", 0), 0u);
  // Everything after the pad number has a fixed length: newline 1, define head 18, body 100,
  // newline 1.
  EXPECT_EQ(emit_refl_macro(7).size() - std::string("#define PAD 7").size(), 120u);

  // The loop variables carry the names used inside the macro body, which picks them up directly.
  // PAD stays below SIG_LEN because position 0 reads sample PAD, which must exist.
  for (int SIG_LEN = 1; SIG_LEN <= 12; ++SIG_LEN)
    for (int PAD = 0; PAD < SIG_LEN; ++PAD) {
      // Padded signal as a reflect pad would build it, edge samples not repeated.
      for (int pos = 0; pos < SIG_LEN + 2 * PAD; ++pos) {
        // Positions before the signal are mirrored about sample 0, those after it about sample
        // SIG_LEN - 1.
        int q = pos - PAD;
        if (q < 0) q = -q;
        if (q >= SIG_LEN) q = 2 * (SIG_LEN - 1) - q;
        ASSERT_EQ(WK_REFL_BODY, q) << "len " << SIG_LEN << " pad " << PAD << " pos " << pos;
      }
    }
  // Worked example: PAD 4, SIG_LEN 10.
  const int PAD = 4, SIG_LEN = 10;
  // 18 = 10 + 2*4 positions. Position 0 gives 4 - 0 = 4, position 14 gives (20 - 2 + 4) - 14 = 8,
  // and position 17 gives 22 - 17 = 5.
  const int want[] = {4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7, 6, 5};
  for (int pos = 0; pos < 18; ++pos) EXPECT_EQ(WK_REFL_BODY, want[pos]);
}

}  // namespace
