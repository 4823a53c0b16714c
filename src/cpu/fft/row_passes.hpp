#pragma once
// Radix passes of the row engine: each is one Stockham autosort step over a whole complex row
// (interleaved re/im), vectorised with cvec along the contiguous offsets of a block. Pass p of
// radix r and span Ls reads input a of block j, offset k, at j*Ls + k + a*(n/r), multiplies it by
// its stage twiddle and writes output b to (j*r + b)*Ls + k.
//
// Every pass takes a PassSlice: the part of its butterfly vectors to compute. The butterflies are
// independent and compute the same values in any slice, so a pass cut into slices across threads
// gives the bits of the whole pass.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// The butterfly vectors of a pass to compute, numbered in the order the whole pass runs them (a
// pass of radix r over n points has n / (r * VC) of them, a fused pair of radices rA, rB
// n / (rA * rB * VC), a first pass one more for its partial last vector, if any): in every run of
// `period` vectors, those at [first, last). The default slice is the whole pass.
struct PassSlice {
  size_t first = 0, last = SIZE_MAX, period = SIZE_MAX;

  // Calls f(lo, hi) for the ranges [lo, hi) of the slice within [0, total).
  template <typename F>
  void ranges(size_t total, F&& f) const {
    for (size_t base = 0; base + first < total; base += period) {
      f(base + first, std::min(base + last, total));
      if (period >= total - base) break;
    }
  }
  // True when the slice holds vector t.
  bool holds(size_t t) const { return t % period >= first && t % period < last; }
  // True when every range starts and ends at a multiple of g (within [0, total)).
  bool aligned(size_t g, size_t total) const {
    return first % g == 0 && (last >= total || last % g == 0) &&
           (period >= total || period % g == 0);
  }
};

// Calls body(j, k) for the vectors of `slice` of a pass with blocks of L offsets (k advancing by
// VC within block j): vector t is block t / (L / VC), offset (t mod (L / VC)) * VC.
template <typename T, typename Body>
inline void for_slice(size_t m, size_t L, PassSlice slice, Body&& body) {
  constexpr size_t VC = cvec<T>::VC;
  const size_t per_block = L / VC;
  slice.ranges(m * per_block, [&](size_t first, size_t last) {
    // One division per range, not per block: in the loop it would sit in the dependency chain
    // (a pass of span 2 or 4 ran 2-3x slower so).
    size_t j = first / per_block, k0 = first % per_block;
    for (size_t t = first; t < last; ++j, k0 = 0) {
      const size_t k1 = std::min(per_block, k0 + (last - t));
      for (size_t k = k0 * VC; k < k1 * VC; k += VC) body(j, k);
      t += k1 - k0;
    }
  });
}

// Runs body(std::true_type) when the outputs must be scaled, body(std::false_type) otherwise.
template <typename T, typename Body>
inline void with_scale(T scale, Body&& body) {
  if (scale != T(1))
    body(std::true_type{});
  else
    body(std::false_type{});
}

// Place, in values, of the stage twiddle of input a = 1 .. r-1 at offset k in a stage's table:
// the r - 1 twiddles of VC consecutive offsets side by side, so that a pass reads its table as
// one stream (not r - 1 streams Ls apart, which share cache sets in a power-of-two row).
template <typename T>
constexpr size_t stage_tw_at(int r, size_t k, int a) {
  constexpr size_t VC = cvec<T>::VC;
  return 2 * ((k - k % VC) * static_cast<size_t>(r - 1) + static_cast<size_t>(a - 1) * VC + k % VC);
}
template <typename T>
inline const T* stage_tw(const T* tab, int r, size_t k, int a) {
  return tab + stage_tw_at<T>(r, k, a);
}

// Inputs of one butterfly: x[0] as is, x[a] times its stage twiddle.
template <typename T, int R>
inline void rload(const T* src, size_t e, size_t Nt, const T* tab, size_t k, cvec<T>* x) {
  x[0] = cvec<T>::load(src + 2 * e);
  for (int a = 1; a < R; ++a) x[a] = cmulp(cvec<T>::load(src + 2 * (e + a * Nt)), stage_tw(tab, R, k, a));
}

