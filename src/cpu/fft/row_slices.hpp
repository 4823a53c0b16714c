#pragma once
// Rows transformed across the job pool step by step, for batches with fewer rows than the pool has
// threads. The steps of a row (RowSteps) run in phases of one pool run each, every thread taking
// one part of the row through all steps of a phase:
//  - phase A, step 0 (and step 1): part p owns the blocks j of each step with j mod mA in its
//    range, mA the blocks of the phase's last step. A block's inputs are outputs of blocks of the
//    step before with the same j mod mA, so a part reads only what it wrote itself. (Not more
//    steps: a third would write the row the first read, in places other parts may still read.)
//  - one phase per step up to the cut, each step cut into contiguous slices;
//  - phase B, the steps from the cut on: part p owns the offsets with k mod LB in its range, LB
//    the span of the cut step. Every step reads and writes offsets k mod its span, a multiple of
//    LB, so again a part reads only what it wrote (in every buffer, so no part overwrites what
//    another still reads).
// A row thus crosses between the threads' caches once per phase. Each butterfly computes what it
// computes in the whole step, so a row gets the same bits whether it runs this way, whole on one
// thread, or inside any batch. (Rows with a two-step form, row_two_step.hpp, compute other bits
// whole; at 128 points and fewer, no span holds the kPartLines lines of two parts, so they are
// never cut.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "cpu/fft/cache_size.hpp"
#include "cpu/fft/jobs.hpp"
#include "cpu/fft/pool.hpp"
#include "cpu/fft/row_engine.hpp"

namespace welkor::cpu_engine {

// Calls f(lo, hi) for the ranges [lo, hi) of [0, count) whose residue mod `mod` lies in [r0, r1).
template <typename F>
inline void for_residues(size_t mod, size_t r0, size_t r1, size_t count, F&& f) {
  for (size_t base = 0; base + r0 < count; base += mod) f(base + r0, std::min(base + r1, count));
}

// Part p of `parts` of `units` units, as [first, last) in units.
inline std::pair<size_t, size_t> even_part(size_t units, int p, int parts) {
  return {units * p / parts, units * (p + 1) / parts};
}

// The phases of the steps of one plan, each cut into `parts` parts; parts < 2 means no split
// (the row is too short for it).
template <typename T>
class RowSplit {
 public:
  static constexpr size_t VC = cvec<T>::VC;
  // Complex values per cache line. Parts that write lines next to each other's slow each other
  // down (the cores also fetch lines in pairs), so phase B gives each part at least
  // kPartLines lines in every period, and a single step each part at least kStepUnit vectors.
  static constexpr size_t kLine = kCacheLineBytes / (2 * sizeof(T));
  static constexpr size_t kPartLines = 8;
  static constexpr size_t kStepUnit = 16;

  // Up to `want` parts, by the phases of least estimated time for a transform of row_ns
  // nanoseconds on one thread: kPhaseNs per phase, row_ns / parts, and kRangeNs per
  // contiguous range of vectors a part runs in a step.
  RowSplit(const RowSteps<T>& steps, int want, double row_ns) : steps_(steps) {
    const int count = steps.count();
    for (int a = 1; a <= 2; ++a)
      for (int cut = a; cut < count; ++cut) {
        // Phase A of two steps cuts step 0 at whole vectors of its columns (mA of them a
        // multiple of VC); of one step, the last part takes the columns past the last vector.
        const size_t ma = steps.blocks(a - 1), lb = steps.span(cut);
        if (a == 2 && ma % VC != 0) continue;
        size_t p = std::min<size_t>(static_cast<size_t>(want), (ma + VC - 1) / VC);
        for (int q = a; q < cut; ++q) p = std::min(p, vectors(q) / kStepUnit);
        p = std::min(p, lb / (kPartLines * kLine));
        if (p < 2) continue;
        size_t ranges = cut - a;
        for (int q = 0; q < a; ++q) ranges += steps.blocks(q) / ma;
        for (int q = cut; q < count; ++q) ranges += vectors(q) * VC / lb;
        const int runs = 2 + cut - a;
        const double ns = runs * kPhaseNs + row_ns / static_cast<double>(p) +
                          static_cast<double>(ranges) * kRangeNs;
        const bool longer_b = lb > static_cast<size_t>(steps.span(cut_));
        if (parts_ >= 2 && (ns > ns_ || (ns == ns_ && !longer_b))) continue;
        parts_ = static_cast<int>(p);
        runs_ = runs;
        ns_ = ns;
        a_ = a;
        cut_ = cut;
      }
  }

  // Estimated time of one transform so cut, in nanoseconds.
  double ns() const { return ns_; }
  explicit operator bool() const { return parts_ >= 2; }
  int parts() const { return parts_; }
  // Pool runs of one transform: phase A, the single steps, phase B.
  int runs() const { return runs_; }

