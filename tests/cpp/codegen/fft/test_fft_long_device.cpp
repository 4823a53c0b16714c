// Transforms of long rows on the device stand-in: the two-launch complex FFT over a scratch
// buffer (vector and scalar paths, both directions, half-precision rows), the real FFT whose
// second launch is the mirror kernel, and the split and pack kernels around a complex
// transform of half length, against long-double DFTs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/fft/real_stages.hpp"
#include "codegen/fft/two_factor.hpp"
#include "fft_launch.hpp"

namespace welkor::codegen::test {
namespace {

struct FactorShape {
  int n1, n2, t1, t2;  // factors; columns per block of the first and the second launch
};

// First launch of an N = n1 * n2 transform: rows of N values from x into the scratch.
std::string first_stage(const FactorShape& f, Dtype dt, Dtype io, bool inverse, DevBuf& x,
                        DevBuf& scratch, DevBuf& tw, int rows) {
  const int N = f.n1 * f.n2, L = f.n2;
  const int tpf = factor_block_threads(f.t1 * L);
  const std::string text = emit_fft_factor(N, f.n1, f.n2, false, f.t1, tpf, dt, cuda(), inverse, io);
  void* args[] = {&x.p, &scratch.p, &tw.p, &rows};
  return run_kernel(text, "welkor_fft", f.n1 / f.t1, rows, tpf,
                    1LL * factor_shared_elems(f.t1, L) * cbytes_of(dt), args);
}

// Both launches of a complex transform of the rows x; fills `got`.
std::string two_factor(const FactorShape& f, Dtype dt, Dtype io, bool inverse,
                       const std::vector<cld>& x, std::vector<cld>& got) {
  const int N = f.n1 * f.n2, rows = int(x.size() / N);
  DevBuf dx, scratch, out, tw;
  std::string e = upload(dx, pack(x, io));
  if (e.empty()) e = upload(scratch, nullptr, size_t(rows) * N * cbytes_of(dt));
  if (e.empty()) e = upload(out, nullptr, size_t(rows) * N * cbytes_of(io));
  if (e.empty()) e = upload(tw, kernel_table(dt, N, f.n2));
  if (e.empty()) e = first_stage(f, dt, io, inverse, dx, scratch, tw, rows);
  if (!e.empty()) return e;
  // The second stage's Rader table (if any) is that of n1: a table of its own.
  DevBuf tw2;
  e = upload(tw2, kernel_table(dt, N, f.n1));
  const int tpf = factor_block_threads(f.t2 * f.n1);
  const std::string text = emit_fft_factor(N, f.n1, f.n2, true, f.t2, tpf, dt, cuda(), inverse, io);
  void* args[] = {&scratch.p, &out.p, &tw2.p, const_cast<int*>(&rows)};
  if (e.empty())
    e = run_kernel(text, "welkor_fft", f.n2 / f.t2, rows, tpf,
                   1LL * factor_shared_elems(f.t2, f.n1) * cbytes_of(dt), args);
  std::vector<unsigned char> ob;
  if (e.empty()) e = download(out, ob);
  if (e.empty()) got = unpack(ob, io);
  return e;
}

double bound(Dtype dt, Dtype io) { return io == Dtype::F16 ? 2e-3 : dt == Dtype::F64 ? 1e-12 : 2e-5; }

TEST(TwoFactor, MatchesLongDoubleDft) {
  struct Case {
    FactorShape f;
    Dtype dt, io;
  };
  // 64 x 64 with 16 columns per block (float4 path); 25 x 40 (one column per block in the
  // first launch, scalar path); 17 x 64 (prime columns, F64 Rader codelet from the table);
  // half-precision rows.
  for (const Case& c : {Case{{64, 64, 16, 16}, Dtype::F32, Dtype::F32},
                        Case{{25, 40, 1, 8}, Dtype::F64, Dtype::F64},
                        Case{{17, 64, 1, 16}, Dtype::F64, Dtype::F64},
                        Case{{32, 32, 16, 16}, Dtype::F32, Dtype::F16}})
    for (bool inverse : {false, true}) {
      const int N = c.f.n1 * c.f.n2, rows = 3;
      KernelCase shape;
      shape.n = N;
      shape.rows = rows;
      shape.io = c.io;
      const std::vector<cld> x = random_rows(shape, 3);
      std::vector<cld> got;
      ASSERT_EQ(two_factor(c.f, c.dt, c.io, inverse, x, got), "") << N;
      for (int r = 0; r < rows; ++r) {
        std::vector<cld> y = slow_dft(&x[size_t(r) * N], N, inverse);
        EXPECT_LT(rel_rms(&got[size_t(r) * N], y.data(), N), bound(c.dt, c.io))
            << N << " " << dname(c.dt) << " " << dname(c.io) << (inverse ? " inverse" : "") << " row " << r;
      }
    }
}

// Forward real FFT of length 2M, M = m1 * m2: the first two-factor launch over the real
// row read as M complex values, then the mirror kernel. Every bin is written (the output is
// NaN-filled beforehand) and matches the DFT.
TEST(RealMirror, MatchesLongDoubleDft) {
  struct Case {
    int m1, m2, t1, t;
    Dtype dt, io;
  };
  // 32 x 64 (16 column pairs per block); 4 x 8 with m2 = 2T (two blocks); 8 x 12 (the
  // middle column 6 inside a block); half-precision rows.
  for (const Case& c : {Case{32, 64, 16, 16, Dtype::F32, Dtype::F32}, Case{4, 8, 4, 4, Dtype::F64, Dtype::F64},
                        Case{8, 12, 8, 2, Dtype::F64, Dtype::F64}, Case{16, 32, 16, 8, Dtype::F32, Dtype::F16}}) {
    const int M = c.m1 * c.m2, n = 2 * M, rows = 3;
    KernelCase shape;
    shape.kind = Kind::RealForward;
    shape.n = n;
    shape.rows = rows;
    shape.io = c.io;
    const std::vector<cld> x = random_rows(shape, 4);
    DevBuf dx, scratch, out, tw1, tw2;
    ASSERT_EQ(upload(dx, pack(x, c.io, true)), "");
    ASSERT_EQ(upload(scratch, nullptr, size_t(rows) * M * cbytes_of(c.dt)), "");
    ASSERT_EQ(upload(out, nullptr, size_t(rows) * (M + 1) * cbytes_of(c.io)), "");
    ASSERT_EQ(upload(tw1, kernel_table(c.dt, M, c.m2)), "");
    ASSERT_EQ(upload(tw2, kernel_table(c.dt, n, c.m1)), "");
    ASSERT_EQ(first_stage({c.m1, c.m2, c.t1, 0}, c.dt, c.io, false, dx, scratch, tw1, rows), "");
    const int tpf = factor_block_threads(2 * c.t * c.m1);
    const std::string text = emit_rfft_mirror2(M, c.m1, c.m2, c.t, tpf, c.dt, cuda(), c.io);
    int nrows = rows;
    void* args[] = {&scratch.p, &out.p, &tw2.p, &nrows};
    ASSERT_EQ(run_kernel(text, "welkor_rfft2", c.m2 / (2 * c.t) + 1, rows, tpf,
                         1LL * factor_shared_elems(2 * c.t, c.m1) * cbytes_of(c.dt), args),
              "");
    std::vector<unsigned char> ob;
    ASSERT_EQ(download(out, ob), "");
    const std::vector<cld> got = unpack(ob, c.io);
    for (int r = 0; r < rows; ++r) {
      std::vector<cld> y = slow_dft(&x[size_t(r) * n], n, false);
      EXPECT_LT(rel_rms(&got[size_t(r) * (M + 1)], y.data(), M + 1), bound(c.dt, c.io)) << n << " row " << r;
    }
  }
}

// A real row x of length n packed as z[j] = x[2j] + i x[2j+1], and the n/2-point DFT of z.
std::vector<cld> packed_dft(const cld* x, int n) {
  std::vector<cld> z(n / 2);
  for (int j = 0; j < n / 2; ++j) z[j] = {x[2 * j].real(), x[2 * j + 1].real()};
  return slow_dft(z.data(), n / 2, false);
}

// welkor_rsplit: the n/2-point transform of each packed row split into the n/2 + 1 bins of the
// real row's DFT, over two blocks of 32 threads per row (the last partly idle).
TEST(RealStages, SplitGivesTheRealSpectrum) {
  struct Case {
    int n;
    Dtype dt, out;
    OutMode mode;
  };
  for (const Case& c : {Case{80, Dtype::F32, Dtype::F32, OutMode::Complex}, Case{80, Dtype::F64, Dtype::F64, OutMode::Complex},
                        Case{80, Dtype::F32, Dtype::F16, OutMode::Complex}, Case{80, Dtype::F64, Dtype::F64, OutMode::DB}}) {
    const int n = c.n, M = n / 2, rows = 3;
    KernelCase shape;
    shape.kind = Kind::RealForward;
    shape.n = n;
    shape.rows = rows;
    const std::vector<cld> x = random_rows(shape, 5);
    std::vector<cld> z, ref;
    for (int r = 0; r < rows; ++r) {
      const std::vector<cld> zr = packed_dft(&x[size_t(r) * n], n), y = slow_dft(&x[size_t(r) * n], n, false);
      z.insert(z.end(), zr.begin(), zr.end());
      for (int k = 0; k <= M; ++k) ref.push_back(c.mode == OutMode::DB ? cld(10 * std::log10(std::norm(y[k]) + 1e-10L)) : y[k]);
    }
    const bool cplx = c.mode == OutMode::Complex;
    DevBuf dz, out, tw;
    ASSERT_EQ(upload(dz, pack(z, c.dt)), "");
    ASSERT_EQ(upload(out, nullptr, size_t(rows) * (M + 1) * cbytes_of(c.out) / (cplx ? 1 : 2)), "");
    ASSERT_EQ(upload(tw, kernel_table(c.dt, n, 0)), "");
    int nrows = rows;
    void* args[] = {&dz.p, &out.p, &tw.p, &nrows};
    const std::string text = emit_rfft_split(n, 32, c.dt, cuda(), c.mode, c.out, 1e-10);
    ASSERT_EQ(run_kernel(text, "welkor_rsplit", (M + 32) / 32, rows, 32, 0, args), "");
    std::vector<unsigned char> ob;
    ASSERT_EQ(download(out, ob), "");
    const std::vector<cld> got = unpack(ob, c.out, !cplx);
    for (int r = 0; r < rows; ++r)
      EXPECT_LT(rel_rms(&got[size_t(r) * (M + 1)], &ref[size_t(r) * (M + 1)], M + 1), bound(c.dt, c.out))
          << n << " " << dname(c.dt) << " " << dname(c.out) << " mode " << int(c.mode) << " row " << r;
  }
}

// welkor_rpack: the half spectrum of each real row packed into the n/2-point transform of
// x[2j] + i x[2j+1]; non-zero imaginary parts of bins 0 and n/2 are ignored.
TEST(RealStages, PackGivesTheHalfLengthTransform) {
  struct Case {
    Dtype dt, io;
  };
  for (const Case& c : {Case{Dtype::F32, Dtype::F32}, Case{Dtype::F64, Dtype::F64}, Case{Dtype::F32, Dtype::F16}}) {
    const int n = 80, M = n / 2, rows = 3;
    KernelCase shape;
    shape.kind = Kind::RealForward;
    shape.n = n;
    shape.rows = rows;
    const std::vector<cld> x = random_rows(shape, 6);
    std::vector<cld> bins, ref;
    for (int r = 0; r < rows; ++r) {
      std::vector<cld> y = slow_dft(&x[size_t(r) * n], n, false);
      y[0].imag(0.25L * (r + 1));
      y[M].imag(-0.5L);
      bins.insert(bins.end(), y.begin(), y.begin() + M + 1);
      const std::vector<cld> zr = packed_dft(&x[size_t(r) * n], n);
      ref.insert(ref.end(), zr.begin(), zr.end());
    }
    // the kernel reads the bins rounded to io: so does the reference
    bins = unpack(pack(bins, c.io), c.io);
    DevBuf dx, out, tw;
    ASSERT_EQ(upload(dx, pack(bins, c.io)), "");
    ASSERT_EQ(upload(out, nullptr, size_t(rows) * M * cbytes_of(c.dt)), "");
    ASSERT_EQ(upload(tw, kernel_table(c.dt, n, 0)), "");
    int nrows = rows;
    void* args[] = {&dx.p, &out.p, &tw.p, &nrows};
    const std::string text = emit_irfft_pack(n, 32, c.dt, cuda(), c.io);
    ASSERT_EQ(run_kernel(text, "welkor_rpack", (M + 31) / 32, rows, 32, 0, args), "");
    std::vector<unsigned char> ob;
    ASSERT_EQ(download(out, ob), "");
    const std::vector<cld> got = unpack(ob, c.dt);
    for (int r = 0; r < rows; ++r)
      EXPECT_LT(rel_rms(&got[size_t(r) * M], &ref[size_t(r) * M], M), bound(c.dt, c.io))
          << dname(c.dt) << " " << dname(c.io) << " row " << r;
  }
}

}  // namespace
}  // namespace welkor::codegen::test
