// Row engine: schedules, tables, every radix pass against a scalar reference, and whole rows
// against a long-double DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpu/fft/row_engine.hpp"
#include "dft_reference.hpp"

namespace ce = welkor::cpu_engine;
using welkor::test::cld;

TEST(RowEngine, LengthPredicate) {
  for (int n : {16, 20, 24, 28, 36, 48, 64, 100, 1680, 4 * 343, 1 << 20}) EXPECT_TRUE(ce::row_engine_ok(n)) << n;
  for (int n : {-16, 0, 4, 8, 12, 15, 18, 44, 52, 22, 17, 4 * 11 * 3}) EXPECT_FALSE(ce::row_engine_ok(n)) << n;
}

TEST(RowEngine, Schedules) {
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {16, {4, 4}},           {32, {8, 4}},          {64, {4, 4, 4}},
      {128, {8, 4, 4}},       {256, {16, 4, 4}},     {512, {8, 8, 8}},
      {1024, {16, 8, 8}},     {2048, {8, 4, 4, 4, 4}}, {4096, {16, 4, 4, 4, 4}},
      {8192, {8, 4, 4, 8, 8}}, {1 << 15, {8, 8, 8, 8, 8}}, {24, {8, 3}}, {20, {4, 5}},
      {36, {4, 3, 3}},        {1000, {8, 5, 5, 5}}, {1680, {4, 4, 3, 5, 7}}};
  for (const auto& [n, sched] : cases) EXPECT_EQ(ce::row_plan<float>(n, false).sched, sched) << n;
  // Double precision takes the same schedules but 2^12 as 8 | 8 x 8 | 8.
  EXPECT_EQ(ce::row_plan<double>(4096, false).sched, (std::vector<int>{8, 8, 8, 8}));
  for (int n : {512, 1024, 2048, 1 << 15, 3 * 2048})
    EXPECT_EQ(ce::row_plan<double>(n, false).sched, ce::row_plan<float>(n, false).sched) << n;
}

TEST(RowEngine, PlanTablesOf16) {
  const auto& pl = ce::row_plan<double>(16, false);
  EXPECT_EQ(pl.off, (std::vector<size_t>{0, 0}));
  ASSERT_EQ(pl.tab.size(), 25u);  // 3 blocks of 4 twiddles and the padding value
  // Span 4, two offsets per vector: (a, ii) = (1, 0), (1, 1), (2, 0), (2, 1), (3, 0), (3, 1),
  // then the same for ii = 2, 3; each exp(-2*pi*i*a*ii/16) as (re, im).
  const auto expect_tw = [&](size_t at, int a, int ii) {
    EXPECT_DOUBLE_EQ(pl.tab[at], std::cos(-2 * M_PI * a * ii / 16)) << a << " " << ii;
    EXPECT_NEAR(pl.tab[at + 1], std::sin(-2 * M_PI * a * ii / 16), 2e-16) << a << " " << ii;
  };
  expect_tw(0, 1, 0);
  expect_tw(2, 1, 1);
  expect_tw(4, 2, 0);
  expect_tw(10, 3, 1);
  expect_tw(12, 1, 2);
  expect_tw(22, 3, 3);
}

// row_c2c runs rows of the powers of two from 16 to 128 in two steps (their bits), and no other
// length has a two-step form: a lost route would leave these rows correct but slow.
template <typename T>
void check_two_step_route() {
  for (int n : {16, 32, 64, 128})
    for (bool inverse : {false, true}) {
      const auto& pl = ce::row_plan<T>(n, inverse);
      const auto x = welkor::test::random_row<T>(2 * n, n);
      std::vector<T> y(2 * n), two(2 * n), s0(2 * n), s1(2 * n);
      ce::row_c2c(x.data(), y.data(), n, pl, inverse, T(1), s0.data(), s1.data());
      ASSERT_TRUE(
          ce::row_in_two_steps(x.data(), two.data(), n, pl.two_step_tw.data(), inverse, T(1)));
      EXPECT_EQ(std::memcmp(y.data(), two.data(), y.size() * sizeof(T)), 0) << n;
    }
  for (int n : {20, 48, 96, 256, 512})
    EXPECT_FALSE(ce::with_two_step_form<T>(n, [](auto, auto) {})) << n;
}

TEST(RowEngine, ShortRowsRunInTwoSteps) {
  check_two_step_route<double>();
  check_two_step_route<float>();
}

