#pragma once
// The process's view of the GPUs: whether a usable device exists, one retained primary context
// per device made current on every request, the device's shared-memory limit, and the one launch
// routine of every generated kernel. Also the runtime's process-wide lock.
#include <cuda.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "cuda/cuda_check.hpp"

namespace welkor::cuda {

// Guards device discovery, the context map, the kernel caches and the table caches. Recursive:
// these holders nest (a cache lookup compiles, a table build uploads, ...).
inline std::recursive_mutex g_mu;

constexpr unsigned kMaxGridY = 65535;
// Dynamic shared memory up to this many bytes needs no opt-in; the fallback device limit.
constexpr int kStaticSmemLimit = 49152;
constexpr unsigned kEltwiseBlock = 256;

// Calls fn(first row, row count) for consecutive slices of `total` rows of at most kMaxGridY rows
// each, in order; nothing when total <= 0. Row kernels launch one slice per grid.
template <class F>
void sliced_rows(int64_t total, F&& fn) {
  for (int64_t r0 = 0; r0 < total; r0 += kMaxGridY) fn(r0, std::min<int64_t>(total - r0, kMaxGridY));
}

// Probed once: a failed probe is final for the life of the process.
inline bool cuda_available() {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static int state = -1;
  if (state < 0) {
    int count = 0;
    state = cuInit(0) == CUDA_SUCCESS && cuDeviceGetCount(&count) == CUDA_SUCCESS && count > 0;
  }
  return state == 1;
}

// Makes the primary context of device `dev_id` current on the calling thread, retaining it on
// first use (never released). Returns the driver's device handle, which callers use for
// attribute queries, kernel keys and compilation.
inline int ensure_context(int dev_id) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static std::unordered_map<int, std::pair<CUdevice, CUcontext>> ctxs;
  if (!cuda_available()) throw std::runtime_error("no CUDA device available");
  auto it = ctxs.find(dev_id);
  if (it == ctxs.end()) {
    CUdevice dev = 0;
    CUcontext ctx = nullptr;
    WELKOR_CUDA_CHECK(cuDeviceGet(&dev, dev_id));
    WELKOR_CUDA_CHECK(cuDevicePrimaryCtxRetain(&ctx, dev));
    it = ctxs.emplace(dev_id, std::make_pair(dev, ctx)).first;
  }
  WELKOR_CUDA_CHECK(cuCtxSetCurrent(it->second.second));
  return it->second.first;
}

// Opt-in dynamic shared memory per block; the static limit when the query fails or reports none.
inline int device_smem_cap(int dev) {
  int v = 0;
  if (cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, dev) != CUDA_SUCCESS ||
      v <= 0)
    return kStaticSmemLimit;
  return v;
}

// Refuses a plan whose shared memory the device cannot give ("<what> exceeds ...").
inline void require_smem(size_t need, int dev, const char* what) {
  if (need > size_t(device_smem_cap(dev)))
    throw std::invalid_argument(std::string(what) + " exceeds the device shared-memory limit");
}

// Queues `fn` on `stream` (null: the default stream) as a gx by gy grid of one-dimensional
// blocks; asynchronous. `name` names the kernel in messages.
inline void launch(CUfunction fn, unsigned gx, unsigned gy, unsigned block, unsigned shared, void** args,
                   const char* name, CUstream stream) {
  if (gy > kMaxGridY) throw std::runtime_error(std::string(name) + ": batch exceeds grid.y limit");
  // Opted in on every such launch: the setting belongs to the function, which other callers share.
  if (shared > unsigned(kStaticSmemLimit) &&
      cuFuncSetAttribute(fn, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, int(shared)) != CUDA_SUCCESS)
    throw std::runtime_error(std::string(name) + ": shared memory exceeds the device limit");
  WELKOR_CUDA_CHECK_CTX(cuLaunchKernel(fn, gx, gy, 1, block, 1, 1, shared, stream, args, nullptr), name);
}

}  // namespace welkor::cuda
