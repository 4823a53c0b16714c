// Frame count of a padded signal and its argument checks.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "dsp/frames.hpp"

namespace {

using welkor::stft_frames_checked;

std::string refusal(long long L, int n_fft, int hop, int pad) {
  try {
    stft_frames_checked(L, n_fft, hop, pad, "stft");
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(Frames, Counts) {
  EXPECT_EQ(stft_frames_checked(3, 4, 1, 2, "stft"), 4);
  EXPECT_EQ(stft_frames_checked(4, 4, 1, 0, "stft"), 1);
  EXPECT_EQ(stft_frames_checked(1000, 256, 64, 128, "mel"), (1000 + 256 - 256) / 64 + 1);
  EXPECT_EQ(stft_frames_checked(1000, 256, 7, 0, "mel"), (1000 - 256) / 7 + 1);
  EXPECT_EQ(stft_frames_checked(INT_MAX, 1, 1, 0, "stft"), INT_MAX);
}

TEST(Frames, Refusals) {
  EXPECT_EQ(refusal(2, 4, 1, 2), "stft: signal length must exceed pad for reflect padding");
  EXPECT_EQ(refusal(3, 4, 1, 0), "stft: signal too short for n_fft");
  EXPECT_EQ(refusal(100, 4, 0, 0), "stft: hop must be >= 1, got 0");
  EXPECT_EQ(refusal(100, 4, -3, 2), "stft: hop must be >= 1, got -3");
  // A count beyond int is refused instead of wrapping to a small or negative number.
  EXPECT_EQ(refusal(1LL << 40, 1, 1, 0), "stft: 1099511627776 frames exceed the limit of 2147483647");
  EXPECT_EQ(refusal(INT_MAX + 1LL, 1, 1, 0), "stft: 2147483648 frames exceed the limit of 2147483647");
}

}  // namespace
