// The last-level cache size the engine sizes its four-step groups and streamed outputs by: the
// kernel's notation of cache sizes, and a live reading that is either unknown or plausible.
#include <gtest/gtest.h>

#include "cpu/fft/cache_size.hpp"
#include "cpu/fft/four_step.hpp"

namespace ce = welkor::cpu_engine;

TEST(CacheSize, ParsesTheKernelsNotation) {
  const struct {
    const char* text;
    uint64_t bytes;
  } cases[] = {{"8192K", 8u << 20}, {"32M", 32u << 20}, {"65536", 65536}, {"512K", 512u << 10},
               {"", 0},           {"K", 0},           {"8192KB", 0},    {"-1K", 0},
               {"abc", 0}};
  for (const auto& c : cases) EXPECT_EQ(ce::detail::parse_cache_size(c.text), c.bytes) << c.text;
}

TEST(CacheSize, FourStepGroupsFitHalfTheCacheAtMost16MiB) {
  const uint64_t llc = ce::last_level_cache_bytes();
  EXPECT_TRUE(llc == 0 || llc >= (64u << 10)) << llc;
  const size_t group = ce::four_step_group_bytes();
  EXPECT_LE(group, ce::kFourStepGroupBytes);
  if (llc > 0 && llc / 2 < ce::kFourStepGroupBytes) EXPECT_EQ(group, llc / 2);
  else EXPECT_EQ(group, ce::kFourStepGroupBytes);
}
