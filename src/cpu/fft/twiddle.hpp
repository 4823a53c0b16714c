#pragma once
// The tile engine's shared twiddle table, kept in the engine's table cache.
#include <complex>
#include <vector>

#include "cpu/fft/table_cache.hpp"
#include "cpu/fft/unit_roots.hpp"

namespace welkor::cpu_engine {

struct TwiddleTag;

// exp(-2*pi*i*k/n) for k = 0 .. n-1, in double for both working precisions. Requires n >= 1.
inline const std::vector<std::complex<double>>& twiddle_cache(int n) {
  return cached_table<std::vector<std::complex<double>>, TwiddleTag>(n, [n] {
    std::vector<std::complex<double>> tw(static_cast<size_t>(n));
    const UnitRoots root(n);
    for (int k = 0; k < n; ++k) tw[static_cast<size_t>(k)] = root(-k);
    return tw;
  });
}

}  // namespace welkor::cpu_engine