TEST(RowEngine, PlanCacheKeepsOneObjectPerDirection) {
  EXPECT_EQ(&ce::row_plan<float>(48, false), &ce::row_plan<float>(48, false));
  EXPECT_NE(&ce::row_plan<float>(48, false), &ce::row_plan<float>(48, true));
  EXPECT_EQ(&ce::row_plan<double>(48, true), &ce::row_plan<double>(48, true));
}

// Stage twiddles of one pass in the plan's layout (stage_tw_at), with its padding value.
template <typename T>
std::vector<T> stage_table(int r, int Ls, bool inverse) {
  const double sgn = inverse ? 2 * M_PI : -2 * M_PI;
  std::vector<T> t(static_cast<size_t>(r - 1) * 2 * Ls + 1);
  for (int a = 1; a < r; ++a)
    for (int ii = 0; ii < Ls; ++ii) {
      T* w = t.data() + ce::stage_tw_at<T>(r, ii, a);
      w[0] = static_cast<T>(std::cos(sgn * a * ii / (r * Ls)));
      w[1] = static_cast<T>(std::sin(sgn * a * ii / (r * Ls)));
    }
  return t;
}

// One Stockham step of radix r and span Ls in long double: block j, offset k, inputs
// j*Ls + k + a*n/r twiddled by exp(sgn*i*a*k/(r*Ls)), outputs (j*r + b)*Ls + k.
template <typename T>
std::vector<cld> reference_pass(const std::vector<T>& src, int n, int r, int Ls, bool inverse) {
  const long double sg = (inverse ? 2.0L : -2.0L) * 3.141592653589793238462643383279502884L;
  const int Nt = n / r;
  std::vector<cld> dst(static_cast<size_t>(n));
  for (int j = 0; j < Nt / Ls; ++j)
    for (int k = 0; k < Ls; ++k)
      for (int b = 0; b < r; ++b) {
        cld acc = 0;
        for (int a = 0; a < r; ++a) {
          const int e = j * Ls + k + a * Nt;
          const long double ang = sg * a * k / (r * Ls) + sg * ((a * b) % r) / r;
          acc += cld(src[2 * e], src[2 * e + 1]) * cld(std::cos(ang), std::sin(ang));
        }
        dst[(j * r + b) * Ls + k] = acc;
      }
  return dst;
}

template <typename T>
void check_passes() {
  struct Case {
    int r, n, Ls;
  };
  const Case cases[] = {{3, 72, 4}, {4, 64, 4}, {4, 128, 8}, {5, 80, 8},
                        {7, 112, 4}, {8, 128, 4}, {8, 512, 8}, {3, 36, 12}};
  const double tol = sizeof(T) == 8 ? 1e-15 : 1e-6;
  for (bool inverse : {false, true})
    for (const Case& c : cases) {
      const auto src = welkor::test::random_row<T>(2 * c.n, c.n + c.r);
      const auto tab = stage_table<T>(c.r, c.Ls, inverse);
      const auto ref = reference_pass(src, c.n, c.r, c.Ls, inverse);
      const auto im = ce::cvec<T>::imask(inverse);
      std::vector<T> dst(2 * c.n);
      auto expect_close = [&](const char* what) {
        EXPECT_LT(welkor::test::rel_rms(dst.data(), ref), tol)
            << what << " r=" << c.r << " n=" << c.n << " Ls=" << c.Ls << " inverse=" << inverse;
      };
      switch (c.r) {
        case 3: ce::rpass3(src.data(), dst.data(), c.n, c.Ls, tab.data(), inverse, T(1)); break;
        case 4: ce::rpass4(src.data(), dst.data(), c.n, c.Ls, tab.data(), im, T(1)); break;
        case 5: ce::rpass5(src.data(), dst.data(), c.n, c.Ls, tab.data(), inverse, T(1)); break;
        case 7: ce::rpass7(src.data(), dst.data(), c.n, c.Ls, tab.data(), inverse, T(1)); break;
        default: ce::rpass8(src.data(), dst.data(), c.n, c.Ls, tab.data(), im, inverse, T(1));
      }
      expect_close("pass");
    }
}

TEST(RowEngine, PassesMatchScalarStockhamStep) {
  check_passes<double>();
  check_passes<float>();
}

