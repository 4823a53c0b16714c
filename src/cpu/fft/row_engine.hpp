#pragma once
// The row engine's driver: one contiguous complex row through the passes of its plan.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cpu/fft/nt.hpp"
#include "cpu/fft/prefetch.hpp"
#include "cpu/fft/row_fixed_steps.hpp"
#include "cpu/fft/row_passes.hpp"
#include "cpu/fft/row_plan.hpp"

namespace welkor::cpu_engine {

// Values left between the scratch rows of one job: rows whose starts are a multiple of 4 KiB
// apart make a pass's loads alias its stores in the CPU's address disambiguation.
constexpr size_t kScratchGap = 40;

// Longest row, in bytes, that serves as its own scratch row (see row_c2c).
constexpr size_t kRowsOwnScratch = 32768;

// Whether a batch of rows of `row_bytes` writing `out_bytes` of output on `threads` threads fetches
// its rows ahead (RowAhead past kPrefetchAheadBytes, else prefetch_row_ahead): past the bytes those
// threads keep in the caches (cached_batch_bytes) its input and output come from memory, and the
// passes' strided loads and scattered stores wait on each line in turn (one core, 32 MiB batches,
// each row asking at once: rows of 64 points 1.8-1.9x faster, 256 points 1.9-2.4x, 1024 points
// 1.24-1.68x; also faster than forming rows of 4-16 KiB in a scratch row and copying them out).
// Batches still in the caches from call to call gain nothing and lose up to 20% to the
// prefetches; rows of kRowsOwnScratch bytes and more gain nothing (asked for in shares too:
// 0.91-0.99x). The tile engine passes its tile of V rows as the row (one core, 32 MiB batches:
// complex rows of 30-225 points 1.2-1.8x faster, rfft and irfft on the even tile path 1.1-1.9x,
// the odd one 0.9-1.3x; tiles of 48 KiB and more level or up to 1.15x slower; the next tile asked
// for in shares over the passes, as RowAhead asks, 0.96-1.0x). The bound is the fixed
// kStreamOutputBytes, not the streaming stores' (which a last-level cache past 96 MiB moves up,
// stream_output_from): 32 MiB batches came from memory on the machines measured.
inline bool prefetch_rows(uint64_t out_bytes, size_t row_bytes, int threads) {
  return out_bytes > cached_batch_bytes(kStreamOutputBytes, threads) &&
         row_bytes < kRowsOwnScratch;
}

// Whether a batch of rows of `row_bytes` writing `out_bytes` of output on `threads` threads streams
// it (through a scratch row of the job, stream_copy after the row's passes): from the bytes those
// threads keep in the caches on (stream_output_from(threads)). Rows of kRowsOwnScratch bytes and
// more, not fetched ahead, stream only from twice stream_output_from(), on any number of threads:
// below it their passes writing the output row directly were faster (32-48 MiB batches of 32-64 KiB
// rows: 1.0-1.5x on eight threads, 1.07-1.33x on two, 1.0-1.25x on one; streaming from a scratch
// row with normal stores slower than both). From 64 MiB the two were level on the whole (0.8-1.35x
// either way). Shorter rows keep the one threshold: writing directly gained on eight threads at 32
// MiB (1.06-1.2x), was mixed at 48 and 64 MiB (0.68-1.34x) and lost at 128 MiB (0.62-0.73x); on two
// or four threads rows of 256 to 1024 points lost (0.66-1.0x).
inline bool stream_rows(uint64_t out_bytes, size_t row_bytes, int threads) {
  if (row_bytes >= kRowsOwnScratch) return stream_output(out_bytes / 2, stream_output_from());
  return stream_output(out_bytes, stream_output_from(threads));
}

// The first pass of a row: radix r (the plan's first), span 1, reading src.
struct RowFirstPass {
  template <typename T>
  void operator()(const T* src, T* dst, int n, int r, typename cvec<T>::mask_t im, bool inverse,
                  PassSlice slice) const {
    rpass_first(src, dst, n, r, im, inverse, slice);
  }
};

// The steps of one plan, as row_c2c runs them (for rows without a two-step form): the passes of
// its schedule in order, a fused pair counted once. Step q reads the row (q == 0) or a scratch
// row and writes the next scratch row, or yrow (the last step, which also applies the scale). A
// step may run in slices (PassSlice), in any order and on any threads, once the step before it
// has finished: the bits are those of the whole step.
template <typename T>
class RowSteps {
 public:
  // pl = row_plan<T>(n, inverse); n row_engine_ok or a power of two from 16.
  RowSteps(const RowPlan<T>& pl, int n, bool inverse, T scale)
      : pl_(pl), n_(n), inverse_(inverse), scale_(scale),
        count_(pl.steps()), first_(pl.step_first.data()),
        span_(pl.step_span.data()) {
    assert(count_ >= 2);  // the first pass is never the last step: it does not scale
  }

  int count() const { return count_; }
  // Span Ls of step q: its butterflies read offsets k < Ls of blocks j, and vector t of its
  // PassSlice is the one at j*Ls + k = t*VC.
  int span(int q) const { return span_[q]; }
  // Blocks j of step q: n / (its radix (product of a fused pair) * Ls).
  int blocks(int q) const { return n_ / (q + 1 < count_ ? span_[q + 1] : n_); }

