#pragma once
// The real split fused into stage 2 of the four-step transform of a long half-length row. Bin
// k = k1 + n1*k2 of the half-length transform comes from stage-2 column k1, and its mirror
// m - k = (n1 - k1) + n1*(n2 - 1 - k2) from column n1 - k1 (column 0 mirrors itself, rows k2 and
// n2 - k2). So a job transforms a block of columns together with its mirror block and recombines
// the two from its scratch rows straight into the output bins: no transposed store of the
// half-length spectrum and no split pass over the row after it, which on one core cost about as
// much as the split itself. Each pair of bins gets the operations rfft_split gives it (the vector
// formula, or the scalar one for the pairs that rfft_split leaves to its tail), so the same bits.
#include <algorithm>
#include <cassert>
#include <complex>
#include <cstddef>
#include <utility>

#include "cpu/fft/block_transpose.hpp"
#include "cpu/fft/four_step.hpp"
#include "cpu/fft/real_split.hpp"
#include "cpu/fft/split_twiddle.hpp"
#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// Stage 2 of four_step_batch for rfft (see TransposedRows) on a row of m = n1*n2 values, writing
// its m + 1 bins. For blocks of W columns, pair job j (j < J = (n1 - 1) / (2W)) takes columns
// [1 + jW, 1 + (j+1)W) and their mirrors [n1 - (j+1)W, n1 - jW); the last job takes the columns
// between, [JW + 1, n1 - JW - 1], which mirror each other. Job 0 also takes column 0.
template <typename T>
class SplitRows {
 public:
  SplitRows(int m, const SplitTw<T>& st) : m_(m), st_(&st), w_(st.w.data()) {}

  int jobs(const FourStep<T>& fs, int W) const { return pair_jobs(fs, W) + 1; }

  // The split's W, halved down to VC columns (stage2_width stops at B: here no block width need
  // divide n2) while the threads would get fewer than kFourStepBlocksPerThread jobs each
  // (FourStep::stage2_width with jobs of two blocks: on 8 threads, one row of 2^16 or 2^17
  // double points in jobs of twice stage2_width's blocks ran 0.88-0.95x the transposed blocks
  // and the split after them).
  int width(const FourStep<T>& fs, int64_t batch_rows, int threads) const {
    return fs.narrowed_width(VC, batch_rows, threads, [&](int W) { return jobs(fs, W); });
  }

  // A row on one thread: the transposed stage 2 into dst, then the split there in place, which
  // gives the same bits as the fused jobs. One pinned core, a row of 2^16 points in the cache:
  // stage 2 and split 129-131 us against 150-154 fused (double), 50-68 against 56-78 (float):
  // the fused jobs hold twice the columns and store each bin pair to two places n1 rows apart.
  void whole_row(const FourStep<T>& fs, const T* mid, T* dst, T scale) const {
    TransposedRows{}.whole_row(fs, mid, dst, scale);
    rfft_split(dst, reinterpret_cast<std::complex<T>*>(dst), m_, *st_);
  }

