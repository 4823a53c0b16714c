#pragma once
// Radix schedule of the tile engine and the work of its rows in the batch cost model.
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

// Work of one row of n on the tile engine in the samples of the cost model (jobs.hpp). A Rader
// pass runs two (p-1)-point transforms and three linear passes per butterfly: measured at p = 97
// to 4 * 211, a row costs about what the model gives four times its length.
inline int64_t tile_work(int n) {
  const int p = largest_prime_factor(n);
  return p >= kMinRaderPrime && rader_ok(p) ? 4 * int64_t{n} : n;
}

}  // namespace welkor::cpu_engine
