#pragma once
// How the engine front ends cut a batch into pool jobs, and how many threads a batch is worth.
//
// Cost model: an item (a row, a pair of rows, or a tile) whose transforms add up to `work`
// complex samples costs about work · log2(work) · kNsPerSampleLog<T> nanoseconds. A worker that
// takes part in a run starts about half a microsecond after the caller (waking, reaching the
// run's state across cores), so a batch takes one thread per kNsPerThread of work, at most the
// pool's, and a batch worth one thread runs inline in the caller. Pooled batches are cut into jobs
// (see cut_jobs), which the pool deals out in one contiguous share per thread. The cut never
// changes a result: every item is transformed on its own.
#include <algorithm>
#include <cstdint>

#include "cpu/fft/pool.hpp"

namespace welkor::cpu_engine {

// Nanoseconds per sample and pass (log2 of the length) of the engine on one core.
template <typename T>
constexpr double kNsPerSampleLog = sizeof(T) == 4 ? 0.12 : 0.25;
// Work that makes waking one more thread pay; a batch below twice this runs inline.
constexpr double kNsPerThread = 1200;
constexpr double kInlineNs = 2 * kNsPerThread;
// What one phase of rows cut into parts across the pool (row_slices.hpp) costs beyond its work:
// a pool run on every thread (1.2-1.6 us measured on 8 cores) and the moves of the rows between
// the cores' caches (single steps of 4096 points took 3-4 us so on 8 cores, for 0.8 us of work).
// Cutting must beat whole rows by kSlicedMargin in this model: a run also waits for its slowest
// thread.
constexpr double kPhaseNs = 3000;
constexpr double kSlicedMargin = 1.5;
// Rows of at most this much work each run whole even where the model above would cut them: their
// phases cost more than kPhaseNs, the more so on a busy machine, where a late worker's part falls
// to the caller. On 8 threads single double rows of 4096 and 6144 and float rows of 12288 (12-19
// us of work) ran 1.2-1.6x slower in 8 parts than whole, and in 2-4 parts 1.05-1.4x; 3 double
// rows of 4096 in 2 parts each 1.2-1.4x; Bluestein rows of 10007 points (80-160 us) gain 1.1-2x.
constexpr double kSlicedRowNs = 40000;
// Time a thread spends per contiguous range of vectors of a step cut into parts: finding its
// place, and the loads that start new streams.
constexpr double kRangeNs = 25;
// Jobs of a pooled batch hold at most kSamplesPerJob samples and, where the batch allows, no
// less than kJobNs of work.
constexpr int64_t kSamplesPerJob = 16384;
constexpr double kJobNs = 2000;

// Estimated single-thread time of `items` items of `work` samples each (log2 rounded down).
template <typename T>
double batch_ns(int64_t items, int64_t work) {
  const uint64_t w = static_cast<uint64_t>(std::max<int64_t>(work, 2));
  const int passes = 63 - __builtin_clzll(w);
  return static_cast<double>(items) * static_cast<double>(w) * passes * kNsPerSampleLog<T>;
}

// Threads (the caller included) worth running `items` items of `work` samples: 1 means the
// batch runs inline. A serial caller always gets 1.
template <typename T>
int batch_threads(int64_t items, int64_t work) {
  const double ns = batch_ns<T>(items, work);
  if (ns < kInlineNs || fft_serial_flag()) return 1;
  return static_cast<int>(std::min<double>(ns / kNsPerThread, Pool::get().threads()));
}

// True for a batch that runs inline for a few microseconds: too short to gain from letting other
// Python threads run meanwhile (the bindings keep the interpreter lock for it).
template <typename T>
bool brief_batch(int64_t items, int64_t work) {
  return batch_ns<T>(items, work) < kInlineNs;
}

// How a batch of items runs: `per_job` items per job, `jobs` jobs, on up to `threads` threads.
struct JobCut {
  int64_t per_job;
  int jobs;
  int threads;
};

inline int job_count(int64_t items, int64_t per_job) {
  return items <= 0 ? 0 : static_cast<int>((items + per_job - 1) / per_job);
}

// Runs tile_job(r0, nv) over the tiles of `rows` rows, V to a tile (the last holds nv <= V of
// them), one tile per job, on up to `threads` threads.
template <int V, typename TileJob>
void run_tiles(int64_t rows, int threads, TileJob tile_job) {
  Pool::get().run(job_count(rows, V), [&](int j) {
    const int64_t r0 = static_cast<int64_t>(j) * V;
    tile_job(r0, static_cast<int>(std::min<int64_t>(V, rows - r0)));
  }, threads);
}

// Items of `work` samples each: one job when the batch runs inline; else about four jobs per
// thread, but jobs of no less than kJobNs of work, of at most kSamplesPerJob samples, and never
// fewer jobs than threads. Several jobs per thread keep the threads' shares of the batch even
// (a thread done with its own takes jobs of others); with fewer than four per thread, jobs are
// made smaller until no share holds more than a sixteenth beyond an even split (16 rows on 2
// threads: 8 jobs of 2, not 6 of 3, which leave one thread 9 rows).
template <typename T>
JobCut cut_jobs(int64_t items, int64_t work) {
  const int threads = batch_threads<T>(items, work);
  if (threads == 1) return {std::max<int64_t>(items, 1), items > 0 ? 1 : 0, 1};
  const auto share = [&](int64_t parts) { return (items + parts - 1) / parts; };
  const int64_t by_samples = kSamplesPerJob / std::max<int64_t>(work, 1);
  const int64_t by_time = static_cast<int64_t>(kJobNs / batch_ns<T>(1, work));
  int64_t per_job = std::max<int64_t>(
      1, std::min({by_samples, share(threads), std::max(by_time, share(4 * threads))}));
  const int64_t even = share(threads);
  while (per_job > 1) {
    const int64_t jobs = job_count(items, per_job);
    // The fullest of the threads' runs of jobs (see Pool::run), at most.
    const int64_t most = (jobs + threads - 1) / threads * per_job;
    if (jobs >= 4 * threads || most <= even + even / 16) break;
    per_job = std::min(per_job - 1, share(jobs + 1));  // at least one job more
  }
  return {per_job, job_count(items, per_job), threads};
}

}  // namespace welkor::cpu_engine
