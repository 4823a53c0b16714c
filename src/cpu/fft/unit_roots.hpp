#pragma once
// Roots of unity exp(2*pi*i*k/den) accurate to the rounding of the stored value. Every FFT table
// (twiddles, chirps, Rader kernels, butterfly roots) takes its values from here: an angle formed in
// double (k * 2*pi / den) is off by up to a few ulp of 2*pi, which the transforms then carry into
// every output.
#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace welkor::cpu_engine {

// exp(2*pi*i*k/den) in long double for 0 <= k < den: the quarter turns and the reflection about
// pi/4 are taken in integers, so sincosl only ever sees an angle in [0, pi/4].
inline std::complex<long double> unit_root_ld(int64_t k, int64_t den) {
  constexpr long double kHalfPi = 1.5707963267948966192313216916397514L;
  // 4k = q*den + r: the angle is (q + r/den) quarter turns.
  const __int128 four_k = static_cast<__int128>(k) * 4;
  const int q = static_cast<int>(four_k / den);
  const int64_t r = static_cast<int64_t>(four_k % den);
  const bool reflect = 2 * static_cast<__int128>(r) > den;
  const int64_t t = reflect ? den - r : r;
  long double s, c;
  ::sincosl(kHalfPi * static_cast<long double>(t) / static_cast<long double>(den), &s, &c);
  if (reflect) std::swap(s, c);
  switch (q) {
    case 0: return {c, s};
    case 1: return {-s, c};
    case 2: return {-c, -s};
    default: return {s, -c};
  }
}

// The roots of one denominator for any integer k (negative k gives the conjugate direction), as the
// product of two entries of small long-double tables indexed by k mod B and k / B, B about
// sqrt(den). The product's error (a few 1e-19) is far below the double rounding that follows, so the
// values are correctly rounded but for rare ties, at O(sqrt(den)) sine evaluations per table.
class UnitRoots {
 public:
  explicit UnitRoots(int64_t den) : den_(den) {
    block_ = 1;
    while (block_ * block_ < den) ++block_;
    fine_.resize(static_cast<size_t>(block_));
    coarse_.resize(static_cast<size_t>((den + block_ - 1) / block_));
    for (int64_t j = 0; j < static_cast<int64_t>(fine_.size()); ++j)
      fine_[j] = unit_root_ld(j % den, den);
    for (int64_t j = 0; j < static_cast<int64_t>(coarse_.size()); ++j)
      coarse_[j] = unit_root_ld(j * block_ % den, den);
  }

  // exp(2*pi*i*k/den) in long double.
  std::complex<long double> ld(int64_t k) const {
    k %= den_;
    if (k < 0) k += den_;
    const std::complex<long double> a = fine_[k % block_], b = coarse_[k / block_];
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
  }

  // exp(2*pi*i*k/den) rounded to double.
  std::complex<double> operator()(int64_t k) const {
    const std::complex<long double> w = ld(k);
    return {static_cast<double>(w.real()), static_cast<double>(w.imag())};
  }

 private:
  int64_t den_;
  int64_t block_;
  std::vector<std::complex<long double>> fine_, coarse_;
};

}  // namespace welkor::cpu_engine
