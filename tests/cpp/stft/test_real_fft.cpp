// Per-thread real-FFT plan: group sizes, forward and inverse group transforms against a
// long-double DFT, strides, the rows each call may write, and per-thread plan identity.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/real_fft.hpp"

using welkor::cpu::RealFFT;
using welkor::cpu::thread_plan;

namespace {

using cld = std::complex<long double>;

// e^(sign 2 pi i m / n) for m < n.
std::vector<cld> roots(int n, int sign) {
  // One full turn is enough: the callers reduce j * k mod n, which keeps the angles small and
  // accurate.
  std::vector<cld> r(n);
  for (int m = 0; m < n; ++m) {
    const long double a = sign * 2 * 3.141592653589793238462643383279502884L * m / n;
    r[m] = cld(std::cos(a), std::sin(a));
  }
  return r;
}

std::vector<cld> naive_rfft(const std::vector<long double>& x) {
  const int n = static_cast<int>(x.size());
  const auto w = roots(n, -1);
  // A real input has X[n - k] = conj(X[k]), so the bins 0 to n / 2 hold the whole spectrum. The
  // product j * k is widened to 64 bits before the remainder is taken.
  std::vector<cld> X(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k)
    for (int j = 0; j < n; ++j) X[k] += x[j] * w[(static_cast<int64_t>(j) * k) % n];
  return X;
}

// Unnormalised inverse of a one-sided spectrum (imaginary parts of DC and Nyquist ignored).
std::vector<long double> naive_irfft(std::vector<cld> X, int n) {
  X[0].imag(0);
  // An odd n has no Nyquist bin: its last bin is an ordinary one whose imaginary part counts. X is
  // taken by value, so the caller's spectrum stays intact.
  if (n % 2 == 0) X[n / 2].imag(0);
  const auto w = roots(n, 1);
  std::vector<long double> x(n);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k) {
      // Rebuilds the missing upper half by symmetry: for n = 5, bin 3 is conj(X[2]). The imaginary
      // parts then cancel in the sum, so adding up real parts is enough.
      const cld P = k <= n / 2 ? X[k] : std::conj(X[n - k]);
      x[j] += (P * w[(static_cast<int64_t>(j) * k) % n]).real();
    }
  return x;
}

template <typename T>
T tol(int n) {
  // The allowed error grows with the square root of n: for n = 100 in double it is 1e-12 * 10 =
  // 1e-11.
  return static_cast<T>(sizeof(T) == 8 ? 1e-12 : 2e-5) * std::sqrt(static_cast<T>(n));
}

}  // namespace

TEST(RealFFT, GroupSizes) {
  struct Case {
    int n, g_double, g_float;
  };
  // Short lengths get the largest groups, 64 in double and 128 in float, and 10000 is down to one
  // row. Length alone does not decide: 4097 has a larger float group than 2048, and 1500 has a
  // larger double group than 1000.
  const Case cases[] = {{512, 32, 32}, {1000, 16, 16}, {2048, 8, 8}, {10000, 1, 1},
                        {100, 64, 128}, {1500, 40, 32}, {4097, 8, 16}, {32768, 1, 1},
                        {2, 64, 128},   {1, 64, 128}};
  for (const Case& c : cases) {
    EXPECT_EQ(RealFFT<double>(c.n).group(), c.g_double) << c.n;
    EXPECT_EQ(RealFFT<float>(c.n).group(), c.g_float) << c.n;
  }
}

template <typename T>
void check_forward(int n, ptrdiff_t stride) {
  RealFFT<T> fft(n);
  const int K = fft.group(), half = fft.half();
  std::mt19937 rng(n);
  std::normal_distribution<double> dist;
  std::vector<std::vector<long double>> rows(K, std::vector<long double>(n));
  for (int g = 0; g < K; ++g)
    for (int j = 0; j < n; ++j) {
      fft.in(g)[j] = static_cast<T>(dist(rng));
      // Reads the value back after rounding to T, so the reference transforms exactly what the
      // plan sees. The copy is taken before forward_group runs and does not depend on what that
      // leaves in the input buffers.
      rows[g][j] = fft.in(g)[j];
    }
  const std::complex<T> poison(T(-777), T(777));
  // Rows start stride apart. Positions from half up to stride are gaps, and the poison there must
  // survive; with a stride of n / 2 + 1 there are none.
  std::vector<std::complex<T>> out(static_cast<size_t>(K) * stride, poison);
  fft.forward_group(out.data(), stride);
  for (int g = 0; g < K; ++g) {
    const auto want = naive_rfft(rows[g]);
    for (int k = 0; k < half; ++k) {
      const std::complex<T> got = out[g * stride + k];
      EXPECT_NEAR(got.real(), static_cast<T>(want[k].real()), tol<T>(n)) << n << " " << g << " " << k;
      EXPECT_NEAR(got.imag(), static_cast<T>(want[k].imag()), tol<T>(n));
    }
    for (ptrdiff_t k = half; k < stride; ++k) EXPECT_EQ(out[g * stride + k], poison);
  }
}

