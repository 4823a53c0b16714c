#pragma once
// Radix schedule of the tile engine and the number theory of its Rader passes.
#include <cstdint>
#include <vector>

#include "cpu/fft/bluestein.hpp"

namespace welkor::cpu_engine {

// Radices whose product is n, in pass order: 16s, at most one 4, at most one 2, 9s, 25s, then the
// remaining primes in increasing order (3 and 5 at most once each). Requires n >= 1; 1 gives {}.
inline std::vector<int> factorize_cpu(int n) {
  std::vector<int> sched;
  int rem = n;
  while (rem % 16 == 0) sched.push_back(16), rem /= 16;
  while (rem % 4 == 0) sched.push_back(4), rem /= 4;
  if (rem % 2 == 0) sched.push_back(2), rem /= 2;
  while (rem % 9 == 0) sched.push_back(9), rem /= 9;
  while (rem % 25 == 0) sched.push_back(25), rem /= 25;
  for (int64_t p = 3; p * p <= rem; p += 2)
    while (rem % p == 0) sched.push_back(static_cast<int>(p)), rem /= static_cast<int>(p);
  if (rem > 1) sched.push_back(rem);
  return sched;
}

// p is prime and p - 1 has no prime factor above 13, so Rader's inner transforms use only the
// fixed and symmetric passes.
inline bool rader_ok(int p) {
  return largest_prime_factor(p) == p && largest_prime_factor(p - 1) <= 13;
}

}  // namespace welkor::cpu_engine