template <typename T>
void check_first_passes() {
  const double tol = sizeof(T) == 8 ? 1e-15 : 1e-6;
  // n/r no multiple of the vector width (20, 28, 36, 40, 44, 48, 56, 80, 1000): the last columns
  // go through a partial vector.
  for (bool inverse : {false, true})
    for (int n : {16, 20, 28, 36, 40, 44, 48, 56, 64, 80, 256, 1000})
      for (int r : {4, 8, 16}) {
        if (n % r != 0) continue;
        const auto src = welkor::test::random_row<T>(2 * n, n);
        std::vector<T> dst(2 * n);
        ce::rpass_first(src.data(), dst.data(), n, r, ce::cvec<T>::imask(inverse), inverse);
        // A first pass is the general step with Ls = 1, outputs of column tt at tt*r + b.
        EXPECT_LT(welkor::test::rel_rms(dst.data(), reference_pass(src, n, r, 1, inverse)), tol)
            << n << " " << r;
      }
}

TEST(RowEngine, FirstPassesMatchScalarStep) {
  check_first_passes<double>();
  check_first_passes<float>();
}

// One single pass of radix r and span Ls, its outputs times scale.
template <typename T>
void single_pass_scaled(const T* src, T* dst, int n, int r, int Ls, const T* tab, bool inverse,
                        T scale) {
  const auto im = ce::cvec<T>::imask(inverse);
  switch (r) {
    case 3: ce::rpass3(src, dst, n, Ls, tab, inverse, scale); break;
    case 4: ce::rpass4(src, dst, n, Ls, tab, im, scale); break;
    case 5: ce::rpass5(src, dst, n, Ls, tab, inverse, scale); break;
    case 7: ce::rpass7(src, dst, n, Ls, tab, inverse, scale); break;
    default: ce::rpass8(src, dst, n, Ls, tab, im, inverse, scale);
  }
}
template <typename T>
void single_pass(const T* src, T* dst, int n, int r, int Ls, const T* tab, bool inverse) {
  single_pass_scaled(src, dst, n, r, Ls, tab, inverse, T(1));
}

// A fused step on the plan's tables (stages p, p + 1; pairs on svec lay them out otherwise)
// equals the two single passes it replaces.
template <typename T>
void check_fused(int n, int p) {
  for (bool inverse : {false, true}) {
    const auto& pl = ce::row_plan<T>(n, inverse);
    int Ls = 1;
    for (int q = 0; q < p; ++q) Ls *= pl.sched[q];
    const int ra = pl.sched[p], rb = pl.sched[p + 1];
    ASSERT_TRUE(ce::row_pass_fuses(ra, rb)) << n << " " << p;
    const auto src = welkor::test::random_row<T>(2 * n, n);
    std::vector<T> mid(2 * n), two(2 * n), fused(2 * n);
    const T* ta = pl.tab.data() + pl.off[p];
    const T* tb = pl.tab.data() + pl.off[p + 1];
    single_pass(src.data(), mid.data(), n, ra, Ls, stage_table<T>(ra, Ls, inverse).data(), inverse);
    single_pass(mid.data(), two.data(), n, rb, Ls * ra, stage_table<T>(rb, Ls * ra, inverse).data(),
                inverse);
    ce::rpass_pair(src.data(), fused.data(), n, Ls, ra, ta, tb, ce::cvec<T>::imask(inverse),
                   inverse, T(1));
    std::vector<cld> ref(n);
    for (int k = 0; k < n; ++k) ref[k] = cld(two[2 * k], two[2 * k + 1]);
    EXPECT_LT(welkor::test::rel_rms(fused.data(), ref), sizeof(T) == 8 ? 1e-15 : 1e-6)
        << n << " " << ra << "x" << rb;
  }
}

TEST(RowEngine, FusedStepsEqualTheirTwoPasses) {
  check_fused<double>(256, 1);             // 4 x 4
  check_fused<float>(256, 1);              // 4 x 4 on svec (its step is fixed)
  check_fused<double>(576, 1);             // 4 x 4 at span 4: on svec in double, cvec in float
  check_fused<float>(576, 1);
  check_fused<float>(512, 1);              // 8 x 8
  check_fused<double>(1024, 1);            // 8 x 8
  check_fused<double>(36, 1);              // 3 x 3
  // Long rows at a span of 16: the fused steps one vector at a time.
  check_fused<double>(16384, 1);
  check_fused<double>(1 << 16, 1);
  // Spans from 64 on: the fused steps in groups of vectors.
  check_fused<double>(16384, 3);  // 8 x 8
  check_fused<float>(16384, 3);
  check_fused<double>(6144, 3);  // 4 x 4 at a span of 128
  check_fused<float>(6144, 3);
  check_fused<double>(64 * 81, 3);  // 3 x 3
  check_fused<float>(64 * 81, 3);
}

