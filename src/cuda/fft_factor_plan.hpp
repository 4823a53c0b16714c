#pragma once
// Launch shape of a two-factor FFT of length L = a * b on a device with `cap` bytes of opt-in
// shared memory, decided from the length, precision and limit alone (no device work), so the
// launchers and their tests read the same answer.
#include <algorithm>
#include <cmath>
#include <optional>

#include "codegen/fft/two_factor.hpp"

namespace welkor::cuda {

// Stage 1 runs b-point transforms (t1 per block of tpf1 threads, grid a / t1 per row); stage 2
// runs a-point transforms (t2 per block of tpf2 threads, grid b / t2 per row). In the fused real
// forward plan stage 2 is the mirror stage: 2 * t2 transforms per block, grid b / (2 t2) + 1.
struct FactorPlan {
  int a, b;
  int t1, tpf1;
  int t2, tpf2;
};

namespace factor_plan_detail {

// Whether t transforms of length L fit one block.
inline bool fits(int t, int L, bool dbl, long long cap) {
  return 1LL * codegen::factor_shared_elems(t, L) * (dbl ? 16 : 8) <= cap;
}

// Threads per block of a stage over `elems` complex values.
inline int stage_threads(int elems, bool dbl) {
  if (dbl) return elems <= 1023 ? 128 : std::min(elems >> 3, 1024);
  return codegen::factor_block_threads(elems);
}

// Transforms of length L per block: the largest t of 16, 8, 4, 2 that divides `count` and for
// which per * t of them fit; 1 when none does.
inline int stage_columns(int count, int L, bool dbl, long long cap, int per) {
  for (int t : {16, 8, 4, 2})
    if (count % t == 0 && fits(per * t, L, dbl, cap)) return t;
  return 1;
}

// L = a * b with a the largest divisor up to sqrt(L) for which one a-point and one b-point
// transform fit a block; none when no divisor does.
inline std::optional<FactorPlan> split(int L, bool dbl, long long cap) {
  int a = int(std::sqrt(double(L)));
  while (1LL * a * a > L) --a;
  while (1LL * (a + 1) * (a + 1) <= L) ++a;
  for (; a >= 2; --a)
    if (L % a == 0 && fits(1, a, dbl, cap) && fits(1, L / a, dbl, cap)) {
      FactorPlan p{a, L / a, 1, 0, 1, 0};
      p.t1 = stage_columns(a, p.b, dbl, cap, 1);
      p.tpf1 = stage_threads(p.t1 * p.b, dbl);
      return p;
    }
  return std::nullopt;
}

}  // namespace factor_plan_detail

// The complex transform of length L; none when no split fits.
inline std::optional<FactorPlan> plan_fft_factor(int L, bool dbl, long long cap) {
  using namespace factor_plan_detail;
  auto p = split(L, dbl, cap);
  if (p) {
    p->t2 = stage_columns(p->b, p->a, dbl, cap, 1);
    p->tpf2 = stage_threads(p->t2 * p->a, dbl);
  }
  return p;
}

// The fused forward real transform of even length 2M (first stage over M complex points, then
// the mirror stage); none when M has no split or its second factor is odd.
inline std::optional<FactorPlan> plan_rfft_fused(int M, bool dbl, long long cap) {
  using namespace factor_plan_detail;
  auto p = split(M, dbl, cap);
  if (!p || p->b % 2) return std::nullopt;
  p->t2 = stage_columns(p->b / 2, p->a, dbl, cap, 2);
  p->tpf2 = stage_threads(2 * p->t2 * p->a, dbl);
  return p;
}

}  // namespace welkor::cuda
