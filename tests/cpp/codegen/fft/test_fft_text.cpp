// Generator-level checks of the complex FFT kernels: the texts that pin the codelet forms,
// the refusals, the switches that shape the kernel head and the load path, and every text
// of the case table compiled by the toolkit's runtime compiler for sm_75 and sm_90.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <tuple>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fft_cases.hpp"

#ifndef WELKOR_TEST_NO_NVRTC
#include <nvrtc.h>
#endif

namespace welkor::codegen::test {
namespace {

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(Codelets, Radix4ForwardText) {
  Builder b(Dtype::F32, cuda());
  Names out = emit_radix_dft(b, {"x0", "x1", "x2", "x3"}, 4, false);
  // The text is compared whole, so the order and numbering of the statements count too. v6 is
  // exp(-i*pi/2) in double arithmetic: its cosine stays 6.1e-17 instead of 0, and the product is a
  // general cmul, not a swap of components.
  EXPECT_EQ(b.str(),
            "  cplx v0 = cadd(x0, x2);\n"
            "  cplx v1 = csub(x0, x2);\n"
            "  cplx v2 = cadd(x1, x3);\n"
            "  cplx v3 = csub(x1, x3);\n"
            "  cplx v4 = cadd(v0, v2);\n"
            "  cplx v5 = csub(v0, v2);\n"
            "  cplx v6 = cmk((float)6.123233995736766e-17, (float)-1);\n"
            "  cplx v7 = cmul(v6, v3);\n"
            "  cplx v8 = cadd(v1, v7);\n"
            "  cplx v9 = csub(v1, v7);\n");
  // The names come back in bin order, not in order of writing: bin 2 is v5 = (x0 + x2) - (x1 +
  // x3), written before bin 1, v8 = v1 - i*v3.
  EXPECT_EQ(out, (Names{"v4", "v8", "v5", "v9"}));
}

TEST(Codelets, Radix7ConstantsAndDirection) {
  Builder f(Dtype::F32, cuda()), i(Dtype::F32, cuda());
  const Names in = {"a", "b", "c", "d", "e", "g", "h"};
  emit_radix_dft(f, in, 7, false);
  emit_radix_dft(i, in, 7, true);
  EXPECT_TRUE(has(f.str(), "(float)0.62348980185873359"));
  EXPECT_TRUE(has(f.str(), "(float)0.7818314824680298"));
  // Only which statement of each output pair is the sum differs: two lines per pair.
  auto lines = [](const std::string& t) {
    std::vector<std::string> v;
    for (size_t p = 0, e; (e = t.find('\n', p)) != std::string::npos; p = e + 1) v.push_back(t.substr(p, e - p));
    return v;
  };
  const auto lf = lines(f.str()), li = lines(i.str());
  // The loop below indexes li by the length of lf, so unequal lengths must end the test here. Bins
  // 1 to 6 form three pairs (k, 7 - k), and two lines for each pair give the 6 differing lines.
  ASSERT_EQ(lf.size(), li.size());
  int differ = 0;
  for (size_t k = 0; k < lf.size(); ++k) differ += lf[k] != li[k];
  EXPECT_EQ(differ, 6);
}

TEST(Codelets, Radix3DirectFormInSinglePrecision) {
  Builder b(Dtype::F32, cuda());
  Names out = emit_radix_dft(b, {"x0", "x1", "x2"}, 3, false);
  // Bin 0 is a plain chain of two additions. The constant checked next is exp(-2*pi*i/3) as
  // computed in double, hence a cosine that is not exactly -0.5.
  EXPECT_TRUE(has(b.str(), "cplx v0 = cadd(x0, x1);\n  cplx v1 = cadd(v0, x2);\n"));
  EXPECT_TRUE(has(b.str(), "cmk((float)-0.49999999999999978, (float)-0.86602540378443871)"));
  EXPECT_EQ(out[0], "v1");
}

TEST(Codelets, RaderForwardSymmetricInverse) {
  Builder f(Dtype::F32, cuda()), i(Dtype::F32, cuda());
  Names in;
  for (int a = 0; a < 17; ++a) in.push_back("x" + std::to_string(a));
  emit_radix_dft(f, in, 17, false);
  emit_radix_dft(i, in, 17, true);
  // Rader: an inverse 16-point register FFT ending in 16 scalings by 1/16.
  const std::string t = f.str();
  size_t n = 0;
  // Stepping p by one past the start of a match keeps find from returning the same match again. 16
  // scalings of an x and a y part give the 32.
  for (size_t p = 0; (p = t.find("*(float)0.0625", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 32u);  // two components per scaling
  // The inverse codelet takes another form, which needs no complex product at all.
  EXPECT_FALSE(has(i.str(), "cmul("));
}

TEST(Codelets, RadixOneWritesNothingForward) {
  Builder b(Dtype::F32, cuda());
  // Forward, the input's own name is the result and no statement is needed. The inverse still
  // writes its scaling, here by 1/1, into a fresh name.
  EXPECT_EQ(emit_radix_dft(b, {"x"}, 1, false), Names{"x"});
  EXPECT_EQ(b.str(), "");
  emit_radix_dft(b, {"x"}, 1, true);
  EXPECT_EQ(b.str(), "  cplx v0 = cmk(x.x*(float)1, x.y*(float)1);\n");
}

// The prime forms above 13 are forward only: an inverse schedule holding one is refused
// instead of silently computing the forward direction.
TEST(Passes, InverseWithLargePrimeIsRefused) {
  Builder b(Dtype::F32, cuda());
  EXPECT_THROW(emit_stockham_passes(b, "bufA", 34, {2, 17}, 16, true), std::logic_error);
  // The refusal has to hold with this switch set as well. The variable is removed afterwards
  // because the environment is shared by all tests of the process.
  setenv("WELKOR_RADER_DIRECT", "1", 1);
  EXPECT_THROW(emit_stockham_passes(b, "bufA", 34, {2, 17}, 16, true), std::logic_error);
  unsetenv("WELKOR_RADER_DIRECT");
  Builder ok(Dtype::F32, cuda());
  // 13 still has an inverse codelet, so this schedule passes. Ls is the product of the radices
  // already done: 1 before the radix-13 pass, 13 before the radix-2 pass.
  EXPECT_EQ(emit_stockham_passes(ok, "bufA", 26, {13, 2}, 16, true), "bufA");
  EXPECT_TRUE(has(ok.str(), "in-place radix-13 (Ls=1)"));
  EXPECT_TRUE(has(ok.str(), "in-place radix-2 (Ls=13)"));
}

TEST(Passes, EmptyScheduleWritesNothing) {
  Builder b(Dtype::F32, cuda());
  EXPECT_EQ(emit_stockham_passes(b, "bufA", 1, {}, 16, false), "bufA");
  EXPECT_EQ(b.str(), "");
}

// Every per-butterfly step walks all butterflies, whatever the threads per row; the
// scratch index macro is private, so an earlier RSP of the kernel cannot resize it.
TEST(Rader, ButterflyLoopsAndPrivateIndex) {
  for (Dtype dt : {Dtype::F32, Dtype::F64}) {
    Builder b(dt, cuda());
    register_f64_luts(b, dt, 544, "tw", {2, 17});
    b.raw("#define RSP(i) ((i) + ((i) >> 2))\n");
    // 544 = 17 * 32 gives 32 butterflies for 16 threads, so a thread walks two of them, t = tid
    // and t = tid + 16. A guard like tid < 32 would be true for all 16 threads and leave
    // butterflies 16 to 31 undone.
    emit_coop_rader(b, "bufA", 544, 17, 32, 16);
    const std::string t = b.str();
    EXPECT_TRUE(has(t, "for (int t = tid; t < 32; t += 16) {")) << dname(dt);
    EXPECT_FALSE(has(t, "tid < 32)")) << dname(dt);
    // The search starts behind the RSP definition written above, which would otherwise match
    // itself.
    EXPECT_EQ(t.find("RSP(", t.find(">> 2))")), std::string::npos) << dname(dt);
    EXPECT_TRUE(has(t, "#ifndef RADER_IDX\n#define RADER_IDX(i) (i)\n#endif\n")) << dname(dt);
    EXPECT_EQ(has(t, "(tw + 544)[32 + rk - 1].x"), dt == Dtype::F64) << dname(dt);
  }
}

TEST(Mixed, AsyncCopiesOnlyOnAlignedRows) {
  const std::string f32 = mixed_case(64, Dtype::F32, false, 1).text;
  const std::string f64 = mixed_case(60, Dtype::F64, false, 1).text;
  const std::string inv = mixed_case(64, Dtype::F32, true, 1).text;
  const std::string odd = mixed_case(63, Dtype::F32, false, 1).text;
  // The asynchronous copies are expected only without bank padding, so the expectation follows the
  // switch and the test holds in either setting.
  const bool padded = use_mixed_bank_pad();
  EXPECT_EQ(has(f32, "cp.async.cg.shared.global"), !padded);
  EXPECT_EQ(has(f64, "cp.async.cg.shared.global"), !padded);
  // A float4 holds two F32 complex values, 16 bytes. A row of 64 values is 512 bytes and divides
  // evenly; a row of 63 is 504 bytes and does not, so the odd kernel must not use float4 at all.
  EXPECT_TRUE(has(f32, "float4 t = ((const float4*)xb)[i];"));
  EXPECT_FALSE(has(inv, "cp.async"));
  EXPECT_FALSE(has(odd, "float4"));
}

TEST(Mixed, HeadAndScaling) {
  const std::string t = mixed_case(30, Dtype::F32, true, 1, Dtype::F16).text;
  EXPECT_EQ(t.rfind("#include <cuda_fp16.h>\n", 0), 0u);
  EXPECT_TRUE(has(t, "typedef __half2 iot;\n#define TPF 16\n#define INVSC ((float)(1.0 / 30))\n"));
  EXPECT_TRUE(has(t, "extern \"C\" __global__ void __launch_bounds__(16) welkor_fft(const iot* "
                     "__restrict__ x, iot* __restrict__ out, const cplx* __restrict__ tw, int nrows) {\n"));
  // The inverse stores the conjugate of r times 1/30. The scaling is done in float, before the
  // rounding to half precision.
  EXPECT_TRUE(has(t, "__floats2half2_rn((float)(r.x * INVSC),(float)(-(r.y * INVSC)))"));
}

TEST(Regs, MinBlocksBound) {
  const RegsShape s1024{1024, {16, 16, 4}, 16, true, false, 0};
  // A lambda, because the text has to be generated anew after each change of the environment
  // variable.
  auto head = [&] { return regs_case(s1024, Dtype::F32, false, 1, 1, Dtype::F16).text; };
  unsetenv("WELKOR_FFT_MINB");
  // 64 threads are 1024 points at 16 per thread; 12 is the default bound on blocks. Only a
  // positive number in the variable replaces it, so zero, a negative value and a word leave 12 in
  // place.
  EXPECT_TRUE(has(head(), "__launch_bounds__(64, 12)"));
  for (const char* ignored : {"0", "-3", "abc"}) {
    setenv("WELKOR_FFT_MINB", ignored, 1);
    EXPECT_TRUE(has(head(), "__launch_bounds__(64, 12)")) << ignored;
  }
  setenv("WELKOR_FFT_MINB", "5", 1);
  EXPECT_TRUE(has(head(), "__launch_bounds__(64, 5)"));
  unsetenv("WELKOR_FFT_MINB");
  const RegsShape s4096{4096, {16, 16, 16}, 16, true, true, 0};
  EXPECT_TRUE(has(regs_case(s4096, Dtype::F16, false, 1, 1, Dtype::F16).text, "__launch_bounds__(256, 3)"));
  // Same transform as above except for the fifth field of the shape, which alone moves the bound
  // from 3 to 8.
  EXPECT_TRUE(has(regs_case({4096, {16, 16, 16}, 16, true, false, 0}, Dtype::F16, false, 1, 1,
                            Dtype::F16).text, "__launch_bounds__(256, 8)"));
  // The match runs on to the kernel name, which proves that this shape gets no second launch
  // bound.
  EXPECT_TRUE(has(regs_case({512, {8, 8, 8}, 8, false, false, 0}, Dtype::F32, false, 1, 1,
                            Dtype::F32).text, "__launch_bounds__(64) welkor_fft"));
}

TEST(Regs, ArgumentRules) {
  // A window below N drops the split exchange; pair16 needs F16, split and forward.
  const std::string w = emit_fft_regs(64, {4, 4, 4}, Dtype::F32, cuda(), false, 1, 16, Dtype::F32, 16, true, false);
  EXPECT_TRUE(has(w, "extern __shared__ cplx shbuf[];"));
  // A window of 16 cuts the 64 points into four ranges; this is the test for the second one, 16 to
  // 31.
  EXPECT_TRUE(has(w, "if (d >= 16 && d < 32)"));
  // Each tuple breaks exactly one of the three conditions: the type, the split exchange, the
  // direction. The last check of the test meets all three.
  for (auto [dt, split, inv] : {std::tuple{Dtype::F32, true, false}, std::tuple{Dtype::F16, false, false},
                                std::tuple{Dtype::F16, true, true}})
    EXPECT_FALSE(has(emit_fft_regs(256, {16, 16}, dt, cuda(), inv, 1, 0, Dtype::F16, 16, split, true),
                     "struct cplx"));
  EXPECT_TRUE(has(emit_fft_regs(49, {7, 7}, Dtype::F16, cuda(), false, 1, 0, Dtype::F16, 7, true, true),
                  "__half2 operator*(__half2 a, __half s)"));
}

TEST(Ept, ShapeOfTheSquareAndCubeKernels) {
  const KernelCase sq = ept_case(8, 2, Dtype::F32, true, 4, 4, Dtype::F32);
  EXPECT_TRUE(has(sq.text, "__launch_bounds__(32) welkor_fft("));
  EXPECT_TRUE(has(sq.text, "#define INVSC ((float)(1.0 / 64))"));
  EXPECT_TRUE(has(sq.text, "  sh[lane] = v"));
  // 4 rows of 72 slots at 8 bytes per F32 complex value: 64 values and 8 slots of padding per row.
  EXPECT_EQ(sq.smem, 4 * 72 * 8);
  const KernelCase cube = ept_case(7, 3, Dtype::F64, false, 6, 6, Dtype::F64);
  EXPECT_TRUE(has(cube.text, "__launch_bounds__(294) welkor_fft("));
  // 6 rows of 343 values at 16 bytes, with no padding; the 294 threads are 49 per row. The 11-cube
  // below follows the same rule: 2 * 1331 * 16 = 42592.
  EXPECT_EQ(cube.smem, 32928);
  size_t barriers = 0;
  for (size_t p = 0; (p = cube.text.find("__syncthreads();", p)) != std::string::npos; ++p) ++barriers;
  EXPECT_EQ(barriers, 3u);
  EXPECT_EQ(ept_case(11, 3, Dtype::F64, false, 2, 2, Dtype::F64).smem, 42592);
}

// The chirp-z row size comes from one function for the generator and its launch: double
// rows pad one slot per 8 elements, and the kernel strides its rows by exactly that size.
TEST(Bluestein, RowSlotsMatchTheKernelStride) {
  EXPECT_EQ(bluestein_row_slots(2048, Dtype::F64), 2048 + 256 + 1);
  EXPECT_EQ(bluestein_row_slots(2048, Dtype::F32), 2048 + 128 + 1);
  // The convolution length is a power of two that holds 2n - 1 points: 15 fits 16, 2017 fits 2048,
  // but 2061 needs 4096.
  EXPECT_EQ(bluestein_conv_len(8), 16);
  EXPECT_EQ(bluestein_conv_len(1009), 2048);
  EXPECT_EQ(bluestein_conv_len(1031), 4096);
  int leftover;
  const std::vector<int> s = factorize(2048, leftover);
  // 2305 is 2048 + 256 + 1, the F64 row size checked above. A stride that differed from it would
  // make rows overlap or run past the shared memory reserved at launch.
  EXPECT_TRUE(has(emit_fft_bluestein(1009, 2048, s, Dtype::F64, 128, cuda(), 1), "(threadIdx.x / TPF) * 2305;"));
  EXPECT_TRUE(has(emit_rfft_bluestein(1009, 2048, s, Dtype::F64, 128, cuda(), 1), "(threadIdx.x / TPF) * 2305;"));
  EXPECT_EQ(factor_shared_elems(16, 64), 1088);
}

#ifdef WELKOR_TEST_NO_NVRTC

TEST(Nvrtc, CompilesEveryCase) {
  GTEST_SKIP() << "CUDA toolkit (nvrtc.h and libnvrtc) was not found when the tests were "
                  "configured; the generated kernels were not compiled";
}

#else

// Status and log of one compilation.
std::pair<bool, std::string> compile(const std::string& src, const std::string& arch) {
  nvrtcProgram prog;
  if (nvrtcCreateProgram(&prog, src.c_str(), "fft.cu", 0, nullptr, nullptr) != NVRTC_SUCCESS)
    return {false, "nvrtcCreateProgram failed"};
  // The option strings need names of their own: opts keeps bare pointers into them, and a
  // temporary would be gone before the compile call.
  const std::string arch_opt = "--gpu-architecture=" + arch;
  const std::string inc_opt = std::string("-I") + WELKOR_TEST_CUDA_INCLUDE;
  const char* opts[] = {"--std=c++14", arch_opt.c_str(), inc_opt.c_str()};
  // A failed compilation does not return here, since its log is still to be read and the program
  // still to be destroyed.
  bool ok = nvrtcCompileProgram(prog, 3, opts) == NVRTC_SUCCESS;
  size_t n = 0;
  nvrtcGetProgramLogSize(prog, &n);
  // The reported size counts the terminating zero, so an empty log arrives as one character. The
  // loop below strips it, which lets the caller compare with "".
  std::string log(n, '\0');
  if (n) nvrtcGetProgramLog(prog, &log[0]);
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  size_t cubin = 0;
  ok = ok && nvrtcGetCUBINSize(prog, &cubin) == NVRTC_SUCCESS && cubin > 0;
  nvrtcDestroyProgram(&prog);
  return {ok, log};
}

// Every generated text of the case table (and of the multi-launch kernels) compiles for both architectures without a word in
// the log.
// WELKOR_TEST_SHARD=i/n takes every n-th case from i, so CTest can spread the work;
// WELKOR_TEST_CASES keeps only the cases whose name contains it.
TEST(Nvrtc, CompilesEveryCase) {
  // The list must be complete before jobs are made: they hold pointers into it, which a later
  // push_back could invalidate.
  std::vector<KernelCase> cs = generated_cases();
  for (auto& c : multi_launch_texts()) cs.push_back(std::move(c));
  int shard = 0, shards = 1;
  if (const char* s = std::getenv("WELKOR_TEST_SHARD")) std::sscanf(s, "%d/%d", &shard, &shards);
  struct Job {
    const KernelCase* c;
    const char* arch;
    bool ok = false;
    std::string log;
  };
  std::vector<Job> jobs;
  const char* only = std::getenv("WELKOR_TEST_CASES");
  // The shard is cut first and the name filter applied to what is left, so a shard may end up
  // without jobs. For example, 2/5 looks at cases 2, 7, 12 and so on.
  for (size_t i = shard; i < cs.size(); i += shards)
    if (!only || has(cs[i].name, only))
      for (const char* arch : {"sm_75", "sm_90"}) jobs.push_back({&cs[i], arch, false, {}});
  // The counter hands each index to one thread, which writes to that job alone. As the vector no
  // longer grows, no lock is needed.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < jobs.size();) std::tie(jobs[i].ok, jobs[i].log) = compile(jobs[i].c->text, jobs[i].arch);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 2; ++t) pool.emplace_back(work);
  // Results are read and reported only after both threads have joined, so the expectations run on
  // the test's own thread.
  for (auto& t : pool) t.join();
  for (const Job& j : jobs) {
    EXPECT_TRUE(j.ok) << j.c->name << " " << j.arch << "\n" << j.log;
    EXPECT_EQ(j.log, "") << j.c->name << " " << j.arch;
  }
}

#endif

}  // namespace
}  // namespace welkor::codegen::test
