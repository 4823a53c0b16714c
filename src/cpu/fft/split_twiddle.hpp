#pragma once
// Twiddles of the real-FFT split and merge: W^k = exp(-2πi k/n) for k = 0 .. n/2, each value
// stored twice so one 256-bit load lines up with cvec's interleaved complex lanes.
#include <complex>
#include <vector>

#include "cpu/fft/table_cache.hpp"

namespace welkor::cpu_engine {

template <typename T>
struct SplitTw {
  std::vector<T> cr;   // cos(2πk/n)
  std::vector<T> si;   // -sin(2πk/n): cr + i·si is the forward twiddle
  std::vector<T> nsi;  // +sin(2πk/n): its conjugate
  size_t bytes() const { return vector_bytes(cr, si, nsi); }
};

namespace detail {

template <typename T>
SplitTw<T> build_split_tw(int n) {
  const int m = n / 2;
  const size_t len = 2 * static_cast<size_t>(m) + 2;
  SplitTw<T> t{std::vector<T>(len), std::vector<T>(len), std::vector<T>(len)};
  const UnitRoots root(n);
  for (int k = 0; k <= m; ++k) {
    // The tile engine's table holds the same values, so both paths round alike.
    const std::complex<double> w = root(-k);
    const double c = w.real(), s = w.imag();
    for (int lane = 0; lane < 2; ++lane) {
      t.cr[2 * k + lane] = static_cast<T>(c);
      t.si[2 * k + lane] = static_cast<T>(s);
      t.nsi[2 * k + lane] = -static_cast<T>(s);
    }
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
