// The two-factor launchers on the device stand-in, against the CPU engine: real rows forward
// (the fused mirror stage, and the complex launcher followed by the split kernel) and inverse
// (pack, then the complex inverse), half-precision rows, batches sliced beyond the grid's y
// limit, and the refusals that come before any device work.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/fft/real.hpp"
#include "cuda/fft_factor.hpp"
#include "fft_launch.hpp"
#include "support.hpp"

namespace welkor::cuda::test {
namespace {

using codegen::Dtype;
using codegen::test::cld;
using codegen::test::DevBuf;

struct RealCase {
  int n;
  bool dbl;
  Dtype io;
  bool inverse;
  int rows = 3;
};

// Worst row's relative RMS error of real_fft_factor_raw_t on random rows (rounded to io) against
// the CPU engine in double precision, and the launches it queued. Inverse inputs carry non-zero
// imaginary parts in bins 0 and n/2, which both sides ignore.
struct RealResult {
  double err = 0;
  unsigned long long launches = 0;
};

RealResult run_real(const RealCase& c, unsigned seed) {
  const int n = c.n, nb = n / 2 + 1;
  const int64_t in_len = c.inverse ? nb : n, out_len = c.inverse ? n : nb;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cld> in(size_t(c.rows) * in_len);
  for (auto& v : in) v = {u(gen), c.inverse ? u(gen) : 0};
  in = codegen::test::unpack(codegen::test::pack(in, c.io, !c.inverse), c.io, !c.inverse);

  std::vector<double> real(size_t(c.rows) * n);
  std::vector<std::complex<double>> bins(size_t(c.rows) * nb);
  if (c.inverse) {
    for (size_t i = 0; i < bins.size(); ++i) bins[i] = std::complex<double>(in[i]);
    cpu_engine::irfft<double>(bins.data(), real.data(), c.rows, n);
  } else {
    for (size_t i = 0; i < real.size(); ++i) real[i] = double(in[i].real());
    cpu_engine::rfft<double>(real.data(), bins.data(), c.rows, n);
  }

  DevBuf dx, dy;
  const int sb = codegen::cbytes_of(c.io) / 2;
  EXPECT_EQ(codegen::test::upload(dx, codegen::test::pack(in, c.io, !c.inverse)), "");
  EXPECT_EQ(codegen::test::upload(dy, nullptr, size_t(c.rows) * out_len * sb * (c.inverse ? 1 : 2)), "");
  const unsigned long long before = calls("cuLaunchKernel");
  if (c.dbl) real_fft_factor_raw_t<double>(dx.p, dy.p, c.rows, n, c.inverse, 0, nullptr, c.io);
  else real_fft_factor_raw_t<float>(dx.p, dy.p, c.rows, n, c.inverse, 0, nullptr, c.io);
  RealResult r;
  r.launches = calls("cuLaunchKernel") - before;
  EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  std::vector<unsigned char> ob;
  EXPECT_EQ(codegen::test::download(dy, ob), "");
  const std::vector<cld> got = codegen::test::unpack(ob, c.io, c.inverse);
  std::vector<cld> ref(got.size());
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = c.inverse ? cld(real[i]) : cld(bins[i]);
  for (int row = 0; row < c.rows; ++row)
    r.err = std::max(r.err, codegen::test::rel_rms(&got[row * out_len], &ref[row * out_len], int(out_len)));
  return r;
}

double bound(const RealCase& c) {
  if (c.io == Dtype::F16) return 2e-3;
  return c.dbl ? 1e-14 : 2e-7 * std::log2(double(c.n));
}

std::string name_of(const RealCase& c) {
  return std::to_string(c.n) + (c.dbl ? " f64" : " f32") + (c.io == Dtype::F16 ? " io f16" : "") +
         (c.inverse ? " inverse" : " forward");
}

TEST(RealFactor, MatchesCpuEngine) {
  // 4096 (M = 2048 = 32 * 64) and 65536 (M = 128 * 256): the fused forward path, two launches;
  // 2250 (M = 1125 = 25 * 45, an odd second factor): the complex launcher and the split kernel,
  // three launches. The inverse is always the pack and the complex inverse (three launches).
  for (const RealCase& c : std::vector<RealCase>{{4096, false, Dtype::F32, false},
                                                 {4096, false, Dtype::F32, true},
                                                 {4096, true, Dtype::F64, false},
                                                 {4096, true, Dtype::F64, true},
                                                 {2250, false, Dtype::F32, false},
                                                 {2250, true, Dtype::F64, false},
                                                 {2250, true, Dtype::F64, true},
                                                 {4096, false, Dtype::F16, false},
                                                 {4096, false, Dtype::F16, true},
                                                 {65536, false, Dtype::F32, false, 1}}) {
    const RealResult r = run_real(c, 7);
    EXPECT_LT(r.err, bound(c)) << name_of(c);
    EXPECT_EQ(r.launches, !c.inverse && c.n != 2250 ? 2u : 3u) << name_of(c);
  }
}

// Without the fused path the forward transform is the complex launcher and the split kernel.
CHILD_TEST(RealFactorUnfused) {
  const RealCase c{4096, false, Dtype::F32, false};
  const RealResult r = run_real(c, 8);
  EXPECT_LT(r.err, bound(c));
  EXPECT_EQ(r.launches, 3u);
}

TEST(RealFactor, UnfusedForward) { EXPECT_CHILD_PASSES("RealFactorUnfused", {{"WELKOR_RFFT_FUSED", "0"}}); }

TEST(RealFactor, RowsBeyondTheGridLimit) {
  // 65537 rows: two slices, each running all of its stages before the next slice starts.
  for (const RealCase& c : {RealCase{8, false, Dtype::F32, false, 65537}, RealCase{8, true, Dtype::F64, true, 65537}}) {
    const RealResult r = run_real(c, 9);
    EXPECT_LT(r.err, bound(c)) << name_of(c);
    EXPECT_EQ(r.launches, c.inverse ? 6u : 4u) << name_of(c);
  }
}

TEST(FactorLaunchers, RefuseBeforeDeviceWork) {
  ensure_context(0);
  const unsigned long long launches = calls("cuLaunchKernel"), allocs = calls("cuMemAlloc");
  const std::string limit = "fft: n exceeds the device shared-memory limit";
  // 2 times a prime: its only split leaves a column too long for the device's shared memory
  EXPECT_EQ(message_of<std::invalid_argument>(
                [] { fft_factor_raw_t<double>(0, 0, 4, 2 * 8191, false, 0, nullptr, Dtype::F64, Dtype::F64); }),
            limit);
  EXPECT_EQ(message_of<std::invalid_argument>(
                [] { fft_factor_raw_t<float>(0, 0, 4, 2 * 16381, true, 0, nullptr, Dtype::F32, Dtype::F32); }),
            limit);
  EXPECT_EQ(message_of<std::invalid_argument>(
                [] { real_fft_factor_raw_t<double>(0, 0, 4, 4 * 8191, true, 0, nullptr, Dtype::F64); }),
            limit);
  EXPECT_EQ(message_of<std::invalid_argument>(
                [] { real_fft_factor_raw_t<float>(0, 0, 4, 4097, false, 0, nullptr, Dtype::F32); }),
            "rfft: the two-factor route needs an even n >= 4");
  // no rows: nothing queued
  fft_factor_raw_t<float>(0, 0, 0, 4096, false, 0, nullptr, Dtype::F32, Dtype::F32);
  real_fft_factor_raw_t<float>(0, 0, 0, 4096, true, 0, nullptr, Dtype::F32);
  EXPECT_EQ(calls("cuLaunchKernel"), launches);
  EXPECT_EQ(calls("cuMemAlloc"), allocs);
}

// 2^31 - 1 rows of 3^18 points (split 19683 * 19683 on a device with 227 KiB of shared memory):
// more bytes than an address holds; refused before any kernel is built.
CHILD_TEST(AddressOverflow) {
  ensure_context(0);
  const unsigned long long loads = calls("cuModuleLoadData");
  EXPECT_EQ(message_of<std::invalid_argument>(
                [] { fft_factor_raw_t<float>(0, 0, INT_MAX, 387420489, false, 0, nullptr, Dtype::F32, Dtype::F32); }),
            "fft: batch exceeds the addressable device memory");
  EXPECT_EQ(calls("cuModuleLoadData"), loads);
}

TEST(FactorLaunchers, RefuseAddressOverflow) {
  EXPECT_CHILD_PASSES("AddressOverflow", {{"WELKOR_EMU_SMEM_OPTIN", "232448"}});
}

}  // namespace
}  // namespace welkor::cuda::test
