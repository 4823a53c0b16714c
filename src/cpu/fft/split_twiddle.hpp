#pragma once
// Twiddles of the real-FFT split and merge: W^k = exp(-2πi k/n) for k = 0 .. n/2, interleaved
// (re, im) like a complex row, read by the duplicating loads of cmulp from one stream (the merge
// takes their conjugates).
#include <complex>
#include <vector>

#include "cpu/fft/table_cache.hpp"
#include "cpu/fft/unit_roots.hpp"

namespace welkor::cpu_engine {

template <typename T>
struct SplitTw {
  std::vector<T> w;  // w[2k] = cos(2πk/n), w[2k+1] = -sin(2πk/n); one value of padding at the
                     // end (the imaginary load reads it)
  size_t bytes() const { return vector_bytes(w); }
};

namespace detail {

template <typename T>
SplitTw<T> build_split_tw(int n) {
  const int m = n / 2;
  SplitTw<T> t{std::vector<T>(2 * static_cast<size_t>(m) + 3, T(0))};
  const UnitRoots root(n);
  for (int k = 0; k <= m; ++k) {
    // The tile engine's table holds the same values, so both paths round alike.
    const std::complex<double> w = root(-k);
    t.w[2 * k] = static_cast<T>(w.real());
    t.w[2 * k + 1] = static_cast<T>(w.imag());
  }
  return t;
}

}  // namespace detail

// The cached table for length n (one per precision).
template <typename T>
const SplitTw<T>& split_tw(int n) {
  return cached_table<SplitTw<T>>(n, [n] { return detail::build_split_tw<T>(n); });
}

}  // namespace welkor::cpu_engine
