#pragma once
// Radix passes of the row engine: each is one Stockham autosort step over a whole complex row
// (interleaved re/im), vectorised with cvec along the contiguous offsets of a block (most fused
// pairs with svec, splitting the data as they load it and joining it as they store). Pass p of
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

// Place, in values, of the real parts of the stage twiddles of input a = 1 .. r-1 at offsets
// k .. k + VC - 1 (k a multiple of VC) for passes on svec: the VC real parts in the order of the
// split lanes (their own inverse), then the VC imaginary parts.
template <typename T>
constexpr size_t split_tw_at(int r, size_t k, int a) {
  constexpr size_t VC = svec<T, false>::VC;
  return 2 * VC * (k / VC * static_cast<size_t>(r - 1) + static_cast<size_t>(a - 1));
}

// x times the stage twiddle of input a at offset k.
template <typename T>
inline cvec<T> twiddled(cvec<T> x, const T* tab, int r, size_t k, int a) {
  return cmulp(x, stage_tw(tab, r, k, a));
}
template <typename T, bool Inverse>
inline svec<T, Inverse> twiddled(svec<T, Inverse> x, const T* tab, int r, size_t k, int a) {
  using ops = typename svec<T, Inverse>::ops;
  const T* p = tab + split_tw_at<T>(r, k, a);
  return cmul_v(x, ops::load(p), ops::load(p + svec<T, Inverse>::VC));
}

// Input a of a butterfly: x as is for a = 0, else times its stage twiddle.
template <typename V, typename T>
inline V twiddled_input(V x, const T* tab, int r, size_t k, int a) {
  return a == 0 ? x : twiddled(x, tab, r, k, a);
}

// Stores y, times s when Scaled, at p: all of it, or of an svec the halves in Halves (see
// svec::store).
template <bool Scaled, int Halves = 3, typename V, typename T>
inline void stored(V y, T s, T* p) {
  const V v = Scaled ? y.scaled(s) : y;
  if constexpr (Halves == 3)
    v.store(p);
  else
    v.template store<Halves>(p);
}

// Butterflies on V = cvec<T> or svec<T, Inverse>: operator()(x, y) on arrays, and run(in, out),
// which reads input a as in(a) when it needs it and hands output b to out(b, value) once formed,
// so fewer values are live at once (a radix-8 butterfly on svec has 16 registers of inputs).
template <typename T, typename V = cvec<T>>
struct Bfly4 {
  static constexpr int R = 4;
  typename V::mask_t im;
  template <typename In, typename Out>
  void run(In in, Out out) const {
    const V x0 = in(0), x1 = in(1), x2 = in(2), x3 = in(3);
    const V e0 = x0 + x2, e1 = x0 - x2;
    const V o0 = x1 + x3, o1 = roti(x1 - x3, im);
    out(0, e0 + o0);
    out(1, e1 + o1);
    out(2, e0 - o0);
    out(3, e1 - o1);
  }
  void operator()(const V* x, V* y) const {
    run([x](int a) { return x[a]; }, [y](int b, V v) { y[b] = v; });
  }
};

template <typename T, typename V = cvec<T>>
struct Bfly8 {
  static constexpr int R = 8;
  typename V::mask_t im;
  T wr, wi;  // exp(-+ 2 pi i / 8)
  Bfly8(typename V::mask_t m, bool inverse)
      : im(m), wr(T(0.7071067811865476)), wi(inverse ? T(0.7071067811865476) : T(-0.7071067811865476)) {}
  template <typename In, typename Out>
  void run(In in, Out out) const {
    const Bfly4<T, V> b4{im};
    V E[4], O[4];
    b4.run([&](int a) { return in(2 * a); }, [&](int b, V v) { E[b] = v; });
    b4.run([&](int a) { return in(2 * a + 1); }, [&](int b, V v) { O[b] = v; });
    combine(E, O, out);
  }
  // The outputs, as out(b, v), from the radix-4 transforms of the even inputs (E) and the odd
  // ones (O).
  template <typename Out>
  void combine(const V* E, const V* O, Out out) const {
    for (int b = 0; b < 4; ++b) {
      const V w = b == 0 ? O[0] : b == 1 ? cmuls(O[1], wr, wi) : b == 2 ? roti(O[2], im)
                                                                         : roti(cmuls(O[3], wr, wi), im);
      out(b, E[b] + w);
      out(b + 4, E[b] - w);
    }
  }
  void operator()(const V* x, V* y) const {
    run([x](int a) { return x[a]; }, [y](int b, V v) { y[b] = v; });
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
      const size_t e = j * L + k, o = j * R * L + k;
      cvec<T> x[R], y[R];
      for (int a = 0; a < R; ++a)
        x[a] = twiddled_input(cvec<T>::load(src + 2 * (e + a * Nt)), tab, R, k, a);
      bfly(x, y);
      for (int b = 0; b < R; ++b) stored<S>(y[b], scale, dst + 2 * (o + b * L));
    });
  });
}

