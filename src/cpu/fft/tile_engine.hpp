#pragma once
// The tile engine: a mixed-radix Stockham FFT of one length over V rows at a time (V = 8 double or
// 16 float lanes, or half that in a half-wide tile, whose lanes get the same bits), vectorised
// across the rows of a tile. Front ends take a schedule from
// factorize_cpu and a table from twiddle_cache once per call, then per tile: tile_in, tile_fft, and
// a store of the pair tile_fft names.
#include <complex>
#include <vector>

#include "cpu/fft/tile_layout.hpp"
#include "cpu/fft/tile_passes.hpp"
#include "cpu/fft/tile_prime.hpp"
#include "cpu/fft/tile_schedule.hpp"
#include "cpu/fft/twiddle.hpp"

namespace welkor::cpu_engine {

// One Stockham pass of radix r over the tile (sr, si) of n elements into (dr, di), with the stage
// twiddles twn[a*ii*n_tw/(r*Ls)] of a table of length n_tw (see tile_passes.hpp).
template <typename T, int V>
void tile_pass(const T* sr, const T* si, T* dr, T* di, int n, int r, int Ls,
               const std::complex<double>* twn, int n_tw, bool inverse,
               std::vector<T>& prime_scratch) {
  switch (r) {
    case 2: return tpass2<T, V>(sr, si, dr, di, n, Ls, twn, n_tw, inverse);
    case 3: return tpass3<T, V>(sr, si, dr, di, n, Ls, twn, n_tw, inverse);
    case 4: return tpass4<T, V>(sr, si, dr, di, n, Ls, twn, n_tw, inverse);
    case 5: return tpass5<T, V>(sr, si, dr, di, n, Ls, twn, n_tw, inverse);
    case 7: return tpass7<T, V>(sr, si, dr, di, n, Ls, twn, n_tw, inverse);
    case 9: return tpass9<T, V>(sr, si, dr, di, n, Ls, twn, n_tw, inverse);
    case 16: return tpass16<T, V>(sr, si, dr, di, n, Ls, twn, n_tw, inverse);
    case 25: return tpass25<T, V>(sr, si, dr, di, n, Ls, twn, n_tw, inverse);
    case 11:
    case 13:
      return tpass_prime_real<T, V>(sr, si, dr, di, n, r, Ls, twn, n_tw, inverse, prime_tab<T>(r),
                                    prime_scratch);
    default:
      if (r <= 15)
        tpassR<T, V>(sr, si, dr, di, n, r, Ls, twn, n_tw, inverse);
      else if (r >= kMinRaderPrime && rader_ok(r))
        tpass_rader<T, V>(sr, si, dr, di, n, r, Ls, twn, n_tw, inverse, rader_plan<T>(r, inverse),
                          prime_scratch);
      else
        tpass_prime<T, V>(sr, si, dr, di, n, r, Ls, twn, n_tw, inverse, prime_scratch);
  }
}

// Runs the passes `sched` with Ls = 1, r1, r1*r2, ... over a tile of n elements, ping-ponging
// between (ar, ai) and (br, bi); twiddles from a table of length n_tw (a multiple of the product
// of `sched`). When that product m is below n, the tile holds n/m interleaved sequences
// (sequence p at elements p + (n/m)*t) and ends with the m-point transform of sequence p at
// elements p*m .. p*m + m-1. Returns 0 when the result is in (ar, ai), 1 when in (br, bi).
template <typename T, int V>
int tile_passes(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
                const std::complex<double>* twn, int n_tw, bool inverse,
                std::vector<T>& prime_scratch) {
  int Ls = 1;
  int cur = 0;
  for (const int r : sched) {
    tile_pass<T, V>(cur ? br : ar, cur ? bi : ai, cur ? ar : br, cur ? ai : bi, n, r, Ls, twn, n_tw,
                    inverse, prime_scratch);
    cur ^= 1;
    Ls *= r;
  }
  return cur;
}

// Transforms the tile in (ar, ai) by the schedule `sched` (radices multiplying to n) with the
// length-n twiddle table twn; unscaled, the inverse is exp(+2*pi*i*jk/n). Each pass reads one plane
// pair and writes the other: returns 0 when the result is in (ar, ai), 1 when in (br, bi).
template <typename T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
             const std::complex<double>* twn, bool inverse, std::vector<T>& prime_scratch) {
  return tile_passes<T, V>(ar, ai, br, bi, n, sched, twn, n, inverse, prime_scratch);
}

}  // namespace welkor::cpu_engine