  // Part p of run i (0 .. runs()-1) of the row xrow -> yrow with scratch rows s0, s1, the first
  // pass as `first` runs it (see RowSteps::run).
  template <typename FirstPass = RowFirstPass>
  void run(int i, int p, const T* xrow, T* yrow, T* s0, T* s1, const FirstPass& first = {}) const {
    if (i == 0) {
      // Block j of step q is vectors j*L/VC .. (j+1)*L/VC (columns j for L = 1, VC a vector).
      // One step has a single period, whose last part also takes the partial last vector, if any.
      const auto [r0, r1] = a_residues(p);
      const size_t ma = steps_.blocks(a_ - 1);
      for (int q = 0; q < a_; ++q) {
        const size_t L = steps_.span(q);
        const PassSlice sl{r0 * L / VC, (r1 * L + VC - 1) / VC, a_ == 1 ? SIZE_MAX : ma * L / VC};
        steps_.run(q, xrow, yrow, s0, s1, sl, first);
      }
    } else if (i + 1 < runs_) {
      const int q = a_ + i - 1;
      const size_t v = vectors(q);
      const auto [u0, u1] = even_part(v / kStepUnit, p, parts_);
      const PassSlice sl{u0 * kStepUnit, p + 1 == parts_ ? v : u1 * kStepUnit};
      steps_.run(q, xrow, yrow, s0, s1, sl);
    } else {
      // Vector t of a step is the offsets t*VC .. of its blocks, k mod LB at t*VC mod LB.
      const auto [r0, r1] = b_residues(p);
      const size_t lb = steps_.span(cut_);
      for (int q = cut_; q < steps_.count(); ++q)
        steps_.run(q, xrow, yrow, s0, s1, PassSlice{r0 / VC, r1 / VC, lb / VC});
    }
  }

  // Calls f(lo, hi) for the ranges of elements of [0, count) that part p writes last (the output
  // of the last step in phase B).
  template <typename F>
  void last_writes(int p, size_t count, F&& f) const {
    const auto [r0, r1] = b_residues(p);
    for_residues(steps_.span(cut_), r0, r1, count, f);
  }

 private:
  size_t vectors(int q) const {
    return static_cast<size_t>(steps_.blocks(q)) * steps_.span(q) / VC;
  }
  std::pair<size_t, size_t> a_residues(int p) const {
    const size_t ma = steps_.blocks(a_ - 1);
    const auto [u0, u1] = even_part((ma + VC - 1) / VC, p, parts_);
    return {u0 * VC, std::min(u1 * VC, ma)};
  }
  std::pair<size_t, size_t> b_residues(int p) const {
    const size_t lb = steps_.span(cut_);
    const size_t unit = lb % (2 * kLine) == 0 ? 2 * kLine : lb % kLine == 0 ? kLine : VC;
    const auto [u0, u1] = even_part(lb / unit, p, parts_);
    return {u0 * unit, u1 * unit};
  }

  const RowSteps<T>& steps_;
  int a_ = 1;    // steps of phase A
  int cut_ = 1;  // first step of phase B
  int parts_ = 1;
  int runs_ = 0;
  double ns_ = 0;
};

// Parts per row to ask of a RowSplit for `rows` rows of `work` samples each (the work that
// sliced_pays is then asked with): the pool's threads shared among them, 0 (no split) for a
// serial caller, a batch that fills the pool with whole rows, or rows of kSlicedRowNs of work or
// less: those, the smallest calls among them, build no split and ask nothing of the pool.
template <typename T>
int sliced_want(int64_t rows, int64_t work) {
  if (rows <= 0 || batch_ns<T>(1, work) <= kSlicedRowNs || fft_serial_flag())
    return 0;
  const int pool = Pool::get().threads();
  return rows < pool ? static_cast<int>(pool / rows) : 0;
}

// True when `rows` rows of `work` samples each (cost model of jobs.hpp) cut as `split` (its
// estimate made for `work`, the same whole-row cost) are done sooner than as whole rows, one per
// thread.
template <typename T>
bool sliced_pays(int64_t rows, int64_t work, double split_ns) {
  const int64_t whole_threads = std::min<int64_t>(rows, batch_threads<T>(rows, work));
  const int64_t rounds = (rows + whole_threads - 1) / whole_threads;
  const double whole_ns = static_cast<double>(rounds) * batch_ns<T>(1, work);
  return split_ns * kSlicedMargin < whole_ns;
}

// Runs phase(r, p) for every part p of every row r < rows, as one pool run.
template <typename Phase>
void run_parts(int64_t rows, int parts, const Phase& phase) {
  Pool::get().run(static_cast<int>(rows * parts), [&](int j) { phase(j / parts, j % parts); });
}

// The row engine's transform of rows 0 .. rows-1, xrow(r) -> yrow(r), in the phases of `split`;
// scratch(r) holds row r's two scratch rows of n complex values, kScratchGap apart.
template <typename T, typename X, typename Y, typename S>
void row_c2c_sliced(const RowSplit<T>& split, int n, int64_t rows, X xrow, Y yrow, S scratch) {
  const size_t gap = 2 * static_cast<size_t>(n) + kScratchGap;
  for (int i = 0; i < split.runs(); ++i)
    run_parts(rows, split.parts(), [&](int64_t r, int p) {
      split.run(i, p, xrow(r), yrow(r), scratch(r), scratch(r) + gap);
    });
}

}  // namespace welkor::cpu_engine
