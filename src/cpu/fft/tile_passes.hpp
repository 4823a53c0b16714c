#pragma once
// Fixed-radix passes of the tile engine (radices 2, 3, 4, 5, 7, 9, 16, 25).
//
// A pass is one out-of-place decimation-in-time Stockham stage over planar tiles: element k of
// lane v lives at plane[k*V + v], and one element index is one value of all V lanes. Butterfly
// tt (ii = tt mod Ls, jj = tt / Ls) gathers legs tt + a*(n/r), multiplies leg a >= 1 by
// twn[a*ii*stride] (conjugated for the inverse) unless ii = 0, runs an r-point DFT and writes
// output b to element jj*r*Ls + b*Ls + ii. Run with Ls = 1, r1, r1*r2, ... the passes leave the
// transform in natural order. Nothing is scaled; the inverse is the unnormalised one.
#include <complex>
#include <cstdint>

#include "cpu/fft/unit_roots.hpp"
#include "dsp/simd.hpp"

// Butterflies must be inlined into their pass loop: called out of line, every leg's load and store
// goes through closure objects in memory.
#define WELKOR_TILE_INLINE [[gnu::always_inline]] inline

namespace welkor::cpu_engine {

using simd::fma;
using simd::fnma;

// Stage twiddle w = (wr, wi) applied to g: (vr*wr - vi*wi, vi*wr + vr*wi).
template <typename W>
inline void twiddle_mul(W& vr, W& vi, W wr, W wi) {
  const W re = fnma(vi, wi, vr * wr);
  vi = fma(vi, wr, vr * wi);
  vr = re;
}

// The Stockham skeleton shared by every pass whose radix R is known at compile time. For each
// butterfly, `butterfly(load, store)` reads leg a with load(a, re, im) (stage twiddle applied) and
// writes output b with store(b, re, im). Lanes are independent, so each butterfly runs on the
// register halves of its values one after the other (half the register pressure): two of a wide
// tile, one of a half-wide one.
template <typename T, int V, int R, typename Butterfly>
inline void stockham_pass(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                          T* __restrict bi, int n, int Ls, const std::complex<double>* twn, int n_tw,
                          bool inverse, const Butterfly& butterfly) {
  using H = simd::half_t<T>;
  constexpr int kHalf = simd::wide_of<T>::lanes / 2;
  static_assert(V == kHalf || V == 2 * kHalf);
  const int Nt = n / R;
  const int64_t leg = static_cast<int64_t>(Nt) * V;
  const int64_t step = static_cast<int64_t>(Ls) * V;
  const int64_t stride = n_tw / (R * Ls);
  const double conj = inverse ? -1.0 : 1.0;
  const int groups = Nt / Ls;
  for (int jj = 0; jj < groups; ++jj) {
    for (int ii = 0; ii < Ls; ++ii) {
      const int64_t wstep = ii * stride;
      for (int h = 0; h < V / kHalf; ++h) {
        const int64_t src = (static_cast<int64_t>(jj) * Ls + ii) * V + h * kHalf;
        const int64_t dst = (static_cast<int64_t>(jj) * R * Ls + ii) * V + h * kHalf;
        // Captures by value: the planes' stores cannot alias them, so addresses stay in registers.
        const auto store = [=](int b, H vr, H vi) {
          simd::store(br + dst + b * step, vr);
          simd::store(bi + dst + b * step, vi);
        };
        const auto load = [=](int a, H& vr, H& vi) {
          vr = simd::load_half(ar + src + a * leg);
          vi = simd::load_half(ai + src + a * leg);
        };
        if (ii == 0) {
          butterfly(load, store);  // first leg of every group: no stage twiddle
        } else {
          butterfly(
              [=](int a, H& vr, H& vi) {
                load(a, vr, vi);
                if (a != 0) {
                  const std::complex<double> w = twn[a * wstep];
                  twiddle_mul(vr, vi, simd::splat<H>(static_cast<T>(w.real())),
                              simd::splat<H>(static_cast<T>(conj * w.imag())));
                }
              },
              store);
        }
      }
    }
  }
}

// Register DFT kernels: y_b = sum_a g_a exp(sgn*2*pi*i*a*b/r), sgn = -1 forward, +1 inverse.
// Rotations by sgn*i are written with the sign folded into the sine constants (exact).
template <typename W>
inline void reg_dft2(W* gr, W* gi) {
  const auto r0 = gr[0], i0 = gi[0];
  gr[0] = r0 + gr[1];
  gi[0] = i0 + gi[1];
  gr[1] = r0 - gr[1];
  gi[1] = i0 - gi[1];
}

template <typename W>
inline void reg_dft3(const W* gr, const W* gi, W* yr, W* yi, double sgn) {
  const W c3 = simd::splat<W>(-0.5);
  const W ss = simd::splat<W>(sgn * 0.8660254037844386);
  const W t1r = gr[1] + gr[2], t1i = gi[1] + gi[2];
  const W br = fma(c3, t1r, gr[0]), bim = fma(c3, t1i, gi[0]);
  // c = i*ss*(g1 - g2): real part -ss*p.im, imaginary part ss*p.re.
  const W spi = ss * (gi[1] - gi[2]), spr = ss * (gr[1] - gr[2]);
  yr[0] = gr[0] + t1r;
  yi[0] = gi[0] + t1i;
  yr[1] = br - spi;
  yi[1] = bim + spr;
  yr[2] = br + spi;
  yi[2] = bim - spr;
}

template <typename W>
inline void reg_dft4(W* gr, W* gi, W S) {
  const W e0r = gr[0] + gr[2], e0i = gi[0] + gi[2];
  const W e1r = gr[0] - gr[2], e1i = gi[0] - gi[2];
  const W o0r = gr[1] + gr[3], o0i = gi[1] + gi[3];
  const W o1r = gr[1] - gr[3], o1i = gi[1] - gi[3];
  gr[0] = e0r + o0r;
  gi[0] = e0i + o0i;
  gr[2] = e0r - o0r;
  gi[2] = e0i - o0i;
  gr[1] = fnma(S, o1i, e1r);
  gi[1] = fma(S, o1r, e1i);
  gr[3] = fma(S, o1i, e1r);
  gi[3] = fnma(S, o1r, e1i);
}

template <typename W>
inline void reg_dft5(const W* gr, const W* gi, W* yr, W* yi, double sgn) {
  const W C1 = simd::splat<W>(0.30901699437494745);
  const W C2 = simd::splat<W>(-0.8090169943749475);
  const W S1 = simd::splat<W>(sgn * 0.9510565162951535);
  const W S2 = simd::splat<W>(sgn * 0.5877852522924731);
  const W a1r = gr[1] + gr[4], a1i = gi[1] + gi[4], a2r = gr[2] + gr[3], a2i = gi[2] + gi[3];
  const W d1r = gr[1] - gr[4], d1i = gi[1] - gi[4], d2r = gr[2] - gr[3], d2i = gi[2] - gi[3];
  const W b1r = fma(C2, a2r, fma(C1, a1r, gr[0])), b1i = fma(C2, a2i, fma(C1, a1i, gi[0]));
  const W b2r = fma(C1, a2r, fma(C2, a1r, gr[0])), b2i = fma(C1, a2i, fma(C2, a1i, gi[0]));
  const W p1r = fma(S1, d1r, S2 * d2r), p1i = fma(S1, d1i, S2 * d2i);
  const W p2r = fnma(S1, d2r, S2 * d1r), p2i = fnma(S1, d2i, S2 * d1i);
  yr[0] = gr[0] + a1r + a2r;
  yi[0] = gi[0] + a1i + a2i;
  // c_k = i*p_k (the sign already sits in S1, S2): real part -p_k.im, imaginary part p_k.re.
  yr[1] = b1r - p1i;
  yi[1] = b1i + p1r;
  yr[4] = b1r + p1i;
  yi[4] = b1i - p1r;
  yr[2] = b2r - p2i;
  yi[2] = b2i + p2r;
  yr[3] = b2r + p2i;
  yi[3] = b2i - p2r;
}

template <typename W>
inline void reg_dft7(const W* gr, const W* gi, W* yr, W* yi, double sgn) {
  const W C1 = simd::splat<W>(0.6234898018587336);
  const W C2 = simd::splat<W>(-0.2225209339563144);
  const W C3 = simd::splat<W>(-0.9009688679024191);
  const W S1 = simd::splat<W>(sgn * 0.7818314824680298);
  const W S2 = simd::splat<W>(sgn * 0.9749279121818236);
  const W S3 = simd::splat<W>(sgn * 0.4338837391175581);
  W ar[4], ai[4], dr[4], di[4];
  for (int k = 1; k <= 3; ++k) {
    ar[k] = gr[k] + gr[7 - k];
    ai[k] = gi[k] + gi[7 - k];
    dr[k] = gr[k] - gr[7 - k];
    di[k] = gi[k] - gi[7 - k];
  }
  const W C[3][3] = {{C1, C2, C3}, {C2, C3, C1}, {C3, C1, C2}};
  yr[0] = gr[0] + ar[1] + ar[2] + ar[3];
  yi[0] = gi[0] + ai[1] + ai[2] + ai[3];
  for (int k = 1; k <= 3; ++k) {
    const W bkr = fma(C[k - 1][2], ar[3], fma(C[k - 1][1], ar[2], fma(C[k - 1][0], ar[1], gr[0])));
    const W bki = fma(C[k - 1][2], ai[3], fma(C[k - 1][1], ai[2], fma(C[k - 1][0], ai[1], gi[0])));
    // e1 = S1 d1 + S2 d2 + S3 d3, e2 = S2 d1 - S3 d2 - S1 d3, e3 = S3 d1 - S1 d2 + S2 d3.
    W ekr, eki;
    if (k == 1) {
      ekr = fma(S3, dr[3], fma(S2, dr[2], S1 * dr[1]));
      eki = fma(S3, di[3], fma(S2, di[2], S1 * di[1]));
    } else if (k == 2) {
      ekr = fnma(S1, dr[3], fnma(S3, dr[2], S2 * dr[1]));
      eki = fnma(S1, di[3], fnma(S3, di[2], S2 * di[1]));
    } else {
      ekr = fma(S2, dr[3], fnma(S1, dr[2], S3 * dr[1]));
      eki = fma(S2, di[3], fnma(S1, di[2], S3 * di[1]));
    }
    yr[k] = bkr - eki;
    yi[k] = bki + ekr;
    yr[7 - k] = bkr + eki;
    yi[7 - k] = bki - ekr;
  }
}

// The r-point DFT of the radices 2, 3, 4, 5 and 7 on values of type W: in place on gr/gi, or as a
// whole butterfly.
template <typename W, int R>
struct SmallDft {
  double sgn;