// Outputs b = 0 .. R-1 of one butterfly at e + b*stride.
template <typename T, int R, bool Scaled>
inline void rstore(T* dst, size_t e, size_t stride, const cvec<T>* y, T s) {
  for (int b = 0; b < R; ++b) {
    const cvec<T> v = Scaled ? y[b].scaled(s) : y[b];
    v.store(dst + 2 * (e + b * stride));
  }
}

template <typename T>
struct Bfly4 {
  static constexpr int R = 4;
  typename cvec<T>::mask_t im;
  void operator()(const cvec<T>* x, cvec<T>* y) const {
    const cvec<T> e0 = x[0] + x[2], e1 = x[0] - x[2];
    const cvec<T> o0 = x[1] + x[3], o1 = roti(x[1] - x[3], im);
    y[0] = e0 + o0;
    y[1] = e1 + o1;
    y[2] = e0 - o0;
    y[3] = e1 - o1;
  }
};

template <typename T>
struct Bfly8 {
  static constexpr int R = 8;
  typename cvec<T>::mask_t im;
  T wr, wi;  // exp(-+ 2 pi i / 8)
  Bfly8(typename cvec<T>::mask_t m, bool inverse)
      : im(m), wr(T(0.7071067811865476)), wi(inverse ? T(0.7071067811865476) : T(-0.7071067811865476)) {}
  void operator()(const cvec<T>* x, cvec<T>* y) const {
    const Bfly4<T> b4{im};
    const cvec<T> xe[4] = {x[0], x[2], x[4], x[6]}, xo[4] = {x[1], x[3], x[5], x[7]};
    cvec<T> E[4], O[4];
    b4(xe, E);
    b4(xo, O);
    const cvec<T> w[4] = {O[0], cmuls(O[1], wr, wi), roti(O[2], im), roti(cmuls(O[3], wr, wi), im)};
    for (int b = 0; b < 4; ++b) {
      y[b] = E[b] + w[b];
      y[b + 4] = E[b] - w[b];
    }
  }
};

// Radix 16 as 4 x 4: radix-4 butterflies over the inputs a1 + 4*a2, the inner twiddles
// exp(-+2*pi*i*a1*b2/16), radix-4 butterflies over a1 giving output b2 + 4*b1.
template <typename T>
struct Bfly16 {
  static constexpr int R = 16;
  typename cvec<T>::mask_t im;
  T c[10], s[10];  // exp(-+2*pi*i*e/16) for e = a1*b2 = 0 .. 9
  Bfly16(typename cvec<T>::mask_t m, bool inverse) : im(m) {
    constexpr double c1 = 0.9238795325112867, c2 = 0.7071067811865476, c3 = 0.3826834323650898;
    constexpr double cosv[10] = {1, c1, c2, c3, 0, -c3, -c2, -c1, -1, -c1};  // cos(e*pi/8)
    constexpr double sinv[10] = {0, c3, c2, c1, 1, c1, c2, c3, 0, -c3};
    for (int e = 0; e < 10; ++e) {
      c[e] = static_cast<T>(cosv[e]);
      s[e] = static_cast<T>(inverse ? sinv[e] : -sinv[e]);
    }
  }
  void operator()(const cvec<T>* x, cvec<T>* y) const {
    const Bfly4<T> b4{im};
    cvec<T> u[4][4];
    for (int a1 = 0; a1 < 4; ++a1) {
      const cvec<T> in[4] = {x[a1], x[a1 + 4], x[a1 + 8], x[a1 + 12]};
      b4(in, u[a1]);
    }
    for (int b2 = 0; b2 < 4; ++b2) {
      cvec<T> z[4], o[4];
      for (int a1 = 0; a1 < 4; ++a1) {
        const int e = a1 * b2;
        z[a1] = e == 0 ? u[a1][b2] : e == 4 ? roti(u[a1][b2], im) : cmuls(u[a1][b2], c[e], s[e]);
      }
      b4(z, o);
      for (int b1 = 0; b1 < 4; ++b1) y[b2 + 4 * b1] = o[b1];
    }
  }
};

