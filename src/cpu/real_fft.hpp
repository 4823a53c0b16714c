#pragma once
// Per-thread real-FFT plan of the frame operators: a group of input slots transformed by one
// engine call, plus the unnormalised inverse of a group of spectra.
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "cpu/fft/pool.hpp"
#include "cpu/fft/real.hpp"
#include "cpu/fft/row_plan.hpp"

namespace welkor::cpu {

template <typename T>
class RealFFT {
 public:
  explicit RealFFT(int n)
      : n_(n),
        half_(n / 2 + 1),
        group_(group_size(n)),
        slots_(static_cast<size_t>(static_cast<int64_t>(group_) * n), T(0)) {}

  int n() const { return n_; }
  int half() const { return half_; }
  int group() const { return group_; }
  // Bytes of scratch this plan holds now.
  size_t bytes() const {
    return slots_.capacity() * sizeof(T) + spec_.capacity() * sizeof(std::complex<T>) +
           real_.capacity() * sizeof(T);
  }

  // Input slot g (n samples), g < group().
  T* in(int g) { return slots_.data() + static_cast<size_t>(g) * n_; }

  // Forward FFT of all group() slots; spectrum g (half() bins) goes to out + g * stride.
  void forward_group(std::complex<T>* out, ptrdiff_t stride) const {
    cpu_engine::SerialFFTGuard serial;
    if (stride == half_) {
      cpu_engine::rfft(slots_.data(), out, group_, n_);
      return;
    }
    spec_.resize(static_cast<size_t>(group_) * half_);
    cpu_engine::rfft(slots_.data(), spec_.data(), group_, n_);
    for (int g = 0; g < group_; ++g)
      std::copy_n(spec_.data() + static_cast<size_t>(g) * half_, half_, out + g * stride);
  }

  // Unnormalised inverse of all group() rows given as split parts re/im + g * sstride;
  // row g (n samples) goes to x + g * xstride.
  void inverse_group(const T* re, const T* im, ptrdiff_t sstride, T* x, ptrdiff_t xstride) const {
    cpu_engine::SerialFFTGuard serial;
    spec_.resize(static_cast<size_t>(group_) * half_);
    const T sc = static_cast<T>(n_);
    for (int g = 0; g < group_; ++g) {
      std::complex<T>* row = spec_.data() + static_cast<size_t>(g) * half_;
      for (int k = 0; k < half_; ++k)
        row[k] = {re[g * sstride + k] * sc, im[g * sstride + k] * sc};
    }
    inverse_rows(group_, x, xstride);
  }

  // Unnormalised inverse of `count` <= group() complex rows Z + g * sstride, with the imaginary
  // parts of bin 0 and (even n) bin n/2 ignored; writes exactly rows 0 .. count-1 of x.
  void inverse_group(const std::complex<T>* Z, ptrdiff_t sstride, T* x, ptrdiff_t xstride,
                     int count) const {
    cpu_engine::SerialFFTGuard serial;
    spec_.resize(static_cast<size_t>(group_) * half_);
    const T sc = static_cast<T>(n_);
    for (int g = 0; g < count; ++g) {
      std::complex<T>* row = spec_.data() + static_cast<size_t>(g) * half_;
      const std::complex<T>* z = Z + g * sstride;
      for (int k = 0; k < half_; ++k) row[k] = z[k] * sc;
      row[0].imag(0);
      if (n_ % 2 == 0) row[half_ - 1].imag(0);
    }
    inverse_rows(count, x, xstride);
  }

 private:
  // Frames per engine call: about 16384 samples on the row-engine path (at most 32 frames),
  // otherwise whole tiles of V rows (V = 8 double, 16 float), up to 8 tiles.
  static int group_size(int n) {
    const bool row = n % 2 == 0 && cpu_engine::row_engine_ok(n / 2);
    if (row) return std::clamp(16384 / n, 1, 32);
    constexpr int V = sizeof(T) == 8 ? 8 : 16;
    return std::min(8 * V, V * std::max(1, (65536 / V) / n));
  }

  // irfft of the first `rows` rows of spec_ into x (row stride xstride).
  void inverse_rows(int rows, T* x, ptrdiff_t xstride) const {
    if (xstride == n_) {
      cpu_engine::irfft(spec_.data(), x, rows, n_);
      return;
    }
    real_.resize(static_cast<size_t>(group_) * n_);
    cpu_engine::irfft(spec_.data(), real_.data(), rows, n_);
    for (int g = 0; g < rows; ++g)
      std::copy_n(real_.data() + static_cast<size_t>(g) * n_, n_, x + g * xstride);
  }

  int n_;
  int half_;
  int group_;
  std::vector<T> slots_;
  mutable std::vector<std::complex<T>> spec_;
  mutable std::vector<T> real_;
};

// Per-thread plans kept beyond the two most recently used, as long as all of a thread's plans
// together stay below this many bytes: a thread that once framed many long lengths does not keep
// all their scratch for its life.
constexpr size_t kThreadPlanBudget = size_t{64} << 20;

// The calling thread's plan for frame length n. A reference stays valid until the thread has
// asked for two other lengths (callers hold at most one plan while asking for the next).
template <typename T>
RealFFT<T>& thread_plan(int n) {
  thread_local std::list<std::unique_ptr<RealFFT<T>>> recent;  // most recently used first
  for (auto it = recent.begin(); it != recent.end(); ++it) {
    if ((*it)->n() != n) continue;
    recent.splice(recent.begin(), recent, it);
    return *recent.front();
  }
  recent.push_front(std::make_unique<RealFFT<T>>(n));
  size_t bytes = 0;
  for (const auto& plan : recent) bytes += plan->bytes();
  while (recent.size() > 2 && bytes > kThreadPlanBudget) {
    bytes -= recent.back()->bytes();
    recent.pop_back();
  }
  return *recent.front();
}

}  // namespace welkor::cpu
