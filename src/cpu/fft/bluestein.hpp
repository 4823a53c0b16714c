#pragma once
// Bluestein's chirp-z transform: a DFT of any length n as a circular convolution of length
// M >= 2n - 1 (M >= n + n/2 for real rows of odd length), computed with two row-engine transforms
// at the length of least estimated cost. Also the gate that sends lengths with a large prime factor here.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "cpu/fft/chirp_passes.hpp"
#include "cpu/fft/twiddle.hpp"
#include "cpu/fft/unit_roots.hpp"
#include "cpu/fft/row_engine.hpp"
#include "cpu/fft/row_slices.hpp"
#include "cpu/fft/tile_layout.hpp"
#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// Largest prime factor by trial division; 1 for n <= 1. Every transform call asks, so the factors
// of two go by one shift and the odd divisors by 32-bit division.
inline int largest_prime_factor(int n) {
  if (n <= 1) return 1;
  uint32_t rem = static_cast<uint32_t>(n), last = 1;
  if (rem % 2 == 0) {
    rem >>= __builtin_ctz(rem);
    last = 2;
  }
  for (uint32_t p = 3; p * p <= rem; p += 2)
    while (rem % p == 0) {
      rem /= p;
      last = p;
    }
  return static_cast<int>(rem > 1 ? rem : last);
}

// Prime factors above this always take Bluestein: the direct and Rader passes of the tile engine
// cost O(p^2) per plan or per row, which a large WELKOR_BLUE_MULT must not be able to select.
constexpr int kMaxTilePrime = 4096;

// Primes below this take the tile engine's symmetric butterfly rather than Rader's algorithm: the
// butterfly rounds like a plain DFT, while a length-p transform through a convolution (of two
// (p-1)-point transforms, or of two 2p-point ones for Bluestein) rounds about half as much again.
constexpr int kMinRaderPrime = 64;

// p is prime and p - 1 has no prime factor above 23, so Rader's inner transforms use only the
// fixed and symmetric passes.
inline bool rader_ok(int p) {
  return largest_prime_factor(p) == p && largest_prime_factor(p - 1) <= 23;
}

// Complex rows shorter than this whose largest prime factor is a Rader prime take the tile engine
// by default. Measured against Bluestein at 67 and 97, one core: 32 MiB batches 2.7 to 3.5 times
// as fast, 16 rows 3.2 to 3.9 times; 16 rows on 8 threads (one or two tiles) 0.98 to 1.39 times;
// a single row pays for the tile's idle lanes: 1.6 to 2.6 times Bluestein's 3 to 5 us. Longer
// rows pay more for less (134 to 4 * 211: a single row 2.2 to 4 times as long, 16 rows on 8
// threads 0.7 to 1.1 times as fast), so they keep Bluestein. Real rows take neither: numpy
// computes their primes up to about 250 with a direct real pass, which a complex convolution does
// not match within 1.5 times, so real_path sends the odd primes below 256 to a direct pass of
// their own (tile_real_prime.hpp).
constexpr int kMaxDefaultRaderLength = 128;

// True when the largest prime factor of n exceeds kMaxTilePrime, or exceeds WELKOR_BLUE_MULT (read
// on every call) times log2(2n). Unset, the multiplier is 6.0, and lengths with prime factors
// below kMinRaderPrime never take Bluestein, for the butterfly's accuracy (a Bluestein transform
// of 4 * 61 reaches 1.5 times numpy's error). That only moves lengths below about 900, where
// 6 log2(2n) < 64: the butterfly is no slower than an accurate convolution (kAccurateRatio) on
// full tiles, and a single row pays a few microseconds for the tile's idle lanes. Nor do complex
// rows (`complex_rows`) shorter than kMaxDefaultRaderLength whose largest prime factor is a Rader
// prime.
inline bool needs_bluestein(int n, bool complex_rows) {
  const int lpf = largest_prime_factor(n);
  if (lpf > kMaxTilePrime) return true;
  const char* s = std::getenv("WELKOR_BLUE_MULT");
  if (!s && (lpf < kMinRaderPrime ||
             (complex_rows && n < kMaxDefaultRaderLength && rader_ok(lpf))))
    return false;
  const double mult = s ? std::strtod(s, nullptr) : 6.0;
  return static_cast<double>(lpf) > std::log2(2.0 * n) * mult;
}

// Largest length the Bluestein path accepts: beyond it M would leave the int range.
constexpr int kMaxBluesteinLength = 1 << 29;

// Smallest power of two from 16 on that holds `need` values (need <= 2^30).
inline int pow2_length(int64_t need) {
  int M = 16;
  while (M < need) M *= 2;
  return M;
}

// The power-of-two convolution length of a length-n Bluestein transform (n <=
// kMaxBluesteinLength): the rule of the device's Bluestein tables. The CPU plans choose their own
// length by cost (convolution_length).
inline int bluestein_M(int n) { return pow2_length(2 * static_cast<int64_t>(n) - 1); }

