#pragma once
// Stream-ordered device scratch. A released block is reused only by later work on the same
// stream of the same device, which the driver runs after the work that released it, so reuse
// never needs a synchronisation. Blocks stay cached until drained or until an allocation runs
// out of device memory.
#include <cuda.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "cuda/cuda_check.hpp"

namespace welkor::cuda {

// A block is never smaller than this, so tiny requests share one size class.
constexpr std::size_t kMinBlockBytes = 256;

struct DevicePool {
  struct Block {
    std::size_t bytes;
    int device;  // the device current when it was allocated: it goes back to that device's lists
  };
  // Never taken while holding it: g_mu (table builders call the pool under g_mu).
  std::mutex mu;
  std::map<std::pair<int, CUstream>, std::multimap<std::size_t, CUdeviceptr>> free_by_stream;
  std::unordered_map<CUdeviceptr, Block> blocks;  // every block the pool owns, idle or in use

  // Frees every idle block of every device and stream. Caller holds mu.
  void free_idle_locked() {
    for (auto& entry : free_by_stream) {
      for (auto& sized : entry.second) {
        cuMemFree(sized.second);
        blocks.erase(sized.second);
      }
      entry.second.clear();
    }
  }
};

// Created on first use, never destroyed (blocks may still be released during process exit).
inline DevicePool& dev_pool() {
  static DevicePool* pool = new DevicePool;
  return *pool;
}

// The device of the calling thread's current context; -1 without one.
inline int pool_device() {
  CUdevice d = 0;
  return cuCtxGetDevice(&d) == CUDA_SUCCESS ? int(d) : -1;
}

// A block of at least max(bytes, 256) bytes for use on `stream` of the current device: an idle
// block of that device and stream of at most twice the need, else a new one. Out of device
// memory, every idle block is freed and the allocation tried once more. Throws
// std::runtime_error when the driver refuses.
inline CUdeviceptr dev_alloc(std::size_t bytes, CUstream stream) {
  const std::size_t need = std::max(bytes, kMinBlockBytes);
  DevicePool& pool = dev_pool();
  const int device = pool_device();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    auto& idle = pool.free_by_stream[{device, stream}];
    auto it = idle.lower_bound(need);
    if (it != idle.end() && it->first <= 2 * need) {
      const CUdeviceptr p = it->second;
      idle.erase(it);
      return p;
    }
  }
  CUdeviceptr p = 0;
  CUresult r = cuMemAlloc(&p, need);  // outside the lock: other threads keep reusing meanwhile
  std::lock_guard<std::mutex> lock(pool.mu);
  if (r == CUDA_ERROR_OUT_OF_MEMORY) {
    pool.free_idle_locked();
    r = cuMemAlloc(&p, need);
  }
  WELKOR_CUDA_CHECK_CTX(r, "cuMemAlloc");
  pool.blocks[p] = {need, device};
  return p;
}

// Gives `p` back for reuse on `stream` of the device it was allocated on; never waits. Memory
// the pool did not allocate is freed; 0 is ignored.
inline void dev_release(CUdeviceptr p, CUstream stream) {
  if (p == 0) return;
  DevicePool& pool = dev_pool();
  std::lock_guard<std::mutex> lock(pool.mu);
  auto it = pool.blocks.find(p);
  if (it == pool.blocks.end()) {
    cuMemFree(p);
    return;
  }
  pool.free_by_stream[{it->second.device, stream}].emplace(it->second.bytes, p);
}

// Frees every idle block; blocks in use are untouched.
inline void dev_pool_drain() noexcept {
  DevicePool& pool = dev_pool();
  std::lock_guard<std::mutex> lock(pool.mu);
  pool.free_idle_locked();
}

// Owning handle of one pool block bound to a stream (null: the default stream); released to the
// pool when it goes out of scope, also while an exception unwinds.
struct DBuf {
  CUdeviceptr p = 0;
  CUstream stream = nullptr;

  DBuf() = default;
  DBuf(std::size_t bytes, CUstream s) : p(dev_alloc(bytes, s)), stream(s) {}
  DBuf(const DBuf&) = delete;
  DBuf& operator=(const DBuf&) = delete;
  DBuf(DBuf&& o) noexcept : p(std::exchange(o.p, 0)), stream(o.stream) {}
  DBuf& operator=(DBuf&& o) noexcept {
    if (this != &o) {
      dev_release(p, stream);
      p = std::exchange(o.p, 0);
      stream = o.stream;
    }
    return *this;
  }
  ~DBuf() { dev_release(p, stream); }
};

// A default-stream buffer holding a copy of `count` values at `host`, complete on return. On a
// failed copy the block goes back to the pool before the exception leaves.
template <class T>
DBuf upload(const T* host, std::size_t count) {
  DBuf b(count * sizeof(T), nullptr);
  WELKOR_CUDA_CHECK(cuMemcpyHtoD(b.p, host, count * sizeof(T)));
  return b;
}

}  // namespace welkor::cuda
