// Framing rules: frame count, the reflection mirror and padded frame loads against brute-force
// constructions, and the covering-frame range.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/framing.hpp"

using namespace welkor::cpu;

TEST(Framing, FrameCount) {
  struct Case {
    int64_t n;
    int n_fft, hop;
    bool center;
    int64_t frames;
  };
  // Without centring the count is 1 + (n - n_fft) / hop, rounded down: 1 + 6 / 2 = 4 for the first
  // case. Centring first adds n_fft / 2 samples at both ends, so an odd n_fft loses one: 10
  // samples with n_fft 5 and hop 2 become 14, and 1 + 9 / 2 = 5. An empty centred input still
  // gives one frame.
  const Case cases[] = {{10, 4, 2, false, 4}, {10, 4, 2, true, 6},       {10, 5, 2, true, 5},
                        {0, 4, 1, true, 1},   {1000, 400, 160, true, 7}, {1000, 400, 160, false, 4},
                        {10, 5, 1, true, 10}, {4096, 512, 128, true, 33}, {512, 512, 7, false, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(stft_frame_count(c.n, c.n_fft, c.hop, c.center), c.frames)
        << c.n << " " << c.n_fft << " " << c.hop << " " << c.center;
}

TEST(Framing, FrameCountErrors) {
  struct Case {
    int64_t n;
    int n_fft, hop;
    bool center;
    std::string message;
  };
  const Case cases[] = {
      {3, 4, 1, false, "input of 3 samples is shorter than n_fft with center=False"},
      {399, 400, 160, false, "input of 399 samples is shorter than n_fft with center=False"},
      {100, 4, 0, true, "hop_length must be at least 1, got 0"},
      {100, 4, -3, false, "hop_length must be at least 1, got -3"},
      // The hop is refused before the length.
      {3, 4, 0, false, "hop_length must be at least 1, got 0"},
  };
  for (const Case& c : cases) {
    try {
      stft_frame_count(c.n, c.n_fft, c.hop, c.center);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Framing, ReflectIndexMatchesMirroredSignal) {
  // Build the mirrored extension explicitly: ... x2 x1 | x0 .. x(n-1) | x(n-2) ...
  for (int64_t n = 1; n <= 6; ++n) {
    // The range reaches well past both ends, so for small n an index has to be folded several
    // times.
    for (int64_t i = -3 * n; i < 4 * n; ++i) {
      int64_t j = i;
      while (j < 0 || j >= n) {
        // A single sample has no neighbour to mirror: the folds below would swap j between 1 and
        // -1 forever, so it is pinned to 0.
        if (n == 1) {
          j = 0;
          break;
        }
        // One fold can land beyond the other end, hence the loop. For n = 4, i = 7 becomes 6 - 7 =
        // -1 and then 1, as in the table below.
        if (j < 0) j = -j;
        if (j >= n) j = 2 * (n - 1) - j;
      }
      EXPECT_EQ(reflect_index(i, n), j) << "i=" << i << " n=" << n;
    }
  }
  const std::pair<int64_t, int64_t> table[] = {{-1, 1}, {-2, 2}, {-3, 3}, {-4, 2},
                                               {4, 2},  {5, 1},  {6, 0},  {7, 1}};
  for (auto [i, r] : table) EXPECT_EQ(reflect_index(i, 4), r) << i;
}

TEST(Framing, LoadFramePadding) {
  const double y[3] = {1.5, -2.0, 4.0};
  const double w[4] = {0.5, 2.0, 3.0, -1.0};
  double out[4];
  // The frame starts at sample -2, so out[j] is y[j - 2] * w[j]. The first two positions lie
  // before the signal and become 0.
  load_frame(y, 3, -2, w, 4, PadMode::Constant, out);
  EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{0, 0, 1.5 * 3.0, -2.0 * -1.0}));
  // Indices -2 and -1 now mirror to samples 2 and 1, while the weights stay with their position in
  // the frame.
  load_frame(y, 3, -2, w, 4, PadMode::Reflect, out);
  EXPECT_EQ(std::vector<double>(out, out + 4),
            (std::vector<double>{4.0 * 0.5, -2.0 * 2.0, 1.5 * 3.0, -2.0 * -1.0}));
  // One-sample signal under reflection repeats its sample.
  load_frame(y, 1, -2, w, 4, PadMode::Reflect, out);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j], 1.5 * w[j]);
  // Frame inside the signal; and one past its end under constant padding.
  load_frame(y, 3, 1, w, 2, PadMode::Reflect, out);
  EXPECT_EQ(out[0], -2.0 * 0.5);
  EXPECT_EQ(out[1], 4.0 * 2.0);
  // Starting at sample 2, just the first position is inside the signal; indices 3 and 4 are
  // padding.
  load_frame(y, 3, 2, w, 3, PadMode::Constant, out);
  EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{4.0 * 0.5, 0, 0}));
}

TEST(Framing, ReflectOfEmptySignalIsRefused) {
  // Reflection needs at least one sample to copy from. Constant padding needs none, so an empty
  // signal is accepted there.
  EXPECT_THROW(check_reflect_source(0, PadMode::Reflect), std::invalid_argument);
  EXPECT_NO_THROW(check_reflect_source(0, PadMode::Constant));
  EXPECT_NO_THROW(check_reflect_source(1, PadMode::Reflect));
}

TEST(Framing, FrameRangeIsTheCoveringFrames) {
  // Frame t covers samples 2t to 2t + 3. Sample 5 lies in frame 1 (2 to 5) and frame 2 (4 to 7),
  // and frame 3 starts at 6. Both ends of the returned range are inclusive.
  EXPECT_EQ(frame_range(5, 4, 2, 10), (std::pair<int64_t, int64_t>{1, 2}));
  EXPECT_EQ(frame_range(0, 4, 2, 10), (std::pair<int64_t, int64_t>{0, 0}));
  for (int n_fft : {1, 3, 4, 7})
    for (int hop = 1; hop <= n_fft + 2; ++hop)
      for (int64_t nf : {0, 1, 3})
        for (int64_t pos = 0; pos < hop * nf + n_fft + 3; ++pos) {
          // The brute-force range starts out empty, first above last. It stays so for a sample
          // past the last frame, in a gap when hop exceeds n_fft, or when there are no frames.
          int64_t t0 = -1, t1 = -2;
          for (int64_t t = 0; t < nf; ++t)
            if (t * hop <= pos && pos <= t * hop + n_fft - 1) {
              if (t0 < 0) t0 = t;
              t1 = t;
            }
          const auto [r0, r1] = frame_range(pos, n_fft, hop, nf);
          if (t0 < 0) {
            // For an uncovered sample the test asks for an empty range, not for particular end
            // values.
            EXPECT_GT(r0, r1) << pos << " " << n_fft << " " << hop << " " << nf;
          } else {
            EXPECT_EQ(r0, t0);
            EXPECT_EQ(r1, t1);
          }
        }
}