// The convolution length from `need` on (need <= 2^30) whose two row-engine transforms cost least
// by row_cost (the products with the chirp and the filter are formed in their first passes,
// which row_cost counts): every length 2^a 3^b 5^c 7^d (a >= 2, at least 16) up to the next
// power of two, which is itself a candidate. The choice depends on `need` alone.
inline int convolution_length(int64_t need) {
  const int64_t top = pow2_length(need);
  int64_t best = top;
  double best_cost = row_cost(static_cast<int>(top));
  for (int64_t a = 4; a <= top; a *= 2)
    for (int64_t b = a; b <= top; b *= 3)
      for (int64_t c = b; c <= top; c *= 5)
        for (int64_t L = c; L <= top; L *= 7) {
          if (L < need || L < 16 || L == top) continue;
          const double cost = row_cost(static_cast<int>(L));
          if (cost < best_cost) {
            best_cost = cost;
            best = L;
          }
        }
  return static_cast<int>(best);
}

// Bluestein's rounding error relative to its result falls as sqrt(need / M): the convolution's
// error spreads evenly over all M outputs, the result over the `need` kept ones. Lengths whose
// largest prime factor is below kAccuratePrime are transformed elsewhere (and by other libraries)
// with direct prime passes, about twice as accurate as a tight convolution; below
// kAccurateMaxLength, where the convolution is cheap, it is made kAccurateRatio times as long as
// needed (which about halves the error).
constexpr int kAccuratePrime = 256;
constexpr int kAccurateMaxLength = 1 << 20;
constexpr int kAccurateRatio = 2;
// Below this length the convolution keeps the power of two, whose slack (1 to 2 times the need)
// keeps forward-inverse round trips of random rows within 6 ulp in both precisions (a tight
// length reaches 7.6 ulp at n = 2011); above it the speed of the cheapest length is worth more.
constexpr int kRoundTripMaxLength = 4096;

// The convolution length of a length-n transform that keeps `need` values.
inline int bluestein_length(int n, int64_t need) {
  const bool accurate = n < kAccurateMaxLength && largest_prime_factor(n) < kAccuratePrime;
  if (accurate) return convolution_length(kAccurateRatio * need);
  return n < kRoundTripMaxLength ? pow2_length(need) : convolution_length(need);
}

template <typename T>
struct BluesteinPlan {
  int n;
  int M;
  int inputs;   // inputs from this one on are zero and never read
  int outputs;  // results from this one on are not formed
  std::vector<T> bch;  // chirp b[k], n interleaved complex values
  std::vector<T> F;    // M-point forward DFT of the filter h = conj(b), wrapped
  size_t bytes() const { return vector_bytes(bch, F); }
  // Work of one row in the samples of the cost model (jobs.hpp): two M-point transforms.
  int64_t row_work() const { return 2 * static_cast<int64_t>(M); }
};

// (k*k) mod 2n in 64 bits: the chirp exp(-+i*pi*k^2/n) has period 2n in k^2, and its root is then
// formed from an exact integer ratio.
inline int64_t chirp_exponent(int64_t k, int n) { return (k * k) % (2 * static_cast<int64_t>(n)); }

// Filters up to this length are transformed in long double (tens of milliseconds at the limit, once
// per plan); longer ones by the row engine, whose rounding adds about a fifth to the error of
// every transform.
constexpr int kExactFilterMaxM = 1 << 18;

// In-place forward DFT of a in long double, any length whose prime factors are small (the
// convolution lengths: 2, 3, 5, 7): Stockham passes of one prime radix each, with roots from exact
// integer ratios.
inline void dft_smooth_ld(std::vector<std::complex<long double>>& a) {
  using cld = std::complex<long double>;
  const int64_t M = static_cast<int64_t>(a.size());
  const UnitRoots root(M);
  std::vector<cld> b(a.size()), v;
  cld* src = a.data();
  cld* dst = b.data();
  int64_t rest = M;
  for (int64_t Ls = 1; Ls < M;) {
    int64_t r = 2;
    while (rest % r != 0) ++r;
    rest /= r;
    const int64_t m = M / r, span = Ls * r, step = M / span;
    v.resize(static_cast<size_t>(r));
    for (int64_t j = 0; j < m; ++j) {
      const int64_t k = j % Ls;
      for (int64_t q = 0; q < r; ++q) v[q] = src[j + q * m] * root.ld(-k * q * step);
      const int64_t out = (j / Ls) * span + k;
      for (int64_t p = 0; p < r; ++p) {
        cld s = 0;
        for (int64_t q = 0; q < r; ++q) s += v[q] * root.ld(-((p * q) % r) * (M / r));
        dst[out + p * Ls] = s;
      }
    }
    std::swap(src, dst);
    Ls = span;
  }
  if (src != a.data()) std::copy(src, src + M, a.data());
}

