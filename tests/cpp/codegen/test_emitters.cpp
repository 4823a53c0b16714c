/*
 * Checks the kernel text that the prologue and epilogue emitters append to a Builder, from frame
 * indices and windowed loads to twiddle tables and the final store. Most tests build a small Spec,
 * run one emitter and compare the whole text or single complete lines. Two pieces of arithmetic,
 * the range of covering frames and the real-spectrum recombination, are also compiled here from
 * identical tokens and compared with brute-force results. The Builder numbers its temporaries with
 * a running counter, so some tests use up names first to make the expected numbers definite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "codegen/epilogue.hpp"
#include "codegen/prologue.hpp"

using namespace welkor::codegen;

namespace {

const CudaBackend kCuda;

// Sets the working, input and output precision to the same type; a test that needs a mix
// overwrites one afterwards. Fields not set here keep their Spec defaults, and the tests below
// count on those meaning no twiddle table and complex output.
Spec stft_spec(Dtype dt, int n_fft, int hop, int pad, int win_kind = 1) {
  Spec s;
  s.dtype = s.in_dtype = s.out_dtype = dt;
  s.n_fft = n_fft;
  s.hop = hop;
  s.pad = pad;
  s.win_kind = win_kind;
  return s;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a". Empty lines are kept, so
// indices into the result match the emitted text.
std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> r;
  size_t start = 0;
  for (size_t p; (p = t.find('\n', start)) != std::string::npos; start = p + 1)
    r.push_back(t.substr(start, p - start));
  return r;
}

// Compares complete lines, indentation included, so a fragment inside a longer line does not
// count.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// ---- prologue -------------------------------------------------------------------------

TEST(Prelude, BitReversalWidthAndHeaders) {
  // The width is the number of bits that index n/2 points, rounded up: 600 gives 300 points and 9
  // bits, since 256 < 300 <= 512. Reversing all 32 bits and shifting right by 32 - 9 leaves the
  // reversed low 9 bits, so index 1 becomes 2^31 >> 23 = 256.
  const std::pair<int, const char*> widths[] = {{1024, "9"}, {600, "9"}, {2, "0"}, {3, "0"},
                                                {4, "1"},    {5, "1"},   {8, "2"}};
  for (auto [n, L] : widths) {
    std::string t = emit_prelude(stft_spec(Dtype::F32, n, 1, 0), kCuda);
    EXPECT_TRUE(has_line(t, std::string("__device__ __forceinline__ unsigned brev(unsigned x)"
                                        "{return __brev(x) >> (32 - ") + L + ");}"))
        << n;
  }
  Spec s = stft_spec(Dtype::F32, 1024, 256, 512);
  // Fixes the order of the pieces: complex helpers, bit reversal, then the reflect macro with the
  // Spec's pad. Without half precision no include line precedes them.
  EXPECT_EQ(emit_prelude(s, kCuda),
            emit_cplx_helpers(kCuda, Dtype::F32) +
                "__device__ __forceinline__ unsigned brev(unsigned x){return __brev(x) >> (32 - "
                "9);}\n" +
                emit_refl_macro(512));
  const std::string inc = "#include <cuda_fp16.h>\n";
  for (int which = 0; which < 3; ++which) {
    // One of the three precisions becomes F16 in each round. Any of them must bring in the header,
    // which has to come first because later text may use its types, while the complex type follows
    // the working precision alone.
    Spec h = s;
    (which == 0 ? h.dtype : which == 1 ? h.in_dtype : h.out_dtype) = Dtype::F16;
    const std::string t = emit_prelude(h, kCuda);
    EXPECT_EQ(t.rfind(inc + "typedef long long I64;", 0), 0u) << which;
    EXPECT_NE(t.find(which == 0 ? "typedef __half2 cplx;" : "typedef float2 cplx;"),
              std::string::npos);
  }
}

TEST(Prologue, FrameIndices) {
  Builder one(Dtype::F32, kCuda);
  // With one frame per block, a block whose frame index is past the end returns at once.
  emit_frame_ids(one);
  EXPECT_EQ(one.str(),
            "  int tid = threadIdx.x;\n  int frame = blockIdx.x;\n  int batch = blockIdx.y;\n"
            "  if (frame >= NF) return;\n");
  Builder many(Dtype::F32, kCuda);
  // TPF threads share a frame and F frames share a block. With TPF 16 and F 2, thread 21 of block
  // 3 gets f_local 1, tid 5 and frame 3*2 + 1 = 7. There is no early return in this form; the load
  // and the store test the frame index instead.
  emit_fpb_frame_ids(many);
  EXPECT_EQ(many.str(),
            "  int f_local = threadIdx.x / TPF;\n  int tid = threadIdx.x % TPF;\n"
            "  int frame = blockIdx.x * F + f_local;\n  int batch = blockIdx.y;\n");
}

// The covering-frame lines for n_fft 8, hop 3, compiled here from the same tokens and
// checked against the frames that really contain p.
#define WK_T0 int t0 = (int)((p - 7 + 3 - 1) / 3); if (t0 < 0) t0 = 0;
// The last frame that starts at or before p, limited to the last existing frame.
#define WK_T1 int t1 = (int)(p / 3); if (t1 > NF-1) t1 = NF-1;
// Variadic, because the recombination lines further down contain commas that a macro with one
// parameter would take as separate arguments.
#define WK_STR2(...) #__VA_ARGS__
#define WK_STR(...) WK_STR2(__VA_ARGS__)

TEST(Prologue, CoveringFrames) {
  Builder b(Dtype::F32, kCuda);
  // Frame t covers positions 3t to 3t + 7, so the first covering frame is (p - 7) / 3 rounded up,
  // written as an integer division after adding hop - 1. For p = 10 that is (10 - 7 + 2) / 3 = 1,
  // and the last is 10 / 3 = 3. A negative quotient is raised to 0.
  emit_t0t1(b, stft_spec(Dtype::F32, 8, 3, 0));
  EXPECT_EQ(b.str(), std::string("  ") + WK_STR(WK_T0) + "\n  " + WK_STR(WK_T1) + "\n");
  for (int NF = 1; NF <= 6; ++NF)
    for (long long p = 0; p < 3 * NF + 12; ++p) {
      // The macros expand to declarations of t0 and t1 that read p and NF, so the loop variables
      // must keep exactly these names.
      WK_T0
      WK_T1
      int lo = NF, hi = -1;
      // Tests each frame for containing p; hi stays -1 when none does, which happens for p above
      // 3*(NF - 1) + 7.
      for (int t = 0; t < NF; ++t)
        if (t * 3 <= p && p <= t * 3 + 7) lo = std::min(lo, t), hi = std::max(hi, t);
      if (hi < 0) {
        EXPECT_GT(t0, t1) << "p " << p;  // the envelope loop runs zero times
      } else {
        EXPECT_EQ(t0, lo) << "p " << p;
        EXPECT_EQ(t1, hi) << "p " << p;
      }
    }
  Builder ex(Dtype::F32, kCuda);
  emit_t0t1(ex, stft_spec(Dtype::F32, 1024, 256, 0));
  EXPECT_EQ(lines_of(ex.str())[0],
            "  int t0 = (int)((p - 1023 + 256 - 1) / 256); if (t0 < 0) t0 = 0;");
}

TEST(Prologue, EnvelopeLoop) {
  Builder b(Dtype::F64, kCuda);
  Spec s = stft_spec(Dtype::F64, 8, 2, 0, 0);
  // The callback's line lands inside the loop after w is computed, so it can use w, j and t for
  // each covering frame. A null callback leaves the plain sum of squared windows. In the emitted
  // text t is widened to I64 before the multiplication by the hop, so a long signal does not
  // overflow 32 bits.
  emit_env_sum(b, s, [&] { b.line("acc += w;"); });
  emit_env_sum(b, s, nullptr);
  const std::string loop =
      "  for (int t=t0; t<=t1; t++) {\n"
      "    int j = (int)(p - (I64)t*2);\n"
      "    double w = win[j]; env += w*w;\n";
  EXPECT_EQ(b.str(), loop + "  acc += w;\n  }\n" + loop + "  }\n");
}

TEST(Window, Expressions) {
  struct Case {
    Dtype dt;
    int kind, n_fft;
    const char *sc, *idx, *text;
  };
  // The factor is 2*pi/n_fft: 0.01227... for 512 and 1.5707... for 4, with the doubled 3.1415...
  // in the third cosine term. At index 256 of 512 the Hann angle is pi, giving 0.5 + 0.5 = 1. Half
  // precision evaluates the formula in float and converts the result at the end. Kind 0 reads the
  // table without a cast, whatever scalar type is asked for.
  const Case cases[] = {
      {Dtype::F32, 0, 512, "float", "j", "win[j]"},
      {Dtype::F64, 0, 512, "__half", "j", "win[j]"},
      {Dtype::F32, 1, 512, "float", "s0",
       "(float)(0.5f - 0.5f*__cosf((float)(0.012271846303085129)*(float)(s0)))"},
      {Dtype::F64, 1, 512, "double", "s0",
       "(double)(0.5 - 0.5*cos((double)(0.012271846303085129)*(double)(s0)))"},
      {Dtype::F16, 2, 512, "__half", "j",
       "(__half)(0.54f - 0.46f*__cosf((float)(0.012271846303085129)*(float)(j)))"},
      {Dtype::F32, 3, 4, "float", "j",
       "(float)(0.42f - 0.5f*__cosf((float)(1.5707963267948966)*(float)(j)) + "
       "0.08f*__cosf((float)(3.1415926535897931)*(float)(j)))"},
      {Dtype::F64, 3, 4, "double", "j",
       "(double)(0.42 - 0.5*cos((double)(1.5707963267948966)*(double)(j)) + "
       "0.08*cos((double)(3.1415926535897931)*(double)(j)))"},
  };
  for (const auto& c : cases) {
    Spec s = stft_spec(c.dt, c.n_fft, 1, 0, c.kind);
    EXPECT_EQ(window_expr(s, kCuda, c.sc, c.idx), c.text);
  }
  // Kinds outside 0 to 3 fall back to the three-term formula of kind 3.
  for (int kind : {4, 7, -1})
    EXPECT_EQ(window_expr(stft_spec(Dtype::F32, 4, 1, 0, kind), kCuda, "float", "j"),
              window_expr(stft_spec(Dtype::F32, 4, 1, 0, 3), kCuda, "float", "j"));
}

TEST(Prologue, FrameLoadWithVectorPath) {
  Builder b(Dtype::F32, kCuda);
  // Two neighbouring real samples become one complex point, so 512 samples fill 256 points, stored
  // in bit-reversed order. The paired read applies when the whole frame lies inside the signal:
  // with hop 128 and pad 256, frame 1 starts at -128 and goes through refl, while frame 2 starts
  // at 0. An even SIG_LEN, hop and pad keep the paired address at an even sample offset, as float2
  // alignment needs. A frame past the end stores zeros, and the closing barrier makes all points
  // visible to the next step.
  emit_load(b, stft_spec(Dtype::F32, 512, 128, 256));
  const std::string w0 = "(float)(0.5f - 0.5f*__cosf((float)(0.012271846303085129)*(float)(s0)))";
  const std::string w1 = "(float)(0.5f - 0.5f*__cosf((float)(0.012271846303085129)*(float)(s1)))";
  EXPECT_EQ(b.str(),
            "  for (int i = tid; i < 256; i += TPF) {\n"
            "  int s0 = 2*i, s1 = 2*i + 1;\n"
            "  float v0 = (float)0, v1 = (float)0;\n"
            "  if (frame < NFRAMES) {\n"
            "  int _s = frame*128 - 256 + s0;\n"
            "  if ((SIG_LEN & 1)==0 && _s >= 0 && frame*128 - 256 + 512 <= SIG_LEN && "
            "frame*128 >= 256) {\n"
            "  float2 ld = *(const float2*)(yb + _s);\n"
            "  v0 = ld.x * " + w0 + ";\n"
            "  v1 = ld.y * " + w1 + ";\n"
            "  } else {\n"
            "  v0 = yb[refl(frame*128 + s0)] * " + w0 + ";\n"
            "  v1 = yb[refl(frame*128 + s1)] * " + w1 + ";\n"
            "  }\n"
            "  }\n"
            "  sh[SHP(brev(i))] = cmk(v0, v1);\n"
            "  }\n"
            "  __syncthreads();\n");
}

TEST(Prologue, FrameLoadScalarOnly) {
  struct Case {
    const char* what;
    Spec s;
    const char* v0_line;
  };
  // The input type differs from the working type, so each sample is read alone and cast to float.
  Spec half_in = stft_spec(Dtype::F32, 8, 2, 4, 0);
  half_in.in_dtype = Dtype::F16;
  // Each row breaks one condition for the paired read. An odd hop or pad could put a pair at an
  // odd sample, and the other rows use a type other than F32 for the input or the arithmetic.
  const Case cases[] = {
      {"f16 input", half_in, "  v0 = (float)yb[refl(frame*2 + s0)] * win[s0];"},
      {"odd hop", stft_spec(Dtype::F32, 8, 3, 4, 0), "  v0 = yb[refl(frame*3 + s0)] * win[s0];"},
      {"odd pad", stft_spec(Dtype::F32, 8, 2, 3, 0), "  v0 = yb[refl(frame*2 + s0)] * win[s0];"},
      {"f64", stft_spec(Dtype::F64, 8, 2, 4, 0), "  v0 = yb[refl(frame*2 + s0)] * win[s0];"},
      {"f16", stft_spec(Dtype::F16, 8, 2, 4, 0), "  v0 = yb[refl(frame*2 + s0)] * win[s0];"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Builder b(c.s.dtype, kCuda);
    emit_load(b, c.s);
    const auto l = lines_of(b.str());
    ASSERT_EQ(l.size(), 10u);
    EXPECT_EQ(l[0], "  for (int i = tid; i < 4; i += TPF) {");
    EXPECT_EQ(l[3], "  if (frame < NFRAMES) {");
    EXPECT_EQ(l[4], c.v0_line);
    EXPECT_EQ(l[6], "  }");
    EXPECT_EQ(b.str().find("float2 ld"), std::string::npos);
  }
}

TEST(Prologue, TwiddleStaging) {
  Spec s = stft_spec(Dtype::F64, 1024, 256, 0);
  Builder none(Dtype::F64, kCuda);
  s.lut_global = true;
  emit_lut_stage(none, s);  // no table: nothing, whatever lut_global says
  EXPECT_EQ(none.str(), "");
  s.use_lut = true;
  Builder global(Dtype::F64, kCuda);
  emit_lut_stage(global, s);
  // The global form makes twsh another name for the table in device memory, so later statements
  // read twsh in either form.
  EXPECT_EQ(global.str(), "  const cplx* twsh = tw;\n");
  s.lut_global = false;
  Builder staged(Dtype::F64, kCuda);
  emit_lut_stage(staged, s);
  // All threads of the block share the copy into the start of shared memory, each stepping by the
  // block size. The text contains no barrier of its own, so a barrier must come before the first
  // read of twsh; the frame load emitted next ends with one.
  EXPECT_EQ(staged.str(),
            "  cplx* twsh = sh_all;\n"
            "  for (int i = threadIdx.x; i < TWN; i += blockDim.x) {\n"
            "  twsh[i] = tw[i];\n"
            "  }\n");
}

TEST(Prologue, RegisteredDoubleTables) {
  struct Case {
    Dtype dt;
    std::vector<int> sched;
    int stride_16, stride_1024;
    const char *buf_16;
  };
  // A lookup takes the first registered table whose length is a multiple of the one asked for.
  // Length 16 is therefore served by the 1024 table with stride 1024 / 16 = 64, even when a table
  // of exactly 16 follows it. For F32 nothing is registered, which shows as stride 0.
  const Case cases[] = {
      {Dtype::F32, {4, 17, 19}, 0, 0, ""},
      {Dtype::F64, {4, 17, 19}, 64, 1, "tw"},  // (1024, tw) first, then (16, (tw + 1024))
      {Dtype::F64, {16, 25}, 64, 1, "tw"},
      {Dtype::F64, {11, 13}, 64, 1, "tw"},
  };
  for (const auto& c : cases) {
    Builder b(c.dt, kCuda);
    register_f64_luts(b, c.dt, 1024, "tw", c.sched);
    EXPECT_EQ(b.lut_stride(16), c.stride_16);
    EXPECT_EQ(b.lut_buf(16), c.buf_16);
    EXPECT_EQ(b.lut_stride(1024), c.stride_1024);
    // Only a Rader prime adds the second table, the only one of length 16.
    const bool rader = c.dt == Dtype::F64 && c.sched[1] == 17;
    EXPECT_EQ(b.lut_buf(8) == "tw", c.dt == Dtype::F64);
    // 1000 is not a multiple of 16, so the main table cannot serve that length. The lookup then
    // shows whether the second table, placed right after the first 1000 entries, was registered.
    Builder only(Dtype::F64, kCuda);
    register_f64_luts(only, c.dt, 1000, "tw", c.sched);
    EXPECT_EQ(only.lut_buf(16), rader ? "(tw + 1000)" : "");
  }
}

// ---- epilogue -------------------------------------------------------------------------

TEST(Epilogue, StoreStatements) {
  struct Case {
    OutMode m;
    Dtype out;
    const char *sc, *text;
  };
  // Complex output converts both parts to the output type, while the other modes work in the
  // scalar type given and convert once at the end. For R = 3 and I = 4, Power stores 25, Magnitude
  // 5 and DB 10*log10(25 + EPS), about 13.98. EPS keeps a zero bin away from the logarithm of
  // zero. The braces keep re and im local, so the statement can appear more than once in a kernel.
  // An unknown mode is stored as DB.
  const Case cases[] = {
      {OutMode::Complex, Dtype::F32, "double", "d = make_float2((float)(R),(float)(I));"},
      {OutMode::Complex, Dtype::F16, "float", "d = __floats2half2_rn((float)(R),(float)(I));"},
      {OutMode::Magnitude, Dtype::F64, "double",
       "{ double re=R, im=I; d = (double)(sqrt(re*re + im*im)); }"},
      {OutMode::Magnitude, Dtype::F32, "__half",
       "{ __half re=R, im=I; d = (float)(sqrtf((float)(re*re + im*im))); }"},
      {OutMode::Power, Dtype::F16, "float",
       "{ float re=R, im=I; d = __float2half_rn((float)((re*re + im*im))); }"},
      {OutMode::DB, Dtype::F32, "float",
       "{ float re=R, im=I; d = (float)(((float)10*log10f((float)(re*re + im*im) + "
       "(float)EPS))); }"},
      {OutMode::DB, Dtype::F64, "double",
       "{ double re=R, im=I; d = (double)(((double)10*log10(re*re + im*im + (double)EPS))); }"},
      {static_cast<OutMode>(7), Dtype::F32, "float",
       "{ float re=R, im=I; d = (float)(((float)10*log10f((float)(re*re + im*im) + "
       "(float)EPS))); }"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_stmt(kCuda, c.m, c.out, c.sc, "d", "R", "I"), c.text);
}

TEST(Epilogue, PowerStoresWithComputedTwiddles) {
  Builder b(Dtype::F32, kCuda);
  // Uses up numbers 0 to 6; the counter is shared by all prefixes, so the emitter's names become
  // a7, c8 and s9.
  for (int i = 0; i < 7; ++i) b.fresh("x");
  Spec s = stft_spec(Dtype::F32, 1024, 256, 512);
  s.out_mode = OutMode::Power;
  // Bin k combines point k with point 512 - k, and bin 0 pairs point 0 with itself, since index
  // 512 would lie past the data. The angle step is -2*pi/1024. The loop writes bins 0 to 511 and
  // thread 0 alone adds bin 512, so a frame takes 513 output entries. The output offset is
  // computed in I64 because batch * NFRAMES * NB can exceed 32 bits.
  emit_recombine(b, s, "sh");
  EXPECT_EQ(b.str(),
            "  if (frame < NFRAMES) {\n"
            "  I64 ob = ((I64)batch*NFRAMES + frame) * NB;\n"
            "  for (int k = tid; k < 512; k += TPF) {\n"
            "  cplx Zk = sh[SHP(k)];\n"
            "  cplx Znk = (k == 0) ? sh[0] : sh[SHP(512 - k)];\n"
            "  float zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;\n"
            "  float xer = (float)0.5*(zkr + znr), xei = (float)0.5*(zki - zni);\n"
            "  float dr = zkr - znr, di = zki + zni;\n"
            "  float xo_r = (float)0.5*di, xo_i = (float)(-0.5)*dr;\n"
            "  float a7 = (float)(-0.0061359231515425647) * (float)k;\n"
            "  float c8, s9; __sincosf(a7, &s9, &c8);\n"
            "  float wr = (float)c8, wi = (float)s9;\n"
            "  { float re=(float)(xer + wr*xo_r - wi*xo_i), im=(float)(xei + wr*xo_i + wi*xo_r); "
            "out[ob + k] = (float)((re*re + im*im)); }\n"
            "  }\n"
            "  if (tid == 0) { float re=(float)(sh[0].x - sh[0].y), im=(float)0; out[ob + 512] = "
            "(float)((re*re + im*im)); }\n"
            "  }\n");
}

TEST(Epilogue, TwiddleSourcesAndNyquist) {
  Spec s = stft_spec(Dtype::F32, 1024, 256, 512);
  s.out_dtype = Dtype::F16;
  Builder half(Dtype::F32, kCuda);
  // The arithmetic stays in float and only the stored pair is converted to half.
  emit_recombine(half, s, "sh");
  EXPECT_TRUE(has_line(half.str(),
                       "  if (tid == 0) out[ob + 512] = __floats2half2_rn((float)((float)(sh[0].x "
                       "- sh[0].y)),(float)((float)0));"));

  Spec d = stft_spec(Dtype::F64, 1024, 256, 512);
  // With a staged or global table, the recombination factors begin after the first N/2 = 256
  // entries of twsh, so bin k reads entry 256 + k.
  d.use_lut = true;
  Builder table(Dtype::F64, kCuda);
  emit_recombine(table, d, "sh");
  EXPECT_TRUE(has_line(table.str(), "  const cplx* twr = twsh + (512/2);"));
  EXPECT_TRUE(has_line(table.str(), "  double wr = twr[k].x, wi = twr[k].y;"));
  EXPECT_EQ(table.fresh("n"), "n0");  // no fresh name taken

  d.use_lut = false;
  Builder reg(Dtype::F64, kCuda);
  reg.set_lut_table(1000, "other");  // not a multiple of 1024
  // The recombination needs factors of order 1024. The 2048 table holds them at every second
  // entry, hence stride 2, while the 1000 table registered first has to be passed over.
  reg.set_lut_table(2048, "tw");
  for (int i = 0; i < 5; ++i) reg.fresh("x");
  emit_recombine(reg, d, "bufB");
  EXPECT_TRUE(has_line(reg.str(), "  cplx wv5 = tw[(k) * 2];"));
  EXPECT_TRUE(has_line(reg.str(), "  double wr = wv5.x, wi = wv5.y;"));
  EXPECT_TRUE(has_line(reg.str(), "  cplx Znk = (k == 0) ? bufB[0] : bufB[SHP(512 - k)];"));

  Builder tiny(Dtype::F32, kCuda);
  std::vector<std::string> bins, nyq;
  // With n_fft 2 there is a single complex point, giving bin 0 and the last bin. The callbacks run
  // once each while text is generated, not once per bin, and receive expressions such as the loop
  // variable's name.
  emit_recombine_bins(
      tiny, stft_spec(Dtype::F32, 2, 1, 0), "sh",
      [&](const std::string& k, const std::string&, const std::string&) { bins.push_back(k); },
      [&](const std::string& re) { nyq.push_back(re); });
  EXPECT_EQ(bins, std::vector<std::string>{"k"});
  EXPECT_EQ(nyq, std::vector<std::string>{"(float)(sh[0].x - sh[0].y)"});
  EXPECT_TRUE(has_line(tiny.str(), "  for (int k = tid; k < 1; k += TPF) {"));
}

// The recombination lines in double precision, compiled here from the same tokens,
// turn the half-length transform of a packed real frame into its one-sided spectrum.
#define WK_L3 double zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;
// Half the sum of Z[k] and the conjugate of Z[N-k]: the transform of the even samples.
#define WK_L4 double xer = (double)0.5*(zkr + znr), xei = (double)0.5*(zki - zni);
#define WK_L5 double dr = zkr - znr, di = zki + zni;
// Half the difference, multiplied by -i, is the transform of the odd samples; this turns (dr, di)
// into (di, -dr) / 2.
#define WK_L6 double xo_r = (double)0.5*di, xo_i = (double)(-0.5)*dr;
// Even part plus twiddle times odd part, written out as a complex product.
#define WK_RE (double)(xer + wr*xo_r - wi*xo_i)
#define WK_IM (double)(xei + wr*xo_i + wi*xo_r)
#define WK_NY(buf) (double)(buf[0].x - buf[0].y)

// Supplies the x and y members that the emitted tokens read, as the device's double2 does.
struct D2 {
  double x, y;
};

TEST(Epilogue, RecombinationMatchesDirectTransform) {
  // 24 gives N = 12, which is not a power of two; the recombination relies only on an even length.
  const int n_fft = 24, N = n_fft / 2;
  Builder b(Dtype::F64, kCuda);
  std::string re_text, im_text, ny_text;
  emit_recombine_bins(
      b, stft_spec(Dtype::F64, n_fft, 1, 0), "sh",
      [&](const std::string&, const std::string& re, const std::string& im) {
        re_text = re;
        im_text = im;
      },
      [&](const std::string& ny) { ny_text = ny; });
  // Ties the host macros to the emitter: if the emitted text changes, these checks fail, so the
  // numeric comparison below cannot go on testing outdated formulas.
  for (const char* l : {WK_STR(WK_L3), WK_STR(WK_L4), WK_STR(WK_L5), WK_STR(WK_L6)})
    EXPECT_TRUE(has_line(b.str(), std::string("  ") + l)) << l;
  EXPECT_EQ(re_text, WK_STR(WK_RE));
  EXPECT_EQ(im_text, WK_STR(WK_IM));
  EXPECT_EQ(ny_text, WK_STR(WK_NY(sh)));

  std::vector<double> x(n_fft);
  for (int q = 0; q < n_fft; ++q) x[q] = std::sin(0.7 * q * q + 0.3) + 0.25 * (q % 5);
  // Z = N-point transform of z[m] = x[2m] + i x[2m+1], as the core leaves it.
  std::vector<D2> sh(N);
  // A direct sum in long double, kept in natural order, so sh is indexed by k here without the
  // kernel's SHP mapping.
  for (int k = 0; k < N; ++k) {
    std::complex<long double> acc = 0;
    for (int m = 0; m < N; ++m)
      acc += std::complex<long double>(x[2 * m], x[2 * m + 1]) *
             std::polar(1.0L, -2 * M_PIl * k * m / N);
    sh[k] = {double(acc.real()), double(acc.imag())};
  }
  // Runs to N inclusive: 12 paired bins plus the last one, 13 in total.
  for (int k = 0; k <= N; ++k) {
    std::complex<long double> want = 0;
    for (int q = 0; q < n_fft; ++q) want += (long double)x[q] * std::polar(1.0L, -2 * M_PIl * k * q / n_fft);
    double re, im;
    if (k < N) {
      D2 Zk = sh[k], Znk = k == 0 ? sh[0] : sh[N - k];
      double wr = std::cos(-M_PI * k / N), wi = std::sin(-M_PI * k / N);
      // Expands to the emitted declarations, which read Zk, Znk, wr and wi, so those names must be
      // declared first.
      WK_L3 WK_L4 WK_L5 WK_L6
      re = WK_RE;
      im = WK_IM;
    } else {
      // Point 0 holds the sum of the even samples in x and of the odd ones in y. Their difference
      // is the sum with alternating signs, which is bin N and purely real.
      re = WK_NY(sh);
      im = 0;
    }
    EXPECT_NEAR(re, double(want.real()), 1e-12) << k;
    EXPECT_NEAR(im, double(want.imag()), 1e-12) << k;
  }
}

}  // namespace
