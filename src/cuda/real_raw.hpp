#pragma once
// Device-pointer real FFT launcher: B rows of N reals to B rows of N/2 + 1 bins (forward), or
// back (inverse, scaled by 1/N), between caller-owned device buffers on the caller's stream,
// without synchronising. Like the complex launcher it remembers the chosen launch per thread.
#include <cuda.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "codegen/backend.hpp"
#include "codegen/fft/real.hpp"
#include "codegen/fft/real_regs.hpp"
#include "cuda/bluestein.hpp"
#include "cuda/compile.hpp"
#include "cuda/context.hpp"
#include "cuda/fft_factor.hpp"
#include "cuda/raw.hpp"
#include "cuda/real_fft_route.hpp"
#include "cuda/tables.hpp"

namespace welkor::cuda {

// The kernel text of a single-kernel real route.
inline std::string real_fft_route_source(int N, bool inverse, const RealFftRoute& r) {
  using namespace codegen;
  if (r.kind == RealFftRoute::Regs) {
    static const CudaBackend be_rr;
    return (inverse ? emit_irfft_regs : emit_rfft_regs)(r.h, r.radices, r.dt, be_rr, r.rpb, r.io, r.ept, r.odd);
  }
  static const CudaBackend be;
  int leftover = 0;
  return (inverse ? emit_irfft : emit_rfft)(N, factorize(r.h, leftover), r.dt, r.tpf, be, r.rpb, r.io, r.odd);
}

// Chirp-z rows: one kernel per launch, or through global memory for binary16 elements.
template <class T>
void real_fft_chirp_z(std::uintptr_t x, std::uintptr_t y, int64_t B, int N, bool inverse, bool half_io, int dev_id,
                      std::uintptr_t stream) {
  if (half_io)
    bluestein_global_raw_t<T>(x, y, B, N, inverse, inverse ? kBlueRealInverse : kBlueRealForward, dev_id, stream,
                              Dtype::F16);
  else
    bluestein_real_raw_t<T>(x, y, B, N, inverse, dev_id, stream);
}

// Forward: B rows of N reals at x to B rows of N/2 + 1 complex bins at y. Inverse: the reverse,
// scaled by 1/N (imaginary parts of bin 0 and, for even N, bin N/2 ignored). T is the compute
// precision; half_io reads and writes binary16.
template <class T>
void real_fft_raw_t(std::uintptr_t x, std::uintptr_t y, int64_t B, int N, bool inverse, bool half_io, int dev_id,
                    std::uintptr_t stream_handle) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  constexpr bool dbl = std::is_same_v<T, double>;
  const bool work = fft_rows_to_do("rfft", B, N);
  const auto pre = real_fft_pre_route(N, dbl);  // refuses N <= 3 whatever the batch
  if (!work) return;
  const CUstream stream = reinterpret_cast<CUstream>(stream_handle);
  const Dtype io = half_io ? Dtype::F16 : dbl ? Dtype::F64 : Dtype::F32;
  const auto chirp_z = [&] { real_fft_chirp_z<T>(x, y, B, N, inverse, half_io, dev_id, stream_handle); };
  if (pre == RealFftRoute::Bluestein) return chirp_z();
  if (pre == RealFftRoute::TwoFactor) return real_fft_factor_raw_t<T>(x, y, B, N, inverse, dev_id, stream, io);
  const uint64_t key = (uint64_t(N) << 20) | (uint64_t(uint32_t(dev_id)) << 4) | (uint64_t(half_io) << 3) |
                       (uint64_t(inverse) << 1) | uint64_t(dbl);
  const char* name = real_fft_kernel_name(inverse);
  // Looked up before the odd-length test: an entry exists only for a length that passed it, and
  // device 0's limit behind that answer does not change, so a hit makes one context switch.
  thread_local std::unordered_map<uint64_t, FFTLaunch> fast;
  if (auto it = fast.find(key); it != fast.end()) {
    ensure_context(dev_id);
    launch_rows(it->second, x, y, B, stream, name);
    return;
  }
  if (N % 2 && !real_fft_odd_ok(N, dbl)) return chirp_z();
  const int dev = ensure_context(dev_id);
  const RealFftRoute r = plan_real_fft_route(N, dbl, half_io, inverse, device_smem_cap(dev));
  const FFTLaunch l{cached_fn(r.key, dev, [&] { return real_fft_route_source(N, inverse, r); }, name), r.block,
                    r.shared, r.rpb, fft_lut<T>(N, r.rader_p)};
  launch_rows(l, x, y, B, stream, name);
  fast.emplace(key, l);
}

// Precision code 2: double; 0: single precision with binary16 elements; any other: single.
inline void real_fft_raw(std::uintptr_t x, std::uintptr_t y, int64_t B, int N, bool inverse, int prec, int dev_id,
                         std::uintptr_t stream) {
  if (prec == 2) real_fft_raw_t<double>(x, y, B, N, inverse, false, dev_id, stream);
  else real_fft_raw_t<float>(x, y, B, N, inverse, prec == 0, dev_id, stream);
}

}  // namespace welkor::cuda