TEST(RealFFT, ForwardGroupMatchesDft) {
  for (int n : {1, 2, 5, 16, 64, 100, 400, 97}) {
    check_forward<double>(n, n / 2 + 1);
    check_forward<float>(n, n / 2 + 1);
    check_forward<double>(n, n / 2 + 4);  // gaps between rows stay untouched
    check_forward<float>(n, n / 2 + 3);
  }
}

template <typename T>
void check_inverse(int n, int count, ptrdiff_t xstride) {
  RealFFT<T> fft(n);
  const int K = fft.group(), half = fft.half();
  std::mt19937 rng(n + count);
  std::normal_distribution<double> dist;
  // The imaginary parts of DC and Nyquist are random too, so the comparison also checks that the
  // inverse ignores them.
  std::vector<std::complex<T>> Z(static_cast<size_t>(K) * half);
  for (auto& z : Z) z = {static_cast<T>(dist(rng)), static_cast<T>(dist(rng))};
  const T poison = T(-12345);
  std::vector<T> x(static_cast<size_t>(K) * xstride, poison);
  fft.inverse_group(Z.data(), half, x.data(), xstride, count);
  for (int g = 0; g < K; ++g) {
    // Z holds a full group, but count limits the output: rows from count on must keep their poison
    // throughout. count may not exceed the group size.
    if (g >= count) {
      for (ptrdiff_t j = 0; j < xstride; ++j) ASSERT_EQ(x[g * xstride + j], poison) << g;
      continue;
    }
    std::vector<cld> row(half);
    for (int k = 0; k < half; ++k) row[k] = cld(Z[g * half + k].real(), Z[g * half + k].imag());
    const auto want = naive_irfft(row, n);
    // The inverse is not scaled by 1/n, so its output and its error grow with the length; the
    // extra factor n allows for that.
    for (int j = 0; j < n; ++j)
      EXPECT_NEAR(x[g * xstride + j], static_cast<T>(want[j]), tol<T>(n) * n) << n << " " << j;
    for (ptrdiff_t j = n; j < xstride; ++j) EXPECT_EQ(x[g * xstride + j], poison);
  }
}

TEST(RealFFT, InverseGroupWritesOnlyTheRowsAskedFor) {
  for (int n : {1, 2, 7, 16, 100, 400}) {
    for (int count : {1, 3}) {
      check_inverse<double>(n, count, n);  // contiguous rows: the direct path
      check_inverse<float>(n, count, n);
      check_inverse<double>(n, count, n + 2);
    }
    check_inverse<float>(n, RealFFT<float>(n).group(), n);
  }
}

TEST(RealFFT, SplitInverseEqualsComplexInverse) {
  for (int n : {6, 64, 99}) {
    RealFFT<double> fft(n);
    const int K = fft.group(), half = fft.half();
    std::mt19937 rng(n);
    std::normal_distribution<double> dist;
    // The split planes use a row stride of half + 1 and the complex array a stride of half, so
    // mixing up the two would shift the rows and show in the results.
    std::vector<double> re(K * (half + 1)), im(K * (half + 1));
    std::vector<std::complex<double>> Z(K * half);
    for (int g = 0; g < K; ++g)
      for (int k = 0; k < half; ++k) {
        re[g * (half + 1) + k] = dist(rng);
        im[g * (half + 1) + k] = dist(rng);
        Z[g * half + k] = {re[g * (half + 1) + k], im[g * (half + 1) + k]};
      }
    std::vector<double> a(K * n), b(K * n);
    // The split form takes no count and fills the whole group, so the complex form is asked for K
    // rows to match.
    fft.inverse_group(re.data(), im.data(), half + 1, a.data(), n);
    fft.inverse_group(Z.data(), half, b.data(), n, K);
    for (int i = 0; i < K * n; ++i) EXPECT_NEAR(a[i], b[i], 1e-12 * n);
  }
}

TEST(RealFFT, PlansArePerThread) {
  RealFFT<float>* mine = &thread_plan<float>(256);
  EXPECT_EQ(&thread_plan<float>(256), mine);
  thread_plan<float>(300);  // another length does not move the first plan
  EXPECT_EQ(&thread_plan<float>(256), mine);
  RealFFT<float>* other = nullptr;
  // The join makes the pointer ready to read. It is only compared, never followed, because the
  // plan belongs to a thread that has ended. The plan behind mine is still alive, so its address
  // cannot have been reused for the other.
  std::thread([&] { other = &thread_plan<float>(256); }).join();
  EXPECT_NE(other, mine);
}