  void operator()(const FourStep<T>& fs, const T* mid, T* dst, int job, int W, T scale,
                  bool ask_first) const {
    const int n1 = fs.sp.n1, n2 = fs.sp.n2, J = pair_jobs(fs, W);
    // Job 0 must be a pair job, which also writes column 0 and the bins by the middle. n1 >= 2W + 1
    // holds: W is 16 or 32 only where n1 has 8 blocks of it, else at most 8, and no split has an
    // n1 below 56.
    assert(J >= 1);
    const size_t ld = fs.block_ld(), gathered = 2 * VC * static_cast<size_t>(n2);
    if (job < J) {
      const int lo = 1 + job * W, hi = n1 - (job + 1) * W;
      T* buf = tile_scratch<T>().grow(2 * (W + 2) * ld + (job == 0 ? (VC + 2) * ld + gathered : 0));
      const Cols a{fs.row_block(mid + 2 * lo, n1, W, scale, ask_first, buf).buf, ld, lo};
      const Cols b{fs.row_block(mid + 2 * hi, n1, W, scale, ask_first, buf + (W + 2) * ld).buf,
                   ld, hi};
      blocks(fs, a, b, lo, W, dst);
      blocks(fs, b, a, hi, W, dst);
      if (job == 0) {
        // Column 0 alone, transformed VC times over to fill one block (a few columns of n2
        // points: next to the row, little).
        const int zero[VC] = {};
        T* zbuf = buf + 2 * (W + 2) * ld;
        const Cols z{single_columns(fs, mid, zero, scale, zbuf, zbuf + (VC + 2) * ld), ld, 0};
        middle_bins(fs, a, b, z, dst);
      }
      return;
    }
    // The columns between, VC at a time from JW + 1, and the VC - 1 left at the top (n1 is a
    // multiple of 4 and JW of VC, so there are n1 - 2JW - 1 of them) transformed into the rows
    // after the others (the last of them twice, to fill a vector). Columns JW and n1 - JW belong
    // to other jobs, which may have overwritten them.
    const int first = J * W + 1, count = n1 - 2 * J * W - 1, whole = count - (VC - 1);
    T* buf = tile_scratch<T>().grow((count + 3) * ld + gathered);
    int top[VC];
    for (int l = 0; l < VC; ++l) top[l] = first + whole + std::min(l, VC - 2);
    fs.row_block(mid + 2 * first, n1, whole, scale, ask_first, buf);
    single_columns(fs, mid, top, scale, buf + whole * ld, buf + (count + 3) * ld);
    const Cols c{buf, ld, first};
    blocks(fs, c, c, first, whole, dst);
    for (int x = first + whole; x < first + count; ++x)
      along_rows(fs, c, x, c, n1 - x, 0, n2 / 2, n2 - 1, dst);
  }

 private:
  static constexpr int VC = cvec<T>::VC;
  using V = cvec<T>;

  // Transformed columns c0, c0 + 1, .. in rows ld values apart.
  struct Cols {
    const T* S;
    size_t ld;
    int c0;
    const T* at(int x, int k2) const { return S + (x - c0) * ld + 2 * static_cast<size_t>(k2); }
  };

  static int pair_jobs(const FourStep<T>& fs, int W) { return (fs.sp.n1 - 1) / (2 * W); }

  // The pairs whose lower bin lies in columns [x0, x0 + count) of a, rows below n2/2 (every bin
  // of those rows is the lower of its pair), the mirrors in b: VC columns by VC rows at a time,
  // each side transposed in registers; rows past the last whole VC along_rows.
  void blocks(const FourStep<T>& fs, const Cols& a, const Cols& b, int x0, int count,
              T* dst) const {
    const int n1 = fs.sp.n1, n2 = fs.sp.n2, half = n2 / 2, rows = half - half % VC;
    const detail::RecombineTwist<T, false> twist{w_};
    for (int k2 = 0; k2 < rows; k2 += VC)
      for (int x = x0; x < x0 + count; x += VC) {
        V av[VC], bv[VC];
        transposed(a.at(x, k2), static_cast<ptrdiff_t>(a.ld), av);
        // Columns n1 - x down to n1 - x - VC + 1 (lanes of a's mirrors), rows n2 - k2 - VC ..
        transposed(b.at(n1 - x, n2 - k2 - VC), -static_cast<ptrdiff_t>(b.ld), bv);
        for (int e = 0; e < VC; ++e) {
          const int k = x + n1 * (k2 + e);
          const auto [lo, hi] = recombined(av[e], bv[VC - 1 - e], k, twist);
          lo.store(dst + 2 * static_cast<size_t>(k));
          hi.store_reversed(dst + 2 * static_cast<size_t>(m_ - k - VC + 1));
        }
      }
    if (rows < half)
      for (int x = x0; x < x0 + count; ++x)
        along_rows(fs, a, x, b, n1 - x, rows, half, n2 - 1, dst);
  }

