// Compiles kernels assembled from the preamble, prologue, builder statements and
// epilogue with the toolkit's runtime compiler, for every precision, output mode,
// twiddle source and window kind. No device is needed to compile.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "codegen/epilogue.hpp"
#include "codegen/prologue.hpp"

#ifndef WELKOR_TEST_NO_NVRTC
#include <nvrtc.h>
#endif

using namespace welkor::codegen;

namespace {

const CudaBackend kCuda;

// The working precision is separate from the input and output types, so one row can do float
// arithmetic on half-precision data.
struct Precision {
  const char* name;
  Dtype dt, in, out;
};

const Precision kPrecisions[] = {
    {"f16", Dtype::F16, Dtype::F16, Dtype::F16},
    {"f32", Dtype::F32, Dtype::F32, Dtype::F32},
    {"f64", Dtype::F64, Dtype::F64, Dtype::F64},
    {"f32_f16io", Dtype::F32, Dtype::F16, Dtype::F16},
};

// The position in kTwiddles also selects the window kind and the hop in make_spec, so reordering
// the entries changes which combinations get compiled.
enum class Twiddles { Computed, Staged, Global, Registered };
const Twiddles kTwiddles[] = {Twiddles::Computed, Twiddles::Staged, Twiddles::Global,
                              Twiddles::Registered};
const OutMode kModes[] = {OutMode::Complex, OutMode::Magnitude, OutMode::Power, OutMode::DB};

// 64 real samples make 32 complex points, two for each of the 16 threads of a frame. Two frames
// per block give 32 threads, the number in the launch bound.
constexpr int kNfft = 64, kPad = 32, kTpf = 16, kFpb = 2;

// The index must be 0 to 3. Window kinds and twiddle sources advance together and are not crossed:
// index 0 is computed twiddles, table window and hop 16, while index 3 is registered tables, kind
// 3 and hop 15. Registered leaves use_lut off, because its table is handed to the Builder.
Spec make_spec(const Precision& p, int tw_index, OutMode m) {
  Spec s;
  s.dtype = p.dt;
  s.in_dtype = p.in;
  s.out_dtype = p.out;
  s.n_fft = kNfft;
  s.hop = tw_index % 2 == 0 ? 16 : 15;  // even hops take the paired-load path in F32
  s.pad = kPad;
  s.tpf = kTpf;
  s.fpb = kFpb;
  s.out_mode = m;
  s.win_kind = tw_index;  // table, Hann, Hamming, Blackman
  s.use_lut = kTwiddles[tw_index] == Twiddles::Staged || kTwiddles[tw_index] == Twiddles::Global;
  s.lut_global = kTwiddles[tw_index] == Twiddles::Global;
  return s;
}

// Ends with the opening brace, so each caller must close the body itself. An empty parameter list
// gives an empty pair of parentheses.
std::string signature(const std::string& name, const std::vector<std::string>& params) {
  std::string r = kCuda.kernel_prefix() + kCuda.launch_bounds(kTpf * kFpb) + " " + name + "(";
  for (size_t i = 0; i < params.size(); ++i) r += (i ? ", " : "") + params[i];
  return r + kCuda.kernel_builtins() + ") {\n";
}

// Frame load, a few butterfly-style statements and the recombined store.
std::string stft_kernel(const Spec& s, Twiddles tw, const std::string& name) {
  const std::string sc = kCuda.scalar(s.dtype), in = kCuda.scalar(s.in_dtype);
  // Must agree with the value the store emits: a pair for complex output, one scalar for the other
  // modes.
  const std::string out =
      s.out_mode == OutMode::Complex ? kCuda.vec2(s.out_dtype) : kCuda.scalar(s.out_dtype);
  Builder b(s.dtype, kCuda);
  // Tables must be registered before the first twiddle is requested. The table has 128 entries, so
  // factors of order 64 are read at stride 2.
  if (tw == Twiddles::Registered) {
    if (s.dtype == Dtype::F64)
      register_f64_luts(b, s.dtype, 2 * s.n_fft, "tw", {4, 17, 19});
    else
      b.set_lut_table(2 * s.n_fft, "tw");
  }
  b.line(kCuda.shared_body("cplx", "sh_all"));
  emit_fpb_frame_ids(b);
  // Skips the shared part of the twiddle table, then gives each frame of the block its own padded
  // region so the two do not overlap. It uses f_local, so the frame indices must be emitted before
  // it.
  b.f("cplx* sh = sh_all + $ + f_local * $;", s.twn_shared(), s.padded_frame());
  b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", in);
  // Has to precede the load, whose closing barrier also completes the table copy.
  emit_lut_stage(b, s);
  emit_load(b, s);
  b.if_("tid < " + std::to_string(s.N() / 2), [&] {
    // These statements only exercise the arithmetic helpers. The result is not a transform, which
    // does not matter because the kernels are compiled and not run.
    Val a = b.load("sh", "SHP(tid)");
    Val w = b.twiddle("tid", s.N(), s.use_lut, false);
    Val wi = b.twiddle("tid + 1", s.N(), s.use_lut, true);
    Val t = b.cmul(a, b.cmul(w, wi));
    Val u = b.cadd(t, b.cscale(b.cmul_const(a, 0.5, -0.5), 0.25));
    Val v = b.csub(u, b.cmul(b.ctw(1, 8, true), b.cconst(1, 0)));
    b.f("sh[SHP(tid)] = $;", v);
  });
  // The recombination reads points written by other threads of the frame.
  b.barrier();
  emit_recombine(b, s, "sh");
  return signature(name, {kCuda.arg_ptr(true, in, "y", 0), kCuda.arg_ptr(false, out, "out", 1),
                          kCuda.arg_ptr(true, sc, "win", 2), kCuda.arg_ptr(true, "cplx", "tw", 3),
                          kCuda.arg_scalar("int", "NFRAMES", 4),
                          kCuda.arg_scalar("int", "SIG_LEN", 5)}) +
         b.str() + "}\n";
}

// Squared-window envelope of an overlap-add output position.
std::string envelope_kernel(const Spec& s, const std::string& name) {
  const std::string sc = kCuda.scalar(s.dtype);
  Builder b(s.dtype, kCuda);
  emit_frame_ids(b);
  // p must be declared before the covering-frame lines that read it; PAD comes from the reflect
  // macro in the prelude.
  b.f("I64 p = (I64)PAD + (I64)frame * $ + tid;", kCuda.block_dim());
  emit_t0t1(b, s);
  b.f("$ env = ($)0;", sc, sc);
  emit_env_sum(b, s, [&] { b.f("$ += w;", "env"); });
  // Threads of different blocks can add to the same batch entry, so the addition has to be atomic.
  b.f("$;", kCuda.atomic_add("outp[batch]", "(float)env"));
  return signature(name, {kCuda.arg_ptr(true, sc, "win", 0), kCuda.arg_ptr(false, "float", "outp", 1),
                          kCuda.arg_scalar("int", "NF", 2), kCuda.arg_scalar("int", "SIG_LEN", 3)}) +
         b.str() + "}\n";
}

std::string kernel_source(const Precision& p) {
  // The prelude and macros are emitted once, from this Spec, for all 20 kernels. That works
  // because transform size, pad, threads per frame, frames per block and precisions are the same
  // in every Spec built for p.
  Spec head = make_spec(p, 0, OutMode::Complex);
  std::string src = "// codegen compile check\n" + emit_prelude(head, kCuda) + shp_pow2_def() +
                    "#define TPF " + std::to_string(kTpf) + "\n#define F " +
                    std::to_string(kFpb) + "\n#define NB " + std::to_string(head.nb()) +
                    "\n#define TWN " + std::to_string(head.twn()) + "\n#define EPS 1e-10\n";
  for (int t = 0; t < 4; ++t) {
    // The names carry both indices because extern "C" functions cannot be overloaded.
    for (int m = 0; m < 4; ++m)
      src += stft_kernel(make_spec(p, t, kModes[m]), kTwiddles[t],
                         "stft_t" + std::to_string(t) + "_m" + std::to_string(m));
    src += envelope_kernel(make_spec(p, t, OutMode::Power), "envelope_w" + std::to_string(t));
  }
  return src;
}

TEST(Preamble, AssembledSourceIsComplete) {
  EXPECT_EQ(kernel_source(kPrecisions[3]).rfind("// codegen compile check\n#include <cuda_fp16.h>\n", 0),
            0u);
  const std::string src = kernel_source(kPrecisions[1]);
  // Each fragment shows that a certain path reached the source: staged, global and registered
  // twiddles, computed sines, the paired load, the logarithm and root stores, and the table and
  // kind 3 windows.
  for (const char* piece : {"twsh[i] = tw[i];", "const cplx* twsh = tw;", "tw[(k) * 2]",
                            "__sincosf(", "float2 ld", "log10f(", "sqrtf(", "win[j]",
                            "0.08f*__cosf", "__launch_bounds__(32)"})
    EXPECT_NE(src.find(piece), std::string::npos) << piece;
}

#ifdef WELKOR_TEST_NO_NVRTC

TEST(Nvrtc, CompilesGeneratedKernels) {
  GTEST_SKIP() << "CUDA toolkit (nvrtc.h and libnvrtc) was not found when the tests were "
                  "configured; the generated kernels were not compiled";
}

#else

// Returns the compiler log and reports the outcome through ok. Success takes both a clean return
// from the compiler and a non-empty binary. If the program cannot be created there is nothing to
// destroy, so that path returns early.
std::string compile(const std::string& src, const std::string& arch, bool& ok) {
  nvrtcProgram prog;
  if (nvrtcCreateProgram(&prog, src.c_str(), "codegen_check.cu", 0, nullptr, nullptr) !=
      NVRTC_SUCCESS) {
    ok = false;
    return "nvrtcCreateProgram failed";
  }
  const std::string arch_opt = "--gpu-architecture=" + arch;
  const std::string inc_opt = std::string("-I") + WELKOR_TEST_CUDA_INCLUDE;
  // Holds pointers into the two strings above, which must stay alive until the compile call
  // returns.
  const char* opts[] = {"--std=c++14", arch_opt.c_str(), inc_opt.c_str()};
  ok = nvrtcCompileProgram(prog, 3, opts) == NVRTC_SUCCESS;
  size_t n = 0;
  nvrtcGetProgramLogSize(prog, &n);
  std::string log(n, '\0');
  // The log belongs to the program, so it is copied out before the program is destroyed, on
  // failure as well.
  if (n) nvrtcGetProgramLog(prog, &log[0]);
  if (ok) {
    size_t cubin = 0;
    ok = nvrtcGetCUBINSize(prog, &cubin) == NVRTC_SUCCESS && cubin > 0;
  }
  nvrtcDestroyProgram(&prog);
  return log;
}

TEST(Nvrtc, CompilesGeneratedKernels) {
  struct Job {
    const Precision* p;
    const char* arch;
    std::string src, log;
    bool ok = false;
  };
  // Four precisions for two architectures make eight jobs, each with its own source text.
  std::vector<Job> jobs;
  for (const auto& p : kPrecisions)
    for (const char* arch : {"sm_75", "sm_90"}) jobs.push_back({&p, arch, kernel_source(p), {}});
  // Independent programs compile concurrently.
  std::vector<std::thread> threads;
  // Each thread writes only its own job's log and ok, so no lock is needed. The vector must not
  // grow from here on, because the threads hold references into it.
  for (auto& j : jobs) threads.emplace_back([&j] { j.log = compile(j.src, j.arch, j.ok); });
  for (auto& t : threads) t.join();
  for (const auto& j : jobs) {
    EXPECT_TRUE(j.ok) << j.p->name << " " << j.arch << "\n" << j.log << "\n" << j.src;
    // A log that mentions an error fails the test even when the compiler reported success; other
    // messages are tolerated.
    EXPECT_EQ(j.log.find("error"), std::string::npos) << j.p->name << " " << j.arch << "\n" << j.log;
  }
}

// The compiler is really looking: a broken statement is refused.
TEST(Nvrtc, RejectsBrokenText) {
  std::string src = kernel_source(kPrecisions[1]);
  // Everything before this kernel is the F32 source that the test above compiles; the one wrong
  // statement calls cmk with one argument instead of two.
  src += signature("broken", {}) + "  cplx z = cmk(1.0f);\n}\n";
  // Starts as true, so the check below passes only if compile sets it to false.
  bool ok = true;
  const std::string log = compile(src, "sm_75", ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("error"), std::string::npos);
}

#endif

}  // namespace
