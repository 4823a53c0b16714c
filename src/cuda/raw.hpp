#pragma once
// Device-pointer FFT launchers: batched complex FFTs between caller-owned device buffers, queued
// on the caller's stream without synchronising. The chosen launch is remembered per thread, so a
// repeated call is one hash lookup, one context switch and one launch.
#include <cuda.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "codegen/backend.hpp"
#include "codegen/fft/regs.hpp"
#include "codegen/fft/shared.hpp"
#include "cuda/bluestein.hpp"
#include "cuda/compile.hpp"
#include "cuda/context.hpp"
#include "cuda/fft_factor.hpp"
#include "cuda/fft_route.hpp"
#include "cuda/tables.hpp"

namespace welkor::cuda {

// One remembered launch of the FFT launchers.
struct FFTLaunch {
  CUfunction fn;
  unsigned block;
  unsigned shared;
  int rpb;
  CUdeviceptr tw;
};

// Refuses what no kernel can run (before any device work); true when there is work to do.
inline bool fft_rows_to_do(const char* op, int64_t B, int N) {
  if (N < 1) throw std::invalid_argument(std::string(op) + ": n must be >= 1");
  if (B < 0) throw std::invalid_argument(std::string(op) + ": batch must be >= 0");
  // The kernels take the row count as a 32-bit int.
  if (B > INT_MAX) throw std::invalid_argument(std::string(op) + ": batch exceeds 2147483647 rows");
  return B > 0;
}

inline void launch_rows(const FFTLaunch& l, CUdeviceptr x, CUdeviceptr y, int64_t B, CUstream stream,
                        const char* name = "welkor_fft") {
  int nrows = int(B);
  CUdeviceptr tw = l.tw;
  void* args[] = {&x, &y, &tw, &nrows};
  launch(l.fn, unsigned((B + l.rpb - 1) / l.rpb), 1, l.block, l.shared, args, name, stream);
}

// The kernel text of a single-kernel route.
inline std::string fft_route_source(int N, bool inverse, const FftRoute& r) {
  using namespace codegen;
  switch (r.kind) {
    case FftRoute::Fixed: {
      static const CudaBackend be_e;
      return emit_fft_ept(N, r.E, r.dt, be_e, inverse, r.rpb, r.io);
    }
    case FftRoute::Cube: {
      static const CudaBackend be_e3;
      return emit_fft_ept3(N, r.E, r.dt, be_e3, inverse, r.rpb, r.io);
    }
    case FftRoute::Paired: {
      static const CudaBackend be_p;
      return emit_fft_regs(N, r.radices, Dtype::F16, be_p, false, 1, N, Dtype::F16, r.ept, true, true);
    }
    case FftRoute::Regs: {
      static const CudaBackend be_r;
      return emit_fft_regs(N, r.radices, r.dt, be_r, inverse, r.rpb, N, r.io, r.ept, r.split, false);
    }
    case FftRoute::Generic: {
      static const CudaBackend be;
      int leftover = 0;
      return emit_mixed_fft(N, factorize(N, leftover), r.dt, r.tpf, be, inverse, r.rpb, r.io);
    }
    default:
      throw std::logic_error("fft: route has no single kernel");
  }
}

// B rows of N complex values at x, transformed into y (inverse scaled by 1/N). T is the compute
// precision; half_io reads and writes binary16 (float only).
template <class T>
void fft_raw_t(std::uintptr_t x, std::uintptr_t y, int64_t B, int N, bool inverse, bool half_io, int dev_id,
               std::uintptr_t stream_handle) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  constexpr bool dbl = std::is_same_v<T, double>;
  if (!fft_rows_to_do("fft", B, N)) return;
  const CUstream stream = reinterpret_cast<CUstream>(stream_handle);
  const Dtype io = half_io ? Dtype::F16 : dbl ? Dtype::F64 : Dtype::F32;
  const auto two_factor = [&] { fft_factor_raw_t<T>(x, y, B, N, inverse, dev_id, stream, io, io); };
  if (auto k = fft_pre_route(N, dbl)) {
    if (*k == FftRoute::TwoFactor) return two_factor();
    if (half_io) bluestein_global_raw_t<T>(x, y, B, N, inverse, kBlueComplex, dev_id, stream_handle, Dtype::F16);
    else bluestein_raw_t<T>(x, y, B, N, inverse, dev_id, stream_handle);
    return;
  }
  if (N > 8192 && (N & (N - 1))) {
    const int dev = ensure_context(dev_id);
    if (fft_factor_by_smem(N, dbl, device_smem_cap(dev))) return two_factor();
  }
  const uint64_t key = (uint64_t(N) << 20) | (uint64_t(uint32_t(dev_id)) << 4) | (uint64_t(io) << 2) |
                       (uint64_t(inverse) << 1) | uint64_t(dbl);
  thread_local std::unordered_map<uint64_t, FFTLaunch> fast;
  if (auto it = fast.find(key); it != fast.end()) {
    ensure_context(dev_id);
    launch_rows(it->second, x, y, B, stream);
    return;
  }
  const int dev = ensure_context(dev_id);
  const FftRoute r = plan_fft_route(N, dbl, half_io, inverse, device_smem_cap(dev));
  if (r.kind == FftRoute::TwoFactor) return two_factor();
  const FFTLaunch l{cached_fn(r.key, dev, [&] { return fft_route_source(N, inverse, r); }, "welkor_fft"), r.block,
                    r.shared, r.rpb, fft_lut<T>(N, r.rader_p)};
  launch_rows(l, x, y, B, stream);
  if (r.remember) fast.emplace(key, l);
}

// real_fft_odd_ok against device 0's shared-memory limit (makes its context current).
inline bool real_fft_odd_ok(int n, bool f64) {
  if (n % 2 == 0 || n <= 8) return false;
  return real_fft_odd_ok_cap(n, f64, device_smem_cap(ensure_context(0)));
}

// Precision code 2: double; 0: single precision with binary16 elements; any other: single.
inline void fft_raw(std::uintptr_t x, std::uintptr_t y, int64_t B, int N, bool inverse, int prec, int dev_id,
                    std::uintptr_t stream) {
  if (prec == 2) fft_raw_t<double>(x, y, B, N, inverse, false, dev_id, stream);
  else fft_raw_t<float>(x, y, B, N, inverse, prec == 0, dev_id, stream);
}

}  // namespace welkor::cuda
