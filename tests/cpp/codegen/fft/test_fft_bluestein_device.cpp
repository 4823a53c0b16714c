// Chirp-z kernels on the device stand-in: the single-kernel complex and real forms and the
// global five-launch sequence (kinds 0, 1, 2) with chirp and filter tables built here from
// their formulas, against long-double DFTs; real rows stay independent of each other.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codegen/fft/bluestein.hpp"
#include "codegen/fft/two_factor.hpp"
#include "fft_launch.hpp"

namespace welkor::codegen::test {
namespace {

struct Chirp {
  std::vector<cld> bch, filt;
};

// bch[n] = exp(s i pi n^2 / N), s = -1 forward, +1 inverse (n^2 reduced mod 2N); the filter
// h holds the conjugate chirp at n and M - n; filt is its length-M DFT. Rounded to dt.
Chirp chirp_tables(int N, int M, bool inverse, Dtype dt) {
  const double c = inverse ? 6.283185307179586 : -6.283185307179586;
  auto angle = [&](long long n, double cc) {
    const long long q = n * n % (2LL * N);
    return ((double(q) * cc) * 0.5) * (1.0 / N);
  };
  Chirp t;
  for (int n = 0; n < N; ++n) t.bch.push_back({std::cos(angle(n, c)), std::sin(angle(n, c))});
  std::vector<cld> h(M, cld(0, 0));
  h[0] = 1;
  for (int n = 1; n < N; ++n) h[n] = h[M - n] = {std::cos(angle(n, -c)), std::sin(angle(n, -c))};
  t.filt = slow_dft(h.data(), M, false);
  t.bch = unpack(pack(t.bch, dt), dt);
  t.filt = unpack(pack(t.filt, dt), dt);
  return t;
}

int bluestein_tpf(int M) { return M < 272 ? 16 : M / 16; }

// Reference-side description of a transform (kind, length, direction).
KernelCase shape(Kind kind, int n, bool inverse, int rows, Dtype io) {
  KernelCase c;
  c.kind = kind;
  c.n = n;
  c.inverse = inverse;
  c.rows = rows;
  c.io = io;
  return c;
}

double bound(Dtype dt, Dtype io) { return io == Dtype::F16 ? 3e-3 : dt == Dtype::F64 ? 1e-12 : 5e-5; }

// Worst relative RMS error of the rows against reference_row.
double worst_row(const KernelCase& c, const std::vector<cld>& x, const std::vector<cld>& got) {
  const int li = in_len(c), lo = out_len(c);
  double worst = 0;
  for (size_t r = 0; r * li < x.size(); ++r) {
    std::vector<cld> y = reference_row(c, &x[r * li]);
    worst = std::max(worst, rel_rms(&got[r * lo], y.data(), lo));
  }
  return worst;
}

// One single-kernel chirp-z launch of case c (kind and direction) over the rows x.
std::string run_single(const KernelCase& c, Dtype dt, int rpb, const std::vector<cld>& x,
                       std::vector<cld>& got) {
  const int N = c.n, M = bluestein_conv_len(N), tpf = bluestein_tpf(M);
  int leftover;
  const std::vector<int> sched = factorize(M, leftover);
  const std::string text = c.kind == Kind::Complex ? emit_fft_bluestein(N, M, sched, dt, tpf, cuda(), rpb)
                           : c.kind == Kind::RealForward ? emit_rfft_bluestein(N, M, sched, dt, tpf, cuda(), rpb)
                                                         : emit_irfft_bluestein(N, M, sched, dt, tpf, cuda(), rpb);
  const char* name = c.kind == Kind::Complex ? "welkor_fft" : c.kind == Kind::RealForward ? "welkor_rfft" : "welkor_irfft";
  const Chirp t = chirp_tables(N, M, c.inverse, dt);
  const bool real_out = c.kind == Kind::RealInverse;
  int nrows = int(x.size() / in_len(c));
  DevBuf dx, dout, dtw, dbch, dfilt;
  std::string e = upload(dx, pack(x, dt, c.kind == Kind::RealForward));
  if (e.empty()) e = upload(dout, nullptr, size_t(nrows) * out_len(c) * cbytes_of(dt) / (real_out ? 2 : 1));
  if (e.empty()) e = upload(dtw, kernel_table(dt, M, M));
  if (e.empty()) e = upload(dbch, pack(t.bch, dt));
  if (e.empty()) e = upload(dfilt, pack(t.filt, dt));
  double s64 = c.inverse ? 1.0 / N : 1.0;
  float s32 = float(s64);
  void* sp = dt == Dtype::F64 ? static_cast<void*>(&s64) : static_cast<void*>(&s32);
  void* args[] = {&dx.p, &dout.p, &dtw.p, &dbch.p, &dfilt.p, sp, &nrows};
  if (e.empty())
    e = run_kernel(text, name, (nrows + rpb - 1) / rpb, 1, tpf * rpb,
                   1LL * rpb * bluestein_row_slots(M, dt) * cbytes_of(dt), args);
  std::vector<unsigned char> ob;
  if (e.empty()) e = download(dout, ob);
  if (e.empty()) got = unpack(ob, dt, real_out);
  return e;
}

// Complex, real forward and real inverse, paired by direction, odd and even N; three rows
// with two rows per block leave a clamped row in the last block.
TEST(BluesteinSingle, MatchesLongDoubleDft) {
  struct Case {
    Kind kind;
    int n;
    Dtype dt;
    int rpb;
  };
  for (const Case& k : {Case{Kind::Complex, 1009, Dtype::F32, 1}, Case{Kind::Complex, 7, Dtype::F64, 2},
                        Case{Kind::Complex, 127, Dtype::F64, 2}, Case{Kind::RealForward, 1009, Dtype::F32, 1},
                        Case{Kind::RealForward, 998, Dtype::F64, 1}, Case{Kind::RealInverse, 1009, Dtype::F64, 1},
                        Case{Kind::RealInverse, 998, Dtype::F32, 2}})
    for (bool inverse : {false, true}) {
      if (k.kind != Kind::Complex && inverse != (k.kind == Kind::RealInverse)) continue;
      const KernelCase c = shape(k.kind, k.n, inverse, 3, k.dt);
      const std::vector<cld> x = random_rows(c, 21);
      std::vector<cld> got;
      ASSERT_EQ(run_single(c, k.dt, k.rpb, x, got), "") << k.n;
      EXPECT_LT(worst_row(c, x, got), bound(k.dt, k.dt))
          << k.n << " " << dname(k.dt) << " kind " << int(k.kind) << (inverse ? " inverse" : "");
    }
}

// The complex kernel's inverse undoes its forward (same text, other tables).
TEST(BluesteinSingle, InverseOfForwardGivesTheRows) {
  const KernelCase fwd = shape(Kind::Complex, 257, false, 2, Dtype::F64);
  const KernelCase inv = shape(Kind::Complex, 257, true, 2, Dtype::F64);
  const std::vector<cld> x = random_rows(fwd, 2);
  std::vector<cld> spec, back;
  ASSERT_EQ(run_single(fwd, Dtype::F64, 1, x, spec), "");
  ASSERT_EQ(run_single(inv, Dtype::F64, 1, spec, back), "");
  EXPECT_LT(rel_rms(back.data(), x.data(), int(x.size())), 1e-13);
}

// A NaN row and a 1e5-times louder row leave the other rows equal to their transform alone.
TEST(BluesteinRows, EachRealRowAsIfAlone) {
  for (const KernelCase& c : {shape(Kind::RealForward, 37, false, 5, Dtype::F32),
                              shape(Kind::RealInverse, 38, true, 5, Dtype::F32)}) {
    std::vector<cld> x = random_rows(c, 13), got;
    const int li = in_len(c), lo = out_len(c);
    x[size_t(li) + 3] = cld(std::nanl(""), 0);
    for (int j = 0; j < li; ++j) x[size_t(li) * 2 + j] *= 1e5L;
    ASSERT_EQ(run_single(c, Dtype::F32, 1, x, got), "");
    for (int row : {0, 3, 4}) {
      std::vector<cld> alone(x.begin() + size_t(row) * li, x.begin() + size_t(row + 1) * li), one;
      ASSERT_EQ(run_single(c, Dtype::F32, 1, alone, one), "");
      for (int k = 0; k < lo; ++k) ASSERT_EQ(got[size_t(row) * lo + k], one[k]) << row << " " << k;
    }
  }
}

// The global sequence: pre, two-factor forward FFT of M, filter product, two-factor inverse,
// post, for kinds 0 (both directions), 1 and 2, in F32, F64 and with half-precision rows.
TEST(BluesteinGlobal, MatchesLongDoubleDft) {
  struct Case {
    int kind, n;
    bool inverse;
    Dtype dt, io;
  };
  for (const Case& k : {Case{0, 1009, false, Dtype::F32, Dtype::F32}, Case{0, 509, true, Dtype::F64, Dtype::F64},
                        Case{1, 1009, false, Dtype::F64, Dtype::F64}, Case{1, 998, false, Dtype::F32, Dtype::F16},
                        Case{2, 998, true, Dtype::F64, Dtype::F64}, Case{2, 1009, true, Dtype::F32, Dtype::F16}}) {
    const int N = k.n, M = bluestein_conv_len(N), rows = 3;
    const Kind kind = k.kind == 0 ? Kind::Complex : k.kind == 1 ? Kind::RealForward : Kind::RealInverse;
    const KernelCase c = shape(kind, N, k.inverse, rows, k.io);
    const std::vector<cld> x = random_rows(c, 8);
    const Chirp t = chirp_tables(N, M, k.inverse, k.dt);
    int n1 = 1;
    for (int d = 1; d * d <= M; ++d)
      if (M % d == 0) n1 = d;
    const int n2 = M / n1, t1 = std::min(16, n1), t2 = std::min(16, n2);
    DevBuf dx, z, dout, dbch, dfilt, dtw;
    ASSERT_EQ(upload(dx, pack(x, k.io, kind == Kind::RealForward)), "");
    ASSERT_EQ(upload(z, nullptr, size_t(rows) * M * cbytes_of(k.dt)), "");
    ASSERT_EQ(upload(dout, nullptr, size_t(rows) * out_len(c) * cbytes_of(k.io) / (kind == Kind::RealInverse ? 2 : 1)), "");
    ASSERT_EQ(upload(dbch, pack(t.bch, k.dt)), "");
    ASSERT_EQ(upload(dfilt, pack(t.filt, k.dt)), "");
    ASSERT_EQ(upload(dtw, kernel_table(k.dt, M, M)), "");
    const unsigned gm = (M + 255) / 256;
    void* pre[] = {&dx.p, &z.p, &dbch.p};
    ASSERT_EQ(run_kernel(emit_bluestein_gpre(N, M, k.dt, k.kind, cuda(), k.io), "welkor_bgpre", gm, rows, 256, 0, pre), "");
    int nrows = rows;
    // The two-factor FFT of the scratch rows: z to a second scratch, and back into z.
    DevBuf mid;
    ASSERT_EQ(upload(mid, nullptr, z.bytes), "");
    auto fft_m = [&](bool inverse) {
      for (bool stage2 : {false, true}) {
        const int L = stage2 ? n1 : n2, T = stage2 ? t2 : t1, tpf = factor_block_threads(T * L);
        void* args[] = {stage2 ? &mid.p : &z.p, stage2 ? &z.p : &mid.p, &dtw.p, &nrows};
        std::string e = run_kernel(emit_fft_factor(M, n1, n2, stage2, T, tpf, k.dt, cuda(), inverse, k.dt),
                                   "welkor_fft", (stage2 ? n2 : n1) / T, rows, tpf,
                                   1LL * factor_shared_elems(T, L) * cbytes_of(k.dt), args);
        if (!e.empty()) return e;
      }
      return std::string();
    };
    ASSERT_EQ(fft_m(false), "");
    void* mul[] = {&dfilt.p, &z.p};
    ASSERT_EQ(run_kernel(emit_bluestein_gmul(M, k.dt, cuda()), "welkor_bgmul", gm, rows, 256, 0, mul), "");
    ASSERT_EQ(fft_m(true), "");
    double s64 = k.inverse ? 1.0 / N : 1.0;
    float s32 = float(s64);
    void* sp = k.dt == Dtype::F64 ? static_cast<void*>(&s64) : static_cast<void*>(&s32);
    void* post[] = {&z.p, &dout.p, &dbch.p, sp};
    const unsigned gp = (out_len(c) + 255) / 256;
    ASSERT_EQ(run_kernel(emit_bluestein_gpost(N, M, k.dt, k.kind, cuda(), k.io), "welkor_bgpost", gp, rows, 256, 0, post), "");
    std::vector<unsigned char> ob;
    ASSERT_EQ(download(dout, ob), "");
    const std::vector<cld> got = unpack(ob, k.io, kind == Kind::RealInverse);
    EXPECT_LT(worst_row(c, x, got), bound(k.dt, k.io)) << "kind " << k.kind << " " << N << " " << dname(k.dt) << " " << dname(k.io);
  }
}

}  // namespace
}  // namespace welkor::codegen::test
