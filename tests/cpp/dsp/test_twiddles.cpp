// Rader constants and the host twiddle tables, checked against their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "dsp/twiddles.hpp"

namespace welkor {
namespace {

TEST(RaderConstants, PowModAndPrimitiveRoots) {
  EXPECT_EQ(pow_mod(3, 0, 17), 1);
  EXPECT_EQ(pow_mod(3, 16, 17), 1);
  EXPECT_EQ(pow_mod(3, 8, 17), 16);
  // A negative exponent yields 1, not a modular inverse: 3^-2 mod 17 would be 2.
  EXPECT_EQ(pow_mod(3, -2, 17), 1);
  EXPECT_EQ(pow_mod(2147483646, 2147483645, 2147483647), 2147483646);  // no overflow below 2^31
  // 15 is not prime, so its 2 is just the value returned: the powers of 2 mod 15 are only 1, 2, 4
  // and 8.
  for (auto [p, g] : {std::pair{17, 3}, {23, 5}, {19, 2}, {3, 2}, {2, 2}, {15, 2}, {101, 2}})
    EXPECT_EQ(prim_root(p), g) << p;
  // The root generates every non-zero residue.
  for (int p : {17, 29, 59, 97}) {
    std::vector<bool> seen(p, false);
    // p - 1 exponents must cover p - 1 residues, so a single repeat would leave a gap that the
    // next loop finds.
    for (int i = 0; i < p - 1; ++i) seen[pow_mod(prim_root(p), i, p)] = true;
    for (int r = 1; r < p; ++r) EXPECT_TRUE(seen[r]) << p << " " << r;
  }
}

// b-hat is the unnormalised DFT of b[i] = W^(g^-i mod P); checked against a long-double sum.
TEST(RaderConstants, BhatIsTheTransformOfTheReversedSequence) {
  for (int p : {17, 23, 41}) {
    const int g = prim_root(p), m = p - 1;
    std::vector<double> br, bi;
    host_bhat(p, g, br, bi);
    ASSERT_EQ(br.size(), size_t(m));
    ASSERT_EQ(bi.size(), size_t(m));
    const long double pi = 3.141592653589793238462643383279502884L;
    // The inverse comes from Fermat's little theorem, g^(p-2) mod p; for p = 17 and g = 3 it is 6,
    // as 3 * 6 = 18 = 1 mod 17.
    const long long ginv = pow_mod(g, p - 2, p);
    for (int k = 0; k < m; ++k) {
      std::complex<long double> s = 0;
      for (int i = 0; i < m; ++i) {
        const long double a = -2 * pi * pow_mod(ginv, i, p) / p - 2 * pi * ((1LL * i * k) % m) / m;
        s += std::complex<long double>(std::cos(a), std::sin(a));
      }
      EXPECT_NEAR(br[k], double(s.real()), 1e-12) << p << " " << k;
      EXPECT_NEAR(bi[k], double(s.imag()), 1e-12) << p << " " << k;
    }
  }
  // The vectors start with stale content that the call must replace. Bin 0 sums the 16 non-trivial
  // 17th roots of unity, which gives -1.
  std::vector<double> br{1}, bi{1};
  host_bhat(17, 3, br, bi);
  EXPECT_NEAR(br[0], -1.0, 1e-13);
  EXPECT_NEAR(bi[0], 0.0, 1e-13);
  host_bhat(1, 2, br, bi);
  EXPECT_TRUE(br.empty() && bi.empty());
  EXPECT_THROW(host_bhat(0, 2, br, bi), std::length_error);
}

TEST(TwiddleTables, FullTableBlocks) {
  const auto plain = full_twiddles<double>(16, 0);
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_NEAR(plain[4].real(), 0.0, 1e-16);
  EXPECT_EQ(plain[4].imag(), -1.0);
  const int D = 34, P = 17;
  const auto t = full_twiddles<double>(D, P);
  // After the D plain entries come three blocks of P - 1 = 16, starting at 34, 50 and 66 and
  // ending at 82.
  ASSERT_EQ(t.size(), size_t(D + 48));
  for (int k = 0; k < P - 1; ++k) {
    // The comparison below is exact, so this keeps the multiplication by a reciprocal; dividing
    // instead could round differently.
    const double a = (k * -6.283185307179586) * (1.0 / (P - 1));
    EXPECT_EQ(t[D + k], std::complex<double>(std::cos(a), std::sin(a))) << k;
  }
  std::vector<double> br, bi;
  host_bhat(P, 3, br, bi);
  for (int k = 0; k < P - 1; ++k) EXPECT_EQ(t[D + P - 1 + k], std::complex<double>(br[k], bi[k]));
  // Block 4: (dlog(q+1), g^-q mod P); dlog(1) = 0 and g^0 = 1 first.
  EXPECT_EQ(t[D + 2 * P - 2], std::complex<double>(0, 1));
  // For q = 2 the pair is (1, 2): 3^1 = 3 = q + 1, and 3^2 * 2 = 18 = 1 mod 17.
  for (int q = 0; q < P - 1; ++q) {
    const auto e = t[D + 2 * P - 2 + q];
    EXPECT_EQ(pow_mod(3, static_cast<int64_t>(e.real()), P), q + 1);
    EXPECT_EQ(pow_mod(3, q, P) * static_cast<int64_t>(e.imag()) % P, 1);
  }
}

TEST(TwiddleTables, Pow2Layout) {
  const auto t = pow2_twiddles<double>(512);
  // 128 entries with step 1/256 precede 256 with step 1/512, hence 384.
  ASSERT_EQ(t.size(), 384u);
  EXPECT_EQ(t[1], std::polar(1.0, (1 * -6.283185307179586) * (1.0 / 256)));
  EXPECT_EQ(t[128 + 1], std::polar(1.0, (1 * -6.283185307179586) * (1.0 / 512)));
}

}  // namespace
}  // namespace welkor
