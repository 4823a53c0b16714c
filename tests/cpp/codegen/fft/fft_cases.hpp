#pragma once
// The complex FFT kernels under test: each case is a generated kernel text with the launch
// shape its generator documents. The same table is compiled with NVRTC and run on the
// device stand-in, so every text that runs was also checked by the real compiler.
#include <algorithm>
#include <complex>
#include <string>
#include <vector>

#include "codegen/fft/bluestein.hpp"
#include "codegen/fft/radix.hpp"
#include "codegen/fft/real.hpp"
#include "codegen/fft/real_regs.hpp"
#include "codegen/fft/regs.hpp"
#include "codegen/fft/shared.hpp"
#include "codegen/fft/two_factor.hpp"

namespace welkor::codegen::test {

inline const CudaBackend& cuda() {
  static const CudaBackend be;
  return be;
}

// Complex rows in and out, real rows to half spectra, or half spectra to real rows.
enum class Kind { Complex, RealForward, RealInverse };

struct KernelCase {
  std::string name;
  std::string text;
  std::string kernel = "welkor_fft";
  Kind kind = Kind::Complex;
  int n = 0;                 // transform length of a row
  int rows = 1;              // rows transformed by the launch
  int rows_per_block = 1;    // rows one block serves (row pairs count twice)
  int block = 1;             // threads per block
  long long smem = 0;        // dynamic shared bytes
  Dtype dt = Dtype::F32, io = Dtype::F32;
  bool inverse = false;
  // Codelet kernels: one block per radix, radix r at row offset `offsets[i]`.
  std::vector<int> radices, offsets;
  // Composite codelets come back scaled by 1/r in inverse mode.
  bool codelet = false;
};

// Elements of one input and one output row (reals for the real sides).
inline int in_len(const KernelCase& c) { return c.kind == Kind::RealInverse ? c.n / 2 + 1 : c.n; }
inline int out_len(const KernelCase& c) { return c.kind == Kind::RealForward ? c.n / 2 + 1 : c.n; }

inline int grid_of(const KernelCase& c) {
  if (c.codelet) return static_cast<int>(c.radices.size());
  return (c.rows + c.rows_per_block - 1) / c.rows_per_block;
}

inline std::string dname(Dtype d) {
  return d == Dtype::F16 ? "f16" : d == Dtype::F64 ? "f64" : "f32";
}

inline std::string case_tag(int n, Dtype dt, Dtype io, bool inverse) {
  return std::to_string(n) + "_" + dname(dt) + (io != dt ? "_io" + dname(io) : "") +
         (inverse ? "_inv" : "_fwd");
}

// Generic batched kernel with the launchers' schedule and launch shape.
inline KernelCase mixed_case(int n, Dtype dt, bool inverse, int rows, Dtype io = Dtype::F32,
                             int tpf = 0, int rpb = 0) {
  if (io != Dtype::F16) io = dt;
  int leftover, t, r;
  fft_shape(n, t, r);
  if (tpf == 0) tpf = t;
  if (rpb == 0) rpb = r;
  KernelCase c;
  c.name = "mixed_" + case_tag(n, dt, io, inverse) + "_t" + std::to_string(tpf);
  c.text = emit_mixed_fft(n, factorize(n, leftover), dt, tpf, cuda(), inverse, rpb, io);
  c.n = n;
  c.rows = rows;
  c.rows_per_block = rpb;
  c.block = tpf * rpb;
  c.smem = 1LL * rpb * mixed_fft_stride(n) * cbytes_of(dt);
  c.dt = dt;
  c.io = io;
  c.inverse = inverse;
  return c;
}

struct RegsShape {
  int n;
  std::vector<int> radices;
  int ept;
  bool split;
  bool pair16;
  int window;  // 0: the whole row
};

inline KernelCase regs_case(const RegsShape& s, Dtype dt, bool inverse, int rows, int rpb,
                            Dtype io) {
  if (io != Dtype::F16) io = dt;
  const bool pair = s.pair16 && dt == Dtype::F16 && s.split && !inverse &&
                    (s.window <= 0 || s.window >= s.n);
  const bool two = (s.split || pair) && (s.window <= 0 || s.window >= s.n);
  KernelCase c;
  std::string mode = pair ? "pair" : two ? "split" : "cplx";
  if (s.window > 0 && s.window < s.n) mode += "_w" + std::to_string(s.window);
  c.name = "regs_" + mode + "_" + case_tag(s.n, dt, io, inverse);
  c.text = emit_fft_regs(s.n, s.radices, dt, cuda(), inverse, rpb, s.window, io, s.ept, s.split,
                         s.pair16);
  c.n = s.n;
  c.rows = rows;
  c.rows_per_block = pair ? 2 * rpb : rpb;
  c.block = s.n / s.ept * rpb;
  const bool hx = two && io == Dtype::F16 && dt != Dtype::F16 && half_exchange_on();
  const int slot = pair ? 4 : two ? (hx ? 2 : cbytes_of(dt) / 2) : cbytes_of(dt);
  c.smem = 1LL * rpb * fft_regs_pad(s.n, s.ept, s.window, s.split, s.pair16) * slot;
  c.dt = dt;
  c.io = io;
  c.inverse = inverse;
  return c;
}

// Real shared-memory kernel (odd n: one n-point complex row per real row; even n: the
// half-length transform) with the launchers' schedule and launch shape.
inline KernelCase real_case(int n, Dtype dt, bool inverse, int rows, Dtype io = Dtype::F32,
                            int tpf = 0, int rpb = 0) {
  if (io != Dtype::F16) io = dt;
  const bool pair = n % 2 == 1;
  const int m = real_fft_complex_len(n, pair);
  int leftover, t, r;
  fft_shape(m, t, r);
  if (pair) r = 1;
  if (tpf == 0) tpf = t;
  if (rpb == 0) rpb = r;
  const std::vector<int> sched = factorize(m, leftover);
  KernelCase c;
  c.name = "real_" + case_tag(n, dt, io, inverse) + "_t" + std::to_string(tpf);
  c.text = inverse ? emit_irfft(n, sched, dt, tpf, cuda(), rpb, io, pair)
                   : emit_rfft(n, sched, dt, tpf, cuda(), rpb, io, pair);
  c.kernel = inverse ? "welkor_irfft" : "welkor_rfft";
  c.kind = inverse ? Kind::RealInverse : Kind::RealForward;
  c.n = n;
  c.rows = rows;
  c.rows_per_block = rpb;
  c.block = tpf * rpb;
  c.smem = 1LL * rpb * real_fft_stride(n, pair) * cbytes_of(dt);
  c.dt = dt;
  c.io = io;
  c.inverse = inverse;
  return c;
}

// Register real kernel: N the complex length (n/2, or n for odd n), rpb rows per block.
inline KernelCase real_regs_case(int n, const std::vector<int>& radices, int ept, Dtype dt,
                                 bool inverse, int rows, int rpb, Dtype io = Dtype::F32) {
  if (io != Dtype::F16) io = dt;
  const bool odd = n % 2 == 1;
  const int N = real_fft_complex_len(n, odd);
  KernelCase c;
  c.name = "real_regs_" + case_tag(n, dt, io, inverse);
  c.text = inverse ? emit_irfft_regs(N, radices, dt, cuda(), rpb, io, ept, odd)
                   : emit_rfft_regs(N, radices, dt, cuda(), rpb, io, ept, odd);
  c.kernel = inverse ? "welkor_irfft" : "welkor_rfft";
  c.kind = inverse ? Kind::RealInverse : Kind::RealForward;
  c.n = n;
  c.rows = rows;
  c.rows_per_block = rpb;
  c.block = N / ept * rpb;
  c.smem = 1LL * rpb * real_regs_shared(N, ept, !inverse) * cbytes_of(dt) / 2;
  c.dt = dt;
  c.io = io;
  c.inverse = inverse;
  return c;
}

inline KernelCase ept_case(int e, int power, Dtype dt, bool inverse, int rows, int rpb,
                           Dtype io) {
  if (io != Dtype::F16) io = dt;
  KernelCase c;
  c.n = power == 2 ? e * e : e * e * e;
  c.name = (power == 2 ? "ept_" : "ept3_") + case_tag(c.n, dt, io, inverse);
  c.text = power == 2 ? emit_fft_ept(c.n, e, dt, cuda(), inverse, rpb, io)
                      : emit_fft_ept3(c.n, e, dt, cuda(), inverse, rpb, io);
  c.rows = rows;
  c.rows_per_block = rpb;
  c.block = (power == 2 ? e : e * e) * rpb;
  c.smem = 1LL * rpb * (power == 2 ? e * (e + 1) : c.n) * cbytes_of(dt);
  c.dt = dt;
  c.io = io;
  c.inverse = inverse;
  return c;
}

// One kernel holding a codelet per radix: block i loads radix[i] values from its offset,
// runs emit_radix_dft and stores the outputs in place of the inputs.
inline KernelCase codelet_case(const std::string& group, const std::vector<int>& radices,
                               Dtype dt, bool inverse) {
  const CudaBackend& be = cuda();
  KernelCase c;
  c.codelet = true;
  c.name = "codelets_" + group + "_" + dname(dt) + (inverse ? "_inv" : "_fwd");
  c.radices = radices;
  c.dt = c.io = dt;
  c.inverse = inverse;
  Builder b(dt, be);
  int off = 0;
  for (size_t i = 0; i < radices.size(); ++i) {
    const int r = radices[i];
    c.offsets.push_back(off);
    b.raw("  if (blockIdx.x == " + std::to_string(i) + ") {\n");
    Names in(r);
    for (int a = 0; a < r; ++a) {
      in[a] = b.fresh("x");
      b.f("cplx $ = x[$];", in[a], off + a);
    }
    Names out = emit_radix_dft(b, in, r, inverse);
    for (int a = 0; a < r; ++a) b.f("out[$] = $;", off + a, out[a]);
    b.raw("  }\n");
    off += r;
  }
  c.n = off;  // the whole buffer is one "row"
  c.block = 1;
  c.text = be.headers(dt) + emit_cplx_helpers(be, dt) + be.kernel_prefix() +
           " welkor_codelets(" + be.in_ptr("cplx") + " x, " + be.out_ptr("cplx") + " out, " +
           be.arg_ptr(true, "cplx", "tw", 2) + ", " + be.arg_scalar("int", "nrows", 3) + ") {\n" +
           b.str() + "}\n";
  return c;
}

inline std::vector<int> radices_between(int lo, int hi, bool primes_only = false) {
  std::vector<int> r;
  for (int n = lo; n <= hi; ++n)
    if (!primes_only || is_prime(n)) r.push_back(n);
  return r;
}

// Statement lines of one codelet.
inline int codelet_lines(int r, Dtype dt, bool inverse) {
  Builder b(dt, cuda());
  Names in(r, "x");
  emit_radix_dft(b, in, r, inverse);
  const std::string t = b.str();
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

// Consecutive radices packed into kernels of at most about `budget` statements: the
// compilers' time grows faster than the size of one kernel, and slower than their count.
inline void add_codelet_groups(std::vector<KernelCase>& cs, const std::vector<int>& radices,
                               Dtype dt, bool inverse, int budget = 1500) {
  std::vector<int> group;
  int lines = 0;
  auto flush = [&] {
    if (group.empty()) return;
    const std::string tag = group.size() == 1 ? "r" + std::to_string(group[0])
                                              : "r" + std::to_string(group.front()) + "to" +
                                                    std::to_string(group.back());
    cs.push_back(codelet_case(tag, group, dt, inverse));
    group.clear();
    lines = 0;
  };
  for (int r : radices) {
    const int l = codelet_lines(r, dt, inverse);
    if (lines + l > budget) flush();
    group.push_back(r);
    lines += l;
  }
  flush();
}

// Every radix 1..64 in both directions. Only radices 3 and 5 change with the precision (the
// F64 Builder takes their module forms), so F64 runs them and composites built on them.
inline std::vector<KernelCase> codelet_cases() {
  std::vector<KernelCase> cs;
  for (bool inv : {false, true}) {
    add_codelet_groups(cs, radices_between(1, 64), Dtype::F32, inv);
    add_codelet_groups(cs, {3, 5, 6, 10, 15, 45}, Dtype::F64, inv);
  }
  return cs;
}

// The shared-memory kernel over a table of lengths: pure radix schedules, leftover primes
// 17..97 (cooperative Rader: table form in F64, literal form in F32), rows that do not
// fill the last block, F16 input/output, and a Rader stage with more butterflies than
// threads per row.
inline std::vector<KernelCase> mixed_cases() {
  std::vector<KernelCase> cs;
  for (bool inv : {false, true}) {
    for (int n : {1, 2, 5, 12, 16, 30, 64, 97, 128, 210, 1024})
      cs.push_back(mixed_case(n, Dtype::F32, inv, n >= 1024 ? 3 : 5));
    for (int n : {7, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 101})
      cs.push_back(mixed_case(n, inv ? Dtype::F64 : Dtype::F32, inv, 2));
    for (int n : {1, 13, 34, 60, 194, 256, 4096})
      cs.push_back(mixed_case(n, Dtype::F64, inv, n >= 4096 ? 2 : 5));
    for (int n : {64, 30, 51}) cs.push_back(mixed_case(n, Dtype::F32, inv, 5, Dtype::F16));
  }
  // 544 = 32 * 17 with 16 threads per row: 32 Rader butterflies for 16 threads.
  cs.push_back(mixed_case(544, Dtype::F32, false, 3, Dtype::F32, 16, 1));
  cs.push_back(mixed_case(544, Dtype::F64, false, 3, Dtype::F64, 16, 1));
  return cs;
}

inline std::vector<KernelCase> regs_cases() {
  std::vector<KernelCase> cs;
  const RegsShape cplx512{512, {8, 8, 8}, 8, false, false, 0};
  const RegsShape split256{256, {16, 16}, 16, true, false, 0};
  const RegsShape split8192{8192, {32, 16, 16}, 32, true, false, 0};
  const RegsShape cplx90{90, {3, 3, 10}, 30, false, false, 0};
  const RegsShape split_mixed{60, {4, 15}, 60, true, false, 0};
  const RegsShape window64{64, {4, 4, 4}, 16, false, false, 16};
  const RegsShape one_stage{16, {16}, 16, false, false, 0};
  for (bool inv : {false, true}) {
    cs.push_back(regs_case(cplx512, Dtype::F32, inv, 5, 2, Dtype::F32));
    cs.push_back(regs_case(cplx512, Dtype::F64, inv, 3, 1, Dtype::F64));
    cs.push_back(regs_case(split256, Dtype::F32, inv, 5, 2, Dtype::F32));
    cs.push_back(regs_case(split256, Dtype::F64, inv, 3, 2, Dtype::F64));
    cs.push_back(regs_case(split256, Dtype::F32, inv, 3, 2, Dtype::F16));
    cs.push_back(regs_case(cplx90, Dtype::F32, inv, 3, 2, Dtype::F32));
    cs.push_back(regs_case(split_mixed, Dtype::F64, inv, 3, 2, Dtype::F64));
    cs.push_back(regs_case(window64, Dtype::F32, inv, 3, 2, Dtype::F32));
    cs.push_back(regs_case(one_stage, Dtype::F32, inv, 3, 2, Dtype::F32));
  }
  cs.push_back(regs_case(split8192, Dtype::F32, false, 1, 1, Dtype::F16));
  cs.push_back(regs_case(split256, Dtype::F16, false, 3, 1, Dtype::F16));
  // Paired half precision: two rows per thread, radices that scale by constants.
  cs.push_back(regs_case({256, {16, 16}, 16, true, true, 0}, Dtype::F16, false, 5, 1, Dtype::F16));
  cs.push_back(regs_case({49, {7, 7}, 7, true, true, 0}, Dtype::F16, false, 3, 1, Dtype::F16));
  cs.push_back(regs_case({169, {13, 13}, 13, true, true, 0}, Dtype::F16, false, 3, 1, Dtype::F16));
  cs.push_back(regs_case({75, {3, 5, 5}, 15, true, true, 0}, Dtype::F16, false, 3, 1, Dtype::F16));
  return cs;
}

// Squares 64, 121, 169, 256 and cubes 343, 1331 with the launchers' rows per block.
inline std::vector<KernelCase> ept_cases() {
  std::vector<KernelCase> cs;
  for (bool inv : {false, true}) {
    cs.push_back(ept_case(8, 2, Dtype::F32, inv, 5, 4, Dtype::F32));
    cs.push_back(ept_case(16, 2, Dtype::F32, inv, 5, 4, Dtype::F32));
    cs.push_back(ept_case(11, 2, Dtype::F32, inv, 5, 4, Dtype::F32));
    cs.push_back(ept_case(8, 2, Dtype::F64, inv, 5, 4, Dtype::F64));
    cs.push_back(ept_case(11, 2, Dtype::F64, inv, 9, 8, Dtype::F64));
    cs.push_back(ept_case(13, 2, Dtype::F64, inv, 13, 12, Dtype::F64));
    cs.push_back(ept_case(16, 2, Dtype::F64, inv, 3, 4, Dtype::F64));
    cs.push_back(ept_case(16, 2, Dtype::F32, inv, 5, 4, Dtype::F16));
    cs.push_back(ept_case(7, 3, Dtype::F64, inv, 7, 6, Dtype::F64));
    cs.push_back(ept_case(11, 3, Dtype::F64, inv, 3, 2, Dtype::F64));
  }
  cs.push_back(ept_case(7, 3, Dtype::F64, false, 7, 6, Dtype::F16));
  return cs;
}

// Real kernels: odd lengths (one row per complex transform, Rader primes among them), even
// lengths (half-length, n/2 odd takes the per-element load), F16 rows, the F64 table path.
inline std::vector<KernelCase> real_cases() {
  std::vector<KernelCase> cs;
  for (bool inv : {false, true}) {
    for (int n : {5, 6, 16, 63, 1024}) cs.push_back(real_case(n, Dtype::F32, inv, 5));
    for (int n : {4, 34, 97, 210, 4096}) cs.push_back(real_case(n, Dtype::F64, inv, 3));
    for (int n : {64, 51}) cs.push_back(real_case(n, Dtype::F32, inv, 3, Dtype::F16));
    // Register kernels: power-of-two and mixed half lengths, odd lengths, a single stage.
    cs.push_back(real_regs_case(512, {16, 16}, 16, Dtype::F32, inv, 5, 2));
    cs.push_back(real_regs_case(1024, {8, 8, 8}, 8, Dtype::F64, inv, 3, 2));
    cs.push_back(real_regs_case(180, {3, 3, 10}, 30, Dtype::F32, inv, 3, 2));
    cs.push_back(real_regs_case(75, {3, 5, 5}, 15, Dtype::F64, inv, 3, 2));
    cs.push_back(real_regs_case(63, {7, 9}, 63, Dtype::F32, inv, 5, 2));
    cs.push_back(real_regs_case(32, {16}, 16, Dtype::F32, inv, 3, 2));
    cs.push_back(real_regs_case(256, {8, 16}, 16, Dtype::F32, inv, 3, 1, Dtype::F16));
  }
  return cs;
}

// The kernels the generators write (the codelet kernels are test scaffolding).
inline std::vector<KernelCase> generated_cases() {
  std::vector<KernelCase> cs;
  for (auto* part : {&mixed_cases, &regs_cases, &ept_cases, &real_cases})
    for (auto& c : part()) cs.push_back(std::move(c));
  return cs;
}

// Kernels of the multi-launch transforms (run by their own device tests): text only, for
// the compiler check.
inline std::vector<KernelCase> multi_launch_texts() {
  std::vector<KernelCase> cs;
  auto add = [&](std::string name, std::string text) {
    KernelCase c;
    c.name = std::move(name);
    c.text = std::move(text);
    cs.push_back(std::move(c));
  };
  for (bool stage2 : {false, true})
    for (bool inv : {false, true}) {
      const std::string tag = std::string(stage2 ? "_s2" : "_s1") + (inv ? "_inv" : "_fwd");
      add("factor_4096_f32" + tag, emit_fft_factor(4096, 64, 64, stage2, 16, 128, Dtype::F32, cuda(), inv, Dtype::F32));
      add("factor_1000_f64" + tag, emit_fft_factor(1000, 25, 40, stage2, stage2 ? 8 : 1, 128, Dtype::F64, cuda(), inv, Dtype::F64));
      add("factor_1024_iof16" + tag, emit_fft_factor(1024, 32, 32, stage2, 16, 128, Dtype::F32, cuda(), inv, Dtype::F16));
    }
  add("mirror_4096_f32", emit_rfft_mirror2(2048, 32, 64, 16, 128, Dtype::F32, cuda(), Dtype::F32));
  add("mirror_64_f64", emit_rfft_mirror2(32, 4, 8, 4, 128, Dtype::F64, cuda(), Dtype::F64));
  add("mirror_1024_iof16", emit_rfft_mirror2(512, 16, 32, 8, 128, Dtype::F32, cuda(), Dtype::F16));
  int leftover;
  for (Dtype dt : {Dtype::F32, Dtype::F64}) {
    const std::string d = dname(dt);
    add("bluestein_1009_" + d, emit_fft_bluestein(1009, 2048, factorize(2048, leftover), dt, 128, cuda(), 1));
    add("bluestein_r_1009_" + d, emit_rfft_bluestein(1009, 2048, factorize(2048, leftover), dt, 128, cuda(), 1));
    add("bluestein_ir_998_" + d, emit_irfft_bluestein(998, 2048, factorize(2048, leftover), dt, 128, cuda(), 1));
    add("bgmul_" + d, emit_bluestein_gmul(2048, dt, cuda()));
    for (int kind : {0, 1, 2})
      for (Dtype io : {dt, Dtype::F16}) {
        const std::string tag = std::to_string(kind) + "_" + d + (io == dt ? "" : "_iof16");
        add("bgpre_" + tag, emit_bluestein_gpre(998, 2048, dt, kind, cuda(), io));
        add("bgpost_" + tag, emit_bluestein_gpost(1009, 2048, dt, kind, cuda(), io));
      }
  }
  return cs;
}

inline std::vector<KernelCase> all_cases() {
  std::vector<KernelCase> cs = codelet_cases();
  for (auto& c : generated_cases()) cs.push_back(std::move(c));
  return cs;
}

}  // namespace welkor::codegen::test