// cos and sin of 2*pi*j/R for j = 1 .. (R-1)/2.
template <int R>
struct OddRoots;
template <>
struct OddRoots<3> {
  static constexpr double c[] = {-0.5};
  static constexpr double s[] = {0.8660254037844386};
};
template <>
struct OddRoots<5> {
  static constexpr double c[] = {0.30901699437494745, -0.8090169943749475};
  static constexpr double s[] = {0.9510565162951535, 0.5877852522924731};
};
template <>
struct OddRoots<7> {
  static constexpr double c[] = {0.6234898018587336, -0.22252093395631434, -0.9009688679024191};
  static constexpr double s[] = {0.7818314824680298, 0.9749279121818236, 0.4338837391175581};
};

// Odd prime radix in the symmetric form: sums t_k = x_k + x_{R-k} meet the cosines, differences
// d_k = x_k - x_{R-k} the sines, and output pairs (b, R-b) share both parts.
template <typename T, int Radix>
struct BflyOdd {
  static constexpr int R = Radix;
  static constexpr int H = (R - 1) / 2;
  T c[H + 1], s[H + 1];  // index j = 1 .. H; s carries the direction's sign
  explicit BflyOdd(bool inverse) {
    c[0] = s[0] = T(0);
    for (int j = 1; j <= H; ++j) {
      c[j] = static_cast<T>(OddRoots<R>::c[j - 1]);
      s[j] = static_cast<T>(inverse ? OddRoots<R>::s[j - 1] : -OddRoots<R>::s[j - 1]);
    }
  }
  void operator()(const cvec<T>* x, cvec<T>* y) const {
    cvec<T> t[H + 1], d[H + 1];
    cvec<T> y0 = x[0];
    for (int k = 1; k <= H; ++k) {
      t[k] = x[k] + x[R - k];
      d[k] = x[k] - x[R - k];
      y0 = y0 + t[k];
    }
    y[0] = y0;
    for (int b = 1; b <= H; ++b) {
      cvec<T> re = x[0], im;
      for (int k = 1; k <= H; ++k) {
        const int j = (k * b) % R;
        const T cj = j <= H ? c[j] : c[R - j];
        const T sj = j <= H ? s[j] : -s[R - j];
        re = madd(t[k], cj, re);
        im = k == 1 ? d[k].scaled(sj) : madd(d[k], sj, im);
      }
      const cvec<T> v = im.muli();
      y[b] = re + v;
      y[R - b] = re - v;
    }
  }
};

// One pass of radix B::R and span Ls.
template <typename T, typename B>
inline void rpass_radix(const T* src, T* dst, int n, int Ls, const T* tab, T scale, const B& bfly,
                        PassSlice slice) {
  constexpr int R = B::R;
  if (Ls < 1 || n / R / Ls <= 0) return;
  const size_t Nt = static_cast<size_t>(n / R), L = static_cast<size_t>(Ls), m = Nt / L;
  with_scale(scale, [&](auto scaled) {
    constexpr bool S = decltype(scaled)::value;
    for_slice<T>(m, L, slice, [&](size_t j, size_t k) {
      cvec<T> x[R], y[R];
      rload<T, R>(src, j * L + k, Nt, tab, k, x);
      bfly(x, y);
      rstore<T, R, S>(dst, j * R * L + k, L, y, scale);
    });
  });
}

