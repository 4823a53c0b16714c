#pragma once
// Half-band decimation by two (one level of the constant-Q pyramid) and its exact transpose.
// The filter has 65 taps, centre at index 32; as a half-band filter its even taps other than the
// centre are zero, so only the centre and the 32 odd taps are read. Samples outside a row count
// as zero (no extension, no renormalisation at the ends).
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/threadpool.hpp"

namespace welkor::cpu {

constexpr int kHalfBandTaps = 65;

// Length of a decimated row of n samples: n / 2 rounded up.
inline int64_t decimated_length(int64_t n) { return (n + 1) / 2; }

// out[r][m] = taps[32] x[r][2m] + the sum over odd k, ascending, of taps[k] x[r][2m + k - 32]
// (terms outside [0, n) left out), for rows rows of n samples; writes rows * (n + 1) / 2 values.
// Requires at least 64 taps. One parallel_for item per row.
template <typename T>
void hb_decimate(const T* x, int64_t rows, int64_t n, const std::vector<T>& taps, T* out) {
  const int64_t on = decimated_length(n);
  parallel_for(rows, 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* xr = x + r * n;
      T* o = out + r * on;
      for (int64_t m = 0; m < on; ++m) {
        T acc = taps[32] * xr[2 * m];
        for (int k = 1; k < 64; k += 2) {
          const int64_t i = 2 * m + k - 32;
          if (i >= 0 && i < n) acc = std::fma(taps[k], xr[i], acc);
        }
        o[m] = acc;
      }
    }
  });
}

// gin = D^T gout for the matrix D that hb_decimate applies to rows of n samples: reads
// rows * (n + 1) / 2 values of gout and overwrites all rows * n values of gin.
template <typename T>
void hb_decimate_adj(const T* gout, int64_t rows, int64_t n, const std::vector<T>& taps, T* gin) {
  const int64_t on = decimated_length(n);
  parallel_for(rows, 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* g = gout + r * on;
      T* o = gin + r * n;
      for (int64_t j = 0; j < n; ++j) {
        // An even j meets the centre tap only, an odd j the odd taps only (j + 32 - k even).
        if (j % 2 == 0) {
          o[j] = j / 2 < on ? taps[32] * g[j / 2] : T(0);
          continue;
        }
        T acc = T(0);
        for (int k = 1; k < 64; k += 2) {
          const int64_t i = j + 32 - k;
          if (i >= 0 && i / 2 < on) acc = std::fma(g[i / 2], taps[k], acc);
        }
        o[j] = acc;
      }
    }
  });
}

}  // namespace welkor::cpu
