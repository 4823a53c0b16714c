#pragma once
// First passes of the chirp-z convolution's two transforms, each reading the product that feeds
// it straight from its factors: the input times the chirp (zero from the input's length on) and
// the spectrum times the filter's. The product costs no sweep of its own, and the inputs that are
// known to be zero (at least half of them in a convolution) are neither loaded nor added.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "cpu/fft/row_passes.hpp"

namespace welkor::cpu_engine {

template <typename T>
inline cvec<T> cvec_zero() {
  return {cvec<T>::ops::set1(T(0))};
}

// Elements [e, e + VC) of x * w (both interleaved), zero from `count` on; reads nothing past it.
// Scaled: of x * (w * w_scale).
template <typename T, bool Scaled = false>
inline cvec<T> product_at(const T* x, const T* w, size_t e, size_t count, T w_scale = T(1)) {
  constexpr size_t VC = cvec<T>::VC;
  const auto w_at = [&](const T* p) {
    const cvec<T> v = cvec<T>::load(p);
    return Scaled ? v.scaled(w_scale) : v;
  };
  if (e + VC <= count) return cmulv(cvec<T>::load(x + 2 * e), w_at(w + 2 * e));
  if (e >= count) return cvec_zero<T>();
  T xs[2 * VC] = {}, ws[2 * VC] = {};
  std::copy(x + 2 * e, x + 2 * count, xs);
  std::copy(w + 2 * e, w + 2 * count, ws);
  return cmulv(cvec<T>::load(xs), w_at(ws));
}

// Radix 4 whose inputs from Live on are zero (Live = 4: the plain butterfly). gather(leg, y)
// reads input a as leg(a), for a < Live only.
template <typename T, int Live>
struct Bfly4Live {
  static constexpr int R = 4;
  typename cvec<T>::mask_t im;
  template <typename Leg>
  void gather(Leg leg, cvec<T>* y) const {
    if constexpr (Live == 4) {
      const cvec<T> x[4] = {leg(0), leg(1), leg(2), leg(3)};
      Bfly4<T>{im}(x, y);
    } else if constexpr (Live == 1) {
      y[0] = y[1] = y[2] = y[3] = leg(0);
    } else {
      const cvec<T> x0 = leg(0), x1 = leg(1);
      cvec<T> e0 = x0, e1 = x0;
      if constexpr (Live == 3) {
        const cvec<T> x2 = leg(2);
        e0 = x0 + x2;
        e1 = x0 - x2;
      }
      const cvec<T> o1 = roti(x1, im);
      y[0] = e0 + x1;
      y[1] = e1 + o1;
      y[2] = e0 - x1;
      y[3] = e1 - o1;
    }
  }
};

// Radix 8 as Bfly8, whose inputs from 2 * Live on are zero: the radix-4 transforms of its even
// and its odd inputs each read Live of them.
template <typename T, int Live>
struct Bfly8Live {
  static constexpr int R = 8;
  Bfly8<T> full;
  Bfly8Live(typename cvec<T>::mask_t im, bool inverse) : full(im, inverse) {}
  template <typename Leg>
  void gather(Leg leg, cvec<T>* y) const {
    const Bfly4Live<T, Live> half{full.im};
    cvec<T> E[4], O[4];
    half.gather([&](int a) { return leg(2 * a); }, E);
    half.gather([&](int a) { return leg(2 * a + 1); }, O);
    full.combine(E, O, [y](int b, cvec<T> v) { y[b] = v; });
  }
};

// Radix 16 as Bfly16, whose inputs a1 + 4*a2 with a2 >= Live are zero; each group of four
// inputs is read just before its radix-4 butterfly, so the products that form them need no
// registers of their own.
template <typename T, int Live>
struct Bfly16Live {
  static constexpr int R = 16;
  Bfly16<T> full;  // its constants
  Bfly16Live(typename cvec<T>::mask_t im, bool inverse) : full(im, inverse) {}
  template <typename Leg>
  void gather(Leg leg, cvec<T>* y) const {
    const Bfly4Live<T, Live> first{full.im};
    const Bfly4<T> b4{full.im};
    cvec<T> u[4][4];
    for (int a1 = 0; a1 < 4; ++a1) first.gather([&](int a2) { return leg(a1 + 4 * a2); }, u[a1]);
    for (int b2 = 0; b2 < 4; ++b2) {
      cvec<T> z[4], o[4];
      for (int a1 = 0; a1 < 4; ++a1) {
        const int e = a1 * b2;
        z[a1] = e == 0 ? u[a1][b2] : e == 4 ? roti(u[a1][b2], full.im) : cmuls(u[a1][b2], full.c[e], full.s[e]);
      }
      b4(z, o);
      for (int b1 = 0; b1 < 4; ++b1) y[b2 + 4 * b1] = o[b1];
    }
  }
};

// First pass (span 1) of radix B::R over a row of n elements whose element e is read as in(e)
// (VC elements from e, zero past the row's live part), for the column vectors of `slice`.
// Outputs as rpass_first: column tt's R outputs at tt*R.
template <typename T, typename B, typename In>
void first_pass_from(T* dst, int n, const B& bfly, In in, PassSlice slice) {
  constexpr int R = B::R;
  constexpr size_t VC = cvec<T>::VC;
  const size_t Nt = static_cast<size_t>(n / R);
  cvec<T> y[R];
  slice.ranges(Nt / VC, [&](size_t first, size_t last) {
    for (size_t tt = first * VC; tt < last * VC; tt += VC) {
      bfly.gather([&](int a) { return in(tt + a * Nt); }, y);
      store_columns<R>(dst + 2 * tt * R, y);
    }
  });
  first_pass_tail(dst, n, bfly, in, slice);
}

// Readers of a first pass: r(e) gives VC elements of the row from e; the row is zero from
// r.count on, and nothing past it is read.

// x * (w * w_scale), both interleaved complex rows; Scaled = false reads x * w.
// The chirp-z inverse transform's first pass takes the convolution's 1/M with the filter, so that
// no value of that transform grows past the scale of its result. With the 1/M in its last pass
// the values reached M times the result, and a float row of 10007 values of 1e33 came out NaN
// where its transform (1e37) is finite; scaled after the product with the filter, that product
// could still overflow. For a power-of-two M the place of the scaling changes no bit.
template <typename T, bool Scaled = false>
struct ProductReader {
  const T* x;
  const T* w;
  size_t count;
  T w_scale = T(1);
  cvec<T> operator()(size_t e) const { return product_at<T, Scaled>(x, w, e, count, w_scale); }
};

// VC real values from p, each in both lanes of its complex element.
inline cvec<double> dup_reals(const double* p) {
  return {_mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p)), 0x50)};
}
inline cvec<float> dup_reals(const float* p) {
  const __m128 v = _mm_loadu_ps(p);
  return {_mm256_set_m128(_mm_unpackhi_ps(v, v), _mm_unpacklo_ps(v, v))};
}

