#pragma once
// Fork awareness for process-wide state. A child created by fork inherits every cache and pool of
// the parent, but none of its other threads: a mutex one of them held at the fork stays locked
// forever in the child, and a structure it was changing may be half-written. State that is
// reached through `fork_safe_instance` is abandoned in the child (never destroyed: its threads
// and locks are not the child's) and built anew on first use there.
#include <pthread.h>

#include <atomic>

namespace welkor {

namespace detail {
struct ForkResetRegistry {
  static constexpr int kMax = 64;
  std::atomic<int> count{0};
  std::atomic<void (*)()> fns[kMax] = {};
};
inline ForkResetRegistry& fork_reset_registry() {
  static ForkResetRegistry r;
  return r;
}
inline void run_fork_resets() {
  ForkResetRegistry& r = fork_reset_registry();
  const int n = r.count.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < ForkResetRegistry::kMax; ++i)
    if (auto fn = r.fns[i].load(std::memory_order_acquire)) fn();
}
}  // namespace detail

// Registers `reset` to run in the child after every fork, while the child is still
// single-threaded. Registration is lock-free, so it cannot itself be caught mid-way by a fork.
inline void on_fork_child(void (*reset)()) {
  static const int registered = pthread_atfork(nullptr, nullptr, detail::run_fork_resets);
  (void)registered;
  detail::ForkResetRegistry& r = detail::fork_reset_registry();
  const int slot = r.count.fetch_add(1, std::memory_order_acq_rel);
  if (slot < detail::ForkResetRegistry::kMax) r.fns[slot].store(reset, std::memory_order_release);
}

// The process-wide instance of State, built on first use; a forked child gets a fresh one.
template <typename State>
State& fork_safe_instance() {
  static std::atomic<State*> current{nullptr};
  static State* const first = [] {
    on_fork_child([] { current.store(new State(), std::memory_order_release); });
    State* s = new State();
    current.store(s, std::memory_order_release);
    return s;
  }();
  (void)first;
  return *current.load(std::memory_order_acquire);
}

}  // namespace welkor
