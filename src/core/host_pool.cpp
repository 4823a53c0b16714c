#include "core/host_pool.hpp"

#include "core/fork.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

namespace welkor {
namespace {

void* aligned_alloc64(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, 64, bytes) != 0 || p == nullptr) throw std::bad_alloc();
  return p;
}

void aligned_free64(void* p) { std::free(p); }

struct HostPool {
  std::mutex mu;
  std::multimap<size_t, void*> free_blocks;  // cached blocks by size; equal sizes in release order
  std::unordered_map<void*, size_t> sizes;   // every block the pool handed out or caches
  size_t bytes = 0;                          // total size of the cached blocks
  static constexpr size_t kCap = size_t(1) << 30;
};

// A forked child starts from a fresh pool (another parent thread may have held the mutex at the
// fork); blocks live at the fork are unknown to it and go to free() when released there.
HostPool& host_pool() { return fork_safe_instance<HostPool>(); }

}  // namespace

void* host_alloc(size_t bytes) {
  if (bytes < 64) bytes = 64;
  HostPool& pool = host_pool();
  {
    std::lock_guard<std::mutex> lk(pool.mu);
    auto it = pool.free_blocks.lower_bound(bytes);
    if (it != pool.free_blocks.end() && it->first - bytes <= bytes) {  // at most twice the request
      void* p = it->second;
      pool.bytes -= it->first;
      pool.free_blocks.erase(it);
      return p;
    }
  }
  void* p = aligned_alloc64(bytes);
  try {
    std::lock_guard<std::mutex> lk(pool.mu);
    pool.sizes.emplace(p, bytes);
  } catch (...) {
    aligned_free64(p);
    throw;
  }
  return p;
}

void host_release(void* p) noexcept {
  if (p == nullptr) return;
  HostPool& pool = host_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  auto rec = pool.sizes.find(p);
  if (rec == pool.sizes.end()) {
    aligned_free64(p);
    return;
  }
  const size_t size = rec->second;
  try {
    pool.free_blocks.emplace(size, p);
  } catch (...) {
    // Cannot cache it: free it and forget it, so the address may safely come back later.
    pool.sizes.erase(rec);
    aligned_free64(p);
    return;
  }
  pool.bytes += size;
  while (pool.bytes > HostPool::kCap && !pool.free_blocks.empty()) {
    auto smallest = pool.free_blocks.begin();
    pool.bytes -= smallest->first;
    pool.sizes.erase(smallest->second);
    aligned_free64(smallest->second);
    pool.free_blocks.erase(smallest);
  }
}

size_t host_pool_cached_bytes() noexcept {
  HostPool& pool = host_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  return pool.bytes;
}

void host_pool_drain() noexcept {
  try {
    HostPool& pool = host_pool();
    std::lock_guard<std::mutex> lk(pool.mu);
    for (auto& [size, p] : pool.free_blocks) {
      pool.sizes.erase(p);
      aligned_free64(p);
    }
    pool.free_blocks.clear();
    pool.bytes = 0;
  } catch (...) {
  }
}

}  // namespace welkor
