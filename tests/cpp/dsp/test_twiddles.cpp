// Host Rader constants and twiddle tables against independent long-double references: the
// generator by brute force over the group, b-hat by a direct DFT of the permuted roots, and the
// layouts of the tables the double-precision kernels index.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <set>
#include <vector>

#include "dsp/twiddles.hpp"

namespace {

using welkor::full_twiddles;
using welkor::host_bhat;
using welkor::pow2_twiddles;
using welkor::pow_mod;
using welkor::prim_root;
using cld = std::complex<long double>;

const long double kPi = 3.141592653589793238462643383279502884L;

cld root(long double num, long double den) { return std::polar(1.0L, -2 * kPi * num / den); }

// The order of g modulo p, counted one multiplication at a time.
int order_of(int g, int p) {
  long long x = g % p;
  for (int k = 1; k < p; ++k, x = x * g % p)
    if (x == 1) return k;
  return 0;
}

TEST(RaderHost, PowMod) {
  EXPECT_EQ(pow_mod(3, 0, 17), 1);
  EXPECT_EQ(pow_mod(3, 16, 17), 1);
  EXPECT_EQ(pow_mod(3, 8, 17), 16);
  EXPECT_EQ(pow_mod(3, -2, 17), 1);
  EXPECT_EQ(pow_mod(2147483646, 2147483646, 2147483647), 1);  // Fermat, near the 31-bit limit
}

TEST(RaderHost, PrimitiveRootIsTheSmallestGenerator) {
  for (int p : {3, 5, 7, 17, 19, 23, 31, 97, 127, 257, 263, 1009}) {
    const int g = prim_root(p);
    EXPECT_EQ(order_of(g, p), p - 1) << p;
    for (int h = 2; h < g; ++h) EXPECT_LT(order_of(h, p), p - 1) << p << " " << h;
  }
  EXPECT_EQ(prim_root(17), 3);
  EXPECT_EQ(prim_root(23), 5);
  EXPECT_EQ(prim_root(19), 2);
  EXPECT_EQ(prim_root(2), 2);
  EXPECT_EQ(prim_root(15), 2);  // not prime: the test is made all the same and 2 passes it
}

// b-hat[k] = sum_m W^(g^-m mod P) e^(-2 pi i k m / (P-1)), unnormalised.
TEST(RaderHost, BhatMatchesADirectLongDoubleDft) {
  for (int p : {17, 19, 23, 97, 263}) {
    const int g = prim_root(p), M = p - 1;
    std::vector<double> br, bi;
    host_bhat(p, g, br, bi);
    ASSERT_EQ(br.size(), size_t(M));
    ASSERT_EQ(bi.size(), size_t(M));
    const long long ginv = pow_mod(g, p - 2, p);
    for (int k = 0; k < M; ++k) {
      cld want = 0;
      for (int m = 0; m < M; ++m) want += root(pow_mod(ginv, m, p), p) * root((long double)k * m, M);
      EXPECT_NEAR(br[k], double(want.real()), 1e-13 * M) << p << " " << k;
      EXPECT_NEAR(bi[k], double(want.imag()), 1e-13 * M) << p << " " << k;
    }
  }
  std::vector<double> br, bi;
  host_bhat(17, 3, br, bi);
  EXPECT_NEAR(br[0], -1, 1e-14);  // sum of every root but 1
  EXPECT_NEAR(bi[0], 0, 1e-14);
  host_bhat(1, 2, br, bi);
  EXPECT_TRUE(br.empty() && bi.empty());
  EXPECT_THROW(host_bhat(-1, 2, br, bi), std::length_error);
}

// The angle is rounded three times before its sine and cosine are taken: a few units in the
// last place of 2 pi.
void expect_roots(const std::vector<std::complex<double>>& t, size_t at, int count, int base) {
  for (int k = 0; k < count; ++k) {
    const cld want = root(k, base);
    EXPECT_NEAR(t[at + k].real(), double(want.real()), 4e-15) << at << "+" << k;
    EXPECT_NEAR(t[at + k].imag(), double(want.imag()), 4e-15) << at << "+" << k;
  }
}

TEST(TwiddleHost, FullTableBlocks) {
  EXPECT_EQ(full_twiddles<double>(0, 0).size(), 0u);
  const auto plain = full_twiddles<double>(48, 0);
  ASSERT_EQ(plain.size(), 48u);
  expect_roots(plain, 0, 48, 48);
  EXPECT_EQ(plain[12], std::complex<double>(plain[12].real(), -1));

  for (int p : {17, 19, 23}) {
    const int D = 2 * p, M = p - 1;
    const auto t = full_twiddles<double>(D, p);
    ASSERT_EQ(t.size(), size_t(D + 3 * M)) << p;
    expect_roots(t, 0, D, D);
    expect_roots(t, D, M, M);
    std::vector<double> br, bi;
    host_bhat(p, prim_root(p), br, bi);
    for (int k = 0; k < M; ++k) EXPECT_EQ(t[D + M + k], std::complex<double>(br[k], bi[k]));
    // Block 4: (dlog(q+1), g^-q): a gather and a scatter permutation of the M slots.
    const int g = prim_root(p);
    std::set<int> slots, outs;
    for (int q = 0; q < M; ++q) {
      const auto e = t[D + 2 * M + q];
      const int dlog = int(e.real()), gq = int(e.imag());
      EXPECT_EQ(double(dlog), e.real());
      EXPECT_EQ(pow_mod(g, dlog, p), q + 1) << p << " " << q;
      EXPECT_EQ(gq * pow_mod(g, q, p) % p, 1) << p << " " << q;
      slots.insert(dlog);
      outs.insert(gq);
    }
    EXPECT_EQ(slots.size(), size_t(M));
    EXPECT_EQ(outs.size(), size_t(M));
    EXPECT_EQ(t[D + 2 * M], std::complex<double>(0, 1));
  }
}

TEST(TwiddleHost, PowerOfTwoTable) {
  const auto t = pow2_twiddles<double>(512);
  ASSERT_EQ(t.size(), 128u + 256u);
  expect_roots(t, 0, 128, 256);
  expect_roots(t, 128, 256, 512);
  EXPECT_EQ(pow2_twiddles<double>(2).size(), 1u);
}

}  // namespace