// x * w for a real row x (zero imaginary parts): one product per part, as the complex product
// rounds it.
template <typename T>
struct RealProductReader {
  const T* x;
  const T* w;
  size_t count;
  cvec<T> operator()(size_t e) const {
    constexpr size_t VC = cvec<T>::VC;
    using ops = typename cvec<T>::ops;
    if (e >= count) return cvec_zero<T>();
    if (e + VC <= count) return {ops::mul(dup_reals(x + e).v, ops::load(w + 2 * e))};
    T xs[VC] = {};
    std::copy(x + e, x + count, xs);
    T ws[2 * VC] = {};
    std::copy(w + 2 * e, w + 2 * count, ws);
    return {ops::mul(dup_reals(xs).v, ops::load(ws))};
  }
};

// The first pass of a row_c2c of length n (radix r = 16, 8 or 4, the plan's first) over the row
// that `in` reads: the row is never formed, and its zero part is neither read nor added.
template <typename In>
struct FirstPassFrom {
  In in;
  template <typename T>
  void operator()(const T*, T* dst, int n, int r, typename cvec<T>::mask_t im, bool inverse,
                  PassSlice slice) const {
    const size_t Nt = static_cast<size_t>(n / r);
    const int legs = static_cast<int>(std::min<size_t>(r, (in.count + Nt - 1) / Nt));
    // Radix 16 reads its inputs a1 + 4*a2 in four groups of a2, radix 8 its even and odd inputs
    // in pairs, radix 4 one by one.
    const int live = r == 16 ? (legs + 3) / 4 : r == 8 ? (legs + 1) / 2 : legs;
    const auto run = [&](auto live_c) {
      constexpr int L = decltype(live_c)::value;
      if (r == 8)
        first_pass_from(dst, n, Bfly8Live<T, L>(im, inverse), in, slice);
      else if (r == 16)
        first_pass_from(dst, n, Bfly16Live<T, L>(im, inverse), in, slice);
      else
        first_pass_from(dst, n, Bfly4Live<T, L>{im}, in, slice);
    };
    switch (live) {
      case 1: return run(std::integral_constant<int, 1>{});
      case 2: return run(std::integral_constant<int, 2>{});
      case 3: return run(std::integral_constant<int, 3>{});
      default: return run(std::integral_constant<int, 4>{});
    }
  }
};
template <typename In>
FirstPassFrom(In) -> FirstPassFrom<In>;

}  // namespace welkor::cpu_engine
