#pragma once
// The CPU operators' work splitter: parallel_for cuts [0, n_items) into contiguous chunks and runs
// them on a shared, lazily grown, fork-aware pool with the caller working too.
#include <algorithm>
#include <cstdint>
#include <functional>

namespace welkor {

// Calls chunk(begin, end) over disjoint ranges covering [0, n_items) and returns when all have
// returned; rethrows the first exception of a chunk after the running chunks have finished.
void parallel_for(int64_t n_items, int64_t grain,
                  const std::function<void(int64_t, int64_t)>& chunk);

// Largest number of chunks one parallel_for cuts its range into.
int max_parallelism();
// Stores max(n, 0) as the thread count (0 = automatic: one thread per physical core).
void set_num_threads(int n);
// The stored thread count (0 = automatic), not the effective one.
int get_num_threads();

// Grain for splitting `total` frames of length n_fft: about 131072 samples of frame data per chunk
// and about four chunks per thread, rounded up to a whole multiple of 8 frames. n_fft >= 1.
inline int64_t chunk_grain(int n_fft, int64_t total) {
  constexpr int64_t kChunksPerCore = 4, kGroup = 8;
  const int64_t work_grain = n_fft > 0 ? std::max<int64_t>(int64_t{131072} / n_fft, 1) : 1;
  const int64_t cores = max_parallelism();
  const int64_t fan_grain =
      std::max<int64_t>((total + kChunksPerCore * cores - 1) / (kChunksPerCore * cores), 1);
  const int64_t grain = std::min(work_grain, fan_grain);
  return (grain + kGroup - 1) / kGroup * kGroup;
}

}  // namespace welkor