// The plan of a convolution that reads only the first `outputs` results of inputs that are zero
// from `inputs` on (both <= n): the filter spans the lags -(inputs - 1) .. outputs - 1, so any
// conv_length >= inputs + outputs - 1 holds it without wrapping onto itself.
template <typename T>
std::unique_ptr<BluesteinPlan<T>> build_bluestein_plan(int n, bool inverse, int conv_length,
                                                       int inputs, int outputs) {
  const int64_t dir = inverse ? 1 : -1;
  auto bp = std::make_unique<BluesteinPlan<T>>();
  bp->n = n;
  bp->M = conv_length;
  bp->inputs = inputs;
  bp->outputs = outputs;
  const size_t M = static_cast<size_t>(bp->M);
  bp->bch.resize(2 * static_cast<size_t>(n));
  // The filter h is the conjugate chirp at the lags k < outputs and -k (at M - k) for k < inputs,
  // zero elsewhere.
  const bool exact = bp->M <= kExactFilterMaxM;
  std::vector<std::complex<long double>> h_ld(exact ? M : 0);
  std::vector<T> h(exact ? 0 : 2 * M, T(0));
  const UnitRoots root(2 * static_cast<int64_t>(n));
  for (int k = 0; k < n; ++k) {
    // b[k] = exp(dir*i*pi*k^2/n).
    const std::complex<long double> b = root.ld(dir * chirp_exponent(k, n));
    const T c = static_cast<T>(static_cast<double>(b.real()));
    const T d = static_cast<T>(static_cast<double>(b.imag()));
    bp->bch[2 * k] = c;
    bp->bch[2 * k + 1] = d;
    const auto place = [&](size_t at) {
      if (exact) {
        h_ld[at] = std::conj(b);
      } else {
        h[2 * at] = c;
        h[2 * at + 1] = -d;
      }
    };
    if (k < outputs) place(static_cast<size_t>(k));
    if (k < inputs) place((M - k) % M);
  }
  bp->F.resize(2 * M);
  if (exact) {
    dft_smooth_ld(h_ld);
    for (size_t u = 0; u < M; ++u) {
      bp->F[2 * u] = static_cast<T>(static_cast<double>(h_ld[u].real()));
      bp->F[2 * u + 1] = static_cast<T>(static_cast<double>(h_ld[u].imag()));
    }
  } else {
    std::vector<T> s0(2 * M), s1(2 * M);
    row_c2c(h.data(), bp->F.data(), bp->M, row_plan<T>(bp->M, false), false, T(1), s0.data(),
            s1.data());
  }
  return bp;
}

// The cached plan of (n, direction), n >= 1.
template <typename T>
const BluesteinPlan<T>& bluestein_plan(int n, bool inverse) {
  const int64_t key = 2 * static_cast<int64_t>(n) + (inverse ? 1 : 0);
  return cached_table<BluesteinPlan<T>>(key, [&] {
    return std::move(*build_bluestein_plan<T>(n, inverse, bluestein_length(n, 2 * static_cast<int64_t>(n) - 1), n, n));
  });
}

struct RealBluesteinTag;

// The plan for real rows of odd length n: the forward transform reads bins 0 .. n/2 only, the
// inverse takes inputs 0 .. n/2 only (the rest of a Hermitian spectrum folded onto them), so
// M holds n + n/2 - 1 values instead of 2n - 1.
template <typename T>
const BluesteinPlan<T>& real_bluestein_plan(int n, bool inverse) {
  const int64_t key = 2 * static_cast<int64_t>(n) + (inverse ? 1 : 0);
  return cached_table<BluesteinPlan<T>, RealBluesteinTag>(key, [&] {
    const int half = n / 2 + 1;
    return std::move(*build_bluestein_plan<T>(n, inverse, bluestein_length(n, n + half - 1),
                                              inverse ? half : n, inverse ? n : half));
  });
}

