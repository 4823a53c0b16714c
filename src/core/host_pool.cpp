#include "core/host_pool.hpp"

#include "core/fork.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace welkor {
namespace {

// Blocks from kHugeBlockBytes on start on a 2 MiB boundary and ask for transparent huge pages: a
// fresh 32 MiB output then faults in 16 pages instead of 8192 (a transform into one on 8 threads
// took 2.8-3.3 ms with small pages, against 1.0 ms into a block used before).
constexpr size_t kHugeBlockBytes = size_t(4) << 20;
constexpr size_t kHugePageBytes = size_t(2) << 20;

void* aligned_alloc64(size_t bytes) {
  const bool huge = bytes >= kHugeBlockBytes;
  void* p = nullptr;
  if (posix_memalign(&p, huge ? kHugePageBytes : 64, bytes) != 0 || p == nullptr)
    throw std::bad_alloc();
  if (huge) madvise(p, bytes, MADV_HUGEPAGE);  // advice only: small pages if refused
  return p;
}

void aligned_free64(void* p) { std::free(p); }

struct FrontSlot;

struct HostPool {
  std::mutex mu;
  std::multimap<size_t, void*> free_blocks;  // cached blocks by size; equal sizes in release order
  std::unordered_map<void*, size_t> sizes;   // every block the pool handed out or caches
  std::atomic<size_t> bytes{0};              // total size of free_blocks; changed under mu only
  std::vector<FrontSlot*> fronts;            // the slot of every thread that has used one
  std::atomic<size_t> front_count{0};        // fronts.size(); changed under mu only
  static constexpr size_t kCap = size_t(1) << 30;
};

// Every thread keeps the last small block it released in a slot of its own, in front of the
// mutex and maps: a thread that frees and makes arrays of one shape over and over then trades
// one block with itself without locking. A slot holds one block or none, and its block still
// counts as cached: drain frees it, and the cap and `host_pool_cached_bytes` see it. Only the
// owner puts a block in; anyone may take it out (an atomic exchange decides who gets it).
// The cap holds without counting the slots' bytes: a block goes to a slot only while the cache
// plus a full slot per thread stays within the cap, and a release that might pass it first moves
// every slot's block into the cache.
struct FrontSlot {
  std::atomic<void*> block{nullptr};
  size_t size = 0;            // recorded size of the last block the owner put in; owner only
  HostPool* pool = nullptr;   // the pool the slot is registered with; another one after a fork
  bool closed = false;        // the thread is ending: its slot takes no more blocks
};

// A cached block of `size` bytes serves a request of `bytes` when it is at most twice as large.
bool serves(size_t size, size_t bytes) { return size >= bytes && size - bytes <= bytes; }

// Blocks up to this size go to the slots; above it the lock is a negligible part of a call.
constexpr size_t kFrontMax = size_t(64) << 10;

thread_local FrontSlot t_front;  // constant-initialised: no guard on access

// A forked child starts from a fresh pool (another parent thread may have held the mutex at the
// fork); blocks live at the fork are unknown to it and go to free() when released there.
HostPool& host_pool() { return fork_safe_instance<HostPool>(); }

// Under mu: caches `p` (a block released or taken out of a slot) by its recorded size, or frees
// it when the pool does not know it or cannot cache it.
void cache_locked(HostPool& pool, void* p) noexcept {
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
  pool.bytes.fetch_add(size, std::memory_order_relaxed);
}

// True when the cached blocks, with every slot full, stay within the cap. Exact under mu; without
// it (a release into a slot) a concurrent eviction may pass the cap by that slot's block until the
// next locked release.
bool slots_within_cap(const HostPool& pool) {
  return pool.bytes.load(std::memory_order_relaxed) +
             pool.front_count.load(std::memory_order_relaxed) * kFrontMax <=
         HostPool::kCap;
}

// Under mu: moves every slot's block into the cache.
void flush_fronts_locked(HostPool& pool) noexcept {
  for (FrontSlot* slot : pool.fronts)
    if (void* p = slot->block.exchange(nullptr, std::memory_order_acquire)) cache_locked(pool, p);
}

void remove_front_locked(HostPool& pool, FrontSlot* slot) {
  pool.fronts.erase(std::remove(pool.fronts.begin(), pool.fronts.end(), slot), pool.fronts.end());
  pool.front_count.store(pool.fronts.size(), std::memory_order_relaxed);
}

// Registers the calling thread's slot with `pool` (first use, or first use in a forked child,
// whose slot still holds a block of the parent's pool). False when the thread's slot is closed or
// cannot be registered: the thread then always takes the locked path.
bool attach_front(HostPool& pool) noexcept {
  struct Closer {
    // At thread exit the slot's block goes back to the pool, and the slot leaves the registry.
    ~Closer() {
      t_front.closed = true;
      HostPool* owner = std::exchange(t_front.pool, nullptr);
      if (owner == nullptr) return;
      if (owner != &host_pool()) {  // a forked child's: the parent's block, nobody else's now
        aligned_free64(t_front.block.exchange(nullptr, std::memory_order_relaxed));
        return;
      }
      std::lock_guard<std::mutex> lk(owner->mu);
      remove_front_locked(*owner, &t_front);
      if (void* p = t_front.block.exchange(nullptr, std::memory_order_acquire))
        cache_locked(*owner, p);
    }
  };
  if (t_front.closed) return false;
  try {
    static thread_local Closer closer;
    (void)closer;
    if (void* inherited = t_front.block.exchange(nullptr, std::memory_order_relaxed))
      aligned_free64(inherited);  // the parent's pool is abandoned in a child; nobody else has it
    std::lock_guard<std::mutex> lk(pool.mu);
    pool.fronts.push_back(&t_front);
    pool.front_count.store(pool.fronts.size(), std::memory_order_relaxed);
  } catch (...) {
    return false;
  }
  t_front.pool = &pool;
  return true;
}

}  // namespace

