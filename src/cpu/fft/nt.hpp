#pragma once
// Non-temporal (cache-bypassing) output stores. A batch whose output is larger than
// stream_output_from() writes it with streaming stores: the lines are not read before they are
// written, and the output does not evict the inputs still to come. WELKOR_NT, read once, forces
// them on (any value not starting with '0', also empty) or off ('0...').
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpu/fft/cache_size.hpp"

namespace welkor::cpu_engine {

constexpr uint64_t kStreamOutputBytes = uint64_t{24} << 20;

// Output bytes from which a batch streams: kStreamOutputBytes, or a quarter of the last-level
// cache when that is larger. A batch below it keeps its input and output in that cache from call
// to call, where streamed lines would go to memory every call (on a 300 MiB cache: 32 MiB
// complex batches 6% slower streamed, 512 MiB batches 1.5-1.8x faster).
inline uint64_t stream_output_from() {
  static const uint64_t bytes = [] {
    const uint64_t quarter = last_level_cache_bytes() / 4;
    return quarter > kStreamOutputBytes ? quarter : kStreamOutputBytes;
  }();
  return bytes;
}

// Output bytes a batch on `threads` threads keeps in the caches from call to call: 3/32 of the
// last-level cache (3 MiB when unknown) for each thread and one more, up to `most`. The cores at
// work keep only their share of a shared cache. On 8 cores sharing 32 MiB, batches of 8 to
// 24 MiB of rows of 256 to 1024 points ran on one thread at the speed of 32 MiB ones without
// streaming stores and prefetches, and 1.1-2.1x faster with them; alternated processes, complex,
// rfft and irfft, with them from this size on against from 24 MiB on: one thread 1.05-2.1x from
// 7 MiB (4-5 MiB ran 0.6-1.0x), 2 threads 1.1-2.6x from 10 MiB, 4 threads 1.1-1.8x from 16 MiB
// (irfft 0.87-1.25x), the odd real tile path 0.8-1.1x; on 8 threads batches of 4 to 24 MiB ran
// 0.7-1.0x with them.
inline uint64_t cached_output_bytes(uint64_t most, int threads) {
  static const uint64_t per_thread = [] {
    const uint64_t llc = last_level_cache_bytes();
    return llc > 0 ? llc / 32 * 3 : uint64_t{3} << 20;
  }();
  const uint64_t kept = per_thread * static_cast<uint64_t>(threads + 1);
  return kept < most ? kept : most;
}

// -1 unset, 0 off, 1 on.
inline int nt_override() {
  static const int env = [] {
    const char* s = std::getenv("WELKOR_NT");
    if (!s) return -1;
    return s[0] == '0' ? 0 : 1;
  }();
  return env;
}

// Whether a transform writing `bytes` of output on `threads` threads streams it.
inline bool stream_output(uint64_t bytes, int threads) {
  const int env = nt_override();
  return env < 0 ? bytes > cached_output_bytes(stream_output_from(), threads) : env != 0;
}

// Copies `bytes` (a multiple of 4) from src to dst with streaming stores; the caller fences
// (_mm_sfence) before the data is read by another thread.
inline void stream_copy(const void* src, void* dst, size_t bytes) {
  const char* s = static_cast<const char*>(src);
  char* d = static_cast<char*>(dst);
  if (reinterpret_cast<uintptr_t>(d) % 4 != 0) {
    std::memcpy(d, s, bytes);
    return;
  }
  auto word = [&] {
    int v;
    std::memcpy(&v, s, 4);
    _mm_stream_si32(reinterpret_cast<int*>(d), v);
    s += 4, d += 4, bytes -= 4;
  };
  while (bytes >= 4 && reinterpret_cast<uintptr_t>(d) % 32 != 0) word();
  for (; bytes >= 32; s += 32, d += 32, bytes -= 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  while (bytes >= 4) word();
}

}  // namespace welkor::cpu_engine
