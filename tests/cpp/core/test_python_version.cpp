/*
 * Tests that a runtime string matches only when "3.11" is followed by the end or a non-digit:
 * "3.11+" passes, while "3.110", "3.1" and an empty string fail.
 */
#include <gtest/gtest.h>

#include "bindings/python_version.hpp"

TEST(PythonVersion, MatchesOnlyTheCompiledMinorVersion) {
  struct Case {
    const char* runtime;
    bool ok;
  } cases[] = {
      {"3.11.7 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", true},
      {"3.11.0", true},
      {"3.11", true},
      {"3.11+", true},
      {"3.10.12", false},
      {"3.12.1", false},
      {"3.110", false},
      {"3.119.1", false},
      {"3.1", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(welkor::python_version_matches("3.11", c.runtime), c.ok) << c.runtime;
}
