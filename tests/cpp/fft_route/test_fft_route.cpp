// The launcher's route for each length class: kernel, key and launch shape, at the default and
// at small shared-memory limits; the chirp-z gate; the register schedules; tuning values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cuda/fft_route.hpp"

namespace welkor::cuda {
namespace {

constexpr long long kCap = 101376;  // opt-in shared memory of a recent device

struct RouteCase {
  int n;
  bool dbl, half_io, inverse;
  long long cap;
  FftRoute::Kind kind;
  std::string key;
  unsigned block, shared;
  int rpb;
};

TEST(FftRoute, TableOfLengthClasses) {
  using K = FftRoute::Kind;
  const std::vector<RouteCase> cases = {
      // square lengths: E threads per row, 4 rows per block (double 121: 8, 169: 12)
      {64, false, false, false, kCap, K::Fixed, "ceptfft_64_1_1_f_4", 32, 4 * 8 * 9 * 8, 4},
      {256, false, false, true, kCap, K::Fixed, "ceptfft_256_1_1_i_4", 64, 4 * 16 * 17 * 8, 4},
      {121, true, false, false, kCap, K::Fixed, "ceptfft_121_2_2_f_8", 88, 8 * 11 * 12 * 16, 8},
      {169, true, false, false, kCap, K::Fixed, "ceptfft_169_2_2_f_12", 156, 12 * 13 * 14 * 16, 12},
      // cubes in double precision, while the rows fit
      {343, true, false, false, kCap, K::Cube, "cept3_343_2_2_f_6", 294, 32928, 6},
      {1331, true, false, true, kCap, K::Cube, "cept3_1331_2_2_i_2", 242, 2 * 1331 * 16, 2},
      // paired half-precision rows (forward only)
      {4096, false, true, false, kCap, K::Paired, "cpair16_4096e32", 128, 17024, 2},
      {1024, false, true, false, kCap, K::Paired, "cpair16_1024e16", 64, 17 * 64 * 4 + 128, 2},
      {4096, false, true, true, kCap, K::Regs, "cregfft_4096_1_0_i_1w4096e16p", 256, (256 * 17 + 32) * 4, 1},
      // register rows
      {4096, false, false, false, kCap, K::Regs, "cregfft_4096_1_1_f_1w4096e16p", 256, (256 * 17 + 32) * 4, 1},
      {8192, false, false, false, kCap, K::Regs, "cregfft_8192_1_1_f_1w8192e32p", 256, (256 * 33 + 32) * 4, 1},
      {2048, true, false, false, kCap, K::Regs, "cregfft_2048_2_2_f_1w2048e8p", 256, (256 * 9 + 32) * 8, 1},
      {96, false, false, false, kCap, K::Regs, "cregfft_96_1_1_f_8w96e12p", 64, (8 * 13 + 32) * 8 * 4, 8},
      {384, true, false, false, kCap, K::Regs, "cregfft_384_2_2_f_1w384e6p", 64, (64 * 7 + 32) * 1 * 8, 1},
      // shared-memory Stockham rows
      {1, false, false, false, kCap, K::Generic, "cfft_1_1_1_f_16x4_n", 64, 4 * 8, 4},
      {2, false, false, false, kCap, K::Generic, "cfft_2_1_1_f_16x4_n", 64, 4 * 2 * 8, 4},
      {3, false, false, false, kCap, K::Generic, "cfft_3_1_1_f_16x8_n", 128, 8 * 3 * 8, 8},
      {100, false, false, false, kCap, K::Generic, "cfft_100_1_1_f_16x8_n", 128, 8 * 100 * 8, 8},
      {1024, false, false, false, kCap, K::Generic, "cfft_1024_1_1_f_128x1_n", 128, 1024 * 8, 1},
      {720, true, false, true, kCap, K::Generic, "cfft_720_2_2_i_45x2_n", 90, 2 * 720 * 16, 2},
      {9000, false, false, false, kCap, K::Generic, "cfft_9000_1_1_f_256x1_n", 256, 9000 * 8, 1},
      // too long for the rows of one block, or for one block at all
      {9000, false, false, false, 49152, K::TwoFactor, "", 0, 0, 1},
      {32768, false, false, false, kCap, K::TwoFactor, "", 0, 0, 1},
      {16384, true, false, false, kCap, K::TwoFactor, "", 0, 0, 1},
      {16384, false, false, false, kCap, K::TwoFactor, "", 0, 0, 1},  // 128 KiB row: split
      {16384, false, false, false, 232448, K::Generic, "cfft_16384_1_1_f_256x1_n", 256, 16384 * 8, 1},
      // a large prime factor
      {41, false, false, false, kCap, K::Bluestein, "", 0, 0, 1},
      {94, true, false, false, kCap, K::Bluestein, "", 0, 0, 1},
      {4099, false, false, false, kCap, K::Bluestein, "", 0, 0, 1},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + (c.dbl ? " double" : " float") + (c.half_io ? " half" : "") +
                 (c.inverse ? " inverse" : " forward") + " cap " + std::to_string(c.cap));
    const FftRoute r = plan_fft_route(c.n, c.dbl, c.half_io, c.inverse, c.cap);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.key, c.key);
    if (c.key.empty()) continue;
    EXPECT_EQ(r.block, c.block);
    EXPECT_EQ(r.shared, c.shared);
    EXPECT_EQ(r.rpb, c.rpb);
    EXPECT_EQ(r.remember, c.kind != K::Fixed && c.kind != K::Cube);
    EXPECT_LE(r.shared, c.cap);
  }
}

