/*
 * Splits a range into chunks and runs them on persistent worker threads plus the calling thread.
 * parallel_for picks the chunk count from the grain and the thread setting, then hands the job to
 * Pool::run, or calls it inline when one chunk suffices or the caller is already inside a pool
 * job. Run publishes the job, raises a wake flag per worker, takes chunks itself, and waits for
 * each worker's done flag before returning. Workers and caller claim chunk indices from one shared
 * counter, so a late worker simply finds nothing left.
 */
#include "core/threadpool.hpp"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <immintrin.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fork.hpp"
#include "core/started_thread.hpp"

namespace welkor {
namespace {

constexpr int kMaxThreadSetting = 4096;

// Reads a decimal thread count; true only when at least one digit was read and the value lies
// in [lo, kMaxThreadSetting]. Text after the number is ignored ("4,2" reads 4).
bool read_thread_setting(const char* name, long lo, int* out) {
  const char* s = std::getenv(name);
  if (s == nullptr) return false;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || v < lo || v > kMaxThreadSetting) return false;
  *out = static_cast<int>(v);
  return true;
}

// WELKOR_NUM_THREADS wins over OMP_NUM_THREADS, and its 0 is accepted as automatic without
// consulting the other; an unusable value falls through.
int initial_threads() {
  int n = 0;
  if (read_thread_setting("WELKOR_NUM_THREADS", 0, &n)) return n;
  if (read_thread_setting("OMP_NUM_THREADS", 1, &n)) return n;
  return 0;
}

std::atomic<int> g_threads{initial_threads()};
thread_local bool t_in_pool = false;

int hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// Distinct (physical id, core id) pairs of /proc/cpuinfo, so hyper-threads of a core count once.
int physical_cores() {
  std::ifstream f("/proc/cpuinfo");
  if (!f) return 0;
  std::set<std::pair<int, int>> cores;
  int phys = -1, core = -1;
  auto value_of = [](const std::string& line) {
    const auto colon = line.find(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  };
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) {
      if (phys >= 0 && core >= 0) {
        cores.emplace(phys, core);
        phys = core = -1;
      }
    } else if (line.rfind("physical id", 0) == 0) {
      phys = value_of(line);
    } else if (line.rfind("core id", 0) == 0) {
      core = value_of(line);
    }
  }
  // Stores the last record when the file does not end in a blank line.
  if (phys >= 0 && core >= 0) cores.emplace(phys, core);
  return static_cast<int>(cores.size());
}

// Worked out once per process; falls back to the logical count when no core ids were found.
int default_threads() {
  static const int n = [] {
    const int p = physical_cores();
    return p > 0 ? p : hardware_threads();
  }();
  return n;
}

// How long an idle worker spins before it sleeps, read once. With 0 it sleeps after its first 16
// empty polls.
std::chrono::nanoseconds blocktime() {
  static const std::chrono::nanoseconds bt = [] {
    long ms = 20;
    if (const char* s = std::getenv("WELKOR_BLOCKTIME_MS")) {
      char* end = nullptr;
      const long v = std::strtol(s, &end, 10);
      if (end != s && v >= 0 && v <= 100000) ms = v;
    }
    return std::chrono::nanoseconds(std::chrono::milliseconds(ms));
  }();
  return bt;
}

inline void cpu_relax() { _mm_pause(); }

inline void spin_step(unsigned& spins) {
  cpu_relax();
  if ((++spins & 15u) == 0) sched_yield();
}

// One cache line per flag, so no two threads' flags share a line.
struct alignas(64) WakeFlag {
  std::atomic<int> v{0};
  char pad[60];
};

class Pool {
 public:
  Pool()
      : max_workers_(hardware_threads() - 1),
        wake_(new WakeFlag[max_workers_ + 1]),
        done_(new WakeFlag[max_workers_ + 1]) {}

  // A forked child gets a pool of its own: the parent's workers do not exist there and its
  // locks may be held by threads that are gone.
  static Pool& instance() { return fork_safe_instance<Pool>(); }