// A fused step run in slices that start or end inside an svec (odd vectors) writes the bits of
// the whole step, each slice only its own vectors.
template <typename T>
void check_fused_slices(int n, int p, T scale = T(1)) {
  for (bool inverse : {false, true}) {
    const auto& pl = ce::row_plan<T>(n, inverse);
    int Ls = 1;
    for (int q = 0; q < p; ++q) Ls *= pl.sched[q];
    const int r = pl.sched[p];
    const size_t vectors = static_cast<size_t>(n) / (r * r) / ce::cvec<T>::VC;
    const auto src = welkor::test::random_row<T>(2 * n, n + 1);
    const T* ta = pl.tab.data() + pl.off[p];
    const T* tb = pl.tab.data() + pl.off[p + 1];
    const auto im = ce::cvec<T>::imask(inverse);
    std::vector<T> whole(2 * n);
    ce::rpass_pair(src.data(), whole.data(), n, Ls, r, ta, tb, im, inverse, scale);
    const std::vector<std::vector<ce::PassSlice>> cuts = {
        {{0, 3, 6}, {3, 6, 6}},       // periodic, odd bounds
        {{0, 1}, {1, 4}, {4, 7}, {7, SIZE_MAX}},
        {{0, 5, 10}, {5, 10, 10}}};
    for (const auto& cut : cuts) {
      std::vector<T> out(2 * n, T(-7));
      std::vector<int> writes(2 * n);
      for (const ce::PassSlice& sl : cut) {
        std::vector<T> part(2 * n, T(-7));  // no output is -7
        ce::rpass_pair(src.data(), part.data(), n, Ls, r, ta, tb, im, inverse, scale, sl);
        for (size_t i = 0; i < part.size(); ++i)
          if (part[i] != T(-7)) {
            out[i] = part[i];
            ++writes[i];
          }
      }
      EXPECT_EQ(std::memcmp(out.data(), whole.data(), whole.size() * sizeof(T)), 0)
          << n << " " << r << " " << inverse << " " << vectors;
      EXPECT_EQ(*std::max_element(writes.begin(), writes.end()), 1) << n << " " << r;
    }
  }
}

TEST(RowEngine, FusedStepsInSlicesGiveTheWholeStepsBits) {
  check_fused_slices<double>(2048, 1);  // 4 x 4 at span 8
  check_fused_slices<float>(2048, 1);
  check_fused_slices<float>(2048, 3);  // 4 x 4 at span 128
  check_fused_slices<float>(2048, 3, 1.0f / 3);  // scaled stores of half an svec
  check_fused_slices<double>(512, 1, 1.0 / 3);
  check_fused_slices<double>(512, 1);  // 8 x 8 at span 8
  check_fused_slices<float>(512, 1);
  check_fused_slices<double>(576, 1);  // 4 x 4 at span 4: an svec a block
  check_fused_slices<double>(256, 1);  // 4 x 4 at span 16 on svec (pair_splits)
  check_fused_slices<float>(256, 1);
  check_fused_slices<double>(384, 1);  // 4 x 4 at span 8 on cvec
}

template <typename T>
void check_rows(const std::vector<int>& lengths, double* worst) {
  for (int n : lengths)
    for (bool inverse : {false, true}) {
      const auto x = welkor::test::random_row<T>(2 * n, 7 * n + inverse);
      std::vector<T> y(2 * n), s0(2 * n), s1(2 * n);
      ce::row_c2c(x.data(), y.data(), n, ce::row_plan<T>(n, inverse), inverse, T(1), s0.data(), s1.data());
      const double err = welkor::test::rel_rms(y.data(), welkor::test::naive_dft(x.data(), n, inverse));
      EXPECT_LT(err, welkor::test::accuracy_bar<T>(n)) << "n=" << n << " inverse=" << inverse;
      *worst = std::max(*worst, err / std::log2(n));
    }
}

TEST(RowEngine, RowsMatchLongDoubleDft) {
  std::vector<int> lengths;
  for (int n = 1; n <= 1100; ++n)
    if (ce::row_engine_ok(n)) lengths.push_back(n);
  for (int n : {2048, 4 * 343 * 3}) lengths.push_back(n);
  double wd = 0, wf = 0;
  check_rows<double>(lengths, &wd);
  check_rows<float>(lengths, &wf);
  std::printf("worst relative RMS error / log2(n): double %.3g, float %.3g\n", wd, wf);
}

