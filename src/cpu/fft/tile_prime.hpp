#pragma once
// Prime-radix passes of the tile engine: the symmetric butterfly for 11, 13 and the other odd
// radices, Rader's algorithm for primes from kMinRaderPrime on whose p - 1 is 23-smooth, and a
// direct DFT for even radices without a dedicated pass. They follow the Stockham pass contract of
// the fixed-radix passes; the radix is a run-time argument.
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "cpu/fft/tile_passes.hpp"
#include "cpu/fft/tile_schedule.hpp"
#include "cpu/fft/twiddle.hpp"
#include "dsp/simd.hpp"
#include "dsp/twiddles.hpp"

namespace welkor::cpu_engine {

template <typename T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
             const std::complex<double>* twn, bool inverse, std::vector<T>& prime_scratch);

// cos and sin of 2*pi*e/r for e = 0 .. r-1 (odd r >= 3): the symmetric butterfly's coefficient of
// pair m in output k is entry (k*m) mod r.
template <typename T>
struct PrimeTab {
  int half = 0;
  std::vector<T> c, s;
  size_t bytes() const { return vector_bytes(c, s); }
};

template <typename T>
const PrimeTab<T>& prime_tab(int r) {
  return cached_table<PrimeTab<T>>(r, [r] {
    PrimeTab<T> tab;
    tab.half = (r - 1) / 2;
    tab.c.resize(static_cast<size_t>(r));
    tab.s.resize(static_cast<size_t>(r));
    const UnitRoots root(r);
    for (int e = 0; e < r; ++e) {
      const std::complex<double> w = root(e);
      tab.c[e] = static_cast<T>(w.real());
      tab.s[e] = static_cast<T>(w.imag());
    }
    return tab;
  });
}

// Rader's reindexing of one prime and direction: the p-point DFT becomes a cyclic convolution of
// length L = p - 1 with the sequence b[m] = exp(-+2*pi*i*g^-m/p). bhat is b's forward DFT divided
// by L, so the inverse transform of the product needs no scale of its own.
template <typename T>
struct RaderPlan {
  int p = 0;
  int L = 0;
  std::vector<int> perm_in;   // g^m mod p
  std::vector<int> perm_out;  // g^-m mod p
  std::vector<int> slot;      // slot[perm_in[m]] = m (slot[0] unused)
  std::vector<int> sched;     // schedule of the length-L inner transforms
  std::vector<T> bhat_re, bhat_im;
  size_t bytes() const { return vector_bytes(perm_in, perm_out, slot, sched, bhat_re, bhat_im); }
};

template <typename T>
const RaderPlan<T>& rader_plan(int p, bool inverse) {
  const int64_t key = 2 * static_cast<int64_t>(p) + (inverse ? 1 : 0);
  return cached_table<RaderPlan<T>>(key, [p, inverse] {
    RaderPlan<T> plan;
    plan.p = p;
    const int L = plan.L = p - 1;
    const int64_t g = prim_root(p);
    plan.perm_in.resize(L);
    plan.perm_out.resize(L);
    plan.perm_in[0] = 1;
    for (int m = 1; m < L; ++m) plan.perm_in[m] = static_cast<int>(g * plan.perm_in[m - 1] % p);
    plan.perm_out[0] = 1;
    for (int m = 1; m < L; ++m) plan.perm_out[m] = plan.perm_in[L - m];
    plan.slot.assign(p, 0);
    for (int m = 0; m < L; ++m) plan.slot[plan.perm_in[m]] = m;
    plan.sched = factorize_cpu(L);

    // The kernel and its 1/L are summed in long double, so each value is rounded once; its angles
    // depend on (u*m) mod L only: one root per residue.
    const UnitRoots root_p(p), root_L(L);
    std::vector<std::complex<long double>> b(L), root(L);
    for (int m = 0; m < L; ++m) {
      b[m] = root_p.ld(inverse ? plan.perm_out[m] : -plan.perm_out[m]);
      root[m] = root_L.ld(-m);
    }
    plan.bhat_re.resize(L);
    plan.bhat_im.resize(L);
    for (int u = 0; u < L; ++u) {
      long double re = 0, im = 0;
      for (int m = 0, e = 0; m < L; ++m, e = (e + u >= L) ? e + u - L : e + u) {
        const std::complex<long double> w = root[e];
        re += b[m].real() * w.real() - b[m].imag() * w.imag();
        im += b[m].real() * w.imag() + b[m].imag() * w.real();
      }
      plan.bhat_re[u] = static_cast<T>(static_cast<double>(re / L));
      plan.bhat_im[u] = static_cast<T>(static_cast<double>(im / L));
    }
    return plan;
  });
}

