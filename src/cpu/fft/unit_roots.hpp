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

namespace detail {

// exp(2*pi*i*k/den) = i^q * exp(i*phi) with phi = (pi/2)*r/den, 4k = q*den + r. For r > den/2 the
// angle is taken from the quadrant's far end, t = den - r, and cosine and sine trade places, so
// the angle left to evaluate, (pi/2)*t/den, lies in [0, pi/4] and is formed from exact integers.
struct Octant {
  int q;
  bool reflect;
  int64_t t;
};

inline Octant octant(int64_t k, int64_t den) {
  k %= den;
  if (k < 0) k += den;
  const int q = static_cast<int>(4 * k / den);
  const int64_t r = 4 * k - q * den;
  const bool reflect = 2 * r > den;
  return {q, reflect, reflect ? den - r : r};
}

// i^q * exp(i*phi) from (cos phi, sin phi) of the reduced angle.
inline std::complex<long double> place(const Octant& o, long double c, long double s) {
  if (o.reflect) std::swap(c, s);
  switch (o.q) {
    case 0: return {c, s};
    case 1: return {-s, c};
    case 2: return {-c, -s};
    default: return {s, -c};
  }
}

}  // namespace detail

// exp(2*pi*i*k/den) in long double for any integer k and 1 <= den < 2^61.
inline std::complex<long double> unit_root_ld(int64_t k, int64_t den) {
  constexpr long double kHalfPi = 1.5707963267948966192313216916397514L;
  const detail::Octant o = detail::octant(k, den);
  long double s, c;
  ::sincosl(kHalfPi * static_cast<long double>(o.t) / static_cast<long double>(den), &s, &c);
  return detail::place(o, c, s);
}

// The roots of one denominator for any integer k (negative k gives the conjugate direction). After
// the octant reduction, exp(i*phi) comes from two small long-double tables indexed by t mod B and
// t / B, B about sqrt(den / 2). The product's error (a few 1e-19) is far below the double rounding
// that follows, so values are correctly rounded but for rare ties, at O(sqrt(den)) sine evaluations per
// table; axis points are exact and w(-k) is exactly the conjugate of w(k). 1 <= den < 2^59.
class UnitRoots {
 public:
  explicit UnitRoots(int64_t den) : den_(den) {
    const int64_t t_max = den / 2;
    block_ = 1;
    while (block_ * block_ <= t_max) ++block_;
    fine_.resize(static_cast<size_t>(block_));
    coarse_.resize(static_cast<size_t>(t_max / block_ + 1));
    // exp(i*(pi/2)*t/den) = exp(2*pi*i*t/(4*den)), in the first octant for t <= den/2.
    for (size_t j = 0; j < fine_.size(); ++j) fine_[j] = unit_root_ld(j, 4 * den);
    for (size_t j = 0; j < coarse_.size(); ++j) coarse_[j] = unit_root_ld(j * block_, 4 * den);
  }

  // exp(2*pi*i*k/den) in long double.
  std::complex<long double> ld(int64_t k) const {
    const detail::Octant o = detail::octant(k, den_);
    const std::complex<long double> a = fine_[o.t % block_], b = coarse_[o.t / block_];
    return detail::place(o, a.real() * b.real() - a.imag() * b.imag(),
                         a.real() * b.imag() + a.imag() * b.real());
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
