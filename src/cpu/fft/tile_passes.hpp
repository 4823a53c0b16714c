#pragma once
// Fixed-radix passes of the tile engine (radices 2, 3, 4, 5, 7, 9, 16, 25).
//
// A pass is one out-of-place decimation-in-time Stockham stage over planar tiles: element k of
// lane v lives at plane[k*V + v], and one element index is one wide value of all V lanes. Butterfly
// tt (ii = tt mod Ls, jj = tt / Ls) gathers legs tt + a*(n/r), multiplies leg a >= 1 by
// twn[a*ii*stride] (conjugated for the inverse) unless ii = 0, runs an r-point DFT and writes
// output b to element jj*r*Ls + b*Ls + ii. Run with Ls = 1, r1, r1*r2, ... the passes leave the
// transform in natural order. Nothing is scaled; the inverse is the unnormalised one.
#include <complex>
#include <cstdint>

#include "dsp/simd.hpp"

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

// The Stockham skeleton shared by every pass whose radix R is known at compile time. `butterfly`
// turns the R twiddled legs gr/gi into the R outputs, in place.
template <typename T, int V, int R, typename Butterfly>
inline void stockham_pass(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                          T* __restrict bi, int n, int Ls, const std::complex<double>* twn, int n_tw,
                          bool inverse, const Butterfly& butterfly) {
  using W = simd::wide_t<T>;
  const int Nt = n / R;
  const int rLs = R * Ls;
  const int64_t stride = n_tw / rLs;
  const double conj = inverse ? -1.0 : 1.0;
  const int groups = Nt / Ls;
  for (int jj = 0; jj < groups; ++jj) {
    for (int ii = 0; ii < Ls; ++ii) {
      const int64_t tt = static_cast<int64_t>(jj) * Ls + ii;
      W gr[R], gi[R];
      for (int a = 0; a < R; ++a) {
        gr[a] = simd::load(ar + (tt + static_cast<int64_t>(a) * Nt) * V);
        gi[a] = simd::load(ai + (tt + static_cast<int64_t>(a) * Nt) * V);
      }
      if (ii != 0) {
        for (int a = 1; a < R; ++a) {
          const std::complex<double> w = twn[static_cast<int64_t>(a * ii) * stride];
          twiddle_mul(gr[a], gi[a], simd::bcast(static_cast<T>(w.real())),
                      simd::bcast(static_cast<T>(conj * w.imag())));
        }
      }
      butterfly(gr, gi);
      const int64_t out = static_cast<int64_t>(jj) * rLs + ii;
      for (int b = 0; b < R; ++b) {
        simd::store(br + (out + static_cast<int64_t>(b) * Ls) * V, gr[b]);
        simd::store(bi + (out + static_cast<int64_t>(b) * Ls) * V, gi[b]);
      }
    }
  }
}

// Register DFT kernels: y_b = sum_a g_a exp(sgn*2*pi*i*a*b/r), sgn = -1 forward, +1 inverse.
// Rotations by sgn*i are written with the sign folded into the sine constants (exact).
template <typename T>
inline void reg_dft2(simd::wide_t<T>* gr, simd::wide_t<T>* gi) {
  const auto r0 = gr[0], i0 = gi[0];
  gr[0] = r0 + gr[1];
  gi[0] = i0 + gi[1];
  gr[1] = r0 - gr[1];
  gi[1] = i0 - gi[1];
}

