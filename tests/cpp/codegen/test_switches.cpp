// Environment switches are read once per process, so CTest runs each suite here in
// its own process with the variable set (see CMakeLists.txt); run by hand without it,
// a suite skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codegen/spec.hpp"

using namespace welkor::codegen;
using Sched = std::vector<int>;

// Checks how each environment switch changes radix choice, buffer padding, thread shapes and
// generated source text. One suite covers the defaults and skips if a listed variable is set; the
// others start with this macro, which leaves the test body when its variable is absent. The macro
// tests presence only, so suites sharing a variable, such as the on and off pairs, each need their
// own value. Padding suites compare planner sizes with spans computed here independently of the
// planner.
#define REQUIRE_SET(var) \
  if (!std::getenv(var)) GTEST_SKIP() << var " is not set in this process"

namespace {

// Both results start at -1, so an output left unwritten shows up in the comparison.
std::pair<int, int> shape(int n) {
  int tpf = -1, rpb = -1;
  fft_shape(n, tpf, rpb);
  return {tpf, rpb};
}
using P = std::pair<int, int>;

// Largest index the SHP macros produce for `len` elements, plus one.
int span_mixed(int len) { return len == 0 ? 0 : (len - 1) + ((len - 1) >> 4) + 1; }
// A shift of 0 means no padding. For 512 elements and a shift of 2 the span is 511 + 127 + 1 =
// 639.
int span_pow2(int len, int shift) {
  return len == 0 ? 0 : (len - 1) + (shift ? (len - 1) >> shift : 0) + 1;
}

// The base entry of this binary runs with every switch unset.
TEST(Defaults, WhenUnset) {
  for (const char* var : {"WELKOR_R25", "WELKOR_RADER_PAD", "WELKOR_MIXPAD", "WELKOR_BANKPAD",
                          "WELKOR_FFT_HXCH", "WELKOR_FFT_TPF", "WELKOR_FFT_RPB",
                          "WELKOR_F16_MIXED", "WELKOR_RADIX_MODULES", "WELKOR_CONST_TW",
                          "WELKOR_LB2"})
    if (std::getenv(var)) GTEST_SKIP() << var << " is set in this process";
  EXPECT_FALSE(use_mixed_bank_pad());
  EXPECT_EQ(shp_def(), "#define SHP(i) (i)\n");
  EXPECT_EQ(bank_shift(), 4);
  EXPECT_EQ(shp_pow2_def(), "#define SHP(i) ((i) + ((i)>>4))\n");
  EXPECT_FALSE(half_exchange_on());
  EXPECT_TRUE(f16_mixed_compute(512, false));
  EXPECT_TRUE(f16_mixed_compute(7, true));
  // Unset, these two switches depend on precision and are on for F64 alone.
  for (auto fn : {use_radix_modules, const_first_pass}) {
    EXPECT_TRUE(fn(Dtype::F64));
    EXPECT_FALSE(fn(Dtype::F32));
    EXPECT_FALSE(fn(Dtype::F16));
  }
  // Both shifts put one extra slot after every 128 bytes: 8 elements of 16 bytes or 16 elements of
  // 8 bytes.
  EXPECT_EQ(bluestein_pad_shift(Dtype::F64), 3);
  EXPECT_EQ(bluestein_pad_shift(Dtype::F32), 4);
  EXPECT_EQ(CudaBackend().launch_bounds(256), " __launch_bounds__(256)");
}

TEST(R25, TwentyFiveComesFirst) {
  REQUIRE_SET("WELKOR_R25");
  EXPECT_EQ(radix_set(), (Sched{25, 16, 13, 11, 9, 8, 7, 5, 4, 3, 2}));
  int left;
  // Without the switch 1000 gives {8, 5, 5, 5}; taking 25 first saves a pass.
  EXPECT_EQ(factorize(1000, left), (Sched{25, 8, 5}));
  EXPECT_EQ(factorize(400, left), (Sched{25, 16}));
  EXPECT_EQ(factorize(1024, left), (Sched{16, 8, 8}));  // powers of two are unchanged
}

TEST(RaderPadOn, ScratchIsPadded) {
  REQUIRE_SET("WELKOR_RADER_PAD");
  EXPECT_TRUE(rader_pad_on());
  EXPECT_EQ(rader_padded(32), 35);
  // The plain scratch is 36 slots. Padding turns its 32-slot part into 35, which adds 3.
  EXPECT_EQ(rader_scratch(34), 39);
  EXPECT_EQ(rader_scratch(1000), 0);
}

TEST(RaderPadOff, ScratchIsPlain) {
  // The variable is present here too, so it is its value that turns the padding off.
  REQUIRE_SET("WELKOR_RADER_PAD");
  EXPECT_FALSE(rader_pad_on());
  EXPECT_EQ(rader_scratch(34), 36);
}

// With the mixed padding on, every size the planners report must cover the spread of
// the SHP macro over the frame plus the Rader scratch behind it.
TEST(MixPad, SharedSizesCoverThePaddedBuffers) {
  REQUIRE_SET("WELKOR_MIXPAD");
  EXPECT_TRUE(use_mixed_bank_pad());
  EXPECT_EQ(shp_def(), "#define SHP(i) ((i)+((i)>>4))\n");
  // The sizes must reach the highest padded index, not just the element count, or the generated
  // code would write past its buffer. ASSERT stops at the first bad length instead of reporting
  // thousands.
  for (int n_fft = 1; n_fft <= 3000; ++n_fft) {
    for (Dtype dt : {Dtype::F16, Dtype::F32, Dtype::F64}) {
      Spec s = plan_mixed(dt, n_fft, 1, 0, 100000, 4, OutMode::Power, 1e-10, dt, 0);
      const int L = s.fft_len();
      ASSERT_GE(s.padded_frame_mixed(), span_mixed(L)) << n_fft;
      ASSERT_GE(s.shared_bytes(), (span_mixed(L) + rader_scratch(L)) * cbytes_of(dt)) << n_fft;
      ASSERT_GE(frame_shared(n_fft, dt), (span_mixed(n_fft) + rader_scratch(n_fft)) * cbytes_of(dt))
          << n_fft;
    }
  }
  Spec m = plan_mixed(Dtype::F32, 68, 17, 0, 1000, 4, OutMode::Power, 1e-10, Dtype::F32, 0);
  // The extra is 34 / 16 rounded down plus 1. The last index, 33, maps to 35, so 36 slots would do
  // and one is spare.
  EXPECT_EQ(m.padded_frame_mixed(), 34 + 3);
  // The Rader scratch stays at its plain 36 slots, because its padding has a switch of its own.
  EXPECT_EQ(m.shared_bytes(), (37 + 36) * 8);
  EXPECT_EQ(frame_shared(34, Dtype::F32), (37 + 36) * 8);
  // A split is taken only when both padded factors fit.
  for (int M = 4; M <= 5000; M += 7) {
    auto [n1, n2] = four_step_split(M, Dtype::F32, 1200);
    // Lengths that fit whole or have no usable factors return 0 and are passed over.
    if (n1 == 0) continue;
    EXPECT_LE((span_mixed(n1) + rader_scratch(n1)) * 8, 1200) << M;
    EXPECT_LE((span_mixed(n2) + rader_scratch(n2)) * 8, 1200) << M;
  }
  // The radix-2 cores keep their own padding.
  EXPECT_EQ(shp_pow2_def(), "#define SHP(i) ((i) + ((i)>>4))\n");
}

// Radix-2 frame slots cover every index the load and recombination address.
void expect_pow2_frames_covered(int shift) {
  for (int n_fft = 2; n_fft <= (1 << 16); n_fft *= 2) {
    Spec s = plan(Dtype::F32, n_fft, 1, 0, 100000, 4, 0, 0, OutMode::Power, 1e-10, 0, 0,
                  Dtype::F32, 0);
    // The shift must be the one this process runs with, since the planner reads its own from the
    // environment.
    EXPECT_GE(s.padded_frame(), span_pow2(s.N(), shift)) << n_fft;
  }
}

TEST(BankPadOff, NoPadding) {
  REQUIRE_SET("WELKOR_BANKPAD");
  EXPECT_EQ(bank_shift(), 0);
  EXPECT_EQ(shp_pow2_def(), "#define SHP(i) (i)\n");
  Spec s = plan(Dtype::F32, 1024, 256, 512, 9000, 4, 0, 0, OutMode::Power, 1e-10, 0, 0,
                Dtype::F32, 0);
  // The slot holds the 512 transform points and one more, with nothing added for padding.
  EXPECT_EQ(s.padded_frame(), 513);
  EXPECT_EQ(s.shared_bytes(), 2 * 513 * 8);
  expect_pow2_frames_covered(0);
}

TEST(BankPad2, ShiftOfTwo) {
  REQUIRE_SET("WELKOR_BANKPAD");
  EXPECT_EQ(bank_shift(), 2);
  EXPECT_EQ(shp_pow2_def(), "#define SHP(i) ((i) + ((i)>>2))\n");
  Spec s = plan(Dtype::F32, 1024, 256, 512, 9000, 4, 0, 0, OutMode::Power, 1e-10, 0, 0,
                Dtype::F32, 0);
  // The padding is 512 >> 2 = 128 slots, four times the 32 of the default shift.
  EXPECT_EQ(s.padded_frame(), 513 + 128);
  expect_pow2_frames_covered(2);
}

TEST(BankPadOutOfRange, TreatedAsUnset) {
  REQUIRE_SET("WELKOR_BANKPAD");
  // A rejected value falls back to the default shift of 4 and does not switch padding off.
  EXPECT_EQ(bank_shift(), 4);
  EXPECT_EQ(shp_pow2_def(), "#define SHP(i) ((i) + ((i)>>4))\n");
  expect_pow2_frames_covered(4);
}

TEST(HalfExchangeOn, On) {
  REQUIRE_SET("WELKOR_FFT_HXCH");
  EXPECT_TRUE(half_exchange_on());
}

TEST(HalfExchangeOff, Off) {
  REQUIRE_SET("WELKOR_FFT_HXCH");
  EXPECT_FALSE(half_exchange_on());
}

TEST(F16MixedOn, On) {
  REQUIRE_SET("WELKOR_F16_MIXED");
  EXPECT_TRUE(f16_mixed_compute(512, false));
}

TEST(F16MixedOff, Off) {
  REQUIRE_SET("WELKOR_F16_MIXED");
  // Off wins for both values of the second argument, each of which gives true by default.
  EXPECT_FALSE(f16_mixed_compute(512, false));
  EXPECT_FALSE(f16_mixed_compute(3, true));
}

TEST(F64SwitchesOn, OnForEveryPrecision) {
  REQUIRE_SET("WELKOR_RADIX_MODULES");
  REQUIRE_SET("WELKOR_CONST_TW");
  // A set switch overrides the precision rule, so F16 and F32 follow it as well as F64.
  for (auto fn : {use_radix_modules, const_first_pass})
    for (Dtype dt : {Dtype::F16, Dtype::F32, Dtype::F64}) EXPECT_TRUE(fn(dt));
}

TEST(F64SwitchesOff, OffForEveryPrecision) {
  REQUIRE_SET("WELKOR_RADIX_MODULES");
  REQUIRE_SET("WELKOR_CONST_TW");
  for (auto fn : {use_radix_modules, const_first_pass})
    for (Dtype dt : {Dtype::F16, Dtype::F32, Dtype::F64}) EXPECT_FALSE(fn(dt));
}

TEST(FftTpf32, ThreadsReplaced) {
  REQUIRE_SET("WELKOR_FFT_TPF");
  // The rows follow the replaced thread count: 128 goes from 16 threads and 4 rows to 32 and 2.
  // For 1000, not a power of two, the row count stays 1.
  EXPECT_EQ(shape(128), P(32, 2));
  EXPECT_EQ(shape(1000), P(32, 1));
  EXPECT_EQ(shape(4096), P(32, 2));
}

TEST(FftTpf4, RowsClampedToEight) {
  REQUIRE_SET("WELKOR_FFT_TPF");
  // 64 / 4 would give 16 rows, but 8 is the limit.
  EXPECT_EQ(shape(128), P(4, 8));
}

TEST(FftTpfIgnored, ComputedShapeKept) {
  REQUIRE_SET("WELKOR_FFT_TPF");
  // A value that is not accepted leaves the same shapes as an unset variable.
  EXPECT_EQ(shape(64), P(16, 4));
  EXPECT_EQ(shape(128), P(16, 4));
  EXPECT_EQ(shape(1000), P(125, 1));
  EXPECT_EQ(shape(4096), P(256, 1));
}

TEST(FftRpb3, RowsReplaced) {
  REQUIRE_SET("WELKOR_FFT_RPB");
  // Only the rows change, and the new count applies even to 1000, which otherwise gets a single
  // row.
  EXPECT_EQ(shape(64), P(16, 3));
  EXPECT_EQ(shape(1000), P(125, 3));
}

TEST(FftRpbIgnored, ComputedShapeKept) {
  REQUIRE_SET("WELKOR_FFT_RPB");
  EXPECT_EQ(shape(64), P(16, 4));
  EXPECT_EQ(shape(1000), P(125, 1));
}

TEST(Lb2Two, SecondBound) {
  REQUIRE_SET("WELKOR_LB2");
  // The second bound is added inside the same attribute, after the thread count.
  EXPECT_EQ(CudaBackend().launch_bounds(256), " __launch_bounds__(256, 2)");
}

TEST(Lb2Off, NoSecondBound) {
  REQUIRE_SET("WELKOR_LB2");
  EXPECT_EQ(CudaBackend().launch_bounds(128), " __launch_bounds__(128)");
}

TEST(Lb2Negative, WrittenAsGiven) {
  REQUIRE_SET("WELKOR_LB2");
  EXPECT_EQ(CudaBackend().launch_bounds(128), " __launch_bounds__(128, -1)");
}

}  // namespace
