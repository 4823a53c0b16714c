// Rows cut into parts across the pool: every cut of a row's steps gives the bits of the whole
// row, whatever order the parts run in, and a row transformed alone (cut across the pool's
// threads) gets the bits it gets inside a batch of whole rows. CTest runs this with 1, 3 and 8
// threads; the batch is always transformed as whole rows, so the rows agree across thread counts
// as well.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/fft/c2c.hpp"
#include "cpu/fft/row_slices.hpp"
#include "dft_reference.hpp"

namespace ce = welkor::cpu_engine;
namespace wt = welkor::test;

namespace {

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Runs every part of every phase of `split` in the calling thread, parts in forward or reverse
// order: a part that read another part's output of the same phase, or overwrote what another
// part still reads, would change the result in one of the two orders.
template <typename T>
void run_split_serially(const ce::RowSplit<T>& split, const T* x, T* y, T* s0, T* s1,
                        bool reverse) {
  for (int i = 0; i < split.runs(); ++i)
    for (int k = 0; k < split.parts(); ++k)
      split.run(i, reverse ? split.parts() - 1 - k : k, x, y, s0, s1);
}

template <typename T>
void check_cuts_match_whole_row() {
  // Power-of-two and mixed lengths, and ones with a scalar column in their first pass (4 * 3^7,
  // 4 * 7^4: the convolution length of a chirp-z row of 4721).
  for (int n : {64, 1024, 2048, 3072, 4096, 8192, 8748, 9604, 12288, 16384, 20580}) {
    for (bool inverse : {false, true}) {
      const ce::RowPlan<T>& pl = ce::row_plan<T>(n, inverse);
      const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
      const ce::RowSteps<T> steps(pl, n, inverse, scale);
      const std::vector<T> x =
          wt::random_row<T>(2 * static_cast<size_t>(n), static_cast<unsigned>(n));
      std::vector<T> whole(x.size()), s0(x.size()), s1(x.size());
      ce::row_c2c(x.data(), whole.data(), n, pl, inverse, scale, s0.data(), s1.data());
      for (int want : {2, 3, 8}) {
        const ce::RowSplit<T> split(steps, want, 1e9);  // a long row: the most parts there are
        if (n >= 4096) {
          EXPECT_TRUE(split) << n << " " << want;
        }
        if (!split) continue;
        EXPECT_LE(split.parts(), want);
        for (bool reverse : {false, true}) {
          std::vector<T> out(x.size()), in_place = x;
          run_split_serially(split, x.data(), out.data(), s0.data(), s1.data(), reverse);
          EXPECT_TRUE(same_bits(out, whole)) << n << " " << inverse << " " << want << reverse;
          T* ip = in_place.data();
          run_split_serially(split, ip, ip, s0.data(), s1.data(), reverse);
          EXPECT_TRUE(same_bits(in_place, whole)) << n << " " << inverse << " " << want;
        }
      }
    }
  }
}

TEST(RowSlices, EveryCutGivesTheWholeRowsBits) {
  check_cuts_match_whole_row<double>();
  check_cuts_match_whole_row<float>();
}

// Rows 0 .. rows-1 of x alone, and the same rows as rows 3 .. of a batch of 16, in place and out
// of place: the same bits.
template <typename T>
void check_rows_alone_match_batch(int n, bool inverse) {
  const size_t len = 2 * static_cast<size_t>(n);
  const std::vector<T> batch = wt::random_row<T>(16 * len, static_cast<unsigned>(n + inverse));
  const auto* bc = reinterpret_cast<const std::complex<T>*>(batch.data());
  std::vector<T> batch_out(batch.size());
  ce::fft_c2c(bc, reinterpret_cast<std::complex<T>*>(batch_out.data()), 16, n, inverse);
  for (int rows : {1, 2, 3}) {
    const std::vector<T> x(batch.begin() + 3 * len, batch.begin() + (3 + rows) * len);
    const std::vector<T> expect(batch_out.begin() + 3 * len, batch_out.begin() + (3 + rows) * len);
    std::vector<T> out(x.size()), in_place = x;
    ce::fft_c2c(reinterpret_cast<const std::complex<T>*>(x.data()),
                reinterpret_cast<std::complex<T>*>(out.data()), rows, n, inverse);
    EXPECT_TRUE(same_bits(out, expect)) << n << " " << inverse << " rows " << rows;
    auto* ip = reinterpret_cast<std::complex<T>*>(in_place.data());
    ce::fft_c2c(ip, ip, rows, n, inverse);
    EXPECT_TRUE(same_bits(in_place, expect)) << n << " " << inverse << " in place, rows " << rows;
  }
}

TEST(RowSlices, RowsAloneMatchTheBatch) {
  // Row engine lengths: rows too short to cut (1024, 4096, 8192; 12288 in float), 12288 in double
  // goes to the four-step split, 26244 = 4 * 3^8 has no split and is cut across the pool, as is
  // 16384 in double (which the split leaves whole; in float it goes to the split). Chirp-z
  // lengths, of convolutions 64 * 7^3 and 4 * 7^4 (whose first pass has a scalar column, read by
  // one part and multiplied by the chirp by the same part).
  for (int n : {1024, 4096, 8192, 12288, 16384, 26244, 10007, 4721})
    for (bool inverse : {false, true}) {
      check_rows_alone_match_batch<double>(n, inverse);
      check_rows_alone_match_batch<float>(n, inverse);
    }
}

}  // namespace
