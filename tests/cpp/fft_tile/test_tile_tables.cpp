// Tables of the tile engine: schedules, the Rader test, primitive roots, Rader plans, twiddles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "cpu/fft/tile_engine.hpp"

using namespace welkor::cpu_engine;

// The composite radices come first, in the order 16, 4, 2, 9, 25, and the leftover primes follow
// in rising order. For 360, no 16 divides it, 4 leaves 90, 2 leaves 45, 9 leaves 5, giving {4, 2,
// 9, 5}. Length 1 needs no pass, and 2147483647, a prime, tests the top of the int range.
TEST(TileSchedule, Examples) {
  const struct {
    int n;
    std::vector<int> sched;
  } cases[] = {
      {1, {}},           {2, {2}},          {8, {4, 2}},        {12, {4, 3}},
      {18, {2, 9}},      {27, {9, 3}},      {32, {16, 2}},      {96, {16, 2, 3}},
      {100, {4, 25}},    {128, {16, 4, 2}}, {360, {4, 2, 9, 5}}, {1000, {4, 2, 25, 5}},
      {1024, {16, 16, 4}}, {121, {11, 11}}, {782, {2, 17, 23}}, {141, {3, 47}},
      {125, {25, 5}},    {45, {9, 5}},      {75, {25, 3}},      {2147483647, {2147483647}},
      {65536, {16, 16, 16, 16}}, {2 * 3 * 5 * 7, {2, 3, 5, 7}}, {3 * 3 * 3 * 25 * 49, {9, 25, 3, 7, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(factorize_cpu(c.n), c.sched) << "n = " << c.n;
}

TEST(TileSchedule, ProductAndOrderForEveryLength) {
  for (int n = 1; n <= 4096; ++n) {
    const std::vector<int> s = factorize_cpu(n);
    // Starts at 1 so that the empty schedule of n = 1 also passes, and is wider than int so that a
    // bad schedule is less likely to wrap.
    long long prod = 1;
    int fours = 0, twos = 0, threes = 0, fives = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      prod *= s[i];
      fours += s[i] == 4;
      twos += s[i] == 2;
      threes += s[i] == 3;
      fives += s[i] == 5;
      // Past the 16/4/2/9/25 prefix every radix is a prime, in increasing order.
      if (i > 0 && s[i - 1] != 16 && s[i - 1] != 4 && s[i - 1] != 2 && s[i - 1] != 9 &&
          s[i - 1] != 25) {
        EXPECT_LE(s[i - 1], s[i]) << "n = " << n;
      }
    }
    EXPECT_EQ(prod, n);
    // Each limit follows from merging: two 4s would have become a 16, two 2s a 4, two 3s a 9 and
    // two 5s a 25.
    EXPECT_LE(fours, 1);
    EXPECT_LE(twos, 1);
    EXPECT_LE(threes, 1);
    EXPECT_LE(fives, 1);
  }
}

TEST(TileSchedule, RaderTest) {
  // What separates the two lists is the largest prime factor of p - 1. It is at most 23 here, as
  // in 47 (46 = 2 * 23), and at least 29 in the list below, as in 59 (58 = 2 * 29).
  const std::set<int> pass = {17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  61,  67,
                              71,  73,  79,  89,  97,  101, 103, 109, 113, 127, 131, 137,
                              139, 151, 157, 163, 181, 191, 193, 197, 199};
  const std::set<int> fail = {59, 83, 107, 149, 167, 173, 179};
  // Together the lists hold the primes from 17 to 199, so the last branch sees composites, which
  // must be refused as well.
  for (int p = 17; p <= 199; ++p) {
    if (pass.count(p)) EXPECT_TRUE(rader_ok(p)) << p;
    else if (fail.count(p)) EXPECT_FALSE(rader_ok(p)) << p;
    else EXPECT_FALSE(rader_ok(p)) << p << " is not prime";
  }
  EXPECT_TRUE(rader_ok(65537));  // 2^16 + 1
  EXPECT_FALSE(rader_ok(10007));  // 10006 = 2 * 5003
}

TEST(TileSchedule, PrimitiveRoots) {
  // The expected value is the smallest generator, since the plan permutations depend on which one
  // is chosen. For 17, 2^8 = 256 leaves remainder 1, so 2 has order 8 rather than 16 and the
  // answer is 3. The entry for p = 2 pins a degenerate case.
  const int cases[][2] = {{17, 3}, {19, 2}, {23, 5},  {29, 2},  {31, 3},   {37, 2}, {41, 6},
                          {43, 3}, {53, 2}, {97, 5},  {127, 3}, {193, 5},  {199, 3}, {2, 2},
                          {3, 2},  {7, 3},  {65537, 3}, {12289, 11}};
  for (const auto& c : cases) EXPECT_EQ(welkor::prim_root(c[0]), c[1]) << "p = " << c[0];
}

TEST(TileSchedule, RaderPlansPerDirection) {
  // Bound as references because the addresses are compared: each direction has its own plan, and
  // asking again must return the same object.
  const RaderPlan<double>& fwd = rader_plan<double>(17, false);
  const RaderPlan<double>& inv = rader_plan<double>(17, true);
  EXPECT_NE(&fwd, &inv);
  EXPECT_EQ(&fwd, &rader_plan<double>(17, false));
  EXPECT_EQ(fwd.p, 17);
  EXPECT_EQ(fwd.L, 16);
  // perm_in[m] is 3^m mod 17: 1, 3, 9, then 27 - 17 = 10. perm_out[m] uses the inverse of 3, which
  // is 6 because 18 leaves 1: 1, 6, 36 - 34 = 2.
  EXPECT_EQ(fwd.perm_in, (std::vector<int>{1, 3, 9, 10, 13, 5, 15, 11, 16, 14, 8, 7, 4, 12, 2, 6}));
  EXPECT_EQ(fwd.perm_out, (std::vector<int>{1, 6, 2, 12, 4, 7, 8, 14, 16, 11, 15, 5, 13, 10, 9, 3}));
  EXPECT_EQ(fwd.sched, std::vector<int>{16});
  // The direction changes only the sign of the exponent in b, so the index tables and the schedule
  // agree and the transformed kernel differs.
  EXPECT_EQ(inv.perm_in, fwd.perm_in);
  EXPECT_EQ(inv.perm_out, fwd.perm_out);
  EXPECT_EQ(inv.sched, fwd.sched);
  EXPECT_NE(fwd.bhat_im, inv.bhat_im);

  // bhat is the forward DFT of b[m] = exp(-+2 pi i g^-m / p) over L = 16, rounded once: check it
  // against a direct sum in long double.
  for (const RaderPlan<double>* plan : {&fwd, &inv}) {
    const double sgn = plan == &inv ? 1.0 : -1.0;
    for (int u = 0; u < plan->L; ++u) {
      long double re = 0, im = 0;
      for (int m = 0; m < plan->L; ++m) {
        // The first term is the angle of b[m], signed by direction. The second belongs to the
        // length-16 forward DFT and keeps its sign for both plans. Reducing u * m mod 16 keeps the
        // angle small and its rounding error low.
        const long double a = sgn * 6.283185307179586476925L * plan->perm_out[m] / 17 -
                              6.283185307179586476925L * ((u * m) % 16) / 16;
        re += cosl(a);
        im += sinl(a);
      }
      // The stored table already includes the factor 1/L of the convolution, hence the division by
      // 16.
      EXPECT_NEAR(plan->bhat_re[u], static_cast<double>(re / 16), 1e-16);
      EXPECT_NEAR(plan->bhat_im[u], static_cast<double>(im / 16), 1e-16);
    }
  }
  // Every permutation is a bijection of 1 .. p-1, for a prime with a large cofactor too.
  for (int p : {23, 97, 12289}) {
    const RaderPlan<float>& plan = rader_plan<float>(p, false);
    std::set<int> in(plan.perm_in.begin(), plan.perm_in.end());
    std::set<int> out(plan.perm_out.begin(), plan.perm_out.end());
    EXPECT_EQ(static_cast<int>(in.size()), p - 1);
    EXPECT_EQ(static_cast<int>(out.size()), p - 1);
    // p - 1 distinct values with minimum 1 and maximum p - 1 can only be the full set 1 .. p-1.
    EXPECT_EQ(*in.begin(), 1);
    EXPECT_EQ(*in.rbegin(), p - 1);
    // At the same position the two tables hold g^m and g^-m, so their product leaves 1; for p = 17
    // and m = 1, 3 * 6 = 18.
    for (int m = 1; m < p - 1; ++m)
      EXPECT_EQ(static_cast<long long>(plan.perm_in[m]) * plan.perm_out[m] % p, 1);
  }
}

TEST(TileSchedule, PrimeTables) {
  const PrimeTab<double>& t = prime_tab<double>(11);
  // The lookup takes no direction: the table holds cosines and positive sines, so applying a sign
  // is left to the user of the table.
  EXPECT_EQ(&t, &prime_tab<double>(11));
  // Half is (11 - 1) / 2, the number of pairs e and 11 - e, yet c and s hold the full 11 entries.
  ASSERT_EQ(t.half, 5);
  ASSERT_EQ(t.c.size(), 11u);
  ASSERT_EQ(t.s.size(), 11u);
  for (int e = 0; e < 11; ++e) {
    const long double a = 6.283185307179586476925L * e / 11;
    EXPECT_NEAR(t.c[e], static_cast<double>(cosl(a)), 1e-16);
    EXPECT_NEAR(t.s[e], static_cast<double>(sinl(a)), 1e-16);
  }
}

TEST(TileTwiddles, CachedAndExact) {
  const auto& t4 = twiddle_cache(4);
  EXPECT_EQ(&t4, &twiddle_cache(4));
  ASSERT_EQ(t4.size(), 4u);
  // The table runs clockwise, entry k being exp(-2 pi i k / n), so k = 1 gives -i. Axis points are
  // exact, which is why plain equality works.
  const std::complex<double> want[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(t4[k], want[k]) << k;
  const auto& t1 = twiddle_cache(1);
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1[0], std::complex<double>(1, 0));
}

// Roots of unity are the exact values rounded once to double: within half an ulp (the long-double
// reference itself is off by up to 1e-18 absolute), axis points exact, w(-k) = conj(w(k)) exactly.
TEST(TileTwiddles, UnitRootsAreCorrectlyRounded) {
  // Returns how far the error exceeds half an ulp plus the slack for the reference, so zero or
  // less is a pass. The ulp is the gap to the next larger magnitude. For a result of 0 that gap is
  // negligible and the slack alone covers the tiny non-zero value of cosl at a quarter turn.
  const auto excess = [](double got, long double ref) {
    const double ulp = std::nextafter(std::fabs(got), INFINITY) - std::fabs(got);
    return static_cast<double>(fabsl(static_cast<long double>(got) - ref)) - 0.5 * ulp - 1e-18;
  };
  for (int64_t den : {3LL, 12LL, 17LL, 1000LL, 4093LL, 2LL * 999983, 1LL << 30, (1LL << 31) - 2}) {
    const UnitRoots root(den);
    double worst = -1;
    // Small denominators are checked at each k; larger ones are sampled at roughly 5000 points.
    const int64_t step = std::max<int64_t>(1, den / 5000);
    for (int64_t k = 0; k < den; k += step) {
      const long double a = 6.283185307179586476925286766559L * k / den;
      const std::complex<double> w = root(k);
      worst = std::max({worst, excess(w.real(), cosl(a)), excess(w.imag(), sinl(a))});
      EXPECT_EQ(root(-k), std::conj(w)) << den << " " << k;
      // 4k divisible by den picks the quarter turns, such as k = 0, 3, 6, 9 for den = 12, where
      // one part must be 0 and the other 1 or -1.
      if (4 * k % den == 0) EXPECT_TRUE(w.real() * w.imag() == 0 && std::abs(w) == 1) << den << " " << k;
    }
    EXPECT_LE(worst, 0) << "den = " << den;
  }
  const auto& t1000 = twiddle_cache(1000);
  const UnitRoots root1000(1000);
  // UnitRoots turns counter-clockwise and the twiddle table clockwise, hence the negated index.
  for (int k = 0; k < 1000; ++k) EXPECT_EQ(t1000[k], root1000(-k));
}
