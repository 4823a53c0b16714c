#pragma once
// Short rows (16 to 128 points) as n = R1 x R2 in two steps over one small block. Step 1 runs the
// R2 columns (inputs c + R2*m) through radix R1, VC columns at a time, multiplies output b of
// column c by w^(b*c) and parks it as element c of block row b; step 2 takes VC block rows at a
// time, transposed into registers, runs radix R2 across each row's columns and stores output
// b + R1*d straight to the row. Every load and store is a whole vector and each value is loaded
// and stored twice. On rows this short the row engine's passes spend most of their time in
// their loops and partial shuffles: one core, batches of 256 rows, the two steps ran double
// 16 points 3.2-3.5x, 32 1.8-1.9x, 64 1.55x, 128 1.15x as fast; float 16 7x, 32 2.2x, 64 1.6x,
// 128 1.3x. 128 takes 8 x 16 in double (16 x 8: 1.07x slower) and 16 x 8 in float (1.05x
// faster than 8 x 16); float rows of 256 as 16 x 16 gained 0-5% and stay on the passes.
#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "cpu/fft/block_transpose.hpp"
#include "cpu/fft/row_passes.hpp"
#include "cpu/fft/unit_roots.hpp"
#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// Calls f(R1, R2), as constants, with the two-step form of rows of n points and returns true, or
// returns false for rows left to the passes.
template <typename T, typename F>
bool with_two_step_form(int n, const F& f) {
  using std::integral_constant;
  const auto form = [&](auto r1, auto r2) {
    f(r1, r2);
    return true;
  };
  switch (n) {
    case 16: return form(integral_constant<int, 4>{}, integral_constant<int, 4>{});
    case 32: return form(integral_constant<int, 8>{}, integral_constant<int, 4>{});
    case 64: return form(integral_constant<int, 8>{}, integral_constant<int, 8>{});
    case 128:
      if constexpr (std::is_same_v<T, float>)
        return form(integral_constant<int, 16>{}, integral_constant<int, 8>{});
      else
        return form(integral_constant<int, 8>{}, integral_constant<int, 16>{});
    default: return false;
  }
}

// The twiddles of step 1 in the direction dir (-1 forward, +1 inverse): w^(b*c) at
// 2 * ((b - 1) * R2 + c) for b = 1 .. R1-1, interleaved (re, im), and one value of padding
// (cmulp reads it). Empty when n has no two-step form.
template <typename T>
std::vector<T> two_step_twiddles(int n, int64_t dir) {
  std::vector<T> tw;
  with_two_step_form<T>(n, [&](auto r1, auto r2) {
    tw.resize(2 * (r1() - 1) * r2() + 1);
    const UnitRoots root(n);
    for (int b = 1; b < r1(); ++b)
      for (int c = 0; c < r2(); ++c) {
        const std::complex<double> w = root(dir * b * c);
        tw[2 * ((b - 1) * r2() + c)] = static_cast<T>(w.real());
        tw[2 * ((b - 1) * r2() + c) + 1] = static_cast<T>(w.imag());
      }
  });
  return tw;
}

// y = scale * DFT(x) (scale applied when Scaled) for a row of R1 * R2 points; tw from
// two_step_twiddles in the same direction. x == y is allowed: step 1 reads all of x first.
template <typename T, int R1, int R2, bool Scaled>
void two_step_row(const T* x, T* y, const T* tw, bool inverse, T scale) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  static_assert(R1 % VC == 0 && R2 % VC == 0);
  alignas(32) T block[2 * R1 * R2];
  const typename V::mask_t im = V::imask(inverse);
  const auto first = radix_butterfly<T, R1>(im, inverse);
  const auto second = radix_butterfly<T, R2>(im, inverse);
  for (int c = 0; c < R2; c += VC) {
    V in[R1], out[R1];
    for (int m = 0; m < R1; ++m) in[m] = V::load(x + 2 * (c + R2 * m));
    first(in, out);
    out[0].store(block + 2 * c);
    for (int b = 1; b < R1; ++b)
      cmulp(out[b], tw + 2 * ((b - 1) * R2 + c)).store(block + 2 * (b * R2 + c));
  }
  for (int b = 0; b < R1; b += VC) {
    V in[R2], out[R2];
    for (int c = 0; c < R2; c += VC) transposed(block + 2 * (b * R2 + c), 2 * R2, in + c);
    second(in, out);
    for (int d = 0; d < R2; ++d)
      (Scaled ? out[d].scaled(scale) : out[d]).store(y + 2 * (b + R1 * d));
  }
}

// Runs two_step_row for a row of n points if n has a two-step form, and returns whether it did.
template <typename T>
bool row_in_two_steps(const T* x, T* y, int n, const T* tw, bool inverse, T scale) {
  return with_two_step_form<T>(n, [&](auto r1, auto r2) {
    with_scale(scale, [&](auto scaled) {
      two_step_row<T, r1(), r2(), scaled()>(x, y, tw, inverse, scale);
    });
  });
}

}  // namespace welkor::cpu_engine