// Loop of a pass whose radix r is a run-time value. For each butterfly the r twiddled legs are
// handed in order to `leg(a, re, im)`; `butterfly(out)` then writes the outputs starting at
// destination element `out` with step Ls.
template <typename T, int V, typename Leg, typename Butterfly>
inline void runtime_radix_legs(const T* __restrict ar, const T* __restrict ai, int n, int r, int Ls,
                               const std::complex<double>* twn, int n_tw, bool inverse,
                               const Leg& leg, const Butterfly& butterfly) {
  using W = simd::lanes_t<T, V>;
  const int Nt = n / r;
  const int rLs = r * Ls;
  const int64_t stride = n_tw / rLs;
  const double conj = inverse ? -1.0 : 1.0;
  const int groups = Nt / Ls;
  for (int jj = 0; jj < groups; ++jj) {
    for (int ii = 0; ii < Ls; ++ii) {
      const int64_t tt = static_cast<int64_t>(jj) * Ls + ii;
      for (int a = 0; a < r; ++a) {
        W vr = simd::load_lanes<W>(ar + (tt + static_cast<int64_t>(a) * Nt) * V);
        W vi = simd::load_lanes<W>(ai + (tt + static_cast<int64_t>(a) * Nt) * V);
        if (a != 0 && ii != 0) {
          const std::complex<double> w = twn[static_cast<int64_t>(a) * ii * stride % n_tw];
          twiddle_mul(vr, vi, simd::splat<W>(static_cast<T>(w.real())),
                      simd::splat<W>(static_cast<T>(conj * w.imag())));
        }
        leg(a, vr, vi);
      }
      butterfly(static_cast<int64_t>(jj) * rLs + ii);
    }
  }
}

// The same with the legs gathered into the buffers gr/gi of V lanes (leg a at gr + a*V).
template <typename T, int V, typename Butterfly>
inline void runtime_radix_pass(const T* __restrict ar, const T* __restrict ai, int n, int r, int Ls,
                               const std::complex<double>* twn, int n_tw, bool inverse,
                               T* __restrict gr, T* __restrict gi, const Butterfly& butterfly) {
  using W = simd::lanes_t<T, V>;
  runtime_radix_legs<T, V>(ar, ai, n, r, Ls, twn, n_tw, inverse, [&](int a, W vr, W vi) {
    simd::store(gr + static_cast<int64_t>(a) * V, vr);
    simd::store(gi + static_cast<int64_t>(a) * V, vi);
  }, butterfly);
}