HostBlock host_alloc_block(size_t bytes) {
  if (bytes < 64) bytes = 64;
  HostPool& pool = host_pool();
  // The thread's own slot first, under the cache's rule.
  if (t_front.pool == &pool && serves(t_front.size, bytes)) {
    if (void* p = t_front.block.exchange(nullptr, std::memory_order_acquire))
      return {p, t_front.size};
  }
  {
    std::lock_guard<std::mutex> lk(pool.mu);
    // A slot block that does not serve this request joins the cache, so that the slot is free for
    // the block this request leads to (a thread that changes shapes does not keep a useless one).
    if (t_front.pool == &pool)
      if (void* q = t_front.block.exchange(nullptr, std::memory_order_acquire)) cache_locked(pool, q);
    auto it = pool.free_blocks.lower_bound(bytes);
    if (it != pool.free_blocks.end() && serves(it->first, bytes)) {
      HostBlock block{it->second, it->first};
      pool.bytes.fetch_sub(it->first, std::memory_order_relaxed);
      pool.free_blocks.erase(it);
      return block;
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
  return {p, bytes};
}

void* host_alloc(size_t bytes) { return host_alloc_block(bytes).p; }

void host_release(void* p) noexcept {
  if (p == nullptr) return;
  HostPool& pool = host_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  cache_locked(pool, p);
  if (slots_within_cap(pool)) return;
  // Perhaps over the cap: every slot's block joins the cache, then the smallest blocks go first.
  flush_fronts_locked(pool);
  while (pool.bytes.load(std::memory_order_relaxed) > HostPool::kCap && !pool.free_blocks.empty()) {
    auto smallest = pool.free_blocks.begin();
    pool.bytes.fetch_sub(smallest->first, std::memory_order_relaxed);
    pool.sizes.erase(smallest->second);
    aligned_free64(smallest->second);
    pool.free_blocks.erase(smallest);
  }
}

void host_release_block(HostBlock block) noexcept {
  if (block.p == nullptr) return;
  HostPool& pool = host_pool();
  if (block.size <= kFrontMax && (t_front.pool == &pool || attach_front(pool)) &&
      t_front.block.load(std::memory_order_relaxed) == nullptr && slots_within_cap(pool)) {
    t_front.size = block.size;
    t_front.block.store(block.p, std::memory_order_release);
    return;
  }
  host_release(block.p);
}

size_t host_pool_cached_bytes() noexcept {
  HostPool& pool = host_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  flush_fronts_locked(pool);  // so that the slots' blocks are counted
  return pool.bytes.load(std::memory_order_relaxed);
}

void host_pool_drain() noexcept {
  try {
    HostPool& pool = host_pool();
    std::lock_guard<std::mutex> lk(pool.mu);
    flush_fronts_locked(pool);
    for (auto& [size, p] : pool.free_blocks) {
      pool.sizes.erase(p);
      aligned_free64(p);
    }
    pool.free_blocks.clear();
    pool.bytes.store(0, std::memory_order_relaxed);
  } catch (...) {
  }
}

}  // namespace welkor
