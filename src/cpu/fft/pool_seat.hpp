#pragma once
// One worker's seat in the FFT job pool's runs. The caller offers the seat; the worker takes it,
// or the caller withdraws the offer first (and does the rest of the seat's share of the jobs
// itself); a worker hands its seat back when it has left the run. Each seat has its own cache
// line, so a worker waiting for an offer polls a line no other thread writes between runs, and a
// run wakes only the workers it offers seats to.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <immintrin.h>

namespace welkor::cpu_engine {

inline void cpu_relax() { _mm_pause(); }

class alignas(64) PoolSeat {
 public:
  // Caller: offers the seats seats[0 .. count-1] for a run published before, then wakes the
  // workers that sleep. The offers are release stores and a single seq_cst fence orders them
  // before the checks for sleepers: each store waits for its worker's cache line, and one fence
  // lets those waits overlap (a seq_cst store per seat made the caller wait for them one by one,
  // about 120 ns per seat). The fence pairs with the worker's seq_cst store of `sleeping_` and
  // load of `state_` in wait_for_offer: weaken either and a sleeper can miss its offer.
  static void offer(PoolSeat* seats, int count) {
    for (int i = 0; i < count; ++i) seats[i].state_.store(kOffered, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int i = 0; i < count; ++i)
      if (seats[i].sleeping_.load(std::memory_order_relaxed)) seats[i].wake();
  }

  // Caller: true when it withdrew the offer before the worker took it. A seat already taken is
  // only read, so that the caller does not wait for each worker's line in turn.
  bool withdraw() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return s == kOffered &&
           state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel);
  }

  // Caller, once every offer is taken or withdrawn: returns when the worker has left the run.
  void wait_while_taken() {
    while (state_.load(std::memory_order_acquire) == kTaken) cpu_relax();
  }

  // Worker: waits for an offer (true) or for the seat to close (false), spinning for `spin_us`
  // microseconds before it sleeps.
  bool wait_for_offer(int spin_us) {
    using clock = std::chrono::steady_clock;
    unsigned spins = 0;
    bool have_end = false;
    clock::time_point spin_end;
    for (;;) {
      const uint32_t s = state_.load(std::memory_order_acquire);
      if (s != kIdle) return s == kOffered;
      cpu_relax();
      if ((++spins & 255u) != 0) continue;
      const auto now = clock::now();
      if (!have_end) {
        spin_end = now + std::chrono::microseconds(spin_us);
        have_end = true;
      } else if (now >= spin_end) {
        sleeping_.store(true, std::memory_order_seq_cst);
        while (state_.load(std::memory_order_seq_cst) == kIdle)
          syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kIdle, nullptr, nullptr, 0);
        sleeping_.store(false, std::memory_order_relaxed);
      }
    }
  }

  // Worker: true when it now holds the seat for the offered run.
  bool take() {
    uint32_t s = kOffered;
    return state_.compare_exchange_strong(s, kTaken, std::memory_order_acq_rel);
  }

  // Worker: leaves the run it took.
  void hand_back() { state_.store(kIdle, std::memory_order_release); }

  // Shutdown, while no run holds or offers the seat: the worker leaves for good.
  void close() {
    state_.store(kClosed, std::memory_order_seq_cst);
    wake();
  }

 private:
  static constexpr uint32_t kIdle = 0, kOffered = 1, kTaken = 2, kClosed = 3;
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);

  uint32_t* word() { return reinterpret_cast<uint32_t*>(&state_); }
  void wake() { syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

  std::atomic<uint32_t> state_{kIdle};
  std::atomic<bool> sleeping_{false};
};

}  // namespace welkor::cpu_engine
