#pragma once
// The tile engine's shared twiddle table, kept in the engine's table cache.
#include <cmath>
#include <complex>
#include <vector>

#include "cpu/fft/table_cache.hpp"

namespace welkor::cpu_engine {

struct TwiddleTag;

// exp(-2*pi*i*k/n) for k = 0 .. n-1, in double for both working precisions. Requires n >= 1.
inline const std::vector<std::complex<double>>& twiddle_cache(int n) {
  return cached_table<std::vector<std::complex<double>>, TwiddleTag>(n, [n] {
    std::vector<std::complex<double>> tw(static_cast<size_t>(n));
    const double inv_n = 1.0 / n;
    for (int k = 0; k < n; ++k) {
      double s, c;
      ::sincos((static_cast<double>(k) * -6.283185307179586) * inv_n, &s, &c);
      tw[static_cast<size_t>(k)] = {c, s};
    }
    return tw;
  });
}

}  // namespace welkor::cpu_engine