// Symmetric butterfly from mirrored leg sums and differences: half the terms of a direct DFT per
// output, so fewer operations and fewer roundings. HALF = (r-1)/2 when known at compile time
// (unrolled, sums in registers), 0 for a run-time odd r (sums in scratch after the legs).
template <typename T, int V, int HALF>
void prime_real_pass(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                     T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn,
                     int n_tw, bool inverse, const PrimeTab<T>& tab, std::vector<T>& scratch) {
  using W = simd::lanes_t<T, V>;
  const int rr = HALF ? 2 * HALF + 1 : r;
  const int half = HALF ? HALF : tab.half;
  const int64_t rV = static_cast<int64_t>(rr) * V, hV = static_cast<int64_t>(half) * V;
  scratch.resize(static_cast<size_t>(2 * rV + (HALF ? 0 : 4 * hV)));
  T* gr = scratch.data();
  T* gi = gr + rV;
  // Pair sums and differences (a = 0 .. 3: real and imaginary sums, then differences): in
  // registers when HALF is known, in scratch after the legs otherwise.
  W in_regs[HALF ? 4 * HALF : 1];
  T* in_scratch = gi + rV;
  const auto put = [&](int a, int m, W v) {
    if constexpr (HALF) in_regs[a * HALF + m] = v;
    else simd::store(in_scratch + (a * half + m) * V, v);
  };
  const auto get = [&](int a, int m) -> W {
    if constexpr (HALF) return in_regs[a * HALF + m];
    else return simd::load_lanes<W>(in_scratch + (a * half + m) * V);
  };
  const W sg = simd::splat<W>(static_cast<T>(inverse ? -1 : 1));
  const T* c = tab.c.data();
  const T* s = tab.s.data();
  runtime_radix_pass<T, V>(ar, ai, n, rr, Ls, twn, n_tw, inverse, gr, gi, [&](int64_t out) {
    const W g0r = simd::load_lanes<W>(gr), g0i = simd::load_lanes<W>(gi);
    W y0r = g0r, y0i = g0i;
    for (int m = 1; m <= half; ++m) {
      const W pr = simd::load_lanes<W>(gr + m * V), pi = simd::load_lanes<W>(gi + m * V);
      const W qr = simd::load_lanes<W>(gr + (rr - m) * V);
      const W qi = simd::load_lanes<W>(gi + (rr - m) * V);
      const W sr = pr + qr, si = pi + qi;
      put(0, m - 1, sr);
      put(1, m - 1, si);
      put(2, m - 1, pr - qr);
      put(3, m - 1, pi - qi);
      y0r = y0r + sr;
      y0i = y0i + si;
    }
    simd::store(br + out * V, y0r);
    simd::store(bi + out * V, y0i);
    for (int k = 1; k <= half; ++k) {
      W Ar = g0r, Ai = g0i, Br = simd::zero<W>(), Bi = simd::zero<W>();
      for (int m = 0, e = k; m < half; ++m, e = (e + k >= rr) ? e + k - rr : e + k) {
        const W cw = simd::splat<W>(c[e]), sw = simd::splat<W>(s[e]);
        Ar = fma(cw, get(0, m), Ar);
        Ai = fma(cw, get(1, m), Ai);
        Br = fma(sw, get(2, m), Br);
        Bi = fma(sw, get(3, m), Bi);
      }
      // y_k = A_k - sg*i*B_k, y_(r-k) = A_k + sg*i*B_k.
      simd::store(br + (out + static_cast<int64_t>(k) * Ls) * V, fma(sg, Bi, Ar));
      simd::store(bi + (out + static_cast<int64_t>(k) * Ls) * V, fnma(sg, Br, Ai));
      simd::store(br + (out + static_cast<int64_t>(rr - k) * Ls) * V, fnma(sg, Bi, Ar));
      simd::store(bi + (out + static_cast<int64_t>(rr - k) * Ls) * V, fma(sg, Br, Ai));
    }
  });
}

// Any odd r >= 3; 11 and 13 unrolled.
template <typename T, int V>
void tpass_prime_real(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                      T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn,
                      int n_tw, bool inverse, const PrimeTab<T>& tab, std::vector<T>& scratch) {
  if (r == 11)
    prime_real_pass<T, V, 5>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse, tab, scratch);
  else if (r == 13)
    prime_real_pass<T, V, 6>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse, tab, scratch);
  else
    prime_real_pass<T, V, 0>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse, tab, scratch);
}

// Direct r-point DFT per butterfly with the roots wcr/wci (r values each) built here; gr/gi hold
// r values of V lanes each.
template <typename T, int V>
void direct_dft_pass(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                     T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn,
                     int n_tw, bool inverse, T* gr, T* gi, T* wcr, T* wci) {
  using W = simd::lanes_t<T, V>;
  const std::complex<double>* root = twiddle_cache(r).data();
  for (int e = 0; e < r; ++e) {
    wcr[e] = static_cast<T>(root[e].real());
    wci[e] = static_cast<T>(inverse ? -root[e].imag() : root[e].imag());
  }
  runtime_radix_pass<T, V>(ar, ai, n, r, Ls, twn, n_tw, inverse, gr, gi, [&](int64_t out) {
    for (int bo = 0; bo < r; ++bo) {
      W accr = simd::zero<W>(), acci = simd::zero<W>();
      for (int a = 0, e = 0; a < r; ++a, e = (e + bo >= r) ? e + bo - r : e + bo) {
        const W g_r = simd::load_lanes<W>(gr + static_cast<int64_t>(a) * V);
        const W g_i = simd::load_lanes<W>(gi + static_cast<int64_t>(a) * V);
        const W wr = simd::splat<W>(wcr[e]), wi = simd::splat<W>(wci[e]);
        accr = fnma(g_i, wi, fma(g_r, wr, accr));
        acci = fma(g_i, wr, fma(g_r, wi, acci));
      }
      simd::store(br + (out + static_cast<int64_t>(bo) * Ls) * V, accr);
      simd::store(bi + (out + static_cast<int64_t>(bo) * Ls) * V, acci);
    }
  });
}