  // Runs `slice` of step q of the row xrow -> yrow with scratch rows s0, s1 (see row_c2c), the
  // first pass as `first` runs it.
  template <typename FirstPass = RowFirstPass>
  void run(int q, const T* xrow, T* yrow, T* s0, T* s1, PassSlice slice,
           const FirstPass& first = {}) const {
    // Steps alternate between two rows ending on yrow. Rows of up to kRowsOwnScratch bytes use
    // yrow itself when it is apart from xrow: three rows then compete for the level-1 data cache,
    // not four (one core: 1.1-1.3x on rows of 16 KiB, up to 1.15x on one row of 32 KiB, no gain
    // on smaller rows; rows of 64 KiB lose up to 10% in batches).
    const bool own = xrow != yrow && 2 * static_cast<size_t>(n_) * sizeof(T) <= kRowsOwnScratch;
    T* bufs[2] = {own ? yrow : s1, s0};
    const std::vector<int>& sched = pl_.sched;
    const int P = static_cast<int>(sched.size());
    const int p = first_[q], pe = last(q), r = sched[p], n = n_;
    const bool last_step = pe == P - 1;
    const T* src = p == 0 ? xrow : bufs[(count_ - q) & 1];
    T* dst = last_step ? yrow : bufs[(count_ - 1 - q) & 1];
    if (p == 0) {
      const bool inverse = inverse_;
      const typename cvec<T>::mask_t im = cvec<T>::imask(inverse);
      // n and r as ints, or as constants in a fixed step (with_fixed_step).
      const auto pass = [&](auto n, auto, auto r, auto, auto) {
        first(src, dst, n, r, im, inverse, slice);
      };
      if (!with_fixed_step<T, true>(n, 1, r, false, false, pass)) pass(n, 1, r, false, false);
    } else {
      later(p, pe, span_[q], last_step, src, dst, slice);
    }
  }

  // The last stage of step q: its first (a single stage) or the one after it (a fused pair).
  int last(int q) const {
    return q + 1 < count_ ? first_[q + 1] - 1 : static_cast<int>(pl_.sched.size()) - 1;
  }

 private:
  // A step after the first, of stages p to pe (one stage or a fused pair) at span Ls, from src to
  // dst, scaled when it is the last. Kept out of run, a template on the first pass, so that each
  // fixed step is compiled once per precision.
  void later(int p, int pe, int Ls, bool last_step, const T* src, T* dst, PassSlice slice) const {
    const int r = pl_.sched[p], n = n_;
    const bool inverse = inverse_;
    const typename cvec<T>::mask_t im = cvec<T>::imask(inverse);
    const T* tw = pl_.tab.data() + pl_.off[p];
    const T* twB = pl_.tab.data() + pl_.off[pe];
    // n, Ls, r and whether the step is a pair and the last one, as values or as constants in a
    // fixed step (with_fixed_step).
    const auto pass = [&](auto n, auto Ls, auto r, auto pair, auto last_step) {
      const T s = last_step ? scale_ : T(1);
      if (pair) {
        rpass_pair(src, dst, n, Ls, r, tw, twB, im, inverse, s, slice);
      } else {
        switch (r) {
          case 3: rpass3(src, dst, n, Ls, tw, inverse, s, slice); break;
          case 4: rpass4(src, dst, n, Ls, tw, im, s, slice); break;
          case 5: rpass5(src, dst, n, Ls, tw, inverse, s, slice); break;
          case 7: rpass7(src, dst, n, Ls, tw, inverse, s, slice); break;
          default: rpass8(src, dst, n, Ls, tw, im, inverse, s, slice);  // a lone 8 (row_schedule)
        }
      }
    };
    const bool pair = pe > p;
    if (!with_fixed_step<T, false>(n, Ls, r, pair, last_step, pass))
      pass(n, Ls, r, pair, last_step);
  }

  const RowPlan<T>& pl_;
  int n_;
  bool inverse_;
  T scale_;
  int count_;
  const int* first_;  // the plan's step_first and step_span
  const int* span_;
};

// yrow = scale * DFT(xrow) in the plan's direction. n must be row_engine_ok or a power of two
// from 16; pl = row_plan<T>(n, inverse). s0 and s1 are scratch rows of n complex values that
// overlap neither each other nor the rows; xrow == yrow is allowed (read first, written last),
// else the two must not overlap (yrow may hold intermediate passes). `first` runs the first pass
// as RowFirstPass does, from xrow or from wherever it forms the row. With RowFirstPass, a row
// whose length has a two-step form (16 to 128 points) runs in those two steps instead of the
// plan's steps, several times faster (row_two_step.hpp): s0 and s1 go unused, and the bits are
// not those of the steps. ahead (if any) asks for its next share after each step.
template <typename T, typename FirstPass = RowFirstPass>
void row_c2c(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale, T* s0,
             T* s1, const FirstPass& first = {}, RowAhead* ahead = nullptr) {
  if constexpr (std::is_same_v<FirstPass, RowFirstPass>)
    if (row_in_two_steps(xrow, yrow, n, pl.two_step_tw.data(), inverse, scale)) return;
  const RowSteps<T> steps(pl, n, inverse, scale);
  for (int q = 0; q < steps.count(); ++q) {
    steps.run(q, xrow, yrow, s0, s1, PassSlice{}, first);
    if (ahead) ahead->next();
  }
}

}  // namespace welkor::cpu_engine