// out[k] = x[k] * b[k] * s for k < count (interleaved rows; out may be x).
template <typename T>
inline void cmul_rows(const T* x, const T* b, T* out, int count, T s) {
  constexpr int VC = cvec<T>::VC;
  const int full = count - count % VC;
  const bool scaled = s != T(1);
  for (int k = 0; k < full; k += VC) {
    cvec<T> v = cmulv(cvec<T>::load(x + 2 * k), cvec<T>::load(b + 2 * k));
    if (scaled) v = v.scaled(s);
    v.store(out + 2 * k);
  }
  for (int k = full; k < count; ++k) {  // rounded as cmulv rounds, so any cut gives the same bits
    const T xr = x[2 * k], xi = x[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    out[2 * k] = std::fma(xr, br, -(xi * bi)) * s;
    out[2 * k + 1] = std::fma(xi, br, xr * bi) * s;
  }
}

// What the inverse transform of the convolution reads: A * (F / M) (see ProductReader).
template <typename T>
ProductReader<T, true> filter_product(const T* A, const BluesteinPlan<T>& bp) {
  return {A, bp.F.data(), static_cast<size_t>(bp.M), static_cast<T>(1.0 / bp.M)};
}

// y = finalscale * DFT(x) of length bp.n in bp's direction, for the row x times the chirp that
// `in` reads (see FirstPassFrom; zero from bp.inputs on), and the first bp.outputs results (only
// those are written). pmf / pmi are the forward / inverse row plans of length bp.M; A, s0, s1
// are distinct scratch rows of M complex values apart from x and y. y may be x (x is read before
// y is written).
template <typename T, typename In>
void bluestein_row_from(const In& in, T* y, const BluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                        const RowPlan<T>& pmi, T finalscale, T* A, T* s0, T* s1) {
  const int M = bp.M;
  // Forward transform of x * b, zero-padded: its first pass forms the product in its loads. s1
  // stands for the row it never reads, so a row that fits the level-1 cache passes through A and
  // s0 only (see row_c2c).
  row_c2c(s1, A, M, pmf, false, T(1), s0, s1, FirstPassFrom{in});
  // Inverse transform of A * F with the 1/M of the convolution, the product and the scaling
  // formed likewise; in place, since its first pass reads A whole before any other pass writes it.
  row_c2c(A, A, M, pmi, true, T(1), s0, s1, FirstPassFrom{filter_product(A, bp)});
  cmul_rows(A, bp.bch.data(), y, bp.outputs, finalscale);
}

// The same for a complex row x, of which bp.inputs values are read.
template <typename T>
void bluestein_row(const T* x, T* y, const BluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                   const RowPlan<T>& pmi, T finalscale, T* A, T* s0, T* s1) {
  bluestein_row_from(ProductReader<T>{x, bp.bch.data(), static_cast<size_t>(bp.inputs)}, y, bp,
                     pmf, pmi, finalscale, A, s0, s1);
}

// bluestein_row for rows 0 .. rows-1 of x and y (bp.n complex values apart; y may be x) with
// every row cut across the pool (row_slices.hpp), when the batch leaves threads idle and that
// pays: false, and nothing done, otherwise. Each part forms the products of its first-pass columns
// as bluestein_row_from does, and the final product on the results it writes last; the bits are
// those of bluestein_row. The rows' scratch is the calling thread's.
template <typename T>
bool bluestein_rows_sliced(const T* x, T* y, int64_t rows, const BluesteinPlan<T>& bp,
                           const RowPlan<T>& pmf, const RowPlan<T>& pmi, T finalscale) {
  const int want = sliced_want<T>(rows, bp.row_work());
  if (want < 2) return false;
  const RowSteps<T> fwd(pmf, bp.M, false, T(1));
  const RowSteps<T> inv(pmi, bp.M, true, T(1));
  const double transform_ns = batch_ns<T>(1, bp.M);
  const RowSplit<T> sf(fwd, want, transform_ns), si(inv, want, transform_ns);  // one schedule
  if (!sf || !sliced_pays<T>(rows, bp.row_work(), 2 * sf.ns())) return false;
  const size_t n = static_cast<size_t>(bp.n), M = static_cast<size_t>(bp.M);
  const size_t row = 2 * M + kScratchGap, per_row = 3 * row;  // A, s0, s1 of each row
  T* scratch = tile_scratch<T>().grow(static_cast<size_t>(rows) * per_row);
  const T* b = bp.bch.data();
  for (int i = 0; i < sf.runs(); ++i)  // A = DFT(x * chirp, zero-padded)
    run_parts(rows, sf.parts(), [&](int64_t r, int p) {
      T* A = scratch + r * per_row;
      const ProductReader<T> in{x + 2 * n * r, b, static_cast<size_t>(bp.inputs)};
      sf.run(i, p, A + 2 * row, A, A + row, A + 2 * row, FirstPassFrom{in});
    });
  for (int i = 0; i < si.runs(); ++i)  // A = IDFT(A * (F / M)); y = A * chirp * finalscale
    run_parts(rows, si.parts(), [&](int64_t r, int p) {
      T* A = scratch + r * per_row;
      si.run(i, p, A, A, A + row, A + 2 * row, FirstPassFrom{filter_product(A, bp)});
      if (i + 1 == si.runs())
        si.last_writes(p, static_cast<size_t>(bp.outputs), [&](size_t e0, size_t e1) {
          cmul_rows(A + 2 * e0, b + 2 * e0, y + 2 * n * r + 2 * e0, static_cast<int>(e1 - e0),
                    finalscale);
        });
    });
  return true;
}

}  // namespace welkor::cpu_engine