// Two passes fused: radix A::R of span Ls, then radix B::R of span A::R*Ls. Input stream
// (q, a) of a step reads element (j2 + q*m2)*Ls + k + a*n/A::R, which runs contiguously over the
// pairs (j2, k) in order; the streams lie a power of two apart and share cache sets. So C
// consecutive (j2, k) vectors are taken per step, reading each stream's C vectors back to back
// (whole cache lines), with the first-stage results parked in a small local block before the
// second stage.
template <int C, typename T, typename A, typename B>
inline void rpass_fused_c(const T* src, T* dst, size_t n, size_t L, const T* tabA, const T* tabB,
                          T scale, const A& bflyA, const B& bflyB, PassSlice slice) {
  constexpr int RA = A::R, RB = B::R;
  constexpr size_t VC = cvec<T>::VC;
  const size_t Nt = n / RA, m2 = n / (RA * RB * L), L2 = RA * L;
  with_scale(scale, [&](auto scaled) {
    constexpr bool S = decltype(scaled)::value;
    // Copies, not references, of what the loops read (a vector store may alias anything, so a
    // referenced value is read again after each store: 1.01-1.035x), and the loops over the
    // parked block unrolled (GCC left those of the 8 x 8 pair rolled: 1.06-1.15x on one core).
    slice.ranges(m2 * L / VC, [&, Nt, m2, L2, L, src, dst, tabA, tabB, scale](size_t first,
                                                                                size_t last) {
      const A bA = bflyA;
      const B bB = bflyB;
      size_t j2 = first * VC / L, k = first * VC % L;
      for (size_t t = first * VC; t < last * VC; t += C * VC) {
        size_t jj[C], kk[C];
        for (int c = 0; c < C; ++c) {
          jj[c] = j2;
          kk[c] = k;
          k += VC;
          if (k == L) {
            k = 0;
            ++j2;
          }
        }
        cvec<T> v[RB][RA][C];  // [second-stage input q][first-stage output b1][vector]
#pragma GCC unroll 16
        for (int q = 0; q < RB; ++q)
#pragma GCC unroll 16
          for (int c = 0; c < C; ++c) {
            cvec<T> x[RA], y[RA];
            rload<T, RA>(src, (jj[c] + q * m2) * L + kk[c], Nt, tabA, kk[c], x);
            bA(x, y);
            for (int b1 = 0; b1 < RA; ++b1) v[q][b1][c] = y[b1];
          }
#pragma GCC unroll 16
        for (int b1 = 0; b1 < RA; ++b1)
#pragma GCC unroll 16
          for (int c = 0; c < C; ++c) {
            const size_t k2 = b1 * L + kk[c];
            cvec<T> z[RB], y[RB];
            z[0] = v[0][b1][c];
            for (int q = 1; q < RB; ++q) {
              z[q] = cmulp(v[q][b1][c], stage_tw(tabB, RB, k2, q));
            }
            bB(z, y);
            rstore<T, RB, S>(dst, jj[c] * RB * L2 + k2, L2, y, scale);
          }
      }
    });
  });
}

// Rows larger than this many bytes (beyond the level-1 data cache) take the fused steps of spans
// from kFusedGroupSpan in groups of up to 8 vectors, fewer for large radix pairs so the parked
// block stays within 128 vectors. Steps of shorter spans run one vector at a time (4 x 4 at span
// 4 or 16 of 4096 or 16384 points: 1.1-1.4x faster so), and so do slices not cut at whole groups.
constexpr size_t kFusedGroupFrom = 32768;
constexpr int kFusedGroupSpan = 64;
constexpr int fused_group(int pair_radix) {
  int c = 8;
  while (c > 1 && c * pair_radix > 128) c /= 2;
  return c;
}

template <typename T, typename A, typename B>
inline void rpass_fused(const T* src, T* dst, int n, int Ls, const T* tabA, const T* tabB, T scale,
                        const A& bflyA, const B& bflyB, PassSlice slice) {
  constexpr int RR = A::R * B::R;
  constexpr size_t VC = cvec<T>::VC;
  constexpr int C = fused_group(RR);
  if (Ls < 1 || n / RR < Ls) return;
  const size_t N = static_cast<size_t>(n), L = static_cast<size_t>(Ls);
  const size_t vectors = N / RR / VC;
  if (vectors % C == 0 && slice.aligned(C, vectors) && N * 2 * sizeof(T) > kFusedGroupFrom &&
      Ls >= kFusedGroupSpan)
    rpass_fused_c<C>(src, dst, N, L, tabA, tabB, scale, bflyA, bflyB, slice);
  else
    rpass_fused_c<1>(src, dst, N, L, tabA, tabB, scale, bflyA, bflyB, slice);
}

