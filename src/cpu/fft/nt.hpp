#pragma once
// Non-temporal (cache-bypassing) output stores. A batch whose output is larger than its threads
// keep in the caches (stream_output_from(threads)) writes it with streaming stores: the lines are
// not read before they are written, and the output does not evict the inputs still to come.
// WELKOR_NT, read once, forces them on (any value not starting with '0', also empty) or off
// ('0...').
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpu/fft/cache_size.hpp"

namespace welkor::cpu_engine {

constexpr uint64_t kStreamOutputBytes = uint64_t{24} << 20;

// Output bytes from which a batch on every core streams: kStreamOutputBytes, or a quarter of the
// last-level cache when that is larger. A batch below it keeps its input and output in that cache
// from call to call, where streamed lines would go to memory every call (on a 300 MiB cache: 32 MiB
// complex batches 6% slower streamed, 512 MiB batches 1.5-1.8x faster).
inline uint64_t stream_output_from() {
  static const uint64_t bytes = [] {
    const uint64_t quarter = last_level_cache_bytes() / 4;
    return quarter > kStreamOutputBytes ? quarter : kStreamOutputBytes;
  }();
  return bytes;
}

// Output bytes a batch on `threads` threads keeps in the caches from call to call, up to `most`:
// 3/16 of the last-level cache per thread (6 MiB of 32; 6 MiB when unknown), as a core keeps
// only its share of a cache shared with others, about 12 MiB of input and output together of 32
// (NumPy reads measured). On 8 cores sharing 32 MiB, alternated processes, rows of 256 to 2048
// points with streaming stores and prefetches from this size on against from 24 MiB on: one
// thread, batches of 7 to 20 MiB, complex 1.2-2.4x, irfft 1.2-1.3x, rfft 0.86-2.0x; 2 threads,
// 13 to 22 MiB, complex 1.5-2.3x, irfft 1.04-1.2x, rfft 1.25-1.45x (10 MiB mixed: 0.85-1.5x);
// 3 threads at 20 MiB 1.0-2.2x. On 4 threads irfft ran 0.7-0.95x at 16 to 20 MiB, and on 8
// batches up to 24 MiB ran 0.7-1.0x. The tile paths, whose rows are only fetched ahead, ran
// 0.9-1.2x.
inline uint64_t cached_batch_bytes(uint64_t most, int threads) {
  static const uint64_t per_thread = [] {
    const uint64_t llc = last_level_cache_bytes();
    return llc > 0 ? llc / 16 * 3 : uint64_t{6} << 20;
  }();
  const uint64_t kept = per_thread * static_cast<uint64_t>(threads);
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

// Output bytes from which a batch on `threads` threads streams.
inline uint64_t stream_output_from(int threads) {
  return cached_batch_bytes(stream_output_from(), threads);
}

// Whether a transform writing `bytes` of output streams it, streaming from `from` bytes on.
inline bool stream_output(uint64_t bytes, uint64_t from) {
  const int env = nt_override();
  return env < 0 ? bytes > from : env != 0;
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
