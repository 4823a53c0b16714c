// NOLA check at the edge of the int range: a phase's next sample index passes INT_MAX.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/ops/istft.hpp"

using welkor::cpu::nola_check;

TEST(Nola, PhaseIndicesPastIntMaxStayInTheWindow) {
  // hop = n_fft = INT_MAX: phase 1 steps from sample 1 to 2^31. Samples 0 and 1 are set, so
  // phases 0 and 1 pass and phase 2 is refused. A bit vector keeps the window at 256 MiB.
  std::vector<bool> win(INT_MAX, false);
  win[0] = win[1] = true;
  try {
    nola_check(win, INT_MAX, INT_MAX);
    FAIL() << "phase 2 holds only a zero sample";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "window/hop combination violates NOLA; inversion is not possible");
  }
}
