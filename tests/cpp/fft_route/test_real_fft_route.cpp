// The real launcher's route for each length class: kernel, key and launch shape (one row per
// transform for odd lengths too), the routes taken before the memo, and its tuning values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/real_fft_route.hpp"

namespace welkor::cuda {
namespace {

constexpr long long kCap = 101376;  // opt-in shared memory of a recent device

struct RealCase {
  int n;
  bool dbl, half_io, inverse;
  long long cap;
  RealFftRoute::Kind kind;
  std::string key;
  unsigned block, shared;
  int rpb;
};

void expect_route(const RealCase& c) {
  SCOPED_TRACE(std::to_string(c.n) + (c.dbl ? " double" : " float") + (c.half_io ? " half" : "") +
               (c.inverse ? " inverse" : " forward") + " cap " + std::to_string(c.cap));
  const RealFftRoute r = plan_real_fft_route(c.n, c.dbl, c.half_io, c.inverse, c.cap);
  EXPECT_EQ(r.kind, c.kind);
  EXPECT_EQ(r.key, c.key);
  EXPECT_EQ(r.block, c.block);
  EXPECT_EQ(r.shared, c.shared);
  EXPECT_EQ(r.rpb, c.rpb);
  EXPECT_LE(r.shared, c.cap);
}

TEST(RealFftRoute, TableOfLengthClasses) {
  using K = RealFftRoute::Kind;
  const std::vector<RealCase> cases = {
      // odd lengths: one 9-point transform per row, one thread each, 64 rows per block
      {9, false, false, false, kCap, K::Regs, "crfftregs_9_1e9r64o", 64, 42 * 64 * 4, 64},
      {9, false, false, true, kCap, K::Regs, "cirfftregs_9_1e9r64o", 64, 42 * 64 * 4, 64},
      {9, true, false, false, kCap, K::Regs, "crfftregs_9_2e9r64o", 64, 42 * 64 * 8, 64},
      // ... and on a small device the shared-memory kernel, still one row per block
      {9, true, false, false, 16384, K::Shared, "crfft_9_2_2_16x1o", 16, 9 * 16, 1},
      // odd with a Rader radix (255 = 5 * 3 * 17): no register schedule
      {255, false, false, false, kCap, K::Shared, "crfft_255_1_1_31x1o", 31, (255 + 16 * 15 + 30) * 8, 1},
      // even lengths: float registers forward from h = 32, Stockham inverse
      {4, false, false, false, kCap, K::Shared, "crfft_4_1_1_16x4", 64, 2 * 4 * 8, 4},
      {64, false, false, false, kCap, K::Regs, "crfftregs_64_1e4r8", 64, 72 * 8 * 4, 8},
      {64, false, false, true, kCap, K::Shared, "cirfft_64_1_1_16x4", 64, 32 * 4 * 8, 4},
      {64, true, false, false, kCap, K::Regs, "crfftregs_64_2e8r16", 64, 68 * 16 * 8, 16},
      {64, true, false, true, kCap, K::Regs, "cirfftregs_64_2e8r16", 64, 68 * 16 * 8, 16},
      {1000, false, false, false, kCap, K::Regs, "crfftregs_1000_1e10r1", 50, 1000 * 4, 1},
      {1000, false, false, true, kCap, K::Shared, "cirfft_1000_1_1_62x1", 62, 500 * 8, 1},
      {4096, false, false, false, kCap, K::Regs, "crfftregs_4096_1e16r1", 128, 4096 * 4, 1},
      {4096, false, false, true, kCap, K::Shared, "cirfft_4096_1_1_256x1", 256, 2048 * 8, 1},
      {256, false, true, false, kCap, K::Regs, "crfftregs_256_0e8r4", 64, 256 * 4 * 4, 4},
  };
  for (const RealCase& c : cases) expect_route(c);
}

TEST(RealFftRoute, RoutesBeforeTheMemo) {
  using K = RealFftRoute::Kind;
  for (int n : {2, 3}) {
    try {
      real_fft_pre_route(n, false);
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "rfft: no native schedule for this n");
    }
  }
  EXPECT_EQ(real_fft_pre_route(97, false), K::Bluestein);
  EXPECT_EQ(real_fft_pre_route(16386, false), K::Bluestein);  // 2 * 3 * 2731: the gate comes first
  EXPECT_EQ(real_fft_pre_route(16400, false), K::TwoFactor);
  EXPECT_EQ(real_fft_pre_route(16384, false), std::nullopt);
  EXPECT_EQ(real_fft_pre_route(16384, true), K::TwoFactor);
  EXPECT_EQ(real_fft_pre_route(32768, false), K::TwoFactor);
  EXPECT_EQ(real_fft_pre_route(19683, false), std::nullopt);  // odd rows never split
  // 5 and 7 pass the gate; the launcher sends them to chirp-z, having no odd schedule
  EXPECT_EQ(real_fft_pre_route(5, false), std::nullopt);
  EXPECT_FALSE(real_fft_odd_ok_cap(5, false, kCap));
}

TEST(RealFftRoute, RowsThatFitNoBlock) {
  try {
    plan_real_fft_route(16384, false, false, true, 49152);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "rfft: n exceeds the device shared-memory limit");
  }
}

// Tuning values read at every plan: used when valid, ignored (never divided by) otherwise.
TEST(RealFftRoute, TuningValues) {
  auto key = [](int n, bool inverse) { return plan_real_fft_route(n, false, false, inverse, kCap).key; };
  setenv("WELKOR_RFFT_MIN", "64", 1);
  EXPECT_EQ(key(256, true), "cirfftregs_256_1e4r2");
  EXPECT_EQ(key(64, false), "crfft_64_1_1_16x4");  // h = 32 is below the minimum
  for (const char* bad : {"0", "-5", "x"}) {
    setenv("WELKOR_RFFT_MIN", bad, 1);
    EXPECT_EQ(key(256, true), "cirfft_256_1_1_16x4") << bad;
  }
  unsetenv("WELKOR_RFFT_MIN");
  setenv("WELKOR_RFFT_EPT", "8", 1);
  EXPECT_EQ(key(64, false), "crfftregs_64_1e8r16");
  setenv("WELKOR_RFFT_EPT", "10", 1);
  EXPECT_EQ(key(2000, false), "crfftregs_2000_1e10r1");  // schedule window [10, 10] for h = 1000
  for (const char* bad : {"0", "-4", "x", "12", "64", "1"}) {
    setenv("WELKOR_RFFT_EPT", bad, 1);
    EXPECT_EQ(key(64, false), "crfftregs_64_1e4r8") << bad;
  }
  setenv("WELKOR_RFFT_EPT", "7", 1);  // does not divide h = 1000: the default window [8, 25]
  EXPECT_EQ(key(2000, false), "crfftregs_2000_1e20r1");
  unsetenv("WELKOR_RFFT_EPT");
  setenv("WELKOR_RFFT_RPB", "2", 1);
  EXPECT_EQ(key(64, false), "crfftregs_64_1e4r2");
  for (const char* bad : {"0", "-1", "x"}) {
    setenv("WELKOR_RFFT_RPB", bad, 1);
    EXPECT_EQ(key(64, false), "crfftregs_64_1e4r8") << bad;
  }
  unsetenv("WELKOR_RFFT_RPB");
}

}  // namespace
}  // namespace welkor::cuda
