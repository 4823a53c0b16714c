#pragma once
// Plans of the row engine: the radix schedule of a length and its stage twiddles and roots, built
// once per (length, direction) and shared read-only by every thread.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/fft/row_passes.hpp"
#include "cpu/fft/table_cache.hpp"
#include "cpu/fft/unit_roots.hpp"

namespace welkor::cpu_engine {

template <typename T>
struct RowPlan {
  std::vector<int> sched;     // radices in stage order; their product is n
  std::vector<size_t> off;    // per stage: start of its twiddles in tab
  std::vector<T> tab;         // per stage after the first: (r - 1) * Ls complex twiddles in the
                              // order of stage_tw_at; one value of padding at the end (cmulp
                              // reads it)
  std::vector<T> rootr;       // per stage: cos(-+2*pi*e/r), e = 0 .. r - 1
  std::vector<T> rooti;       // the matching sines
  std::vector<size_t> roff;   // per stage: start of its roots
  // The steps of row_c2c (see RowSteps), worked out here once instead of on every row:
  std::vector<int> step_first;  // per step: its first stage
  std::vector<int> step_span;   // per step: the span Ls of its butterflies
  size_t bytes() const {
    return vector_bytes(sched, off, tab, rootr, rooti, roff, step_first, step_span);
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

// Radix 16 first when 2^6 divides n, radix 8 when 2^3 is all the power of two (1000 points:
// 8 5 5 5 ran 1.3-1.8x faster than 4 2 5 5 5 on one core), else radix 4 (a first pass has no
// stage twiddles). The rest of the power of two goes in the fewest fused pairs of 8s and 4s (a
// lone 8, 4 or 2 last), then 3s, 5s, 7s. In double precision six bits go as a fused 4 x 4 and a
// lone 4: the 8 x 8 pass's 64 vectors of four doubles spill from the registers (1024 points:
// 16 x 8 x 8 measured 1.1-1.3x slower than 16 x 4 x 4 x 4 on one core, while single precision
// gains 1.2x from it).
template <typename T>
std::vector<int> row_schedule(int n) {
  std::vector<int> s;
  int e = 0;
  for (int m = n; m > 0 && m % 2 == 0; m /= 2) ++e;
  const int first = e >= 6 ? 16 : e == 3 ? 8 : 4;
  s.push_back(first);
  e -= __builtin_ctz(first);  // the bits the first pass takes
  const int pairs = (e + 5) / 6;  // each pair takes 4 to 6 of the bits, in shares as even as can be
  for (int i = 0; i < pairs && e > 0; ++i) {
    const int bits = (e + (pairs - i) - 1) / (pairs - i);
    e -= bits;
    switch (bits) {
      case 1: s.push_back(2); break;
      case 2: s.push_back(4); break;
      case 3: s.push_back(8); break;
      case 4: s.insert(s.end(), {4, 4}); break;
      case 5: s.insert(s.end(), {8, 4}); break;
      default:
        if (sizeof(T) == 8)
          s.insert(s.end(), {4, 4, 4});
        else
          s.insert(s.end(), {8, 8});
    }
  }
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
// fused pass: pairs of 8s and 4s from the schedule, and 3 x 3 (fused 5s and 7s measured no
// faster than their single passes).
inline bool row_pass_fuses(int r, int next) {
  return (r == next && (r == 4 || r == 8 || r == 3)) || (r == 8 && next == 4);
}

// The last stage of the pass that starts at stage p of schedule s: p + 1 for a fused pair (never
// the first pass), else p.
inline size_t pass_end(const std::vector<int>& s, size_t p) {
  return p > 0 && p + 1 < s.size() && row_pass_fuses(s[p], s[p + 1]) ? p + 1 : p;
}

// Estimated time of one row_c2c of length n (row_engine_ok or a power of two from 16), in
// nanoseconds of one core: per pass, n times the pass's cost per element on rows of 8192 to
// 32768 (the convolution lengths it chooses between). Passes follow row_c2c: the first alone,
// then stages fused in pairs where row_pass_fuses. The costs of radices 5 and 7 per element are
// about those of radix 3, so smooth lengths with those factors beat the next power of two. One
// estimate serves both precisions (it picks lengths by n alone): the single-precision schedule.
inline double row_cost(int n) {
  const std::vector<int> s = row_schedule<float>(n);
  double per_element = s[0] == 4 ? 1.15 : 1.55;  // a first 8 costs about a first 16
  for (size_t p = 1; p < s.size(); p = pass_end(s, p) + 1) {
    const int r = s[p];
    if (pass_end(s, p) > p) {
      const int rr = r * s[p + 1];
      per_element += rr == 9 ? 1.6 : rr == 16 ? 1.95 : rr == 32 ? 2.3 : 2.5;  // 64
    } else {
      per_element += r == 2 ? 0.9 : r == 4 ? 0.75 : r == 8 ? 1.0 : 1.05;  // 3, 5, 7
    }
  }
  return per_element * n;
}

template <typename T>
std::unique_ptr<RowPlan<T>> build_row_plan(int n, bool inverse) {
  const int64_t dir = inverse ? 1 : -1;
  auto pl = std::make_unique<RowPlan<T>>();
  pl->sched = row_schedule<T>(n);
  size_t Ls = 1;
  for (size_t p = 0; p < pl->sched.size(); ++p) {
    const int r = pl->sched[p];
    pl->off.push_back(pl->tab.size());
    pl->roff.push_back(pl->rootr.size());
    const UnitRoots root(r);
    for (int e = 0; e < r; ++e) {
      const std::complex<double> w = root(dir * e);
      pl->rootr.push_back(static_cast<T>(w.real()));
      pl->rooti.push_back(static_cast<T>(w.imag()));
    }
    if (p > 0) {
      const size_t base = pl->tab.size();
      pl->tab.resize(base + static_cast<size_t>(r - 1) * 2 * Ls);
      const UnitRoots stage_root(static_cast<int64_t>(r) * static_cast<int64_t>(Ls));
      for (int a = 1; a < r; ++a)
        for (size_t ii = 0; ii < Ls; ++ii) {
          const std::complex<double> w = stage_root(dir * a * static_cast<int64_t>(ii));
          T* v = pl->tab.data() + base + stage_tw_at<T>(r, ii, a);
          v[0] = static_cast<T>(w.real());
          v[1] = static_cast<T>(w.imag());
        }
    }
    Ls *= static_cast<size_t>(r);
  }
  pl->tab.push_back(T(0));
  int span = 1;
  for (size_t p = 0; p < pl->sched.size(); p = pass_end(pl->sched, p) + 1) {
    pl->step_first.push_back(static_cast<int>(p));
    pl->step_span.push_back(span);
    for (size_t i = p; i <= pass_end(pl->sched, p); ++i) span *= pl->sched[i];
  }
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
