#pragma once
// Runs the blocks of a launch in parallel on persistent OS threads, each with its own fibers.
// One launch at a time; the caller waits for the whole grid.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/block_runner.hpp"

namespace welkor::emu {

class LaunchPool {
 public:
  explicit LaunchPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~LaunchPool() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Returns an empty string, or the first error any block reported (the remaining blocks are
  // then skipped).
  std::string run(const LaunchShape& L) {
    std::lock_guard<std::mutex> one_launch(launch_mu_);
    std::unique_lock<std::mutex> g(mu_);
    shape_ = &L;
    blocks_ = std::uint64_t(L.grid.x) * L.grid.y * L.grid.z;
    next_.store(0);
    failed_.store(false);
    error_.clear();
    busy_ = unsigned(threads_.size());
    ++generation_;
    wake_.notify_all();
    done_.wait(g, [this] { return busy_ == 0; });
    shape_ = nullptr;
    return error_;
  }

 private:
  void work() {
    BlockRunner runner;
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      wake_.wait(g, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const LaunchShape& L = *shape_;
      g.unlock();
      for (std::uint64_t b; !failed_.load(std::memory_order_relaxed) && (b = next_.fetch_add(1)) < blocks_;) {
        std::string err = runner.run(L, b);
        if (!err.empty() && !failed_.exchange(true)) {
          std::lock_guard<std::mutex> e(mu_);
          error_ = std::move(err);
        }
      }
      g.lock();
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex launch_mu_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const LaunchShape* shape_ = nullptr;
  std::uint64_t blocks_ = 0;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool stop_ = false;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<bool> failed_{false};
  std::string error_;
};

// The process's pool; a forked child gets a pool of its own (the parent's threads do not exist
// there, and its locks may be held), leaving the parent's object untouched.
inline LaunchPool& launch_pool(unsigned workers) {
  static std::mutex mu;
  static LaunchPool* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> g(mu);
  if (!pool || owner != getpid()) {
    pool = new LaunchPool(workers);
    owner = getpid();
  }
  return *pool;
}

}  // namespace welkor::emu
