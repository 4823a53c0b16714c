#pragma once
// The tile engine: a mixed-radix Stockham FFT of one length over V rows at a time (V = 8 double or
// 16 float lanes), vectorised across the rows of a tile. Front ends take a schedule from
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

// Transforms the tile in (ar, ai) by the schedule `sched` (radices multiplying to n) with the
// length-n twiddle table twn; unscaled, the inverse is exp(+2*pi*i*jk/n). Each pass reads one plane
// pair and writes the other: returns 0 when the result is in (ar, ai), 1 when in (br, bi).
template <typename T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
             const std::complex<double>* twn, bool inverse, std::vector<T>& prime_scratch) {
  int Ls = 1;
  int cur = 0;
  for (const int r : sched) {
    const T* sr = cur ? br : ar;
    const T* si = cur ? bi : ai;
    T* dr = cur ? ar : br;
    T* di = cur ? ai : bi;
    switch (r) {
      case 2: tpass2<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 3: tpass3<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 4: tpass4<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 5: tpass5<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 7: tpass7<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 9: tpass9<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 16: tpass16<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 25: tpass25<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 11:
      case 13:
        tpass_prime_real<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, prime_tab<T>(r),
                               prime_scratch);
        break;
      default:
        if (r <= 15)
          tpassR<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse);
        else if (r >= kMinRaderPrime && rader_ok(r))
          tpass_rader<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse,
                            rader_plan<T>(r, inverse), prime_scratch);
        else
          tpass_prime<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, prime_scratch);
    }
    cur ^= 1;
    Ls *= r;
  }
  return cur;
}

}  // namespace welkor::cpu_engine
