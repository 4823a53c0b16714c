#pragma once
// The FFT engine's job pool: runs the numbered jobs of one batched transform on its worker
// threads and the calling thread. Distinct from the parallel_for pool; code already inside a
// parallel_for chunk sets the thread's serial flag (SerialFFTGuard) and then runs its jobs inline.
//
// Guarantees beyond a plain job slot:
//  - pooled runs are serialised by a lock held across the run (serial runs take no lock);
//  - a run offers seats to as many workers as it has room for, and only those take part: a
//    worker never runs a job of another run, and the caller never waits for a worker that has
//    not started on its run;
//  - the jobs are cut into one contiguous share per thread, by the job and thread counts alone,
//    and a thread takes jobs of another's share only once its own is done (job_share.hpp);
//  - a throwing job stops further jobs, and the first exception is rethrown in the caller once
//    every thread that joined the run has left it;
//  - a forked child abandons the parent's pool (its workers do not exist there) and builds its own;
//  - at exit the workers are stopped and joined but the pool itself stays, so a daemon thread
//    still inside a transform finishes it (serially from then on) instead of touching freed state.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fork.hpp"
#include "core/started_thread.hpp"
#include "cpu/fft/job_share.hpp"
#include "cpu/fft/pool_seat.hpp"

namespace welkor::cpu_engine {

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
    fn_ = &fn;
    error_ = nullptr;
    // Offer seats to the lowest-numbered workers only: the others never notice the run, and the
    // workers that do take part are the ones that ran last and are likely still spinning.
    const int helpers = std::min(threads - 1, live_workers_.load(std::memory_order_relaxed));
    parts_ = helpers + 1;
    for (int t = 0; t < parts_; ++t)
      shares_[t].assign(static_cast<int>(int64_t{jobs} * t / parts_),
                        static_cast<int>(int64_t{jobs} * (t + 1) / parts_));
    PoolSeat::offer(seats_.get(), helpers);
    drain(0);
    // A seat whose worker has not come is withdrawn, and the caller does the rest of its share.
    for (int i = 0; i < helpers; ++i)
      if (seats_[i].withdraw()) run_claims(i + 1, &JobShare::claim_front);
    for (int i = 0; i < helpers; ++i) seats_[i].wait_while_taken();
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

  explicit Pool(int n)
      : seats_(new PoolSeat[static_cast<size_t>(n - 1)]), shares_(new JobShare[static_cast<size_t>(n)]) {
    workers_.reserve(static_cast<size_t>(n - 1));
    for (int i = 0; i < n - 1; ++i) {
      try {
        workers_.push_back(started_thread([this, i] { worker(i); }));
      } catch (const std::system_error&) {
        break;  // run with the workers that did start
      }
    }
    live_workers_.store(static_cast<int>(workers_.size()), std::memory_order_release);
  }

  // From here on every run is serial. A run in progress completes first: it holds the run lock,
  // and a run never starts offering seats that are closing.
  void shutdown() {
    {
      std::lock_guard<std::mutex> serial(run_mu_);
      live_workers_.store(0, std::memory_order_release);
      for (size_t i = 0; i < workers_.size(); ++i) seats_[i].close();
    }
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

  // Thread t of a run (0: the caller, i + 1: the worker of seat i) runs its own share of the
  // jobs, then helps with the others' (see JobShare).
  void drain(int t) {
    run_claims(t, &JobShare::claim_front);
    for (int k = 1; k < parts_; ++k) run_claims((t + k) % parts_, &JobShare::steal_back);
  }

  // Runs the jobs that `claim` takes from share s until it takes none. A throwing job closes
  // every share.
  void run_claims(int s, int (JobShare::*claim)()) {
    for (int i; (i = (shares_[s].*claim)()) >= 0;) {
      try {
        (*fn_)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(error_mu_);
        if (!error_) error_ = std::current_exception();
        for (int u = 0; u < parts_; ++u) shares_[u].close();
      }
    }
  }

  void worker(int i) {
    PoolSeat& seat = seats_[i];
    while (seat.wait_for_offer(spin_us()))
      if (seat.take()) {
        drain(i + 1);
        seat.hand_back();
      }
  }

  std::unique_ptr<PoolSeat[]> seats_;   // one per worker thread
  std::unique_ptr<JobShare[]> shares_;  // one per thread of a run
  std::vector<std::thread> workers_;
  std::atomic<int> live_workers_{0};  // workers_.size() until shutdown, then 0
  std::mutex run_mu_;    // one pooled run at a time
  std::mutex error_mu_;  // error_ of the current run
  const std::function<void(int)>* fn_ = nullptr;
  int parts_ = 1;  // threads the current run's jobs are shared among, the caller's share first
  std::exception_ptr error_;
};

}  // namespace welkor::cpu_engine
