#pragma once
// The row engine's driver: one contiguous complex row through the passes of its plan.
#include <cstddef>

#include "cpu/fft/row_passes.hpp"
#include "cpu/fft/row_plan.hpp"

namespace welkor::cpu_engine {

// Values left between the scratch rows of one job: rows whose starts are a multiple of 4 KiB
// apart make a pass's loads alias its stores in the CPU's address disambiguation.
constexpr size_t kScratchGap = 40;

// Longest row, in bytes, that serves as its own scratch row (see row_c2c).
constexpr size_t kRowsOwnScratch = 32768;

// The first pass of a row: radix r (16 or 4, the plan's first), span 1, reading src.
struct RowFirstPass {
  template <typename T>
  void operator()(const T* src, T* dst, int n, int r, typename cvec<T>::mask_t im,
                  bool inverse) const {
    if (r == 16)
      rpass16_first(src, dst, n, im, inverse);
    else
      rpass4_first(src, dst, n, im, inverse);
  }
};

// yrow = scale * DFT(xrow) in the plan's direction. n must be row_engine_ok or a power of two
// from 16; pl = row_plan<T>(n, inverse). s0 and s1 are scratch rows of n complex values that
// overlap neither each other nor the rows; xrow == yrow is allowed (read first, written last),
// else the two must not overlap (yrow may hold intermediate passes). `first` runs the first pass
// as RowFirstPass does, from xrow or from wherever it forms the row.
template <typename T, typename FirstPass = RowFirstPass>
void row_c2c(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale, T* s0,
             T* s1, const FirstPass& first = {}) {
  const std::vector<int>& sched = pl.sched;
  const int P = static_cast<int>(sched.size());
  const typename cvec<T>::mask_t im = cvec<T>::imask(inverse);
  const T* tab = pl.tab.data();
  // Passes that run, fused pairs counted once.
  int passes = 0;
  for (size_t p = 0; p < sched.size(); p = pass_end(sched, p) + 1) ++passes;
  // Passes alternate between two rows ending on yrow. Rows of up to kRowsOwnScratch bytes use
  // yrow itself when it is apart from xrow: three rows then compete for the level-1 data cache,
  // not four (one core: 1.1-1.3x on rows of 16 KiB, up to 1.15x on one row of 32 KiB, no gain on
  // smaller rows; rows of 64 KiB lose up to 10% in batches).
  const bool own = xrow != yrow && 2 * static_cast<size_t>(n) * sizeof(T) <= kRowsOwnScratch;
  T* bufs[2] = {own ? yrow : s1, s0};
  int Ls = 1;
  for (int p = 0, q = 0; p < P; ++q) {
    const int r = sched[p];
    const int pe = static_cast<int>(pass_end(sched, p));
    const T* src = p == 0 ? xrow : bufs[(passes - q) & 1];
    T* dst = pe == P - 1 ? yrow : bufs[(passes - 1 - q) & 1];
    const T s = pe == P - 1 ? scale : T(1);
    const T* tw = tab + pl.off[p];
    if (p == 0) {
      first(src, dst, n, r, im, inverse);
    } else if (pe > p) {
      rpass_pair(src, dst, n, Ls, r, sched[pe], tw, tab + pl.off[pe], im, inverse, s);
    } else {
      switch (r) {
        case 2: rpass2(src, dst, n, Ls, tw, s); break;
        case 3: rpass3(src, dst, n, Ls, tw, inverse, s); break;
        case 4: rpass4(src, dst, n, Ls, tw, im, s); break;
        case 5: rpass5(src, dst, n, Ls, tw, inverse, s); break;
        case 7: rpass7(src, dst, n, Ls, tw, inverse, s); break;
        case 8: rpass8(src, dst, n, Ls, tw, im, inverse, s); break;
        default:
          rpassR(src, dst, n, r, Ls, tw, pl.rootr.data() + pl.roff[p], pl.rooti.data() + pl.roff[p], s);
      }
    }
    for (; p <= pe; ++p) Ls *= sched[p];
  }
}

}  // namespace welkor::cpu_engine
