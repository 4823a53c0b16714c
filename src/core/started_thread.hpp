#pragma once
// Worker threads that are running when their creator goes on.
#include <atomic>
#include <thread>
#include <utility>

namespace welkor {

// Starts fn on a new thread and returns once that thread runs fn. Until then the thread may be
// inside the C and sanitizer runtimes' own start-up, holding their allocator locks; a fork at
// that moment would leave those locks held for good in the child, which then hangs at its first
// allocation on another thread. Throws what std::thread throws.
template <typename F>
std::thread started_thread(F fn) {
  std::atomic<bool> running{false};
  std::thread t([&running, fn = std::move(fn)]() mutable {
    running.store(true, std::memory_order_release);  // the last touch of the creator's flag
    fn();
  });
  while (!running.load(std::memory_order_acquire)) std::this_thread::yield();
  return t;
}

}  // namespace welkor
