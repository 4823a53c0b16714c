#pragma once
// Software prefetch where the hardware prefetchers fall behind: the rows ahead in a batch that
// streams from memory (the row engine reads a row in strided order and writes it in scattered
// order, and each row would wait on its lines in turn; see prefetch_rows and RowAhead), and the
// four-step's strided column blocks (four_step.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace welkor::cpu_engine {

// What a request asks for: lines the core reads next into the level-1 cache, or lines wanted a
// block of work later into the level-2 cache.
enum class Prefetch { L1, L2 };

// Asks for every line the `bytes` bytes at p touch. An asm statement, not _mm_prefetch: GCC
// takes a function of nothing but prefetch builtins for one without effect and drops its calls.
// The addresses are integers: they may lie past the end of the caller's array, where a prefetch
// is dropped without a fault.
template <Prefetch K>
inline void prefetch_lines(uintptr_t p, size_t bytes) {
  for (uintptr_t line = p & ~uintptr_t{63}; line < p + bytes; line += 64) {
    const char* a = reinterpret_cast<const char*>(line);
    if constexpr (K == Prefetch::L1) asm volatile("prefetcht0 %0" : : "m"(*a));
    else asm volatile("prefetcht1 %0" : : "m"(*a));
  }
}
template <Prefetch K>
inline void prefetch_lines(const void* p, size_t bytes) {
  prefetch_lines<K>(reinterpret_cast<uintptr_t>(p), bytes);
}

// How far ahead of the row in hand a batch is fetched. One core, 32 MiB batches, rows of 64 to
// 1024 points: 2 KiB ahead ran up to 1.2x faster than 1 KiB, level with 4 KiB, 8 KiB and more
// slower again for the shorter rows.
constexpr size_t kPrefetchAheadBytes = 2048;

// Fetches into the level-1 cache the lines kPrefetchAheadBytes past the `bytes` bytes at p. Called
// on the rows of a contiguous batch in turn, it touches every line of the batch that far ahead
// (prefetches past the batch's end are dropped without a fault).
inline void prefetch_ahead(const void* p, size_t bytes) {
  prefetch_lines<Prefetch::L1>(reinterpret_cast<uintptr_t>(p) + kPrefetchAheadBytes, bytes);
}

// One row (or tile) of a batch fetched ahead: its input, and its output unless that is streamed
// past the caches or is the input itself.
inline void prefetch_row_ahead(const void* in, size_t in_bytes, const void* out, size_t out_bytes,
                               bool streamed) {
  prefetch_ahead(in, in_bytes);
  if (!streamed && out != in) prefetch_ahead(out, out_bytes);
}

// The rows of a contiguous batch fetched ahead by the row engine's paths (or not at all, off),
// its input and, unless streamed, its output. A row of up to kPrefetchAheadBytes asks at once as
// it starts (prefetch_row_ahead). A longer one asks for the next row in shares, one at each of
// `points` points of its work (start(), then next() after each pass and after a split or merge):
// asked for at once as a row started, those lines filled the core's queue of misses and held up
// the row's first pass. 32 MiB batches, alternated processes: one core, rfft of 512 to 1024
// points 1.22-1.45x faster, irfft of 1000 and 1024 1.16-1.24x, complex rows of 256 to 1024 points
// 1.02-1.85x; two threads 1.1-1.73x; eight threads level (irfft of complex128 1000 points 0.96x,
// others up to 1.09x faster).
class RowAhead {
 public:
  RowAhead(bool on, size_t in_bytes, size_t out_bytes, bool streamed, int points)
      : in_(in_bytes, points),
        out_(streamed ? 0 : out_bytes, points),
        at_once_(on && in_bytes <= kPrefetchAheadBytes),
        shares_(on && !at_once_ ? points : 0) {}

  // Starts on the row at in (output at out): asks for its lines ahead, or the first share.
  void start(const void* in, const void* out) {
    // out_.bytes is 0 for a streamed output: nothing of it to ask for.
    if (at_once_) prefetch_row_ahead(in, in_.bytes, out, out_.bytes, out_.bytes == 0);
    in_at_ = reinterpret_cast<uintptr_t>(in) + in_.bytes;
    out_at_ = out == in ? 0 : reinterpret_cast<uintptr_t>(out) + out_.bytes;
    asked_ = 0;
    next();
  }
  // Asks for the next share, if any is left.
  void next() {
    if (asked_ < shares_) ask(asked_++);
  }
  // Asks for every share left.
  void rest() {
    while (asked_ < shares_) ask(asked_++);
  }

 private:
  // One stream's rows and their shares, sized once here: a row's requests divide nothing.
  struct Stream {
    Stream(size_t row_bytes, int shares)
        : bytes(row_bytes), share((row_bytes + shares - 1) / shares) {}
    void ask(uintptr_t at, int q) const {
      const size_t from = q * share;
      if (at != 0 && from < bytes)
        prefetch_lines<Prefetch::L1>(at + from, std::min(share, bytes - from));
    }
    size_t bytes, share;
  };

  void ask(int q) const {
    in_.ask(in_at_, q);
    out_.ask(out_at_, q);
  }

  Stream in_, out_;
  bool at_once_;
  int shares_;  // 0: none
  uintptr_t in_at_ = 0, out_at_ = 0;  // the next row's lines (0: none)
  int asked_ = 0;
};

}  // namespace welkor::cpu_engine
