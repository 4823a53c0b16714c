#pragma once
// Software prefetch of the rows ahead in a batch that streams from memory. The row engine reads
// a row in strided order and writes it in scattered order, and the hardware prefetchers keep
// neither stream far enough ahead: each row waits on its lines in turn (see prefetch_rows).
#include <immintrin.h>

#include <cstddef>

namespace welkor::cpu_engine {

// How far ahead of the row in hand a batch is fetched. One core, 32 MiB batches, rows of 64 to
// 1024 points: 2 KiB ahead ran up to 1.2x faster than 1 KiB, level with 4 KiB, 8 KiB and more
// slower again for the shorter rows.
constexpr size_t kPrefetchAheadBytes = 2048;

// Fetches into the level-1 cache the lines kPrefetchAheadBytes past the `bytes` bytes at p. Called
// on the rows of a contiguous batch in turn, it touches every line of the batch that far ahead
// (prefetches past the batch's end are dropped without a fault).
inline void prefetch_ahead(const void* p, size_t bytes) {
  const char* a = static_cast<const char*>(p) + kPrefetchAheadBytes;
  for (size_t b = 0; b < bytes; b += 64) _mm_prefetch(a + b, _MM_HINT_T0);
}

}  // namespace welkor::cpu_engine