template <typename T>
void rpass3(const T* src, T* dst, int n, int Ls, const T* tab, bool inverse, T scale,
            PassSlice slice = {}) {
  rpass_radix(src, dst, n, Ls, tab, scale, BflyOdd<T, 3>(inverse), slice);
}
template <typename T>
void rpass4(const T* src, T* dst, int n, int Ls, const T* tab, typename cvec<T>::mask_t im,
            T scale, PassSlice slice = {}) {
  rpass_radix(src, dst, n, Ls, tab, scale, Bfly4<T>{im}, slice);
}
template <typename T>
void rpass5(const T* src, T* dst, int n, int Ls, const T* tab, bool inverse, T scale,
            PassSlice slice = {}) {
  rpass_radix(src, dst, n, Ls, tab, scale, BflyOdd<T, 5>(inverse), slice);
}
template <typename T>
void rpass7(const T* src, T* dst, int n, int Ls, const T* tab, bool inverse, T scale,
            PassSlice slice = {}) {
  rpass_radix(src, dst, n, Ls, tab, scale, BflyOdd<T, 7>(inverse), slice);
}
template <typename T>
void rpass8(const T* src, T* dst, int n, int Ls, const T* tab, typename cvec<T>::mask_t im,
            bool inverse, T scale, PassSlice slice = {}) {
  rpass_radix(src, dst, n, Ls, tab, scale, Bfly8<T>(im, inverse), slice);
}

// The fused pass of a radix pair that row_pass_fuses accepts: two stages of radix r, the first of
// span Ls, stage tables tabA and tabB.
template <typename T>
void rpass_pair(const T* src, T* dst, int n, int Ls, int r, const T* tabA, const T* tabB,
                typename cvec<T>::mask_t im, bool inverse, T scale, PassSlice slice = {}) {
  if (r == 4)
    rpass_fused(src, dst, n, Ls, tabA, tabB, scale, Bfly4<T>{im}, Bfly4<T>{im}, slice);
  else if (r == 8)
    rpass_fused(src, dst, n, Ls, tabA, tabB, scale, Bfly8<T>(im, inverse), Bfly8<T>(im, inverse),
                slice);
  else
    rpass_fused(src, dst, n, Ls, tabA, tabB, scale, BflyOdd<T, 3>(inverse),
                BflyOdd<T, 3>(inverse), slice);
}