  WELKOR_TILE_INLINE void apply(W* gr, W* gi) const {
    if constexpr (R == 2) {
      reg_dft2(gr, gi);
    } else if constexpr (R == 4) {
      reg_dft4(gr, gi, simd::splat<W>(sgn));
    } else {
      W yr[R], yi[R];
      if constexpr (R == 3) reg_dft3(gr, gi, yr, yi, sgn);
      if constexpr (R == 5) reg_dft5(gr, gi, yr, yi, sgn);
      if constexpr (R == 7) reg_dft7(gr, gi, yr, yi, sgn);
      for (int b = 0; b < R; ++b) {
        gr[b] = yr[b];
        gi[b] = yi[b];
      }
    }
  }

  template <typename Load, typename Store>
  WELKOR_TILE_INLINE void operator()(const Load& load, const Store& store) const {
    W gr[R], gi[R];
    for (int a = 0; a < R; ++a) load(a, gr[a], gi[a]);
    apply(gr, gi);
    for (int b = 0; b < R; ++b) store(b, gr[b], gi[b]);
  }
};

// Inner twiddles of the radix r0*r0: entry e = exp(sgn*2*pi*i*e/r) for e = 0 .. (r0-1)^2, rounded to
// T. The same values every call, so each thread computes them once per direction.
template <typename T, int R0>
struct InnerTwiddles {
  static constexpr int kTab = (R0 - 1) * (R0 - 1) + 1;
  T cr[kTab], ci[kTab];

