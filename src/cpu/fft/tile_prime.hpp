#pragma once
// Prime-radix passes of the tile engine: the symmetric butterfly for 11 and 13, Rader's algorithm
// for primes p >= 17 whose p - 1 is 13-smooth, a direct DFT for the other large radices and a
// stack-only direct DFT for small radices without a dedicated pass. They follow the Stockham pass
// contract of the fixed-radix passes; the radix is a run-time argument.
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

// cos and sin of ((k*m) mod r) * 2*pi/r for k, m = 1 .. half, row k-1, column m-1.
template <typename T>
struct PrimeTab {
  int half = 0;
  std::vector<T> c, s;
};

template <typename T>
const PrimeTab<T>& prime_tab(int r) {
  return cached_table<PrimeTab<T>>(r, [r] {
    PrimeTab<T> tab;
    tab.half = (r - 1) / 2;
    const size_t h = static_cast<size_t>(tab.half);
    tab.c.resize(h * h);
    tab.s.resize(h * h);
    for (int k = 1; k <= tab.half; ++k)
      for (int m = 1; m <= tab.half; ++m) {
        double sv, cv;
        ::sincos(static_cast<double>((k * m) % r) * 6.283185307179586 * (1.0 / r), &sv, &cv);
        tab.c[(k - 1) * h + (m - 1)] = static_cast<T>(cv);
        tab.s[(k - 1) * h + (m - 1)] = static_cast<T>(sv);
      }
    return tab;
  });
}

// Rader's reindexing of one prime and direction: the p-point DFT becomes a cyclic convolution of
// length L = p - 1 with the sequence b[m] = exp(-+2*pi*i*g^-m/p), whose forward DFT is bhat.
template <typename T>
struct RaderPlan {
  int p = 0;
  int L = 0;
  std::vector<int> perm_in;   // g^m mod p
  std::vector<int> perm_out;  // g^-m mod p
  std::vector<int> sched;     // schedule of the length-L inner transforms
  std::vector<T> bhat_re, bhat_im;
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
    plan.sched = factorize_cpu(L);

    const double sgn = inverse ? 6.283185307179586 : -6.283185307179586;
    std::vector<std::complex<double>> b(L), root(L);
    for (int m = 0; m < L; ++m) {
      double s, c;
      ::sincos((static_cast<double>(plan.perm_out[m]) * sgn) * (1.0 / p), &s, &c);
      b[m] = {c, s};
      // The kernel's angles depend on (u*m) mod L only: one root per residue.
      ::sincos(static_cast<double>(m) * -6.283185307179586 * (1.0 / L), &s, &c);
      root[m] = {c, s};
    }
    plan.bhat_re.resize(L);
    plan.bhat_im.resize(L);
    for (int u = 0; u < L; ++u) {
      double re = 0, im = 0;
      for (int m = 0, e = 0; m < L; ++m, e = (e + u >= L) ? e + u - L : e + u) {
        const std::complex<double> w = root[e];
        re += std::fma(b[m].real(), w.real(), -b[m].imag() * w.imag());
        im += std::fma(b[m].real(), w.imag(), b[m].imag() * w.real());
      }
      plan.bhat_re[u] = static_cast<T>(re);
      plan.bhat_im[u] = static_cast<T>(im);
    }
    return plan;
  });
}

// Loop of a pass whose radix r is a run-time value. For each butterfly the r twiddled legs are
// gathered into the wide buffers gr/gi (leg a at gr + a*V); `butterfly(out)` then writes the outputs
// starting at destination element `out` with step Ls.
template <typename T, int V, typename Butterfly>
inline void runtime_radix_pass(const T* __restrict ar, const T* __restrict ai, int n, int r, int Ls,
                               const std::complex<double>* twn, int n_tw, bool inverse,
                               T* __restrict gr, T* __restrict gi, const Butterfly& butterfly) {
  using W = simd::wide_t<T>;
  const int Nt = n / r;
  const int rLs = r * Ls;
  const int64_t stride = n_tw / rLs;
  const double conj = inverse ? -1.0 : 1.0;
  const int groups = Nt / Ls;
  for (int jj = 0; jj < groups; ++jj) {
    for (int ii = 0; ii < Ls; ++ii) {
      const int64_t tt = static_cast<int64_t>(jj) * Ls + ii;
      for (int a = 0; a < r; ++a) {
        W vr = simd::load(ar + (tt + static_cast<int64_t>(a) * Nt) * V);
        W vi = simd::load(ai + (tt + static_cast<int64_t>(a) * Nt) * V);
        if (a != 0 && ii != 0) {
          const std::complex<double> w = twn[static_cast<int64_t>(a) * ii * stride % n_tw];
          twiddle_mul(vr, vi, simd::bcast(static_cast<T>(w.real())),
                      simd::bcast(static_cast<T>(conj * w.imag())));
        }
        simd::store(gr + static_cast<int64_t>(a) * V, vr);
        simd::store(gi + static_cast<int64_t>(a) * V, vi);
      }
      butterfly(static_cast<int64_t>(jj) * rLs + ii);
    }
  }
}

