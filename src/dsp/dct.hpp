#pragma once
// Orthonormal DCT-II matrix, optionally liftered, that maps mel bands in dB to cepstral
// coefficients. Values are computed in double, stored as T.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace welkor {

// The refusal dct_rows gives for a size no vector holds (a negative n_out * n_in), without
// building anything: a caller that builds the matrix only once it has values to compute gives
// it where the matrix used to be built.
template <typename T>
void check_dct_size(int n_out, int n_in) {
  const int64_t count = static_cast<int64_t>(n_out) * n_in;
  if (count < 0 || static_cast<uint64_t>(count) > std::vector<T>().max_size())
    throw std::length_error("cannot create std::vector larger than max_size()");
}

// n_out x n_in, row-major: row k is coefficient k, column m multiplies input m.
// lifter <= 0 means no liftering; row k is scaled by 1 + lifter/2 * sin(pi (k + 1) / lifter).
template <typename T>
std::vector<T> dct_rows(int n_out, int n_in, double lifter) {
  constexpr double kPi = 3.141592653589793;
  std::vector<T> D(static_cast<size_t>(static_cast<int64_t>(n_out) * n_in), T(0));
  const double s0 = std::sqrt(0.25 / n_in), s1 = std::sqrt(0.5 / n_in);
  for (int k = 0; k < n_out; ++k) {
    const double lift = lifter > 0 ? 1 + (lifter / 2) * std::sin(kPi * (k + 1) / lifter) : 1.0;
    const double sk = 2 * (k == 0 ? s0 : s1) * lift;
    T* row = D.data() + static_cast<size_t>(k) * n_in;
    for (int m = 0; m < n_in; ++m)
      row[m] = static_cast<T>(sk * std::cos(kPi * k * (2 * m + 1) / (2.0 * n_in)));
  }
  return D;
}

}  // namespace welkor