  explicit InnerTwiddles(int dir) {
    const UnitRoots root(R0 * R0);
    for (int e = 0; e < kTab; ++e) {
      const std::complex<double> w = root(dir * e);
      cr[e] = static_cast<T>(w.real());
      ci[e] = static_cast<T>(w.imag());
    }
  }

  static const InnerTwiddles& get(bool inverse) {
    thread_local const InnerTwiddles forward(-1), backward(1);
    return inverse ? backward : forward;
  }
};

// Butterfly of radix r = r0*r0: input leg a = a0 + r0*a1, output leg b = k0 + r0*k1. First r0-point
// DFTs over a1, inner twiddles c[a0*k0], then r0-point DFTs over a0.
template <typename T, typename W, int R0>
struct CompositeDft {
  const T* cr;
  const T* ci;
  SmallDft<W, R0> dft;

  explicit CompositeDft(bool inverse)
      : cr(InnerTwiddles<T, R0>::get(inverse).cr),
        ci(InnerTwiddles<T, R0>::get(inverse).ci),
        dft{inverse ? 1.0 : -1.0} {}

  template <typename Load, typename Store>
  WELKOR_TILE_INLINE void operator()(const Load& load, const Store& store) const {
    W tr[R0][R0], ti[R0][R0];  // t[k0][a0]
    for (int a0 = 0; a0 < R0; ++a0) {
      W qr[R0], qi[R0];
      for (int a1 = 0; a1 < R0; ++a1) load(a0 + R0 * a1, qr[a1], qi[a1]);
      dft.apply(qr, qi);
      for (int k0 = 0; k0 < R0; ++k0) {
        if (a0 != 0 && k0 != 0)
          twiddle_mul(qr[k0], qi[k0], simd::splat<W>(cr[a0 * k0]), simd::splat<W>(ci[a0 * k0]));
        tr[k0][a0] = qr[k0];
        ti[k0][a0] = qi[k0];
      }
    }
    for (int k0 = 0; k0 < R0; ++k0) {
      dft.apply(tr[k0], ti[k0]);
      for (int k1 = 0; k1 < R0; ++k1) store(k0 + R0 * k1, tr[k0][k1], ti[k0][k1]);
    }
  }
};

#define WELKOR_TILE_PASS_ARGS                                                                  \
  const T *__restrict ar, const T *__restrict ai, T *__restrict br, T *__restrict bi, int n, \
      int Ls, const std::complex<double>*twn, int n_tw, bool inverse

template <typename T, int V, int R0>
void small_radix_pass(WELKOR_TILE_PASS_ARGS) {
  stockham_pass<T, V, R0>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse,
                          SmallDft<simd::half_t<T>, R0>{inverse ? 1.0 : -1.0});
}

