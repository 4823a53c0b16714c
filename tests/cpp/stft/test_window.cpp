// Window and DCT builders: exact values of small cases, placement, errors, and the DCT's
// orthonormality and liftering against the defining formula.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/dct.hpp"
#include "dsp/window.hpp"

using welkor::cpu::make_window;
using welkor::cpu::Window;
using welkor::cpu::WindowSpec;

namespace {

// Returns the message of the std::invalid_argument raised while the window is built, or an empty
// string when nothing is thrown, so a missing error shows up as a failed string comparison. Other
// exception types pass through and fail the test.
std::string error_of(const WindowSpec& w, int win_length, int n_fft) {
  try {
    make_window<double>(w, win_length, n_fft);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Window, SmallCasesAreExact) {
  struct Case {
    Window kind;
    int win_length, n_fft;
    std::vector<double> expect;
  };
  // The window sits in the middle of n_fft samples with (n_fft - win_length) / 2 zeros in front,
  // rounded down: 5 in 8 leaves 3, so one zero goes before it and two after. A symmetric Hann of 4
  // would end in 0 instead of 0.5.
  const Case cases[] = {
      {Window::Hann, 4, 4, {0, 0.5, 1, 0.5}},          // periodic, not symmetric
      {Window::Boxcar, 5, 8, {0, 1, 1, 1, 1, 1, 0, 0}},  // odd difference: extra zero at the end
      {Window::Bartlett, 4, 4, {0, 0.5, 1, 0.5}},
      {Window::Hann, 1, 3, {0, 0, 0}},
      {Window::Hamming, 1, 1, {0.08}},
      {Window::Boxcar, 1, 2, {1, 0}},
      {Window::Bartlett, 1, 1, {0}},
  };
  for (const Case& c : cases) {
    const auto w = make_window<double>(WindowSpec(c.kind), c.win_length, c.n_fft);
    // This has to be an ASSERT, because the loop below indexes c.expect by the size of w.
    ASSERT_EQ(w.size(), c.expect.size());
    for (size_t i = 0; i < w.size(); ++i)
      EXPECT_NEAR(w[i], c.expect[i], 1e-15) << static_cast<int>(c.kind) << " i=" << i;
  }
  // Blackman at i = 0 is zero up to rounding.
  EXPECT_NEAR(make_window<double>(WindowSpec(Window::Blackman), 1, 1)[0], 0.0, 1e-16);
}

TEST(Window, FloatIsDoubleRoundedOnce) {
  // The kinds are reached by casting 0 to 6, so the test depends on the enumerators' numeric
  // values.
  for (int k = 0; k <= 6; ++k) {
    const WindowSpec spec(static_cast<Window>(k));
    const auto d = make_window<double>(spec, 37, 40);
    const auto f = make_window<float>(spec, 37, 40);
    // Exact equality is intended: computing the samples in float would round at several steps and
    // could differ in the last bit.
    for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(f[i], static_cast<float>(d[i]));
  }
}

TEST(Window, CustomSamplesArePlacedLikeNamedOnes) {
  const auto w = make_window<float>(WindowSpec(std::vector<double>{0.25, 0.5, 2.0}), 3, 6);
  const std::vector<float> expect{0, 0.25f, 0.5f, 2.0f, 0, 0};
  EXPECT_EQ(w, expect);
}

TEST(Window, Errors) {
  const std::string len = "win_length must be in [1, n_fft], got ";
  EXPECT_EQ(error_of(WindowSpec(), 0, 4), len + "0");
  EXPECT_EQ(error_of(WindowSpec(), 5, 4), len + "5");
  EXPECT_EQ(error_of(WindowSpec(), 0, 0), len + "0");
  // Length 4 fits n_fft, so this case gets past the length check and reaches the comparison with
  // the array's size.
  EXPECT_EQ(error_of(WindowSpec(std::vector<double>(3, 1.0)), 4, 4),
            "window array must have win_length (4) samples, got 3");
  // The length check comes first.
  EXPECT_EQ(error_of(WindowSpec(std::vector<double>(3, 1.0)), 5, 4), len + "5");
}

TEST(Dct, OrthonormalAndLiftered) {
  const auto one = welkor::dct_rows<double>(1, 4, 0);
  for (double v : one) EXPECT_NEAR(v, 0.5, 1e-15);

  const int n = 13;
  const auto D = welkor::dct_rows<double>(n, n, 0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      // Rows are unit vectors at right angles to each other, so D times its transpose must be the
      // identity.
      double dot = 0;
      for (int m = 0; m < n; ++m) dot += D[a * n + m] * D[b * n + m];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-13) << a << "," << b;
    }

  const double kPi = 3.141592653589793;
  // With a lifter of 22, row k is scaled by 1 + 11 sin(pi (k + 1) / 22); row 10 gets the largest
  // factor, 12.
  const auto L = welkor::dct_rows<double>(n, n, 22);
  for (int k = 0; k < n; ++k)
    for (int m = 0; m < n; ++m)
      EXPECT_NEAR(L[k * n + m], D[k * n + m] * (1 + 11 * std::sin(kPi * (k + 1) / 22)), 1e-14);

  EXPECT_TRUE(welkor::dct_rows<float>(0, 4, 0).empty());
  EXPECT_THROW(welkor::dct_rows<float>(-1, 4, 0), std::length_error);
}