// Stores the R outputs of VC first-pass columns (the lanes of y) so that each column's R outputs
// are contiguous, column l's from dst + l * ls (ls values; by default right after each other): a
// register transpose of complex elements.
template <int R>
inline void store_columns(double* dst, const cvec<double>* y, size_t ls = 2 * R) {
  for (int b = 0; b < R; b += 2) {
    _mm256_storeu_pd(dst + 2 * b, _mm256_permute2f128_pd(y[b].v, y[b + 1].v, 0x20));
    _mm256_storeu_pd(dst + ls + 2 * b, _mm256_permute2f128_pd(y[b].v, y[b + 1].v, 0x31));
  }
}
template <int R>
inline void store_columns(float* dst, const cvec<float>* y, size_t ls = 2 * R) {
  for (int g = 0; g < R; g += 4) {
    const __m256d a = _mm256_castps_pd(y[g].v), b = _mm256_castps_pd(y[g + 1].v);
    const __m256d c = _mm256_castps_pd(y[g + 2].v), d = _mm256_castps_pd(y[g + 3].v);
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    _mm256_storeu_pd(reinterpret_cast<double*>(dst + 2 * g), _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double*>(dst + ls + 2 * g), _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double*>(dst + 2 * ls + 2 * g), _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(reinterpret_cast<double*>(dst + 3 * ls + 2 * g), _mm256_permute2f128_pd(t1, t3, 0x31));
  }
}

// A butterfly whose inputs are read through gather(leg, y): input a as leg(a).
template <typename T, typename B>
struct Gathered {
  static constexpr int R = B::R;
  B bfly;
  template <typename Leg>
  void gather(Leg leg, cvec<T>* y) const {
    cvec<T> x[R];
    for (int a = 0; a < R; ++a) x[a] = leg(a);
    bfly(x, y);
  }
};

// VC elements of the row x from e, zero from `count` on; reads nothing past it.
template <typename T>
struct RowReader {
  const T* x;
  size_t count;
  cvec<T> operator()(size_t e) const {
    constexpr size_t VC = cvec<T>::VC;
    if (e + VC <= count) return cvec<T>::load(x + 2 * e);
    T xs[2 * VC] = {};
    if (e < count) std::copy(x + 2 * e, x + 2 * count, xs);
    return cvec<T>::load(xs);
  }
};

// The last vector of a first pass of radix B::R over n elements read as in(e) (VC elements from
// e, zero past the row), when n/R is no multiple of VC and `slice` holds that vector: a whole
// vector, of which the columns past the leg's end are dropped (each lane is its own column).
template <typename T, typename B, typename In>
void first_pass_tail(T* dst, int n, const B& bfly, In in, PassSlice slice) {
  constexpr int R = B::R;
  constexpr size_t VC = cvec<T>::VC;
  const size_t Nt = static_cast<size_t>(n / R), full = Nt - Nt % VC;
  if (full == Nt || !slice.holds(full / VC)) return;
  cvec<T> y[R];
  bfly.gather([&](int a) { return in(full + a * Nt); }, y);
  T cols[2 * VC * R];
  store_columns<R>(cols, y);
  std::copy(cols, cols + 2 * (Nt - full) * R, dst + 2 * full * R);
}

// First pass (span 1, no stage twiddles) of radix B::R, vectorised over columns tt: inputs
// tt + a*(n/R), outputs tt*R + b. The vectors of `slice` are those of the whole columns, then
// one for the columns past them, if any.
template <typename T, typename B>
void rpass_first(const T* src, T* dst, int n, const B& bfly, PassSlice slice) {
  constexpr int R = B::R;
  constexpr size_t VC = cvec<T>::VC;
  const size_t Nt = static_cast<size_t>(n / R);
  slice.ranges(Nt / VC, [&](size_t first, size_t last) {
    for (size_t tt = first * VC; tt < last * VC; tt += VC) {
      cvec<T> x[R], y[R];
      for (int a = 0; a < R; ++a) x[a] = cvec<T>::load(src + 2 * (tt + a * Nt));
      bfly(x, y);
      store_columns<R>(dst + 2 * tt * R, y);
    }
  });
  first_pass_tail(dst, n, Gathered<T, B>{bfly}, RowReader<T>{src, static_cast<size_t>(n)}, slice);
}

// The first pass of radix B::R over `rows` rows of n elements that are the columns of a matrix:
// element e of row b at src + e*ss + 2*b (ss values apart), row b's output to dst + b*ld. The
// lanes of a butterfly are rows, so each input is one load of adjacent columns, and its outputs
// land in the rows through store_columns's transpose, as rpass_first stores them: each row gets
// the bits of rpass_first over it alone, without a transposed copy first. rows is a multiple of
// VC. (Two vectors per butterfly input, each line of the inputs read whole, ran up to 1.1x slower
// in the four-step transform.)
template <typename T, typename B>
void rpass_first_columns(const T* src, size_t ss, T* dst, size_t ld, int n, int rows,
                         const B& bfly) {
  constexpr int R = B::R;
  constexpr size_t VC = cvec<T>::VC;
  const size_t Nt = static_cast<size_t>(n / R);
  for (size_t tt = 0; tt < Nt; ++tt)
    for (int b = 0; b < rows; b += VC) {
      cvec<T> x[R], y[R];
      for (int a = 0; a < R; ++a) x[a] = cvec<T>::load(src + (tt + a * Nt) * ss + 2 * b);
      bfly(x, y);
      store_columns<R>(dst + b * ld + 2 * tt * R, y, ld);
    }
}

// The first pass of radix r = 4, 8 or 16 over the rows held as columns (see above).
template <typename T>
void rpass_first_columns(const T* src, size_t ss, T* dst, size_t ld, int n, int rows, int r,
                         typename cvec<T>::mask_t im, bool inverse) {
  if (r == 16)
    rpass_first_columns(src, ss, dst, ld, n, rows, Bfly16<T>(im, inverse));
  else if (r == 8)
    rpass_first_columns(src, ss, dst, ld, n, rows, Bfly8<T>(im, inverse));
  else
    rpass_first_columns(src, ss, dst, ld, n, rows, Bfly4<T>{im});
}

// The first pass of radix r = 4, 8 or 16 over the row src.
template <typename T>
void rpass_first(const T* src, T* dst, int n, int r, typename cvec<T>::mask_t im, bool inverse,
                 PassSlice slice = {}) {
  if (r == 16)
    rpass_first(src, dst, n, Bfly16<T>(im, inverse), slice);
  else if (r == 8)
    rpass_first(src, dst, n, Bfly8<T>(im, inverse), slice);
  else
    rpass_first(src, dst, n, Bfly4<T>{im}, slice);
}

}  // namespace welkor::cpu_engine
