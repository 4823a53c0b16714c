#pragma once
// A dense mel filterbank in the sparse form the GPU kernels read: per band, the weights from its
// first to its last non-zero bin; per bin, the first two bands that weigh it (for the gradient).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace welkor {

template <class T>
struct MelCsr {
  std::vector<int> lo;   // per band: first non-zero bin (0 for a band without one)
  std::vector<int> off;  // n_mels + 1 offsets: band m's weights are w[off[m]] .. w[off[m+1] - 1]
  std::vector<T> w;      // each band's span, interior zeros included
  std::vector<int> b0;   // per bin: first band with a non-zero weight there, -1 if none
  std::vector<int> b1;   // per bin: the last later such band, -1 if fewer than two
  std::vector<T> w0;     // weight of band b0 at the bin (0 if none)
  std::vector<T> w1;     // weight of band b1 at the bin (0 if none)
  // Largest number of bands with a non-zero weight at one bin. The two-entry gradient form
  // (b0, b1) is exact only while this is at most 2.
  int max_bands_per_bin = 0;
};

// `fb` is row-major n_mels x half (half = number of bins). A NaN weight counts as zero when
// finding a band's span and its bins, but is stored inside a span like any value.
template <class T>
MelCsr<T> build_mel_csr(const double* fb, int n_mels, int half) {
  MelCsr<T> c;
  c.lo.assign(std::size_t(std::max(n_mels, 0)), 0);
  c.off.assign(std::size_t(std::max(n_mels, 0)) + 1, 0);
  c.b0.assign(std::size_t(std::max(half, 0)), -1);
  c.b1.assign(std::size_t(std::max(half, 0)), -1);
  c.w0.assign(std::size_t(std::max(half, 0)), T(0));
  c.w1.assign(std::size_t(std::max(half, 0)), T(0));
  std::vector<int> bands(std::size_t(std::max(half, 0)), 0);
  auto nonzero = [](double v) { return v != 0 && !std::isnan(v); };
  for (int m = 0; m < n_mels; ++m) {
    const double* row = fb + std::size_t(m) * std::size_t(half);
    int first = -1, last = -1;
    for (int c2 = 0; c2 < half; ++c2)
      if (nonzero(row[c2])) {
        if (first < 0) first = c2;
        last = c2;
      }
    if (first >= 0) {
      c.lo[m] = first;
      for (int k = first; k <= last; ++k) {
        c.w.push_back(T(row[k]));
        if (!nonzero(row[k])) continue;
        c.max_bands_per_bin = std::max(c.max_bands_per_bin, ++bands[k]);
        if (c.b0[k] < 0) {
          c.b0[k] = m;
          c.w0[k] = T(row[k]);
        } else {
          c.b1[k] = m;
          c.w1[k] = T(row[k]);
        }
      }
    }
    c.off[m + 1] = int(c.w.size());
  }
  return c;
}

}  // namespace welkor
