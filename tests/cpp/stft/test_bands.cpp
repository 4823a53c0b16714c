// The trim of a weight row to its run from the first to the last non-zero weight, including a
// row that another thread zeroes between the two scans.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/types.hpp"

using welkor::cpu::nonzero_run;
using welkor::cpu::NonzeroRun;

TEST(Bands, NonzeroRun) {
  struct Case {
    std::vector<double> row;
    int start, end;
  };
  const Case cases[] = {{{}, 0, 0},           {{0, 0, 0}, 0, 0},        {{1}, 0, 1},
                        {{0, 2, 0}, 1, 2},    {{3, 0, 0, 4}, 0, 4},     {{0, 0, 5, 0, 6, 0}, 2, 5},
                        {{-0.0, 7, -0.0}, 1, 2}};
  for (const Case& c : cases) {
    const NonzeroRun run =
        nonzero_run(static_cast<int>(c.row.size()), [&](int k) { return c.row[k] == 0.0; });
    EXPECT_EQ(run.start, c.start) << c.row.size();
    EXPECT_EQ(run.end, c.end) << c.row.size();
  }
}

TEST(Bands, RowZeroedBetweenTheScansStaysInside) {
  // Weight 2 reads non-zero once, then zero: the backward scan must stop at it, not walk
  // below the row.
  std::vector<double> row = {0, 0, 1, 0};
  int reads_of_2 = 0;
  const NonzeroRun run = nonzero_run(4, [&](int k) {
    EXPECT_GE(k, 0);
    if (k == 2 && reads_of_2++ > 0) return true;
    return row[k] == 0.0;
  });
  EXPECT_EQ(run.start, 2);
  EXPECT_EQ(run.end, 3);
}
