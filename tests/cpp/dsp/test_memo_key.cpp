// The hashes behind memo keys and cubin file names: fixed values, since files written by one
// version are read by the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dsp/memo_key.hpp"

namespace {

// FNV-1a written out byte by byte with its own start value.
std::uint64_t reference_fnv(const std::string& s) {
  std::uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

TEST(MemoKey, Fnv1a) {
  EXPECT_EQ(welkor::fnv1a_bytes(nullptr, 0), 0x14650fb0739d0383ull);
  for (const std::string& s : {std::string("a"), std::string("welkor_fft"), std::string("\x00\xff\x01", 3), std::string(1000, 'z')}) {
    EXPECT_EQ(welkor::fnv1a(s), reference_fnv(s));
    EXPECT_EQ(welkor::fnv1a_bytes(s.data(), s.size()), reference_fnv(s));
  }
}

TEST(MemoKey, HashMix) {
  EXPECT_EQ(welkor::hash_mix(0, 0), 0x9e3779b97f4a7c15ull);
  const std::size_t seed = 0x123456789abcdef0ull, v = 42;
  EXPECT_EQ(welkor::hash_mix(seed, v), seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)));
}

TEST(MemoKey, EpsKeyIsTheBitPattern) {
  EXPECT_EQ(welkor::eps_key(0.0), "0000000000000000");
  EXPECT_EQ(welkor::eps_key(-0.0), "8000000000000000");
  EXPECT_EQ(welkor::eps_key(1.0), "3ff0000000000000");
  EXPECT_EQ(welkor::eps_key(1e-10), "3ddb7cdfd9d7bdbb");
  EXPECT_NE(welkor::eps_key(0.1), welkor::eps_key(0.1 + 1e-17 * 2));
}

}  // namespace