template <typename T, int V>
void tpass2(WELKOR_TILE_PASS_ARGS) {
  small_radix_pass<T, V, 2>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
}
template <typename T, int V>
void tpass3(WELKOR_TILE_PASS_ARGS) {
  small_radix_pass<T, V, 3>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
}
template <typename T, int V>
void tpass4(WELKOR_TILE_PASS_ARGS) {
  small_radix_pass<T, V, 4>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
}
template <typename T, int V>
void tpass5(WELKOR_TILE_PASS_ARGS) {
  small_radix_pass<T, V, 5>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
}
template <typename T, int V>
void tpass7(WELKOR_TILE_PASS_ARGS) {
  small_radix_pass<T, V, 7>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
}

template <typename T, int V, int R0>
void composite_pass(WELKOR_TILE_PASS_ARGS) {
  stockham_pass<T, V, R0 * R0>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse,
                               CompositeDft<T, simd::half_t<T>, R0>(inverse));
}

template <typename T, int V>
void tpass9(WELKOR_TILE_PASS_ARGS) {
  composite_pass<T, V, 3>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
}
template <typename T, int V>
void tpass16(WELKOR_TILE_PASS_ARGS) {
  composite_pass<T, V, 4>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
}
template <typename T, int V>
void tpass25(WELKOR_TILE_PASS_ARGS) {
  composite_pass<T, V, 5>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
}

#undef WELKOR_TILE_PASS_ARGS

}  // namespace welkor::cpu_engine