  // The pairs of column x of a, rows [r0, r1), with column xb of b, rows pb - k2: VC rows at a
  // time, their twiddles gathered (n1 apart in the table) and the bins stored one by one.
  void along_rows(const FourStep<T>& fs, const Cols& a, int x, const Cols& b, int xb, int r0,
                  int r1, int pb, T* dst) const {
    const int n1 = fs.sp.n1;
    for (int k2 = r0; k2 < r1; k2 += VC) {
      T tw[2 * VC + 1] = {};  // one value past them for the imaginary load (RecombineTwist)
      for (int l = 0; l < VC; ++l) {
        const size_t k = x + size_t{1} * n1 * (k2 + l);
        tw[2 * l] = w_[2 * k];
        tw[2 * l + 1] = w_[2 * k + 1];
      }
      const V av = V::load(a.at(x, k2)), bv = V::load(b.at(xb, pb - k2 - VC + 1));
      const auto [lo, hi] = recombined(av, bv.rev(), 0, detail::RecombineTwist<T, false>{tw});
      T los[2 * VC], his[2 * VC];
      lo.store(los);
      hi.store(his);
      for (int l = 0; l < VC && k2 + l < r1; ++l) {
        const size_t k = x + size_t{1} * n1 * (k2 + l);
        dst[2 * k] = los[2 * l];
        dst[2 * k + 1] = los[2 * l + 1];
        dst[2 * (m_ - k)] = his[2 * l];
        dst[2 * (m_ - k) + 1] = his[2 * l + 1];
      }
    }
  }

  // VC columns of mid (any, in any order) transformed into rows 0 .. VC-1 of buf (VC + 2 rows),
  // through a block of VC columns gathered into g (2 * VC * n2 values): read in place, their
  // neighbours would come from other jobs' columns.
  const T* single_columns(const FourStep<T>& fs, const T* mid, const int* cols, T scale, T* buf,
                          T* g) const {
    const int n1 = fs.sp.n1, n2 = fs.sp.n2;
    for (int k2 = 0; k2 < n2; ++k2)
      for (int l = 0; l < VC; ++l) {
        const T* v = mid + 2 * (cols[l] + size_t{1} * n1 * k2);
        g[2 * (VC * k2 + l)] = v[0];
        g[2 * (VC * k2 + l) + 1] = v[1];
      }
    return fs.row_block(g, VC, VC, scale, false, buf).buf;
  }

  // Column 0 (in z) with itself, bins 0 and m, and the pairs rfft_split leaves to its scalar
  // tail: bins m/2 - l (column n1 - l of b, row n2/2 - 1), m/2 + l (column l of a, row n2/2),
  // l < VC, and m/2 (column 0). Those are staged in their bins and recombined there by rfft_split
  // itself (the scalar formulas' rounding, which a compiler may contract into multiply-adds, must
  // be that of the same code).
  void middle_bins(const FourStep<T>& fs, const Cols& a, const Cols& b, const Cols& z,
                   T* dst) const {
    const int n1 = fs.sp.n1, n2 = fs.sp.n2, half = n2 / 2, centre = m_ / 2;
    along_rows(fs, z, 0, z, 0, 1, half, n2, dst);
    split_end_bins(z.at(0, 0), dst, m_);
    const auto stage = [&](const T* v, int k) {
      dst[2 * static_cast<size_t>(k)] = v[0];
      dst[2 * static_cast<size_t>(k) + 1] = v[1];
    };
    stage(z.at(0, half), centre);
    for (int l = 1; l < VC; ++l) {
      stage(b.at(n1 - l, half - 1), centre - l);
      stage(a.at(l, half), centre + l);
    }
    const int parts = centre / VC;  // the last part holds just the scalar tail (recombine_part)
    assert((recombine_part<T>(m_, parts - 1, parts) == std::pair{centre - VC + 1, centre + 1}));
    rfft_split(dst, reinterpret_cast<std::complex<T>*>(dst), m_, *st_, parts - 1, parts);
  }

  int m_;
  const SplitTw<T>* st_;
  const T* w_;
};

}  // namespace welkor::cpu_engine