  void run(int n_chunks, const std::function<void(int)>& job) {
    std::lock_guard<std::mutex> serial(run_mu_);
    // Fewer workers than chunks is fine, since chunks are claimed one at a time.
    ensure(n_chunks - 1);
    const int nw = static_cast<int>(workers_.size());
    job_ = &job;
    n_chunks_ = n_chunks;
    error_ = nullptr;
    next_.store(0, std::memory_order_relaxed);
    // Must precede the wake flags: a done flag left from the previous job would end the wait below
    // early.
    for (int w = 0; w < nw; ++w) done_[w].v.store(0, std::memory_order_relaxed);
    {
      // Raising the flags under mu_ keeps a worker from missing the notify between testing its
      // flag and going to sleep. The release store also publishes job_, n_chunks_ and the reset
      // counter.
      std::lock_guard<std::mutex> lk(mu_);
      for (int w = 0; w < nw; ++w) wake_[w].v.store(1, std::memory_order_release);
    }
    cv_.notify_all();
    // A nested parallel_for in a chunk then runs inline instead of locking run_mu_ a second time.
    t_in_pool = true;
    work();
    t_in_pool = false;
    // Waits even for workers that got no chunk, because they still read job_ and next_, and job
    // refers to the caller's object.
    for (int w = 0; w < nw; ++w) {
      unsigned spins = 0;
      while (done_[w].v.load(std::memory_order_acquire) == 0) spin_step(spins);
    }
    job_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Grows the worker set towards `wanted`, never beyond the flags it was sized for.
  void ensure(int wanted) {
    wanted = std::min(wanted, max_workers_);
    while (static_cast<int>(workers_.size()) < wanted) {
      const int id = static_cast<int>(workers_.size());
      workers_.push_back(started_thread([this, id] { loop(id); }));
    }
  }

  void work() {
    for (;;) {
      const int i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n_chunks_) return;
      try {
        (*job_)(i);
      } catch (...) {
        // Pushes the counter to the end so unclaimed chunks are skipped; chunks already running
        // finish, and the first stored exception is kept.
        next_.store(n_chunks_, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lk(mu_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  void loop(int id) {
    t_in_pool = true;
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + blocktime();
      unsigned spins = 0;
      while (wake_[id].v.load(std::memory_order_acquire) == 0) {
        cpu_relax();
        if ((++spins & 15u) != 0) continue;
        sched_yield();
        if (std::chrono::steady_clock::now() >= deadline) {
          std::unique_lock<std::mutex> lk(mu_);
          cv_.wait(lk, [&] { return wake_[id].v.load(std::memory_order_acquire) != 0; });
          break;
        }
      }
      // Cleared before the work; run cannot raise it again until the done flag below is set.
      wake_[id].v.store(0, std::memory_order_relaxed);
      work();
      done_[id].v.store(1, std::memory_order_release);
    }
  }

  std::mutex run_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  // Declared before wake_ and done_, whose array sizes are computed from it.
  const int max_workers_;
  std::unique_ptr<WakeFlag[]> wake_;
  std::unique_ptr<WakeFlag[]> done_;
  const std::function<void(int)>* job_ = nullptr;
  std::exception_ptr error_;
  int n_chunks_ = 0;
  std::atomic<int> next_{0};
};

}  // namespace

int max_parallelism() {
  const int n = g_threads.load();
  return n > 0 ? n : default_threads();
}

void set_num_threads(int n) { g_threads.store(std::max(n, 0)); }

int get_num_threads() { return g_threads.load(); }

void parallel_for(int64_t n_items, int64_t grain,
                  const std::function<void(int64_t, int64_t)>& chunk) {
  if (n_items <= 0) return;
  const int64_t max_threads = max_parallelism();
  const int64_t by_grain = grain > 0 ? (n_items + grain - 1) / grain : n_items;
  const int64_t t = std::min(by_grain, max_threads);
  if (t <= 1 || t_in_pool) {
    chunk(0, n_items);
    return;
  }
  // Rounding up can leave trailing chunks empty: 5 items in 4 chunks give per = 2, so ranges 0-2,
  // 2-4, 4-5, and index 3 would begin at 6 and is skipped.
  const int64_t per = (n_items + t - 1) / t;
  Pool::instance().run(static_cast<int>(t), [&](int i) {
    const int64_t begin = i * per;
    const int64_t end = std::min(begin + per, n_items);
    if (begin < end) chunk(begin, end);
  });
}

}  // namespace welkor
