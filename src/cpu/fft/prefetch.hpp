#pragma once
// Software prefetch of the rows ahead in a batch that streams from memory. The row engine reads
// a row in strided order and writes it in scattered order, and the hardware prefetchers keep
// neither stream far enough ahead: each row waits on its lines in turn (see prefetch_rows).
#include <cstddef>

namespace welkor::cpu_engine {

// What a request asks for: lines the core reads next into the level-1 cache, lines wanted a
// block of work later into the level-2 cache, or lines about to be stored, owned (not shared with
// the core that last wrote them, so the store need not fetch them again).
enum class Prefetch { L1, L2, Owned };

// Asks for the lines of the `bytes` bytes at p. An asm statement, not _mm_prefetch: GCC takes a
// function of nothing but prefetch builtins for one without effect and drops its calls.
template <Prefetch K>
inline void prefetch_lines(const void* p, size_t bytes) {
  const char* a = static_cast<const char*>(p);
  for (size_t b = 0; b < bytes; b += 64) {
    if constexpr (K == Prefetch::L1) asm volatile("prefetcht0 %0" : : "m"(a[b]));
    else if constexpr (K == Prefetch::L2) asm volatile("prefetcht1 %0" : : "m"(a[b]));
    else asm volatile("prefetchw %0" : : "m"(a[b]));
  }
}

// How far ahead of the row in hand a batch is fetched. One core, 32 MiB batches, rows of 64 to
// 1024 points: 2 KiB ahead ran up to 1.2x faster than 1 KiB, level with 4 KiB, 8 KiB and more
// slower again for the shorter rows.
constexpr size_t kPrefetchAheadBytes = 2048;

// Fetches into the level-1 cache the lines kPrefetchAheadBytes past the `bytes` bytes at p. Called
// on the rows of a contiguous batch in turn, it touches every line of the batch that far ahead
// (prefetches past the batch's end are dropped without a fault).
inline void prefetch_ahead(const void* p, size_t bytes) {
  prefetch_lines<Prefetch::L1>(static_cast<const char*>(p) + kPrefetchAheadBytes, bytes);
}

}  // namespace welkor::cpu_engine
