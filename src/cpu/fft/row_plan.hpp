#pragma once
// Plans of the row engine: the radix schedule of a length and its stage twiddles and roots, built
// once per (length, direction) and shared read-only by every thread.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/fft/row_passes.hpp"
#include "cpu/fft/row_two_step.hpp"
#include "cpu/fft/table_cache.hpp"
#include "cpu/fft/unit_roots.hpp"

namespace welkor::cpu_engine {

template <typename T>
struct RowPlan {
  std::vector<int> sched;     // radices in stage order; their product is n
  std::vector<size_t> off;    // per stage: start of its twiddles in tab
  std::vector<T> tab;         // per stage after the first: (r - 1) * Ls complex twiddles in the
                              // order of stage_tw_at (split_tw_at for pairs on svec); one value
                              // of padding at the end (cmulp reads it)
  // The steps (see RowSteps), worked out here once instead of on every row:
  std::vector<int> step_first;  // per step: its first stage
  std::vector<int> step_span;   // per step: the span Ls of its butterflies
  std::vector<T> two_step_tw;   // rows with a two-step form: its twiddles (two_step_twiddles)
  int steps() const { return static_cast<int>(step_first.size()); }
  size_t bytes() const {
    return vector_bytes(sched, off, tab, step_first, step_span, two_step_tw);
  }
};

// Lengths the row engine takes: multiples of 4 from 16 on whose odd part is 3^a 5^b 7^c.
inline bool row_engine_ok(int n) {
  if (n <= 15 || n % 4 != 0) return false;
  n >>= __builtin_ctz(n);
  while (n % 3 == 0) n /= 3;  // constant divisors: multiplications, not divisions (every call asks)
  while (n % 5 == 0) n /= 5;
  while (n % 7 == 0) n /= 7;
  return n == 1;
}

// The power of two 2^e: a first pass of radix 8 when e is odd, 16 when it is even (1000 points:
// 8 5 5 5 ran 1.3-1.8x faster than 4 2 5 5 5 on one core; a first pass has no stage twiddles),
// then fused pairs of 4 x 4 or 8 x 8, the 4 x 4 pairs first. Per bit these cost about the same
// in either precision, while fused 8 x 4 and lone 8 or 2 passes cost up to 1.3x more (one core:
// 512 points as 8 | 8 x 8 ran 1.08-1.1x faster than 16 | 8 x 4, 128 as 8 | 4 x 4 1.06-1.13x
// faster than 16 | 8, double 1024 as 16 | 8 x 8 1.13x faster than 16 | 4 x 4 | 4). Short powers:
// 2^4 as 4 | 4, 2^5 as 8 | 4, 2^6 as 4 | 4 x 4 (1.1x over 16 | 4). Double rows of 2^12 points
// (64 KiB, past the level-1 data cache) run 1.13x faster as 8 | 8 x 8 | 8 than as
// 16 | 4 x 4 | 4 x 4; every double length whose power of two is 2^12 takes that form (measured
// on 4096 alone). Then 3s, 5s, 7s.
template <typename T>
std::vector<int> row_schedule(int n) {
  const int e = __builtin_ctz(static_cast<unsigned>(n));
  const bool lone_last = sizeof(T) == 8 && e == 12;  // the lone 8 of 8 | 8 x 8 | 8
  int first = e % 2 == 0 ? 4 : 3;  // bits of the first pass
  if (e <= 3)
    first = e;
  else if (e == 4 || e == 6)
    first = 2;
  else if (lone_last)
    first = 3;
  std::vector<int> s{1 << first};
  const int rest = e - first - (lone_last ? 3 : 0);  // even, from e = 6 on
  if (rest == 2) s.push_back(4);
  const int pairs = rest >= 4 ? (rest + 5) / 6 : 0;
  const int wide = (rest - 4 * pairs) / 2;  // pairs of 8 x 8; the others 4 x 4
  for (int i = 0; i < pairs; ++i) {
    const int r = i < pairs - wide ? 4 : 8;
    s.insert(s.end(), {r, r});
  }
  if (lone_last) s.push_back(8);
  int rem = n;
  while (rem % 2 == 0) rem /= 2;
  for (int r : {3, 5, 7})
    while (rem % r == 0) {
      s.push_back(r);
      rem /= r;
    }
  return s;
}

// Whether the pass after the first of radix r, followed by a stage of radix next, runs as one
// fused pass: the schedule's pairs of 4s and of 8s, and 3 x 3 (fused 5s and 7s measured no
// faster than their single passes).
inline bool row_pass_fuses(int r, int next) {
  return r == next && (r == 4 || r == 8 || r == 3);
}

// The last stage of the pass that starts at stage p of schedule s: p + 1 for a fused pair (never
// the first pass), else p.
inline size_t pass_end(const std::vector<int>& s, size_t p) {
  return p > 0 && p + 1 < s.size() && row_pass_fuses(s[p], s[p + 1]) ? p + 1 : p;
}

// Estimated time of one row_c2c of length n (row_engine_ok or a power of two from 16), in
// nanoseconds of one core on a single-precision row: per pass, n times its cost per element.
// Passes follow row_c2c: the first alone, then stages fused in pairs where row_pass_fuses. The
// costs: each pass timed alone on rows of 4096 to 32768 points as a chirp-z convolution runs
// them (one core, the first pass reading a product), the mean of single precision and half of
// double, then fitted to the times of whole convolutions at all 175 of those lengths in both
// precisions (the 8 x 8 pairs gain a fifth for what power-of-two rows lose past the level-2
// cache). One estimate serves both precisions (the length is chosen by n alone), using the
// single-precision schedule.
inline double row_cost(int n) {
  const std::vector<int> s = row_schedule<float>(n);
  double per_element = s[0] == 16 ? 0.463 : s[0] == 8 ? 0.433 : 0.225;
  for (size_t p = 1; p < s.size(); p = pass_end(s, p) + 1) {
    const int r = s[p];
    if (pass_end(s, p) > p)
      per_element += r == 3 ? 0.447 : r == 4 ? 0.389 : 0.639;  // 8 x 8
    else
      per_element += r == 3 ? 0.296 : r == 4 ? 0.245 : r == 5 ? 0.3 : 0.319;  // 7
  }
  return per_element * n;
}

template <typename T>
std::unique_ptr<RowPlan<T>> build_row_plan(int n, bool inverse) {
  const int64_t dir = inverse ? 1 : -1;
  auto pl = std::make_unique<RowPlan<T>>();
  pl->sched = row_schedule<T>(n);
  std::vector<bool> split(pl->sched.size());  // per stage: in a pair on svec (pair_splits)
  int span = 1;
  for (size_t p = 0; p < pl->sched.size(); p = pass_end(pl->sched, p) + 1) {
    pl->step_first.push_back(static_cast<int>(p));
    pl->step_span.push_back(span);
    if (pass_end(pl->sched, p) > p && pair_splits<T>(n, pl->sched[p], span))
      split[p] = split[p + 1] = true;
    for (size_t i = p; i <= pass_end(pl->sched, p); ++i) span *= pl->sched[i];
  }
  size_t Ls = 1;
  for (size_t p = 0; p < pl->sched.size(); ++p) {
    const int r = pl->sched[p];
    pl->off.push_back(pl->tab.size());
    if (p > 0) {
      const size_t base = pl->tab.size();
      pl->tab.resize(base + static_cast<size_t>(r - 1) * 2 * Ls);
      const UnitRoots stage_root(static_cast<int64_t>(r) * static_cast<int64_t>(Ls));
      for (int a = 1; a < r; ++a)
        for (size_t ii = 0; ii < Ls; ++ii) {
          const std::complex<double> w = stage_root(dir * a * static_cast<int64_t>(ii));
          constexpr size_t W = svec<T, false>::VC;
          T* v = pl->tab.data() + base;
          if (split[p]) {
            v += split_tw_at<T>(r, ii, a) + svec<T, false>::lane[ii % W];
            v[W] = static_cast<T>(w.imag());
          } else {
            v += stage_tw_at<T>(r, ii, a);
            v[1] = static_cast<T>(w.imag());
          }
          v[0] = static_cast<T>(w.real());
        }
    }
    Ls *= static_cast<size_t>(r);
  }
  pl->tab.push_back(T(0));
  pl->two_step_tw = two_step_twiddles<T>(n, dir);
  return pl;
}

// The cached plan of (n, direction); n's odd part must be 3^a 5^b 7^c (callers: row_engine_ok
// lengths and powers of two from 16).
template <typename T>
const RowPlan<T>& row_plan(int n, bool inverse) {
  const int64_t key = 2 * static_cast<int64_t>(n) + (inverse ? 1 : 0);
  return cached_table<RowPlan<T>>(key, [&] { return std::move(*build_row_plan<T>(n, inverse)); });
}

}  // namespace welkor::cpu_engine
