#pragma once
// How the engine front ends cut a batch into pool jobs.
#include <algorithm>
#include <cstdint>

#include "cpu/fft/pool.hpp"

namespace welkor::cpu_engine {

// Items (rows) per job for items of about `work` samples each: about 16384 samples
// per job, but small batches are spread over the pool's threads while a job keeps at least 2048
// samples of work. A serial caller runs every job itself and never needs the pool. The grouping
// never changes a result: every item is transformed on its own.
inline int64_t items_per_job(int64_t items, int64_t work) {
  const int64_t threads = fft_serial_flag() ? 1 : Pool::get().threads();
  const int64_t spread = (items + threads - 1) / threads;
  const int64_t floor = (2048 + work - 1) / work;
  return std::max<int64_t>({1, floor, std::min<int64_t>(16384 / work, spread)});
}

inline int job_count(int64_t items, int64_t per_job) {
  return items <= 0 ? 0 : static_cast<int>((items + per_job - 1) / per_job);
}

}  // namespace welkor::cpu_engine