// Scale folding, in-place operation and the round trip, on lengths whose last step differs
// (radix 4, a fused 4 x 4, 8 x 8, 3 x 3, radix 3, 5, 7, and a lone 8 in double 4096), and on
// rows on either side of the size up to which the output row also serves as scratch (in place it
// cannot).
template <typename T>
void check_scale_and_in_place() {
  for (int n : {16, 32, 64, 128, 36, 24, 20, 28, 1680, 100, 256, 512, 1024, 2048, 4096, 4 * 25})
    for (bool inverse : {false, true}) {
      const auto& pl = ce::row_plan<T>(n, inverse);
      const auto x = welkor::test::random_row<T>(2 * n, n);
      std::vector<T> y(2 * n), half(2 * n), s0(2 * n), s1(2 * n);
      ce::row_c2c(x.data(), y.data(), n, pl, inverse, T(1), s0.data(), s1.data());
      ce::row_c2c(x.data(), half.data(), n, pl, inverse, T(0.5), s0.data(), s1.data());
      std::vector<T> inplace = x;
      ce::row_c2c(inplace.data(), inplace.data(), n, pl, inverse, T(1), s0.data(), s1.data());
      for (int i = 0; i < 2 * n; ++i) {
        ASSERT_EQ(half[i], y[i] * T(0.5)) << n;
        ASSERT_EQ(inplace[i], y[i]) << n;
      }
      if (!inverse) {
        std::vector<T> back(2 * n);
        ce::row_c2c(y.data(), back.data(), n, ce::row_plan<T>(n, true), true, static_cast<T>(1.0 / n),
                    s0.data(), s1.data());
        std::vector<cld> ref(n);
        for (int k = 0; k < n; ++k) ref[k] = cld(x[2 * k], x[2 * k + 1]);
        EXPECT_LT(welkor::test::rel_rms(back.data(), ref), welkor::test::accuracy_bar<T>(n)) << n;
      }
    }
}

TEST(RowEngine, ScaleInPlaceAndRoundTrip) {
  check_scale_and_in_place<double>();
  check_scale_and_in_place<float>();
}

// The steps of rows of the lengths whose steps run compiled for their shape (with_fixed_step)
// give the bits of the general passes chained step by step, with the length, spans and radices
// known only at run time here (the length as the plan's radices multiply out), scaled or not, in
// both directions.
template <typename T>
void check_fixed_steps() {
  for (int n : {64, 128, 256, 500, 512, 1000, 1024, 2048, 4096})
    for (bool inverse : {false, true})
      for (T scale : {T(1), T(1) / 3}) {
        const auto& pl = ce::row_plan<T>(n, inverse);
        const ce::RowSteps<T> steps(pl, n, inverse, scale);
        int len = 1;
        for (int r : pl.sched) len *= r;
        const auto x = welkor::test::random_row<T>(2 * n, n + inverse);
        std::vector<T> fixed(2 * n), s0(2 * n), s1(2 * n);
        for (int q = 0; q < steps.count(); ++q)
          steps.run(q, x.data(), fixed.data(), s0.data(), s1.data(), ce::PassSlice{});
        std::vector<T> cur = x, next(2 * n);
        const auto im = ce::cvec<T>::imask(inverse);
        for (int q = 0; q < steps.count(); ++q) {
          const int p = pl.step_first[q], pe = steps.last(q), Ls = steps.span(q), r = pl.sched[p];
          const bool last = q + 1 == steps.count();
          const auto none = [](auto...) {};
          EXPECT_EQ((q == 0 ? ce::with_fixed_step<T, true>(n, Ls, r, false, false, none)
                            : ce::with_fixed_step<T, false>(n, Ls, r, pe > p, last, none)),
                    ce::kFixedSteps)
              << n << " step " << q;
          const T s = last ? scale : T(1);
          const T* tw = pl.tab.data() + pl.off[p];
          if (q == 0)
            ce::rpass_first(cur.data(), next.data(), len, r, im, inverse);
          else if (pe > p)
            ce::rpass_pair(cur.data(), next.data(), len, Ls, r, tw, pl.tab.data() + pl.off[pe], im,
                           inverse, s);
          else
            single_pass_scaled(cur.data(), next.data(), len, r, Ls, tw, inverse, s);
          std::swap(cur, next);
        }
        EXPECT_EQ(std::memcmp(cur.data(), fixed.data(), fixed.size() * sizeof(T)), 0)
            << n << " inverse=" << inverse << " scale=" << scale;
      }
}

TEST(RowEngine, FixedStepsGiveTheGeneralPassesBits) {
  check_fixed_steps<double>();
  check_fixed_steps<float>();
}
