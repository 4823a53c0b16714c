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

// The smallest primitive root modulo the prime p.
inline int primitive_root(int p) {
  const int64_t phi = p - 1;
  if (phi <= 1) return 2;
  std::vector<int64_t> factors;
  int64_t rest = phi;
  for (int64_t d = 2; d * d <= rest; ++d) {
    if (rest % d != 0) continue;
    factors.push_back(d);
    while (rest % d == 0) rest /= d;
  }
  if (rest > 1) factors.push_back(rest);
  const auto pow_mod = [p](int64_t base, int64_t e) {
    int64_t result = 1;
    base %= p;
    for (; e > 0; e >>= 1, base = base * base % p)
      if (e & 1) result = result * base % p;
    return result;
  };
  for (int g = 2; g < p; ++g) {
    bool primitive = true;
    for (int64_t q : factors)
      if (pow_mod(g, phi / q) == 1) {
        primitive = false;
        break;
      }
    if (primitive) return g;
  }
  return 2;
}

}  // namespace welkor::cpu_engine
