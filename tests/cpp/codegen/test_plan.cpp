// Schedules and planners with every switch unset (CTest clears them for this binary).
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "codegen/spec.hpp"

using namespace welkor::codegen;
using Sched = std::vector<int>;

namespace {

// Checks schedule building, thread shapes, plan selection and derived sizes against tables of
// worked values, then sweeps ranges of lengths for rules that hold whatever schedule is picked.
// The schedule tests come first because the later numbers rest on them: scratch sizes depend on
// the prime left by factorising, and buffer sizes on that scratch. Planner tests go through plan
// and plan_mixed, while the last tests fill a Spec by hand to isolate its derived values. No state
// is shared between tests.
int product(const Sched& s) {
  return std::accumulate(s.begin(), s.end(), 1, [](int a, int b) { return a * b; });
}

TEST(Schedule, PowerOfTwoPasses) {
  // Each row gives the exponent, the largest number of bits per pass and the radices, whose
  // product is 2 to the exponent. For 5 with a limit of 4 the bits split 3 + 2, giving {8, 4} and
  // not {16, 2}. A zero or negative exponent gives an empty schedule.
  const std::tuple<int, int, Sched> cases[] = {
      {9, 4, {8, 8, 8}}, {10, 4, {16, 8, 8}}, {0, 4, {}},      {-2, 4, {}},
      {4, 4, {16}},      {5, 4, {8, 4}},      {12, 4, {16, 16, 16}}, {7, 2, {4, 4, 4, 2}},
  };
  for (const auto& [p, mb, want] : cases) EXPECT_EQ(pow2_schedule(p, mb), want) << p;
}

TEST(Schedule, FactorizeOverTheRadixSet) {
  EXPECT_EQ(radix_set(), (Sched{16, 13, 11, 9, 8, 7, 5, 4, 3, 2}));
  // Each row gives the length, its radices and the leftover. What the radix set cannot divide is
  // both returned and appended: 34 gives {2, 17} with 17 left, and 323 = 17 * 19 stays whole. Zero
  // and negative lengths come back as the leftover with an empty list.
  const std::tuple<int, Sched, int> cases[] = {
      {2, {2}, 1},           {16, {16}, 1},         {32, {8, 4}, 1},
      {64, {8, 8}, 1},       {1024, {16, 8, 8}, 1}, {4096, {16, 16, 16}, 1},
      {32768, {16, 16, 16, 8}, 1}, {96, {16, 3, 2}, 1}, {100, {5, 5, 4}, 1},
      {1000, {8, 5, 5, 5}, 1}, {34, {2, 17}, 17},    {323, {323}, 323},
      {1, {}, 1},            {2288, {16, 13, 11}, 1}, {49, {7, 7}, 1},
      {0, {}, 0},            {-12, {}, -12},
  };
  for (const auto& [n, want, left] : cases) {
    // The odd starting value shows that the leftover is written even when the list is empty.
    int leftover = 12345;
    EXPECT_EQ(factorize(n, leftover), want) << n;
    EXPECT_EQ(leftover, left) << n;
  }
}

TEST(Schedule, FactorizeCoversEveryLength) {
  for (int n = 1; n <= 5000; ++n) {
    int leftover;
    Sched s = factorize(n, leftover);
    ASSERT_EQ(product(s), n) << n;
    // A leftover of 1 passes too, since 1 % r is 1 for each radix. The product check above already
    // counts a larger leftover, as it is the last entry of the list.
    for (int r : radix_set()) ASSERT_NE(leftover % r, 0) << n;
  }
}

TEST(Schedule, PrimeFactors) {
  // 2310 leaves 11 as the remaining prime, while 289 is divided by 17 twice and leaves 1.
  // 2147483647 is prime and the largest 32-bit int, so a trial division that squares its divisor
  // in int would overflow at 46341 before it could stop.
  const std::tuple<int, Sched, int> cases[] = {
      {2310, {7, 5, 3, 2, 11}, 11}, {289, {17, 17}, 1}, {16, {2, 2, 2, 2}, 1},
      {1, {}, 1},                   {0, {}, 0},         {-7, {}, -7},
      {2147483647, {2147483647}, 2147483647},
  };
  for (const auto& [n, want, left] : cases) {
    int leftover = 12345;
    EXPECT_EQ(factorize_primes(n, leftover), want) << n;
    EXPECT_EQ(leftover, left) << n;
  }
  for (int n = 1; n <= 3000; ++n) {
    int leftover;
    Sched s = factorize_primes(n, leftover);
    ASSERT_EQ(product(s), n);
    // Trial division from 11 leaves only primes (the composite divisors such as 15
    // never divide once their prime factors are gone).
    for (int p : s)
      for (int d = 2; d * d <= p; ++d) ASSERT_NE(p % d, 0) << n;
  }
}

TEST(Rader, PrimesAndScratch) {
  // 11 and 13 are primes but have radices of their own, so they are refused along with composites
  // such as 221 = 13 * 17.
  for (int r : {-1, 0, 2, 11, 13, 15, 25, 49, 221}) EXPECT_FALSE(is_rader_prime(r)) << r;
  for (int r : {17, 19, 23, 401, 65537}) EXPECT_TRUE(is_rader_prime(r)) << r;
  // The function takes either a schedule or a length. With two candidates, 17 and 19, the first in
  // the list is returned, and 0 means there is none.
  EXPECT_EQ(rader_prime_of(Sched{4, 17, 19}), 17);
  EXPECT_EQ(rader_prime_of(Sched{16, 25}), 0);
  EXPECT_EQ(rader_prime_of(Sched{11, 13}), 0);
  EXPECT_EQ(rader_prime_of(34), 17);
  EXPECT_EQ(rader_prime_of(323), 0);  // composite leftover
  EXPECT_EQ(rader_prime_of(0), 0);
  EXPECT_FALSE(rader_pad_on());
  EXPECT_EQ(rader_padded(100), 100);
  // Every group of r points needs r + 1 slots: 34 = 2 * 17 takes 2 * 18 = 36, and 544 takes 32 *
  // 18 = 576. Lengths without such a prime need none.
  const std::pair<int, int> scratch[] = {{34, 36}, {38, 40}, {17, 18}, {1000, 0},
                                         {0, 0},   {-5, 0},  {2 * 17 * 16, 16 * 18 * 2}};
  for (auto [len, slots] : scratch) EXPECT_EQ(rader_scratch(len), slots) << len;
}

TEST(Shapes, FftAndFrameThreads) {
  // Rows are length, threads and rows per block. The thread counts follow n / 8 held between 16
  // and 256: 135 gives 16, 136 gives 17, and 4096 would give 512 but stops at 256.
  const std::tuple<int, int, int> fft[] = {
      {64, 16, 4}, {135, 16, 1}, {136, 17, 1}, {1024, 128, 1}, {4096, 256, 1},
      {128, 16, 4}, {256, 32, 2}, {1000, 125, 1}, {0, 16, 4},
  };
  for (const auto& [n, tpf, rpb] : fft) {
    int t = -1, r = -1;
    fft_shape(n, t, r);
    EXPECT_EQ(t, tpf) << n;
    EXPECT_EQ(r, rpb) << n;
  }
  // The frame length itself is the thread count, held between 32 and 256.
  const std::pair<int, int> frames[] = {{1, 32}, {-4, 32}, {100, 100}, {300, 256}};
  for (auto [len, tpf] : frames) EXPECT_EQ(frame_tpf(len), tpf);
}

// ---- planners -------------------------------------------------------------------------

Spec plan_f(Dtype dt, int n_fft, int ept_o = 0, int fpb_o = 0, int tpf_o = 0, int core_o = 0,
            int cap = 0) {
  // Hop is a quarter and padding half of the transform, and the output precision equals the
  // input's. An override or cap of 0 leaves that choice to the planner.
  return plan(dt, n_fft, n_fft / 4, n_fft / 2, 48000, 100, ept_o, fpb_o, OutMode::Power, 1e-10,
              tpf_o, core_o, dt, cap);
}

struct PlanCase {
  const char* what;
  Spec s;
  Core core;
  int ept, tpf, fpb, n1, n2;
  bool use_lut, lut_global, two_for_one;
};

TEST(Plan, WorkedExamples) {
  // Core overrides 1, 2 and 3 ask for CooleyTukey, Warp and Ept16, but F64 with 2 still gets
  // CooleyTukey. The four-step factors multiply to the half length: 65536 / 2 = 128 * 256 and
  // 20000 / 2 = 100 * 100. The odd 20001 keeps its full length and reports 0, 0.
  const PlanCase cases[] = {
      {"512", plan_f(Dtype::F32, 512), Core::Warp, 8, 32, 8, 0, 0, false, false, false},
      {"1024", plan_f(Dtype::F32, 1024), Core::CooleyTukey, 8, 64, 2, 0, 0, false, false, false},
      {"4096", plan_f(Dtype::F32, 4096), Core::Ept16, 16, 128, 4, 0, 0, false, false, false},
      {"65536", plan_f(Dtype::F32, 65536), Core::FourStep, 16, 2048, 1, 128, 256, false, false,
       false},
      {"f64 4096", plan_f(Dtype::F64, 4096), Core::CooleyTukey, 8, 256, 1, 0, 0, true, false,
       false},
      {"f64 8192", plan_f(Dtype::F64, 8192), Core::CooleyTukey, 8, 512, 1, 0, 0, true, true,
       false},
      {"1024 ept16", plan_f(Dtype::F32, 1024, 0, 0, 0, 3), Core::Ept16, 8, 64, 4, 0, 0, false,
       false, false},
      {"2", plan_f(Dtype::F32, 2), Core::CooleyTukey, 1, 1, 8, 0, 0, false, false, false},
      {"513", plan_f(Dtype::F32, 513), Core::Warp, 8, 32, 4, 0, 0, false, false, false},
      {"f64 warp", plan_f(Dtype::F64, 512, 0, 0, 0, 2), Core::CooleyTukey, 8, 32, 8, 0, 0, true,
       false, false},
      {"fpb 16", plan_f(Dtype::F32, 1024, 0, 16, 128), Core::CooleyTukey, 8, 128, 8, 0, 0, false,
       false, false},
      {"forced ct", plan_f(Dtype::F32, 512, 0, 0, 0, 1), Core::CooleyTukey, 8, 32, 8, 0, 0, false,
       false, false},
      {"0", plan_f(Dtype::F32, 0), Core::CooleyTukey, 1, 1, 8, 0, 0, false, false, false},
      {"mixed 400",
       plan_mixed(Dtype::F32, 400, 100, 200, 48000, 10, OutMode::DB, 1e-10, Dtype::F32, 0),
       Core::Mixed, 8, 64, 1, 0, 0, false, false, false},
      {"mixed 401",
       plan_mixed(Dtype::F32, 401, 100, 200, 48000, 10, OutMode::DB, 1e-10, Dtype::F32, 0),
       Core::Mixed, 8, 256, 1, 0, 0, false, false, true},
      {"mixed 34",
       plan_mixed(Dtype::F32, 34, 8, 17, 48000, 10, OutMode::DB, 1e-10, Dtype::F32, 0),
       Core::Mixed, 8, 17, 1, 0, 0, false, false, false},
      {"mixed 20000",
       plan_mixed(Dtype::F32, 20000, 100, 0, 48000, 10, OutMode::DB, 1e-10, Dtype::F32, 49152),
       Core::FourStep, 8, 256, 1, 100, 100, false, false, false},
      {"mixed 20001",
       plan_mixed(Dtype::F32, 20001, 100, 0, 48000, 10, OutMode::DB, 1e-10, Dtype::F32, 49152),
       Core::FourStep, 8, 256, 1, 0, 0, false, false, true},
      {"mixed 1",
       plan_mixed(Dtype::F32, 1, 1, 0, 48000, 10, OutMode::DB, 1e-10, Dtype::F32, 0),
       Core::Mixed, 8, 32, 1, 0, 0, false, false, true},
      {"mixed 0",
       plan_mixed(Dtype::F32, 0, 1, 0, 48000, 10, OutMode::DB, 1e-10, Dtype::F32, 0),
       Core::Mixed, 8, 32, 1, 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.s.core, c.core);
    EXPECT_EQ(c.s.ept, c.ept);
    EXPECT_EQ(c.s.tpf, c.tpf);
    EXPECT_EQ(c.s.fpb, c.fpb);
    EXPECT_EQ(c.s.n1, c.n1);
    EXPECT_EQ(c.s.n2, c.n2);
    EXPECT_EQ(c.s.use_lut, c.use_lut);
    EXPECT_EQ(c.s.lut_global, c.lut_global);
    EXPECT_EQ(c.s.two_for_one, c.two_for_one);
    EXPECT_EQ(c.s.in_dtype, c.s.dtype);
  }
}

TEST(Plan, ArgumentsAndDefaultsAreKept) {
  Spec s = plan(Dtype::F32, 1024, 256, 512, 16000, 63, 0, 0, OutMode::DB, 1e-6, 0, 0,
                Dtype::F16, 0);
  EXPECT_EQ(s.hop, 256);
  EXPECT_EQ(s.pad, 512);
  EXPECT_EQ(s.sig_len, 16000);
  EXPECT_EQ(s.n_frames, 63);
  EXPECT_EQ(s.out_mode, OutMode::DB);
  EXPECT_EQ(s.eps, 1e-6);
  EXPECT_EQ(s.out_dtype, Dtype::F16);
  EXPECT_EQ(s.in_dtype, Dtype::F32);
  EXPECT_EQ(s.n_mels, 0);
  EXPECT_EQ(s.mel_pow, 2);
  EXPECT_EQ(s.win_kind, 0);
  EXPECT_FALSE(s.deterministic);
  EXPECT_EQ(s.nb(), 513);
  // 64 threads per frame times 2 frames per block; 63 frames then need 32 blocks, the last one
  // half full.
  EXPECT_EQ(s.block(), 128);
  EXPECT_EQ(s.grid_x(), 32);
  EXPECT_EQ(s.shared_bytes(), 8720);  // (0 + 2 * (512 + 1 + 32)) * 8
}

TEST(Plan, SharedCapDefaultsAndShrinksFramesPerBlock) {
  for (int cap : {0, -1}) {
    Spec a = plan_f(Dtype::F32, 1024, 0, 8, 0, 0, cap);
    Spec b = plan_f(Dtype::F32, 1024, 0, 8, 0, 0, 98304);
    EXPECT_EQ(a.fpb, b.fpb);
    EXPECT_EQ(a.core, b.core);
  }
  // 8 frames of 545 slots need 34880 bytes; a cap of 20000 leaves 4 frames.
  Spec s = plan_f(Dtype::F32, 1024, 0, 8, 0, 0, 20000);
  // One frame takes 545 * 8 = 4360 bytes, so 4 take 17440 and a fifth would reach 21800.
  EXPECT_EQ(s.fpb, 4);
  EXPECT_LE(s.shared_bytes(), 20000);
}

TEST(Plan, NeverDividesByZeroOnOddInputs) {
  // The lengths include negatives, odd values and non-powers of two, and core codes 9 and -1 lie
  // outside the known overrides. Only the lower bound is checked, as fpb, for one, divides the
  // frame count.
  for (int n : {-1024, -3, -1, 0, 1, 2, 3, 4, 6, 7, 600, 2049, 1 << 20}) {
    for (int core : {0, 1, 2, 3, 9, -1}) {
      Spec s = plan_f(Dtype::F32, n, 0, 0, 0, core);
      EXPECT_GE(s.ept, 1) << n;
      EXPECT_GE(s.tpf, 1) << n;
      EXPECT_GE(s.fpb, 1) << n;
    }
  }
}

TEST(Spec, DerivedValues) {
  Spec s;
  s.n_fft = 2048;
  s.ept = 8;
  // 2048 real points make a 1024-point complex transform, so the passes must add up to 10 bits: 3
  // + 3 + 3 + 1 here, ten single bits for ept 1, and 4 + 4 + 2 for ept 16.
  EXPECT_EQ(s.passes(), (Sched{3, 3, 3, 1}));
  s.ept = 1;
  EXPECT_EQ(s.passes(), Sched(10, 1));
  s.ept = 16;
  EXPECT_EQ(s.passes(), (Sched{4, 4, 2}));
  EXPECT_EQ(s.twn(), 512 + 1024);
  EXPECT_EQ(s.twn_shared(), 0);
  s.use_lut = true;
  // The table takes shared memory only while use_lut is set and lut_global is not.
  EXPECT_EQ(s.twn_shared(), 1536);
  s.lut_global = true;
  EXPECT_EQ(s.twn_shared(), 0);
  EXPECT_EQ(s.padded_frame(), 1024 + 1 + 64);

  Spec m;
  m.core = Core::Mixed;
  m.two_for_one = true;
  m.n_fft = 35;
  m.n_frames = 5;
  m.fpb = 4;
  // Pairing puts two frames in a block whatever fpb says, so 5 frames need 3 blocks. Without it
  // fpb 4 applies and 2 blocks do.
  EXPECT_EQ(m.grid_x(), 3);
  EXPECT_EQ(m.fft_len(), 35);
  m.two_for_one = false;
  EXPECT_EQ(m.fft_len(), 17);
  EXPECT_EQ(m.grid_x(), 2);
  m.n_fft = 68;  // transform of 34 = 2 * 17
  m.dtype = Dtype::F64;
  EXPECT_EQ(m.padded_frame_mixed(), 34);
  EXPECT_EQ(m.rader_extra(), 36);
  // Room is counted for one frame, although fpb is still 4.
  EXPECT_EQ(m.shared_bytes(), (34 + 36) * 16);
  m.use_lut = true;  // the mixed core counts the table whatever lut_global says
  m.lut_global = true;
  EXPECT_EQ(m.shared_bytes(), (17 + 34 + 34 + 36) * 16);
}

TEST(Spec, FourStepSplit) {
  using P = std::pair<int, int>;
  // Whole, 16384 points of 8 bytes take 131072 bytes, above the 98304 limit, so the length is
  // split.
  EXPECT_EQ(four_step_split(16384, Dtype::F32, 98304), P(128, 128));
  EXPECT_EQ(four_step_split(8192, Dtype::F64, 98304), P(64, 128));
  for (int m : {-4, 0, 1, 2, 3}) EXPECT_EQ(four_step_split(m, Dtype::F32, 1), P(0, 0));
  EXPECT_EQ(four_step_split(4096, Dtype::F32, 98304), P(0, 0));  // fits whole
  EXPECT_EQ(four_step_split(4099, Dtype::F32, 64), P(0, 0));     // prime: no split
  EXPECT_EQ(frame_shared(34, Dtype::F32), (34 + 36) * 8);
  EXPECT_EQ(frame_shared(1024, Dtype::F16), 1024 * 4);
  // Every split found has both factors fitting and n1 <= n2.
  for (int m = 4; m <= 4000; m += 3) {
    auto [n1, n2] = four_step_split(m, Dtype::F32, 400);
    // A first factor of 0 means no split was found or needed, so there is nothing to check.
    if (n1 == 0) continue;
    EXPECT_EQ(n1 * n2, m);
    EXPECT_LE(n1, n2);
    EXPECT_LE(frame_shared(n1, Dtype::F32), 400);
    EXPECT_LE(frame_shared(n2, Dtype::F32), 400);
  }
}

}  // namespace