TEST(FftRoute, SmallDevicesTakeTheNextRoute) {
  // The cube's six rows need 32928 bytes: on a 32 KiB device it falls to the Stockham kernel,
  // whose rows per block shrink to three quarters of the limit.
  FftRoute r = plan_fft_route(343, true, false, false, 32768);
  EXPECT_EQ(r.kind, FftRoute::Generic);
  EXPECT_EQ(r.key, "cfft_343_2_2_f_42x3_n");
  EXPECT_LE(r.shared, 32768u);
  // A row that fits no block but splits goes to the two-factor launcher; with half I/O the
  // split is not taken and the size is refused.
  EXPECT_EQ(plan_fft_route(6000, true, false, false, 49152).kind, FftRoute::TwoFactor);
  EXPECT_THROW(
      {
        try {
          plan_fft_route(6000, false, true, false, 16384);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "fft: n exceeds the device shared-memory limit");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(FftRoute, BluesteinGate) {
  EXPECT_FALSE(bluestein_gpu_gate(37));
  EXPECT_TRUE(bluestein_gpu_gate(41));
  EXPECT_FALSE(bluestein_gpu_gate(82));
  EXPECT_TRUE(bluestein_gpu_gate(94));
  for (int n = 1; n <= 40; ++n) EXPECT_FALSE(bluestein_gpu_gate(n)) << n;
  for (int p = 1; p <= 30; ++p) EXPECT_FALSE(bluestein_gpu_gate(1 << p)) << p;
  EXPECT_FALSE(real_fft_bluestein_ok(3));
  EXPECT_TRUE(real_fft_bluestein_ok(97));
}

TEST(FftRoute, OddRealLengths) {
  EXPECT_TRUE(real_fft_odd_ok_cap(9, false, kCap));
  EXPECT_FALSE(real_fft_odd_ok_cap(8, false, kCap));
  EXPECT_FALSE(real_fft_odd_ok_cap(7, false, kCap));
  EXPECT_TRUE(real_fft_odd_ok_cap(3125, true, kCap));   // schedule [25, 5, 5, 5]
  EXPECT_TRUE(real_fft_odd_ok_cap(17 * 9, false, kCap));  // Rader radix 17: 16 = 2^4
  EXPECT_FALSE(real_fft_odd_ok_cap(23 * 9, false, kCap));  // 22 = 2 * 11 leaves 11 over
  EXPECT_FALSE(real_fft_odd_ok_cap(3125, true, 3125 * 16));  // row and padding exceed the limit
}

TEST(FftRoute, RegisterSchedules) {
  struct S {
    int n, lo, hi;
    std::vector<int> rad;
  };
  for (const S& s : std::vector<S>{{96, 12, 12, {12, 4, 2}},
                                   {384, 8, 25, {24, 8, 2}},
                                   {384, 6, 6, {6, 2, 2, 2, 2, 2, 2}},
                                   {625, 5, 5, {5, 5, 5, 5}},
                                   {1000, 10, 10, {10, 10, 10}},
                                   {120, 8, 25, {}}}) {
    std::vector<int> rad{-1};
    int ept = -1;
    const bool ok = np_regs_schedule(s.n, s.lo, s.hi, rad, ept);
    EXPECT_EQ(ok, !s.rad.empty()) << s.n;
    if (ok) {
      EXPECT_EQ(rad, s.rad) << s.n;
      EXPECT_EQ(ept, s.rad[0]);
    } else {
      EXPECT_EQ(rad, std::vector<int>{-1});
      EXPECT_EQ(ept, -1);
    }
  }
}

// Tuning values read at every plan: used when valid, ignored (never divided by) otherwise.
TEST(FftRoute, TuningValues) {
  setenv("WELKOR_FFT_EPT_RPB", "2", 1);
  EXPECT_EQ(plan_fft_route(64, false, false, false, kCap).key, "ceptfft_64_1_1_f_2");
  for (const char* bad : {"0", "-3", "x"}) {
    setenv("WELKOR_FFT_EPT_RPB", bad, 1);
    EXPECT_EQ(plan_fft_route(64, false, false, false, kCap).key, "ceptfft_64_1_1_f_4") << bad;
  }
  unsetenv("WELKOR_FFT_EPT_RPB");
  setenv("WELKOR_FFT_FORCE_REGS", "16", 1);
  EXPECT_EQ(plan_fft_route(1024, false, false, false, kCap).key, "cregfft_1024_1_1_f_1w1024e16");
  for (const char* bad : {"0", "-16", "12", "2048x", "4096"}) {
    setenv("WELKOR_FFT_FORCE_REGS", bad, 1);
    EXPECT_EQ(plan_fft_route(1024, false, false, false, kCap).kind, FftRoute::Generic) << bad;
  }
  unsetenv("WELKOR_FFT_FORCE_REGS");
  setenv("WELKOR_FFT_EPT3_RPB", "1000", 1);  // more rows than any device holds: next route
  EXPECT_EQ(plan_fft_route(343, true, false, false, kCap).kind, FftRoute::Generic);
  setenv("WELKOR_FFT_EPT3_RPB", "0", 1);
  EXPECT_EQ(plan_fft_route(343, true, false, false, kCap).key, "cept3_343_2_2_f_6");
  unsetenv("WELKOR_FFT_EPT3_RPB");
  setenv("WELKOR_FFT_NP_EPT", "0", 1);
  EXPECT_EQ(plan_fft_route(96, false, false, false, kCap).key, "cregfft_96_1_1_f_8w96e12p");
  unsetenv("WELKOR_FFT_NP_EPT");
}

}  // namespace
}  // namespace welkor::cuda
