#pragma once
// Test helpers: a long-double naive DFT and a driver that runs one tile through the engine.
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "cpu/fft/tile_engine.hpp"

namespace tile_test {

using cld = std::complex<long double>;

// y_k = sum_j x_j exp(-+2*pi*i*j*k/n) in long double, for the bins `bins` (all when empty).
inline std::vector<cld> naive_dft(const std::vector<cld>& x, bool inverse,
                                  const std::vector<int>& bins = {}) {
  const int64_t n = static_cast<int64_t>(x.size());
  const long double two_pi = 6.283185307179586476925286766559L;
  std::vector<cld> root(n);
  for (int64_t k = 0; k < n; ++k) {
    const long double a = two_pi * static_cast<long double>(k) / static_cast<long double>(n);
    root[k] = {cosl(a), inverse ? sinl(a) : -sinl(a)};
  }
  std::vector<int> all;
  const std::vector<int>* which = &bins;
  if (bins.empty()) {
    for (int k = 0; k < n; ++k) all.push_back(k);
    which = &all;
  }
  std::vector<cld> y;
  for (int k : *which) {
    long double re = 0, im = 0;
    for (int64_t j = 0, e = 0; j < n; ++j, e = (e + k >= n) ? e + k - n : e + k) {
      re += x[j].real() * root[e].real() - x[j].imag() * root[e].imag();
      im += x[j].real() * root[e].imag() + x[j].imag() * root[e].real();
    }
    y.push_back({re, im});
  }
  return y;
}

// Random rows whose values are exact in float, so one reference serves both precisions.
inline std::vector<std::vector<cld>> random_rows(int rows, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<cld>> x(rows, std::vector<cld>(n));
  for (auto& row : x)
    for (auto& v : row) v = {u(gen), u(gen)};
  return x;
}

template <typename T>
constexpr int lanes = welkor::simd::wide_of<T>::lanes;

// Result of one tile job of V lanes (a wide tile by default) over `rows` (at most V of them): one
// output row per lane, including the padding lanes. `cur` receives tile_fft's answer.
template <typename T, int V = lanes<T>>
std::vector<std::vector<std::complex<T>>> run_tile(const std::vector<std::vector<cld>>& rows,
                                                   bool inverse, const std::vector<int>& sched,
                                                   int* cur = nullptr) {
  using namespace welkor::cpu_engine;
  const int nv = static_cast<int>(rows.size());
  const int n = static_cast<int>(rows[0].size());
  std::vector<std::complex<T>> x(static_cast<size_t>(nv) * n);
  for (int r = 0; r < nv; ++r)
    for (int k = 0; k < n; ++k)
      x[static_cast<size_t>(r) * n + k] = {static_cast<T>(rows[r][k].real()),
                                           static_cast<T>(rows[r][k].imag())};
  TileScratch<T>& s = tile_scratch<T>();
  T* ar = s.grow(static_cast<size_t>(4) * V * n);
  T* ai = ar + static_cast<size_t>(V) * n;
  T* br = ai + static_cast<size_t>(V) * n;
  T* bi = br + static_cast<size_t>(V) * n;
  tile_in<V>(x.data(), 0, nv, n, ar, ai);
  const int c = tile_fft<T, V>(ar, ai, br, bi, n, sched, twiddle_cache(n).data(), inverse, s.prime);
  if (cur) *cur = c;
  const T* rr = c ? br : ar;
  const T* ri = c ? bi : ai;
  std::vector<std::vector<std::complex<T>>> y(V, std::vector<std::complex<T>>(n));
  for (int v = 0; v < V; ++v)
    for (int k = 0; k < n; ++k) y[v][k] = {rr[static_cast<size_t>(k) * V + v], ri[static_cast<size_t>(k) * V + v]};
  return y;
}

// sqrt(sum |y - ref|^2 / sum |ref|^2) over the given bins (all when empty).
template <typename T>
double rel_rms(const std::vector<std::complex<T>>& y, const std::vector<cld>& ref,
               const std::vector<int>& bins = {}) {
  long double num = 0, den = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const size_t k = bins.empty() ? i : static_cast<size_t>(bins[i]);
    const cld d = cld(y[k].real(), y[k].imag()) - ref[i];
    num += std::norm(d);
    den += std::norm(ref[i]);
  }
  return den > 0 ? static_cast<double>(std::sqrt(num / den)) : static_cast<double>(std::sqrt(num));
}

// The accuracy bar: relative RMS error of about 1e-15 * log2(n) in double, 1e-6 * log2(n) in float.
template <typename T>
double error_bound(int n) {
  const double scale = std::max(1.0, std::log2(static_cast<double>(n)));
  return (sizeof(T) == 8 ? 1e-15 : 1e-6) * scale;
}

}  // namespace tile_test
