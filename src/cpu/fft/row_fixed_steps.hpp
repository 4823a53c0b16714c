#pragma once
// Row-engine steps compiled for one row length, span and radix: their strides and loop bounds
// become constants. A fused 8 x 8 step reads 64 streams; with the length known at run time only,
// the address arithmetic of those loads and stores took the ports its floating-point work needs
// (one core, batches of 16 rows of 256-4096 points and one row of 4096, medians of 7
// alternated processes: double 1.09-1.14x, float 1.02-1.1x faster). The passes compute the same
// values either way, and a test holds each fixed step to the general passes' bits and the shape
// list below to the row schedules.
#include <type_traits>

namespace welkor::cpu_engine {

// A step of rows of N points: span Ls (1 for the first pass), radix R (of each stage of a pair),
// whether it is a fused pair and whether it is the row's last step (the one that scales). Pair
// and Last as constants leave each copy only the code its step runs.
template <int N, int Ls, int R, bool Pair = false, bool Last = false>
struct StepShape {};

// flatten: the passes, unrolled, are far past the inliner's limits; without it the constants
// would stop at the first call and the copy would be the general code again.
template <int N, int Ls, int R, bool Pair, bool Last, typename Pass>
__attribute__((flatten)) void run_fixed_step(const Pass& pass) {
  pass(std::integral_constant<int, N>{}, std::integral_constant<int, Ls>{},
       std::integral_constant<int, R>{}, std::bool_constant<Pair>{}, std::bool_constant<Last>{});
}

// Runs the shape's step if the step (n, ls, r, pair, last) is it and it is a first pass as First
// says.
template <bool First, int N, int Ls, int R, bool Pair, bool Last, typename Pass>
bool try_step_shape(int n, int ls, int r, bool pair, bool last, const Pass& pass,
                    StepShape<N, Ls, R, Pair, Last>) {
  if constexpr (First == (Ls == 1)) {
    if (n == N && ls == Ls && r == R && pair == Pair && last == Last) {
      run_fixed_step<N, Ls, R, Pair, Last>(pass);
      return true;
    }
  }
  return false;
}

// Only targets that ask for the fixed copies (WELKOR_FIXED_ROW_STEPS: the module, and the test of
// the copies' bits) compile them; each copy costs seconds of compile time in every translation
// unit that runs rows. Sanitizer builds, which test and do not time, run the general passes alone
// (compiling each fixed copy with checks on every access took minutes).
#if defined(WELKOR_FIXED_ROW_STEPS) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
constexpr bool kFixedSteps = true;
#else
constexpr bool kFixedSteps = false;
#endif

// Runs pass(n, Ls, r, pair, last) with the five as constants when they are the shape of a step of
// the schedule (row_schedule) of a row of one of the lengths listed below in T, a first
// pass or a later one as First says, and returns whether it did. The steps of other lengths keep
// one general instance per pass: each fixed shape is a copy of its pass's code.
template <typename T, bool First, typename Pass>
bool with_fixed_step(int n, int Ls, int r, bool pair, bool last, const Pass& pass) {
  const auto any = [&](auto... shapes) {
    if constexpr (kFixedSteps)
      return (try_step_shape<First>(n, Ls, r, pair, last, pass, shapes) || ...);
    else
      return false;
  };
  constexpr bool kPair = true, kLast = true;
  // The same in both precisions: 64 and 128 (the columns of the four-step splits of double 2^13
  // and of 2^15; whole rows of these lengths run in two steps, row_two_step.hpp), 256, 500 (the
  // half-length row of real rows of 1000), 512, 1000, 1024, 2048 (the half-length row of real
  // rows of 4096). Float rows of 1000 on the general passes ran 0.91x as fast once 500 had fixed
  // steps; with their own, 1.1x faster.
  const auto common = [&](auto... more) {
    return any(StepShape<64, 1, 4>{}, StepShape<64, 4, 4, kPair, kLast>{},  // 4 | 4 x 4
               StepShape<128, 1, 8>{}, StepShape<128, 8, 4, kPair, kLast>{},  // 8 | 4 x 4
               StepShape<256, 1, 16>{}, StepShape<256, 16, 4, kPair, kLast>{},  // 16 | 4 x 4
               StepShape<500, 1, 4>{}, StepShape<500, 4, 5>{}, StepShape<500, 20, 5>{},  // 4 | 5 | 5
               StepShape<500, 100, 5, !kPair, kLast>{},                                  //   | 5
               StepShape<512, 1, 8>{}, StepShape<512, 8, 8, kPair, kLast>{},    // 8 | 8 x 8
               StepShape<1000, 1, 8>{}, StepShape<1000, 8, 5>{},  // 8 | 5 | 5 | 5
               StepShape<1000, 40, 5>{}, StepShape<1000, 200, 5, !kPair, kLast>{},
               StepShape<1024, 1, 16>{}, StepShape<1024, 16, 8, kPair, kLast>{},  // 16 | 8 x 8
               StepShape<2048, 1, 8>{}, StepShape<2048, 8, 4, kPair, !kLast>{},  // 8 | 4 x 4 |
               StepShape<2048, 128, 4, kPair, kLast>{},                          //   4 x 4
               more...);
  };
  if constexpr (std::is_same_v<T, double>)  // 4096: 8 | 8 x 8 | 8
    return common(StepShape<4096, 1, 8>{}, StepShape<4096, 8, 8, kPair, !kLast>{},
                  StepShape<4096, 512, 8, !kPair, kLast>{});
  else  // 4096: 16 | 4 x 4 | 4 x 4
    return common(StepShape<4096, 1, 16>{}, StepShape<4096, 16, 4, kPair, !kLast>{},
                  StepShape<4096, 256, 4, kPair, kLast>{});
}

}  // namespace welkor::cpu_engine