// Two passes fused: radix A::R of span Ls, then radix B::R of span A::R*Ls. Input stream
// (q, a) of a step reads element (j2 + q*m2)*Ls + k + a*n/A::R, which runs contiguously over the
// pairs (j2, k) in order; the streams lie a power of two apart and share cache sets. So C
// consecutive (j2, k) vectors are taken per step, reading each stream's C vectors back to back
// (whole cache lines), with the first-stage results parked in a small local block before the
// second stage.
// Full unrolling of the loops over a fused pass's parked block. Sanitizer builds, which test and
// do not time, leave them rolled: with a check on every access, GCC took over ten minutes on each
// translation unit that holds these passes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WELKOR_UNROLL_BLOCK
#else
#define WELKOR_UNROLL_BLOCK _Pragma("GCC unroll 16")
#endif

template <int C, typename V, int Halves = 3, typename T, typename A, typename B>
inline void rpass_fused_c(const T* src, T* dst, size_t n, size_t L, const T* tabA, const T* tabB,
                          T scale, const A& bflyA, const B& bflyB, PassSlice slice) {
  constexpr int RA = A::R, RB = B::R;
  constexpr size_t VC = V::VC, VS = cvec<T>::VC;  // complex values per V, per slice vector
  // Butterflies on svec go through run (one core, whole rows: 1.02-1.09x faster than on arrays);
  // on cvec they take arrays, which keep the 16 vectors of a parked 4 x 4 block in registers
  // (through run: 1.15x slower at 192 float points) and ran 8 x 8 pairs 1.07x faster.
  constexpr bool kArrays = std::is_same_v<V, cvec<T>>;
  const size_t Nt = n / RA, m2 = n / (RA * RB * L), L2 = RA * L;
  with_scale(scale, [&](auto scaled) {
    constexpr bool S = decltype(scaled)::value;
    // Copies, not references, of what the loops read (a vector store may alias anything, so a
    // referenced value is read again after each store: 1.01-1.035x), and the loops over the
    // parked block unrolled (GCC left those of the 8 x 8 pair rolled: 1.06-1.15x on one core).
    slice.ranges(m2 * L / VS, [&, Nt, m2, L2, L, src, dst, tabA, tabB, scale](size_t first,
                                                                                size_t last) {
      const A bA = bflyA;
      const B bB = bflyB;
      size_t j2 = first * VS / L, k = first * VS % L;
      for (size_t t = first * VS; t < last * VS; t += C * VC) {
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
        V v[RB][RA][C];  // [second-stage input q][first-stage output b1][vector]
WELKOR_UNROLL_BLOCK
        for (int q = 0; q < RB; ++q)
WELKOR_UNROLL_BLOCK
          for (int c = 0; c < C; ++c) {
            const size_t e = (jj[c] + q * m2) * L + kk[c], k1 = kk[c];
            const auto in = [&](int a) {
              return twiddled_input(V::load(src + 2 * (e + a * Nt)), tabA, RA, k1, a);
            };
            if constexpr (kArrays) {
              V x[RA], y[RA];
              for (int a = 0; a < RA; ++a) x[a] = in(a);
              bA(x, y);
              for (int b1 = 0; b1 < RA; ++b1) v[q][b1][c] = y[b1];
            } else {
              bA.run(in, [&](int b1, V y) { v[q][b1][c] = y; });
            }
          }
WELKOR_UNROLL_BLOCK
        for (int b1 = 0; b1 < RA; ++b1)
WELKOR_UNROLL_BLOCK
          for (int c = 0; c < C; ++c) {
            const size_t k2 = b1 * L + kk[c], o = jj[c] * RB * L2 + k2;
            const auto out = [&](int b, V y) { stored<S, Halves>(y, scale, dst + 2 * (o + b * L2)); };
            if constexpr (kArrays) {
              V z[RB], y[RB];
              for (int q = 0; q < RB; ++q) z[q] = twiddled_input(v[q][b1][c], tabB, RB, k2, q);
              bB(z, y);
              for (int b = 0; b < RB; ++b) out(b, y[b]);
            } else {
              bB.run([&](int q) { return twiddled_input(v[q][b1][c], tabB, RB, k2, q); }, out);
            }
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

// The fused pair of A and B on vectors V.
template <typename V, typename T, typename A, typename B>
inline void rpass_fused(const T* src, T* dst, int n, int Ls, const T* tabA, const T* tabB, T scale,
                        const A& bflyA, const B& bflyB, PassSlice slice) {
  constexpr int RR = A::R * B::R;
  constexpr size_t per = V::VC / cvec<T>::VC;  // slice vectors per V
  constexpr int C = fused_group(RR) / per > 1 ? fused_group(RR) / per : 1;
  if (Ls < 1 || n / RR < Ls) return;
  const size_t N = static_cast<size_t>(n), L = static_cast<size_t>(Ls);
  const size_t vectors = N / RR / cvec<T>::VC;
  if constexpr (per == 2) {
    // A slice vector that shares its svec with one outside the slice: the whole svec computed,
    // its half in the slice stored.
    if (!slice.aligned(2, vectors)) {
      slice.ranges(vectors, [&](size_t lo, size_t hi) {
        if (lo >= hi) return;
        if (lo % 2 == 1) {
          rpass_fused_c<1, V, 2>(src, dst, N, L, tabA, tabB, scale, bflyA, bflyB, {lo - 1, lo + 1});
          ++lo;
        }
        if (hi % 2 == 1 && hi > lo) {
          rpass_fused_c<1, V, 1>(src, dst, N, L, tabA, tabB, scale, bflyA, bflyB, {hi - 1, hi + 1});
          --hi;
        }
        if (lo < hi) rpass_fused<V>(src, dst, n, Ls, tabA, tabB, scale, bflyA, bflyB, {lo, hi});
      });
      return;
    }
  }
  if (vectors % (C * per) == 0 && slice.aligned(C * per, vectors) &&
      N * 2 * sizeof(T) > kFusedGroupFrom && Ls >= kFusedGroupSpan)
    rpass_fused_c<C, V>(src, dst, N, L, tabA, tabB, scale, bflyA, bflyB, slice);
  else
    rpass_fused_c<1, V>(src, dst, N, L, tabA, tabB, scale, bflyA, bflyB, slice);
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

// Whether the fused pair of radix r at span Ls of a row of n points runs on svec (no shuffles
// in its products and rotations, one per register to split and join the data): pairs of 8s,
// and of 4s in rows of 256 and from 512 points, whose blocks hold whole svecs. Its stage tables
// are then laid out by split_tw_at. (One core, steps alone: 8 x 8 1.03-1.1x faster so, 4 x 4
// 1.05-1.15x from 384 points on, but 1.05-1.1x slower in float rows of 128 and 256 points; the
// 4 x 4 of 256 points compiled for its shape (with_fixed_step) made float rows 1.12x faster on
// svec, double ones 0.99-1.1x.)
template <typename T>
constexpr bool pair_splits(int n, int r, int Ls) {
  return (r == 8 || (r == 4 && (n >= 512 || n == 256))) && Ls % svec<T, false>::VC == 0;
}

template <typename V, typename T>
void rpass_pair_on(const T* src, T* dst, int n, int Ls, int r, const T* tabA, const T* tabB,
                   typename V::mask_t im, bool inverse, T scale, PassSlice slice) {
  if (r == 4)
    rpass_fused<V>(src, dst, n, Ls, tabA, tabB, scale, Bfly4<T, V>{im}, Bfly4<T, V>{im}, slice);
  else
    rpass_fused<V>(src, dst, n, Ls, tabA, tabB, scale, Bfly8<T, V>(im, inverse),
                   Bfly8<T, V>(im, inverse), slice);
}

// The fused pass of a radix pair that row_pass_fuses accepts: two stages of radix r, the first of
// span Ls, stage tables tabA and tabB.
template <typename T>
void rpass_pair(const T* src, T* dst, int n, int Ls, int r, const T* tabA, const T* tabB,
                typename cvec<T>::mask_t im, bool inverse, T scale, PassSlice slice = {}) {
  if (r == 3)
    rpass_fused<cvec<T>>(src, dst, n, Ls, tabA, tabB, scale, BflyOdd<T, 3>(inverse),
                         BflyOdd<T, 3>(inverse), slice);
  else if (!pair_splits<T>(n, r, Ls))
    rpass_pair_on<cvec<T>>(src, dst, n, Ls, r, tabA, tabB, im, inverse, scale, slice);
  else if (inverse)
    rpass_pair_on<svec<T, true>>(src, dst, n, Ls, r, tabA, tabB, {}, inverse, scale, slice);
  else
    rpass_pair_on<svec<T, false>>(src, dst, n, Ls, r, tabA, tabB, {}, inverse, scale, slice);
}

// Stores the R outputs of VC first-pass columns (the lanes of y) so that each column's R outputs
// are contiguous, column l's from dst + l * ls (ls values; by default right after each other): a
// register transpose of complex elements, stored as 128-bit halves rather than joined across
// registers first (see joined_halves; a 256-bit store is two 128-bit ones on AMD Zen cores
// anyway). One core, 16 rows of 256 to 4096 points: double 1.055x, float 1.03-1.05x faster so.
template <int R>
inline void store_columns(double* dst, const cvec<double>* y, size_t ls = 2 * R) {
  for (int b = 0; b < R; ++b) store_halves(dst + 2 * b, dst + ls + 2 * b, y[b].v);
}
template <int R>
inline void store_columns(float* dst, const cvec<float>* y, size_t ls = 2 * R) {
  for (int g = 0; g < R; g += 4) {
    const __m256d a = _mm256_castps_pd(y[g].v), b = _mm256_castps_pd(y[g + 1].v);
    const __m256d c = _mm256_castps_pd(y[g + 2].v), d = _mm256_castps_pd(y[g + 3].v);
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    const auto at = [&](size_t off) { return reinterpret_cast<double*>(dst + off + 2 * g); };
    store_halves(at(0), at(2 * ls), t0);
    store_halves(at(4), at(2 * ls + 4), t2);
    store_halves(at(ls), at(3 * ls), t1);
    store_halves(at(ls + 4), at(3 * ls + 4), t3);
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

// The radix-R butterfly of the passes (4, 8 or 16) in one direction.
template <typename T, int R>
auto radix_butterfly(typename cvec<T>::mask_t im, bool inverse) {
  static_assert(R == 4 || R == 8 || R == 16);
  if constexpr (R == 4)
    return Bfly4<T>{im};
  else if constexpr (R == 8)
    return Bfly8<T>(im, inverse);
  else
    return Bfly16<T>(im, inverse);
}

// Calls f with the first pass's butterfly of radix r = 4, 8 or 16.
template <typename T, typename F>
void with_first_bfly(int r, typename cvec<T>::mask_t im, bool inverse, F&& f) {
  if (r == 16)
    f(radix_butterfly<T, 16>(im, inverse));
  else if (r == 8)
    f(radix_butterfly<T, 8>(im, inverse));
  else
    f(radix_butterfly<T, 4>(im, inverse));
}

// The first pass of radix r = 4, 8 or 16 over the rows held as columns (see above).
template <typename T>
void rpass_first_columns(const T* src, size_t ss, T* dst, size_t ld, int n, int rows, int r,
                         typename cvec<T>::mask_t im, bool inverse) {
  with_first_bfly<T>(r, im, inverse,
                     [&](const auto& bfly) { rpass_first_columns(src, ss, dst, ld, n, rows, bfly); });
}

// The first pass of radix r = 4, 8 or 16 over the row src.
template <typename T>
void rpass_first(const T* src, T* dst, int n, int r, typename cvec<T>::mask_t im, bool inverse,
                 PassSlice slice = {}) {
  with_first_bfly<T>(r, im, inverse, [&](const auto& bfly) { rpass_first(src, dst, n, bfly, slice); });
}

}  // namespace welkor::cpu_engine