template <typename T>
inline void reg_dft3(const simd::wide_t<T>* gr, const simd::wide_t<T>* gi, simd::wide_t<T>* yr,
                     simd::wide_t<T>* yi, double sgn) {
  using W = simd::wide_t<T>;
  const W c3 = simd::bcast(static_cast<T>(-0.5));
  const W ss = simd::bcast(static_cast<T>(sgn * 0.8660254037844386));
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

template <typename T>
inline void reg_dft4(simd::wide_t<T>* gr, simd::wide_t<T>* gi, simd::wide_t<T> S) {
  using W = simd::wide_t<T>;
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

template <typename T>
inline void reg_dft5(const simd::wide_t<T>* gr, const simd::wide_t<T>* gi, simd::wide_t<T>* yr,
                     simd::wide_t<T>* yi, double sgn) {
  using W = simd::wide_t<T>;
  const W C1 = simd::bcast(static_cast<T>(0.30901699437494745));
  const W C2 = simd::bcast(static_cast<T>(-0.8090169943749475));
  const W S1 = simd::bcast(static_cast<T>(sgn * 0.9510565162951535));
  const W S2 = simd::bcast(static_cast<T>(sgn * 0.5877852522924731));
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

template <typename T>
inline void reg_dft7(const simd::wide_t<T>* gr, const simd::wide_t<T>* gi, simd::wide_t<T>* yr,
                     simd::wide_t<T>* yi, double sgn) {
  using W = simd::wide_t<T>;
  const W C1 = simd::bcast(static_cast<T>(0.6234898018587336));
  const W C2 = simd::bcast(static_cast<T>(-0.2225209339563144));
  const W C3 = simd::bcast(static_cast<T>(-0.9009688679024191));
  const W S1 = simd::bcast(static_cast<T>(sgn * 0.7818314824680298));
  const W S2 = simd::bcast(static_cast<T>(sgn * 0.9749279121818236));
  const W S3 = simd::bcast(static_cast<T>(sgn * 0.4338837391175581));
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

// The r0-point kernel of a composite pass, applied in place.
template <typename T, int R0>
struct SmallDft {
  double sgn;
  void operator()(simd::wide_t<T>* gr, simd::wide_t<T>* gi) const {
    using W = simd::wide_t<T>;
    if constexpr (R0 == 4) {
      reg_dft4<T>(gr, gi, simd::bcast(static_cast<T>(sgn)));
    } else {
      W yr[R0], yi[R0];
      if constexpr (R0 == 3) reg_dft3<T>(gr, gi, yr, yi, sgn);
      if constexpr (R0 == 5) reg_dft5<T>(gr, gi, yr, yi, sgn);
      if constexpr (R0 == 7) reg_dft7<T>(gr, gi, yr, yi, sgn);
      for (int b = 0; b < R0; ++b) {
        gr[b] = yr[b];
        gi[b] = yi[b];
      }
    }
  }
};

// Butterfly of radix r = r0*r0: input leg a = a0 + r0*a1, output leg b = k0 + r0*k1. First r0-point
// DFTs over a1, inner twiddles c[a0*k0], then r0-point DFTs over a0.
template <typename T, int R0>
struct CompositeDft {
  static constexpr int R = R0 * R0;
  static constexpr int kTab = (R0 - 1) * (R0 - 1) + 1;
  T cr[kTab], ci[kTab];
  SmallDft<T, R0> dft;

  explicit CompositeDft(double sgn) : dft{sgn} {
    const double inv_r = R0 == 3 ? 0.1111111111111111 : R0 == 4 ? 0.0625 : 0.04;
    cr[0] = 1;
    ci[0] = 0;
    for (int e = 1; e < kTab; ++e) {
      double s, c;
      ::sincos((sgn * 6.283185307179586) * e * inv_r, &s, &c);
      cr[e] = static_cast<T>(c);
      ci[e] = static_cast<T>(s);
    }
  }

  void operator()(simd::wide_t<T>* gr, simd::wide_t<T>* gi) const {
    using W = simd::wide_t<T>;
    W tr[R0][R0], ti[R0][R0];  // t[k0][a0]
    for (int a0 = 0; a0 < R0; ++a0) {
      W qr[R0], qi[R0];
      for (int a1 = 0; a1 < R0; ++a1) {
        qr[a1] = gr[a0 + R0 * a1];
        qi[a1] = gi[a0 + R0 * a1];
      }
      dft(qr, qi);
      for (int k0 = 0; k0 < R0; ++k0) {
        if (a0 != 0 && k0 != 0)
          twiddle_mul(qr[k0], qi[k0], simd::bcast(cr[a0 * k0]), simd::bcast(ci[a0 * k0]));
        tr[k0][a0] = qr[k0];
        ti[k0][a0] = qi[k0];
      }
    }
    for (int k0 = 0; k0 < R0; ++k0) {
      dft(tr[k0], ti[k0]);
      for (int k1 = 0; k1 < R0; ++k1) {
        gr[k0 + R0 * k1] = tr[k0][k1];
        gi[k0 + R0 * k1] = ti[k0][k1];
      }
    }
  }
};

#define WELKOR_TILE_PASS_ARGS                                                                  \
  const T *__restrict ar, const T *__restrict ai, T *__restrict br, T *__restrict bi, int n, \
      int Ls, const std::complex<double>*twn, int n_tw, bool inverse

template <typename T, int V>
void tpass2(WELKOR_TILE_PASS_ARGS) {
  stockham_pass<T, V, 2>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse,
                         [](simd::wide_t<T>* gr, simd::wide_t<T>* gi) { reg_dft2<T>(gr, gi); });
}

template <typename T, int V, int R0>
void small_radix_pass(WELKOR_TILE_PASS_ARGS) {
  stockham_pass<T, V, R0>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse,
                          SmallDft<T, R0>{inverse ? 1.0 : -1.0});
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
                               CompositeDft<T, R0>(inverse ? 1.0 : -1.0));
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
