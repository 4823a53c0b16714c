#pragma once
// Process-wide cache of 64-byte-aligned host blocks behind the arrays the modules return and the
// operators' large scratch buffers. A released block is kept (up to 1 GiB in all) and reused for
// requests it can serve without wasting more than half of itself.
#include <cstddef>
#include <new>
#include <utility>

namespace welkor {

// A block of at least max(bytes, 64) bytes, 64-byte aligned, contents arbitrary.
// Throws std::bad_alloc when memory cannot be had.
void* host_alloc(size_t bytes);
// Returns a block to the cache. Null is ignored; a pointer the pool does not know goes to free().
void host_release(void* p) noexcept;

// A block together with its recorded size (at least the size asked for).
struct HostBlock {
  void* p;
  size_t size;
};
// host_alloc that also tells the block's recorded size, for host_release_block.
HostBlock host_alloc_block(size_t bytes);
// host_release of a block from host_alloc_block, with its recorded size: a small block then
// usually stays with the releasing thread, ready for its next request, without taking the
// pool's lock either way. The block still counts as cached (drain, cap, cached bytes).
void host_release_block(HostBlock block) noexcept;

// Frees every cached block; blocks in use are untouched.
void host_pool_drain() noexcept;
// Total size of the cached blocks, for diagnostics.
size_t host_pool_cached_bytes() noexcept;

// Owning handle of one host-pool block of `count` elements of T.
template <typename T>
class HostBufT {
 public:
  HostBufT() = default;
  explicit HostBufT(size_t count) : p_(static_cast<T*>(host_alloc(byte_size(count)))) {}
  HostBufT(const HostBufT&) = delete;
  HostBufT& operator=(const HostBufT&) = delete;
  HostBufT(HostBufT&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  HostBufT& operator=(HostBufT&& o) noexcept {
    if (this != &o) {
      host_release(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~HostBufT() { host_release(p_); }
  T* data() const { return p_; }

 private:
  static size_t byte_size(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return count * sizeof(T);
  }
  T* p_ = nullptr;
};

}  // namespace welkor
