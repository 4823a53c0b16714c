#pragma once
// Device tables of the chirp-z kernels: the chirp b[k] = exp(-+i*pi*k^2/N) and the forward
// spectrum of the length-M filter that holds the conjugate chirp at lags k and -k. Both come
// from the CPU engine's own chirp-z plan (roots from exact integer ratios, the filter spectrum
// in long double up to its exact limit), so the GPU and CPU transforms share one rounding of
// their tables. Uploaded once per key and device; the host build runs only on a miss.
#include <cuda.h>

#include <cstdio>
#include <memory>
#include <type_traits>
#include <utility>

#include "cpu/fft/bluestein.hpp"
#include "cuda/table_cache.hpp"

namespace welkor::cuda {

// (chirp, filter spectrum) of a length-N transform with convolution length M >= 2N - 1, on the
// current device: N and M interleaved complex values of T. Tables do not depend on the
// transform kind, so complex, real and global-memory launches share them.
template <class T>
std::pair<CUdeviceptr, CUdeviceptr> bluestein_gpu_tables(int N, int M, bool inverse) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  std::unique_ptr<cpu_engine::BluesteinPlan<T>> plan;
  auto built = [&]() -> cpu_engine::BluesteinPlan<T>& {
    if (!plan) plan = cpu_engine::build_bluestein_plan<T>(N, inverse, M, N, N);
    return *plan;
  };
  char key_b[64], key_f[64];
  std::snprintf(key_b, sizeof key_b, "blueb_%d_%d_%zu", N, int(inverse), sizeof(T));
  std::snprintf(key_f, sizeof key_f, "bluef_%d_%d_%d_%zu", N, M, int(inverse), sizeof(T));
  const CUdeviceptr b = cached_table_build(key_b, [&] { return std::move(built().bch); });
  const CUdeviceptr F = cached_table_build(key_f, [&] { return std::move(built().F); });
  return {b, F};
}

}  // namespace welkor::cuda
