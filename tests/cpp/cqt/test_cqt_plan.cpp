// The CQT operators on a plan with every irregular feature (several levels, an odd n_fft, two
// octaves on one level that share a bin, an uncovered bin, frame counts that do not fill a
// group): under ASan this shows that nothing outside the buffers is touched; the plan check
// refuses each inconsistency.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "../fft_c2c/dft_reference.hpp"
#include "cpu/ops/chroma.hpp"
#include "cpu/ops/cqt.hpp"

using namespace welkor::cpu;
using welkor::test::random_row;

namespace {

// Owns the coefficients; octaves hold only raw pointers into them, so a Kernel must outlive the
// plans built on it.
struct Kernel {
  std::vector<double> re, im;
};

// One row per bin, n_fft / 2 + 1 coefficients each: 3 rows at n_fft 31 give 3 * 16 = 48. Separate
// seeds keep re and im different.
Kernel random_kernel(int rows, int n_fft, unsigned seed) {
  const size_t count = static_cast<size_t>(rows) * (n_fft / 2 + 1);
  return {random_row<double>(count, seed), random_row<double>(count, seed + 100)};
}

TEST(Cqt, IrregularPlanStaysInsideItsBuffers) {
  const Kernel k0 = random_kernel(3, 31, 1), k1 = random_kernel(2, 9, 2);
  const Kernel k2 = random_kernel(2, 8, 3);
  // The rows cover bins 0-2, 3-4 and 4-5: bin 4 is shared by the two octaves on level 2, and bin 6
  // of the 7 belongs to none.
  const std::vector<CqtOctaveHost> octs = {{0, 4, 31, 0, 3, k0.re.data(), k0.im.data()},
                                           {2, 2, 9, 3, 2, k1.re.data(), k1.im.data()},
                                           {2, 3, 8, 4, 2, k2.re.data(), k2.im.data()}};
  const int n_levels = 3, n_bins = 7;
  const int64_t B = 3, L = 157;
  std::vector<double> taps(65, 0.01);
  const std::vector<double> x = random_row<double>(B * L, 4);
  const int64_t nf = 13;
  EXPECT_NO_THROW(check_cqt_plan(L, n_levels, octs, n_bins, nf));
  for (Output mode : {Output::Complex, Output::Magnitude, Output::Power, Output::DB}) {
    // Sized for complex values in each mode; the -1 fill makes the zero check below fail if the
    // uncovered bin is left unwritten.
    std::vector<std::complex<double>> out(B * n_bins * nf, {-1.0, -1.0});
    cqt_forward<double>(x.data(), B, L, n_levels, octs, taps.data(), n_bins, nf, mode, 1e-10,
                        out.data());
    for (int64_t b = 0; b < B; ++b)  // bin 6 is uncovered
      for (int64_t t = 0; t < nf; ++t) {
        const size_t o = (b * n_bins + 6) * nf + t;
        // The real modes pack doubles from the start of the buffer, so o then counts doubles, not
        // complex pairs. The uncovered bin is plain 0.0 in DB mode as well.
        if (mode == Output::Complex) EXPECT_EQ(out[o], std::complex<double>(0.0, 0.0));
        else EXPECT_EQ(reinterpret_cast<const double*>(out.data())[o], 0.0);
      }
    std::vector<double> gx(B * L, -1.0);
    // The forward output doubles as the gradient. gx is compared with nothing: the call is here
    // for its memory accesses.
    cqt_adjoint_forward<double>(x.data(), out.data(), B, L, n_levels, octs, taps.data(), n_bins,
                                nf, mode, 1e-10, gx.data());
  }
  const std::vector<int64_t> cls = {0, 1, 2, 0, 1, 2, 0};
  std::vector<float> xf(x.begin(), x.end()), chroma(B * 3 * nf), gxf(B * L);
  chroma_forward<float>(xf.data(), B, L, n_levels, octs, taps.data(), n_bins, nf, cls.data(), 3,
                        chroma.data());
  chroma_backward<float>(chroma.data(), xf.data(), B, L, n_levels, octs, taps.data(), n_bins, nf,
                         cls.data(), 3, gxf.data());
}

TEST(Cqt, PlanCheckRefusesEachInconsistency) {
  const Kernel k = random_kernel(2, 8, 5);
  const CqtOctaveHost ok{0, 4, 8, 0, 2, k.re.data(), k.im.data()};
  // Copies the valid octave and changes one field, so that a refusal points to that field.
  auto with = [&](auto change) {
    CqtOctaveHost o = ok;
    change(o);
    return std::vector<CqtOctaveHost>{o};
  };
  EXPECT_THROW(check_cqt_plan(40, 0, {}, 2, 5), std::invalid_argument);
  EXPECT_THROW(check_cqt_plan(40, 1, with([](auto& o) { o.level = 1; }), 2, 5),
               std::invalid_argument);
  EXPECT_THROW(check_cqt_plan(40, 1, with([](auto& o) { o.hop = 0; }), 2, 5),
               std::invalid_argument);
  EXPECT_THROW(check_cqt_plan(40, 1, with([](auto& o) { o.n_fft = -2; }), 2, 5),
               std::invalid_argument);
  EXPECT_THROW(check_cqt_plan(40, 1, with([](auto& o) { o.row_lo = 1; }), 2, 5),
               std::invalid_argument);
  // row_lo + rows does not fit an int here, so a bounds check that adds them as int would
  // overflow.
  EXPECT_THROW(check_cqt_plan(40, 1, with([](auto& o) { o.row_lo = 2147483647; }), 2, 5),
               std::invalid_argument);
  // 40 samples at hop 4 give 40 / 4 + 1 = 11 frames: 12 is refused here and 11 accepted by the
  // last check.
  EXPECT_THROW(check_cqt_plan(40, 1, {ok}, 2, 12), std::invalid_argument);  // 11 frames
  EXPECT_THROW(check_cqt_plan(0, 1, with([](auto& o) { o.n_fft = 5; }), 2, 1),
               std::invalid_argument);  // an odd n_fft on an empty level
  EXPECT_NO_THROW(check_cqt_plan(40, 1, {ok}, 2, 11));
}

}  // namespace
