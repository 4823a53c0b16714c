// Software float -> binary16 conversion against the compiler's _Float16, for every float bit
// pattern except NaNs (whose payload the hardware keeps and the conversion does not).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "core/half.hpp"

namespace {

// Results are compared as bit patterns because == on values would treat -0 and +0 as equal.
std::uint16_t bits(_Float16 h) {
  std::uint16_t b;
  std::memcpy(&b, &h, sizeof b);
  return b;
}

float from_bits(std::uint32_t x) {
  float f;
  std::memcpy(&f, &x, sizeof f);
  return f;
}

TEST(F32ToF16, EveryNonNanFloatMatchesTheCompiler) {
  // hardware_concurrency() may return 0, which would make the division for step a division by
  // zero.
  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::uint64_t> mismatches(workers, 0);
  std::vector<std::uint32_t> first(workers, 0);
  std::vector<std::thread> threads;
  // The + 1 keeps a division remainder from being left out. With 8 workers step is 536870913, so
  // the last range would end past 2^32 and the min below cuts it back.
  const std::uint64_t total = std::uint64_t(1) << 32, step = total / workers + 1;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      const std::uint64_t end = std::min(total, (w + 1) * step);
      for (std::uint64_t i = w * step; i < end; ++i) {
        const float f = from_bits(std::uint32_t(i));
        if (std::isnan(f)) continue;
        // The increment runs only on a mismatch, so first[w] keeps the lowest failing pattern of
        // that worker's range.
        if (welkor::f32_to_f16(f) != bits(static_cast<_Float16>(f)) && mismatches[w]++ == 0) first[w] = std::uint32_t(i);
      }
    });
  for (auto& t : threads) t.join();
  for (unsigned w = 0; w < workers; ++w)
    EXPECT_EQ(mismatches[w], 0u) << "first mismatch at float bits 0x" << std::hex << first[w];
}

TEST(F32ToF16, EdgeValues) {
  using welkor::f32_to_f16;
  EXPECT_EQ(f32_to_f16(1.0f), 0x3c00);
  EXPECT_EQ(f32_to_f16(65504.0f), 0x7bff);
  // 65520 is midway between 65504, the largest finite half, and 65536; the tie goes to even, which
  // here is infinity.
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7c00);
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -24)), 0x0001);
  // Half of the smallest subnormal, 2^-24: again a tie, and the even neighbour is zero.
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -25)), 0x0000);
  EXPECT_EQ(f32_to_f16(-0.0f), 0x8000);
  for (std::uint32_t nan : {0x7f800001u, 0x7fc00000u, 0x7fffffffu})
    EXPECT_EQ(f32_to_f16(from_bits(nan)), 0x7e00);
  EXPECT_EQ(f32_to_f16(from_bits(0xffc12345u)), 0xfe00);
  EXPECT_EQ(welkor::half_vec({1.0f, -2.0f}), (std::vector<std::uint16_t>{0x3c00, 0xc000}));
}

}  // namespace
