#pragma once
// One thread's contiguous share [begin, end) of a pooled run's jobs, on a cache line of its own.
// The owner claims from the front; a thread done with its own share claims from the back, but only
// while two or more jobs are left. So a thread keeps the rows (and their cache lines) it had in
// the previous run of the same shape, unless it falls behind (preempted, or late to start).
#include <atomic>
#include <cstdint>

namespace welkor::cpu_engine {

class alignas(64) JobShare {
 public:
  void assign(int begin, int end) { range_.store(pack(begin, end), std::memory_order_relaxed); }

  // The owner's next job, or -1 when none is left.
  int claim_front() {
    uint64_t r = range_.load(std::memory_order_relaxed);
    for (;;) {
      const int b = first(r), e = last(r);
      if (b >= e) return -1;
      if (range_.compare_exchange_weak(r, pack(b + 1, e), std::memory_order_relaxed)) return b;
    }
  }

  // Another thread's job from the back, or -1 when fewer than two are left.
  int steal_back() {
    uint64_t r = range_.load(std::memory_order_relaxed);
    for (;;) {
      const int b = first(r), e = last(r);
      if (e - b < 2) return -1;
      if (range_.compare_exchange_weak(r, pack(b, e - 1), std::memory_order_relaxed)) return e - 1;
    }
  }

  // No further claims (a job of the run threw).
  void close() { range_.store(0, std::memory_order_relaxed); }

 private:
  static uint64_t pack(int b, int e) {
    return uint64_t{static_cast<uint32_t>(b)} | uint64_t{static_cast<uint32_t>(e)} << 32;
  }
  static int first(uint64_t r) { return static_cast<int>(static_cast<uint32_t>(r)); }
  static int last(uint64_t r) { return static_cast<int>(static_cast<uint32_t>(r >> 32)); }

  std::atomic<uint64_t> range_{0};
};

}  // namespace welkor::cpu_engine