// Symmetric butterfly from mirrored leg sums and differences; HALF = (r-1)/2 when known at compile
// time (fully unrolled), 0 for a run-time r.
template <typename T, int V, int HALF>
void prime_real_pass(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                     T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn,
                     int n_tw, bool inverse, const PrimeTab<T>& tab, std::vector<T>& scratch) {
  using W = simd::wide_t<T>;
  constexpr int kMaxHalf = 6;
  const int half = HALF ? HALF : tab.half;
  scratch.resize(static_cast<size_t>(2) * r * V);
  T* gr = scratch.data();
  T* gi = gr + static_cast<int64_t>(r) * V;
  const W sg = simd::bcast(static_cast<T>(inverse ? -1 : 1));
  const T* c = tab.c.data();
  const T* s = tab.s.data();
  runtime_radix_pass<T, V>(ar, ai, n, r, Ls, twn, n_tw, inverse, gr, gi, [&](int64_t out) {
    W amr[kMaxHalf], ami[kMaxHalf], dmr[kMaxHalf], dmi[kMaxHalf];
    const W g0r = simd::load(gr), g0i = simd::load(gi);
    W y0r = g0r, y0i = g0i;
    for (int m = 1; m <= half; ++m) {
      const W pr = simd::load(gr + m * V), pi = simd::load(gi + m * V);
      const W qr = simd::load(gr + (r - m) * V), qi = simd::load(gi + (r - m) * V);
      amr[m - 1] = pr + qr;
      ami[m - 1] = pi + qi;
      dmr[m - 1] = pr - qr;
      dmi[m - 1] = pi - qi;
      y0r = y0r + amr[m - 1];
      y0i = y0i + ami[m - 1];
    }
    simd::store(br + out * V, y0r);
    simd::store(bi + out * V, y0i);
    for (int k = 1; k <= half; ++k) {
      W Ar = g0r, Ai = g0i, Br = simd::zero<W>(), Bi = simd::zero<W>();
      for (int m = 0; m < half; ++m) {
        const W cw = simd::bcast(c[(k - 1) * half + m]), sw = simd::bcast(s[(k - 1) * half + m]);
        Ar = fma(cw, amr[m], Ar);
        Ai = fma(cw, ami[m], Ai);
        Br = fma(sw, dmr[m], Br);
        Bi = fma(sw, dmi[m], Bi);
      }
      // y_k = A_k - sg*i*B_k, y_(r-k) = A_k + sg*i*B_k.
      simd::store(br + (out + static_cast<int64_t>(k) * Ls) * V, fma(sg, Bi, Ar));
      simd::store(bi + (out + static_cast<int64_t>(k) * Ls) * V, fnma(sg, Br, Ai));
      simd::store(br + (out + static_cast<int64_t>(r - k) * Ls) * V, fnma(sg, Bi, Ar));
      simd::store(bi + (out + static_cast<int64_t>(r - k) * Ls) * V, fma(sg, Br, Ai));
    }
  });
}

// Odd r with (r-1)/2 <= 6; used for 11 and 13.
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
// r wide values each.
template <typename T, int V>
void direct_dft_pass(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                     T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn,
                     int n_tw, bool inverse, T* gr, T* gi, T* wcr, T* wci) {
  using W = simd::wide_t<T>;
  const double s2pi = inverse ? 6.283185307179586 : -6.283185307179586;
  for (int e = 0; e < r; ++e) {
    double s, c;
    ::sincos((static_cast<double>(e) * s2pi) * (1.0 / r), &s, &c);
    wcr[e] = static_cast<T>(c);
    wci[e] = static_cast<T>(s);
  }
  runtime_radix_pass<T, V>(ar, ai, n, r, Ls, twn, n_tw, inverse, gr, gi, [&](int64_t out) {
    for (int bo = 0; bo < r; ++bo) {
      W accr = simd::zero<W>(), acci = simd::zero<W>();
      for (int a = 0, e = 0; a < r; ++a, e = (e + bo >= r) ? e + bo - r : e + bo) {
        const W g_r = simd::load(gr + static_cast<int64_t>(a) * V);
        const W g_i = simd::load(gi + static_cast<int64_t>(a) * V);
        const W wr = simd::bcast(wcr[e]), wi = simd::bcast(wci[e]);
        accr = fnma(g_i, wi, fma(g_r, wr, accr));
        acci = fma(g_i, wr, fma(g_r, wi, acci));
      }
      simd::store(br + (out + static_cast<int64_t>(bo) * Ls) * V, accr);
      simd::store(bi + (out + static_cast<int64_t>(bo) * Ls) * V, acci);
    }
  });
}