// Any radix r >= 1: the symmetric butterfly for odd r, a direct DFT for even r (scratch: the legs,
// then the roots).
template <typename T, int V>
void tpass_prime(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                 T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn, int n_tw,
                 bool inverse, std::vector<T>& scratch) {
  if (r % 2 == 1 && r >= 3) {
    prime_real_pass<T, V, 0>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse, prime_tab<T>(r),
                             scratch);
    return;
  }
  const int64_t rV = static_cast<int64_t>(r) * V;
  scratch.resize(static_cast<size_t>(2 * rV + 2 * r));
  T* gr = scratch.data();
  T* gi = gr + rV;
  T* wcr = gi + rV;
  direct_dft_pass<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse, gr, gi, wcr, wcr + r);
}

// Radix 1 .. 16 with every buffer on the stack.
template <typename T, int V>
void tpassR(const T* __restrict ar, const T* __restrict ai, T* __restrict br, T* __restrict bi,
            int n, int r, int Ls, const std::complex<double>* twn, int n_tw, bool inverse) {
  constexpr int kMax = 16;
  T gr[kMax * V], gi[kMax * V], wcr[kMax], wci[kMax];
  direct_dft_pass<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse, gr, gi, wcr, wci);
}

// Rader's algorithm for the prime p = r: the outputs other than y_0, in the order g^-m, are g_0
// plus the cyclic convolution of the legs in the order g^m with b, computed by a forward and an
// inverse tile transform of length p - 1; y_0 is g_0 plus the forward transform's first value,
// the sum of the other legs by the transform's tree of additions (a running sum of p values
// rounds about sqrt(p) times as much). The legs go straight to their places in that order, so the
// pass touches no more than the tile and two (p-1)-point buffers.
template <typename T, int V>
void tpass_rader(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                 T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn,
                 int n_tw, bool inverse, const RaderPlan<T>& plan, std::vector<T>& scratch) {
  using W = simd::lanes_t<T, V>;
  // The inner transforms' own prime scratch: `scratch` holds the buffers below meanwhile.
  thread_local std::vector<T> inner;
  const int L = plan.L;
  const int64_t LV = static_cast<int64_t>(L) * V;
  const std::complex<double>* twL = twiddle_cache(L).data();
  scratch.resize(static_cast<size_t>(4 * LV));
  T* c0r = scratch.data();
  T* c0i = c0r + LV;
  T* c1r = c0i + LV;
  T* c1i = c1r + LV;
  const int* slot = plan.slot.data();
  W g0r = simd::zero<W>(), g0i = g0r;
  const auto leg = [&](int a, W vr, W vi) {
    if (a == 0) {
      g0r = vr;
      g0i = vi;
      return;
    }
    simd::store(c0r + static_cast<int64_t>(slot[a]) * V, vr);
    simd::store(c0i + static_cast<int64_t>(slot[a]) * V, vi);
  };
  runtime_radix_legs<T, V>(ar, ai, n, r, Ls, twn, n_tw, inverse, leg, [&](int64_t out) {
    const int cur = tile_fft<T, V>(c0r, c0i, c1r, c1i, L, plan.sched, twL, false, inner);
    T* ahr = cur ? c1r : c0r;
    T* ahi = cur ? c1i : c0i;
    T* chr = cur ? c0r : c1r;
    T* chi = cur ? c0i : c1i;
    simd::store(br + out * V, g0r + simd::load_lanes<W>(ahr));
    simd::store(bi + out * V, g0i + simd::load_lanes<W>(ahi));
    for (int m = 0; m < L; ++m) {
      const W xr = simd::load_lanes<W>(ahr + m * V), xi = simd::load_lanes<W>(ahi + m * V);
      const W wr = simd::splat<W>(plan.bhat_re[m]), wi = simd::splat<W>(plan.bhat_im[m]);
      simd::store(chr + m * V, fnma(xi, wi, xr * wr));
      simd::store(chi + m * V, fma(xi, wr, xr * wi));
    }
    const int cur2 = tile_fft<T, V>(chr, chi, ahr, ahi, L, plan.sched, twL, true, inner);
    const T* resr = cur2 ? ahr : chr;
    const T* resi = cur2 ? ahi : chi;
    for (int m = 0; m < L; ++m) {
      const int64_t dst = (out + static_cast<int64_t>(plan.perm_out[m]) * Ls) * V;
      simd::store(br + dst, simd::load_lanes<W>(resr + m * V) + g0r);
      simd::store(bi + dst, simd::load_lanes<W>(resi + m * V) + g0i);
    }
  });
}

}  // namespace welkor::cpu_engine
