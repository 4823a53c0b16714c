#pragma once
// The FFT engine's job pool: runs the numbered jobs of one batched transform on its worker
// threads and the calling thread. Distinct from the parallel_for pool; code already inside a
// parallel_for chunk sets the thread's serial flag (SerialFFTGuard) and then runs its jobs inline.
//
// Guarantees beyond a plain job slot:
//  - pooled runs are serialised by a lock held across the run (serial runs take no lock);
//  - a worker joins a run only while that run is open, so it never claims a job of another run;
//  - a throwing job stops further claims, and the first exception is rethrown in the caller once
//    every thread that joined the run has left it;
//  - a forked child abandons the parent's pool (its workers do not exist there) and builds its own;
//  - at exit the workers are stopped and joined but the pool itself stays, so a daemon thread
//    still inside a transform finishes it (serially from then on) instead of touching freed state.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <immintrin.h>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fork.hpp"

namespace welkor::cpu_engine {

inline void cpu_relax() { _mm_pause(); }

inline bool& fft_serial_flag() {
  thread_local bool f = false;
  return f;
}

struct SerialFFTGuard {
  bool prev;
  SerialFFTGuard() : prev(fft_serial_flag()) { fft_serial_flag() = true; }
  ~SerialFFTGuard() { fft_serial_flag() = prev; }
  SerialFFTGuard(const SerialFFTGuard&) = delete;
  SerialFFTGuard& operator=(const SerialFFTGuard&) = delete;
};

// Total thread count of the pool: WELKOR_CPU_THREADS read like atoi (0 or no digits means the
// hardware count), at least 1, at most kMaxThreads.
inline int pool_thread_count() {
  constexpr int kMaxThreads = 4096;
  int n = static_cast<int>(std::thread::hardware_concurrency());
  if (const char* s = std::getenv("WELKOR_CPU_THREADS")) {
    const int v = std::atoi(s);
    if (v != 0) n = v;
  }
  if (n < 1) n = 1;
  if (n > kMaxThreads) n = kMaxThreads;
  return n;
}

class Pool {
 public:
  static Pool& get() {
    Holder& holder = Holder::instance();
    if (Pool* p = holder.current.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> lk(holder.build_mu);
    if (Pool* p = holder.current.load(std::memory_order_relaxed)) return *p;
    Pool* p = new Pool(pool_thread_count());
    holder.current.store(p, std::memory_order_release);
    return *p;
  }

  // The pool if a transform has built it, else null (asking builds nothing).
  static Pool* built() { return Holder::instance().current.load(std::memory_order_acquire); }

  int threads() const { return live_workers_.load(std::memory_order_relaxed) + 1; }

  // Runs f on the calling thread and on each worker that joins within about a second: one job per
  // thread, each held until all have started so that no thread takes two (after the wait one may;
  // f must allow that).
  void on_each_thread(const std::function<void()>& f) {
    const int n = fft_serial_flag() ? 1 : threads();
    std::atomic<int> started{0};
    run(n, [&](int) {
      f();
      started.fetch_add(1, std::memory_order_acq_rel);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (started.load(std::memory_order_acquire) < n &&
             std::chrono::steady_clock::now() < until)
        cpu_relax();
    });
  }

  // Calls fn(i) once for every i in [0, jobs) and returns when all have returned. At most
  // `threads` threads take part, the caller included: one job, one thread, no workers or a serial
  // caller run every job inline, in index order, without touching the pool.
  template <typename F>
  void run(int jobs, F&& fn, int threads = std::numeric_limits<int>::max()) {
    if (jobs <= 0) return;
    if (jobs == 1 || threads <= 1 || live_workers_.load(std::memory_order_acquire) == 0 ||
        fft_serial_flag()) {
      for (int i = 0; i < jobs; ++i) fn(i);
      return;
    }
    // A reference wrapper fits in std::function's own buffer: a run allocates nothing.
    run_pooled(jobs, std::function<void(int)>(std::ref(fn)), std::min(threads, jobs));
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  void run_pooled(int jobs, const std::function<void(int)>& fn, int threads) {
    std::lock_guard<std::mutex> serial(run_mu_);
    // Publish while the run is closed: no worker can join before open_ is raised.
    fn_ = &fn;
    jobs_ = jobs;
    error_ = nullptr;
    const int helpers = threads - 1;
    seats_.store(helpers, std::memory_order_relaxed);
    steal_.store(0, std::memory_order_relaxed);
    gen_.fetch_add(1, std::memory_order_seq_cst);
    open_.store(true, std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lk(mu_);
    }
    // Wake only the helpers the run has seats for (spinning workers may take them first).
    if (helpers >= live_workers_.load(std::memory_order_relaxed))
      cv_.notify_all();
    else
      for (int i = 0; i < helpers; ++i) cv_.notify_one();
    drain();
    // Close the run, then wait for every thread that joined it to leave.
    open_.store(false, std::memory_order_seq_cst);
    while (active_.load(std::memory_order_seq_cst) != 0) cpu_relax();
    fn_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

  // Owns the current pool. At exit it stops and joins the workers of the pool this process built
  // and leaves the pool object alive; a forked child first abandons the parent's pool, whose
  // workers it does not have.
  struct Holder {
    std::atomic<Pool*> current{nullptr};
    std::mutex build_mu;
    static Holder& instance() {
      static Holder h;
      return h;
    }
    Holder() {
      on_fork_child([] {
        Holder& h = instance();
        h.current.store(nullptr, std::memory_order_relaxed);
        new (&h.build_mu) std::mutex();
      });
    }
    ~Holder() {
      if (Pool* p = current.load(std::memory_order_acquire)) p->shutdown();
    }
  };

  explicit Pool(int n) {
    workers_.reserve(static_cast<size_t>(n - 1));
    for (int i = 0; i < n - 1; ++i) {
      try {
        workers_.emplace_back([this] { worker(); });
      } catch (const std::system_error&) {
        break;  // run with the workers that did start
      }
    }
    live_workers_.store(static_cast<int>(workers_.size()), std::memory_order_release);
  }

  // From here on every run is serial; a run in progress still completes, since its caller claims
  // whatever the leaving workers do not.
  void shutdown() {
    live_workers_.store(0, std::memory_order_release);
    stop_.store(true, std::memory_order_relaxed);
    gen_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lk(mu_);
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  static int spin_us() {
    static const int v = [] {
      const char* s = std::getenv("WELKOR_CPU_SPIN_US");
      return s ? std::atoi(s) : 150;
    }();
    return v;
  }

  // Claims and runs jobs until none is left. A throwing job stops all further claims.
  void drain() {
    for (;;) {
      const int i = steal_.fetch_add(1, std::memory_order_relaxed);
      if (i >= jobs_) return;
      try {
        (*fn_)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(mu_);
        if (!error_) error_ = std::current_exception();
        steal_.store(jobs_, std::memory_order_relaxed);
      }
    }
  }

  // Joins the run of generation `seen` if it is still open and has a seat left; the seq_cst
  // counter and flags make either the caller see this thread as active or this thread see the
  // run closed. A seat taken while active belongs to this run: its caller waits for this thread.
  void join_run(uint64_t seen) {
    if (seats_.load(std::memory_order_relaxed) <= 0) return;  // a hint: the run is full
    active_.fetch_add(1, std::memory_order_seq_cst);
    if (open_.load(std::memory_order_seq_cst) && gen_.load(std::memory_order_seq_cst) == seen &&
        seats_.fetch_sub(1, std::memory_order_relaxed) > 0)
      drain();
    active_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Starts from the generation the pool was built with, not the one current when the thread
  // first runs: a worker that starts after the shutdown generation must still see it.
  void worker() {
    uint64_t seen = 0;
    for (;;) {
      using clock = std::chrono::steady_clock;
      unsigned spins = 0;
      bool have_end = false;
      clock::time_point spin_end;
      while (gen_.load(std::memory_order_acquire) == seen) {
        cpu_relax();
        if ((++spins & 255u) != 0) continue;
        const auto now = clock::now();
        if (!have_end) {
          spin_end = now + std::chrono::microseconds(spin_us());
          have_end = true;
        } else if (now >= spin_end) {
          std::unique_lock<std::mutex> lk(mu_);
          cv_.wait(lk, [&] { return gen_.load(std::memory_order_acquire) != seen; });
          break;
        }
      }
      seen = gen_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_relaxed)) return;
      join_run(seen);
    }
  }

  std::vector<std::thread> workers_;
  std::atomic<int> live_workers_{0};  // workers_.size() until shutdown, then 0
  std::mutex run_mu_;  // one pooled run at a time
  std::mutex mu_;      // wake hand-over and error_
  std::condition_variable cv_;
  const std::function<void(int)>* fn_ = nullptr;
  int jobs_ = 0;
  std::exception_ptr error_;
  std::atomic<int> steal_{0};
  std::atomic<int> seats_{0};   // workers the current run still admits
  std::atomic<int> active_{0};  // threads (besides the caller) inside the current run
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> gen_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace welkor::cpu_engine