// Any radix r >= 1; scratch holds the legs and the roots.
template <typename T, int V>
void tpass_prime(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                 T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn, int n_tw,
                 bool inverse, std::vector<T>& scratch) {
  scratch.resize(static_cast<size_t>(2) * r * V + 2 * static_cast<size_t>(r));
  T* gr = scratch.data();
  T* gi = gr + static_cast<int64_t>(r) * V;
  T* wcr = gi + static_cast<int64_t>(r) * V;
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

// Rader's algorithm for the prime p = r: y_0 is the sum of the legs; the other outputs, in the
// order g^-m, are g_0 plus the cyclic convolution of the legs in the order g^m with b, computed by
// a forward and an inverse tile transform of length p - 1.
template <typename T, int V>
void tpass_rader(const T* __restrict ar, const T* __restrict ai, T* __restrict br,
                 T* __restrict bi, int n, int r, int Ls, const std::complex<double>* twn,
                 int n_tw, bool inverse, const RaderPlan<T>& plan, std::vector<T>& scratch) {
  using W = simd::wide_t<T>;
  // The inner transforms' own prime scratch: `scratch` holds the buffers below meanwhile.
  thread_local std::vector<T> inner;
  const int p = r;
  const int L = plan.L;
  const int64_t pV = static_cast<int64_t>(p) * V, LV = static_cast<int64_t>(L) * V;
  const std::complex<double>* twL = twiddle_cache(L).data();
  scratch.resize(static_cast<size_t>(p + 2 * L) * 2 * V);
  T* gr = scratch.data();
  T* gi = gr + pV;
  T* c0r = gi + pV;
  T* c0i = c0r + LV;
  T* c1r = c0i + LV;
  T* c1i = c1r + LV;
  const W invL = simd::bcast(static_cast<T>(1.0 / L));
  runtime_radix_pass<T, V>(ar, ai, n, r, Ls, twn, n_tw, inverse, gr, gi, [&](int64_t out) {
    W s0r = simd::load(gr), s0i = simd::load(gi);
    for (int a = 1; a < p; ++a) {
      s0r = s0r + simd::load(gr + a * V);
      s0i = s0i + simd::load(gi + a * V);
    }
    for (int m = 0; m < L; ++m) {
      simd::store(c0r + m * V, simd::load(gr + static_cast<int64_t>(plan.perm_in[m]) * V));
      simd::store(c0i + m * V, simd::load(gi + static_cast<int64_t>(plan.perm_in[m]) * V));
    }
    const int cur = tile_fft<T, V>(c0r, c0i, c1r, c1i, L, plan.sched, twL, false, inner);
    T* ahr = cur ? c1r : c0r;
    T* ahi = cur ? c1i : c0i;
    T* chr = cur ? c0r : c1r;
    T* chi = cur ? c0i : c1i;
    for (int m = 0; m < L; ++m) {
      const W xr = simd::load(ahr + m * V), xi = simd::load(ahi + m * V);
      const W wr = simd::bcast(plan.bhat_re[m]), wi = simd::bcast(plan.bhat_im[m]);
      simd::store(chr + m * V, fnma(xi, wi, xr * wr));
      simd::store(chi + m * V, fma(xi, wr, xr * wi));
    }
    const int cur2 = tile_fft<T, V>(chr, chi, ahr, ahi, L, plan.sched, twL, true, inner);
    const T* resr = cur2 ? ahr : chr;
    const T* resi = cur2 ? ahi : chi;
    const W g0r = simd::load(gr), g0i = simd::load(gi);
    simd::store(br + out * V, s0r);
    simd::store(bi + out * V, s0i);
    for (int m = 0; m < L; ++m) {
      const int64_t dst = (out + static_cast<int64_t>(plan.perm_out[m]) * Ls) * V;
      simd::store(br + dst, fma(simd::load(resr + m * V), invL, g0r));
      simd::store(bi + dst, fma(simd::load(resi + m * V), invL, g0i));
    }
  });
}

}  // namespace welkor::cpu_engine
