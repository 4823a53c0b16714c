// The chirp-z launchers on the device stand-in (two devices): chirp and filter tables kept per
// device and built once, real rows in both directions through the one-row-per-block kernel and
// through global memory against long-double DFTs, rows independent of each other, and the
// refusals.
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cuda/bluestein.hpp"
#include "support.hpp"

namespace welkor::cuda::test {
namespace {

using cld = std::complex<long double>;
constexpr long double kPi = 3.141592653589793238462643383279502884L;

// exp(s * 2 pi i * k / n) in long double, k reduced first.
cld root(long long k, long long n, int s) {
  const long double a = s * 2 * kPi * static_cast<long double>(((k % n) + n) % n) / n;
  return {cosl(a), sinl(a)};
}

// Device copy of host values, freed at scope exit (in whatever context is current).
template <class E>
struct DevVec {
  CUdeviceptr p = 0;
  size_t n;
  explicit DevVec(const std::vector<E>& h) : n(h.size()) {
    EXPECT_EQ(cuMemAlloc(&p, n * sizeof(E)), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpyHtoD(p, h.data(), n * sizeof(E)), CUDA_SUCCESS);
  }
  ~DevVec() { cuMemFree(p); }
  std::vector<E> read() const {
    EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    std::vector<E> h(n);
    EXPECT_EQ(cuMemcpyDtoH(h.data(), p, n * sizeof(E)), CUDA_SUCCESS);
    return h;
  }
};

template <class T>
std::vector<T> random_reals(size_t count, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> d;
  std::vector<T> v(count);
  for (T& e : v) e = T(d(g));
  return v;
}

// Forward: the N/2 + 1 bins of each real row. Inverse: (1/N) times the real inverse DFT of the
// Hermitian extension of each row's bins, the imaginary parts of bin 0 and (even N) bin N/2
// dropped, as numpy.fft.irfft does.
template <class T>
std::vector<cld> real_reference(const std::vector<T>& x, int N, bool inverse) {
  const int H = N / 2 + 1, in_row = inverse ? 2 * H : N, out_row = inverse ? N : H;
  const size_t rows = x.size() / in_row;
  std::vector<cld> y(rows * out_row);
  for (size_t r = 0; r < rows; ++r) {
    const T* xr = &x[r * in_row];
    for (int k = 0; k < out_row; ++k) {
      cld s = 0;
      if (!inverse) {
        for (int t = 0; t < N; ++t) s += static_cast<long double>(xr[t]) * root(1LL * k * t, N, -1);
      } else {
        for (int j = 0; j < N; ++j) {
          const int b = j < H ? j : N - j;
          cld v(xr[2 * b], (j == 0 || 2 * j == N) ? 0 : xr[2 * b + 1]);
          if (j >= H) v = std::conj(v);
          s += v * root(1LL * j * k, N, 1);
        }
        s = cld(s.real() / N, 0);
      }
      y[r * out_row + k] = s;
    }
  }
  return y;
}

// Worst row's relative RMS error of `got` (out_row values of T per row when real, pairs else).
template <class T>
double worst_row(const std::vector<T>& got, const std::vector<cld>& ref, int out_row, bool real_out) {
  double worst = 0;
  for (size_t r = 0; r * out_row < ref.size(); ++r) {
    long double num = 0, den = 0;
    for (int k = 0; k < out_row; ++k) {
      const size_t i = r * out_row + k;
      const cld g = real_out ? cld(got[i], 0) : cld(got[2 * i], got[2 * i + 1]);
      num += std::norm(g - ref[i]);
      den += std::norm(ref[i]);
    }
    worst = std::max(worst, double(std::sqrt(num / std::max(den, 1e-300L))));
  }
  return worst;
}

// Runs B real rows of length N (in-row values of T at x) through `run(x, y, B)` on device 0.
template <class T, class Run>
std::vector<T> run_real(const std::vector<T>& x, int N, bool inverse, Run run) {
  const int H = N / 2 + 1, in_row = inverse ? 2 * H : N, out_row = inverse ? N : 2 * H;
  const int64_t B = int64_t(x.size() / in_row);
  DevVec<T> dx(x), dy(std::vector<T>(size_t(B) * out_row, T(-7)));
  run(dx.p, dy.p, B);
  return dy.read();
}

class Bluestein : public ::testing::Test {
 protected:
  void SetUp() override {
    inject(nullptr);
    ensure_context(0);
  }
  static int device_of(CUdeviceptr p) {
    std::lock_guard<std::mutex> lock(dev_pool().mu);
    return dev_pool().blocks.at(p).device;
  }
  template <class T>
  static std::vector<std::complex<T>> read_table(CUdeviceptr p, size_t n) {
    std::vector<std::complex<T>> v(n);
    EXPECT_EQ(cuMemcpyDtoH(v.data(), p, n * sizeof(v[0])), CUDA_SUCCESS);
    return v;
  }
};

// The chirp exp(-i pi k^2 / N) and the filter spectrum, each within a rounding of the exact
// value; built and copied once per device, and another device gets its own copies.
TEST_F(Bluestein, TablesAreExactAndKeptPerDevice) {
  const int N = 41, M = 128;
  const auto copies = calls("cuMemcpyHtoD");
  const auto t0 = bluestein_gpu_tables<double>(N, M, false);
  EXPECT_EQ(calls("cuMemcpyHtoD"), copies + 2);
  EXPECT_EQ(bluestein_gpu_tables<double>(N, M, false), t0);
  EXPECT_EQ(calls("cuMemcpyHtoD"), copies + 2);

  const auto b = read_table<double>(t0.first, N), F = read_table<double>(t0.second, M);
  std::vector<cld> h(M, 0);
  for (int k = 0; k < N; ++k) {
    const cld want = root(1LL * k * k, 2 * N, -1);
    EXPECT_LE(std::abs(cld(b[k]) - want), 1.2e-16L) << k;
    h[k] = h[(M - k) % M] = std::conj(want);
  }
  for (int u = 0; u < M; ++u) {
    cld s = 0;
    for (int m = 0; m < M; ++m) s += h[m] * root(1LL * u * m, M, -1);
    EXPECT_LE(std::abs(cld(F[u]) - s), 1e-15L * std::max(1.0L, std::abs(s))) << u;
  }

  // Another direction and precision are other tables.
  const auto inv = bluestein_gpu_tables<double>(N, M, true);
  const auto f32 = bluestein_gpu_tables<float>(N, M, false);
  EXPECT_NE(inv.first, t0.first);
  EXPECT_NE(f32.second, t0.second);
  EXPECT_EQ(read_table<double>(inv.first, N)[5], std::conj(b[5]));

  ensure_context(1);
  const auto t1 = bluestein_gpu_tables<double>(N, M, false);
  EXPECT_NE(t1.first, t0.first);
  EXPECT_NE(t1.second, t0.second);
  EXPECT_EQ(device_of(t1.first), 1);
  EXPECT_EQ(device_of(t0.first), 0);
  EXPECT_EQ(read_table<double>(t1.second, M), F);
  ensure_context(0);
  EXPECT_EQ(bluestein_gpu_tables<double>(N, M, false), t0);
}

// Odd and even lengths, both directions, both precisions: the one-row-per-block kernel, then the
// same rows through global memory; non-Hermitian inverse input is read as numpy reads it.
TEST_F(Bluestein, RealRowsMatchLongDoubleDft) {
  struct Case {
    int N;
    bool f64;
  };
  for (const Case& c : {Case{41, false}, Case{1009, false}, Case{94, true}, Case{1009, true}})
    for (bool inverse : {false, true})
      for (bool global : {false, true}) {
        if (global && c.N == 1009) continue;  // one global length per precision keeps the run short
        const int H = c.N / 2 + 1, in_row = inverse ? 2 * H : c.N, out_row = inverse ? c.N : H;
        auto check = [&](auto zero) {
          using T = decltype(zero);
          const auto x = random_reals<T>(size_t(3) * in_row, unsigned(c.N + inverse));
          const auto y = run_real<T>(x, c.N, inverse, [&](CUdeviceptr px, CUdeviceptr py, int64_t B) {
            if (global)
              bluestein_global_raw_t<T>(px, py, B, c.N, inverse, inverse ? kBlueRealInverse : kBlueRealForward, 0,
                                        0, Dtype::F32);
            else
              bluestein_real_raw_t<T>(px, py, B, c.N, inverse, 0, 0);
          });
          const double err = worst_row(y, real_reference(x, c.N, inverse), out_row, inverse);
          EXPECT_LT(err, c.f64 ? 1e-14 : 2e-6)
              << c.N << (c.f64 ? " f64" : " f32") << (inverse ? " inverse" : " forward") << (global ? " global" : "");
        };
        if (c.f64) check(0.0);
        else check(0.0f);
      }
}

// A NaN row and a 1e5-times louder row leave every other row bit for bit as if it were alone,
// in the single kernel and through global memory.
TEST_F(Bluestein, RealRowsAreIndependent) {
  const int N = 47, H = N / 2 + 1;
  for (bool inverse : {false, true})
    for (bool global : {false, true}) {
      const int in_row = inverse ? 2 * H : N, out_row = inverse ? N : 2 * H;
      auto x = random_reals<float>(size_t(5) * in_row, 3);
      x[size_t(in_row) + 4] = std::nanf("");
      for (int j = 0; j < in_row; ++j) x[size_t(2) * in_row + j] *= 1e5f;
      auto run = [&](CUdeviceptr px, CUdeviceptr py, int64_t B) {
        if (global)
          bluestein_global_raw_t<float>(px, py, B, N, inverse, inverse ? kBlueRealInverse : kBlueRealForward, 0, 0,
                                        Dtype::F32);
        else
          bluestein_real_raw_t<float>(px, py, B, N, inverse, 0, 0);
      };
      const auto all = run_real<float>(x, N, inverse, run);
      for (int row : {0, 3, 4}) {
        const std::vector<float> alone(x.begin() + size_t(row) * in_row, x.begin() + size_t(row + 1) * in_row);
        const auto one = run_real<float>(alone, N, inverse, run);
        EXPECT_EQ(0, std::memcmp(&all[size_t(row) * out_row], one.data(), out_row * sizeof(float)))
            << "row " << row << (inverse ? " inverse" : " forward") << (global ? " global" : "");
      }
    }
}

// A device whose shared memory cannot hold one row sends real rows through global memory.
CHILD_TEST(RealRowsTooLongForABlock) {
  ensure_context(0);
  const int N = 41;
  const auto x = random_reals<double>(N * 2, 5);
  const auto y = run_real<double>(x, N, false, [&](CUdeviceptr px, CUdeviceptr py, int64_t B) {
    bluestein_real_raw_t<double>(px, py, B, N, false, 0, 0);
  });
  EXPECT_LT(worst_row(y, real_reference(x, N, false), N / 2 + 1, false), 1e-14);
}

TEST_F(Bluestein, RealRowsTooLongForABlockGoThroughGlobalMemory) {
  // One row of M = 128 doubles needs (128 + 16 + 1) * 16 bytes.
  const auto r = run_child("RealRowsTooLongForABlock", {{"WELKOR_EMU_SMEM_OPTIN", "2000"}, {"WELKOR_ROUTE_DEBUG", "1"}});
  EXPECT_TRUE(r.passed()) << r.output;
  EXPECT_NE(r.output.find("[welkor route] cgbpre_41_128_2_2_1_f#welkor_bgpre#d0"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("crblue_"), std::string::npos) << r.output;
}

// A device on which no split of M fits refuses before the host builds tables or anything is queued.
CHILD_TEST(NoSplitOfTheConvolution) {
  ensure_context(0);
  const auto copies = calls("cuMemcpyHtoD"), launches = calls("cuLaunchKernel");
  EXPECT_EQ(message_of<std::invalid_argument>([] { bluestein_raw_t<float>(0, 0, 2, 41, false, 0, 0); }),
            "fft: n exceeds the device shared-memory limit");
  EXPECT_EQ(calls("cuMemcpyHtoD"), copies);
  EXPECT_EQ(calls("cuLaunchKernel"), launches);
}

TEST_F(Bluestein, NoSplitOfTheConvolutionIsRefusedBeforeAnyWork) {
  // M = 128: a 16-point transform needs 136 bytes of shared memory, and every split has one.
  EXPECT_CHILD_PASSES("NoSplitOfTheConvolution", {{"WELKOR_EMU_SMEM_OPTIN", "100"}});
}

// Nothing is launched for an empty batch; lengths and kinds no kernel serves are refused before
// any device work.
TEST_F(Bluestein, EmptyBatchesAndRefusals) {
  const auto launches = calls("cuLaunchKernel");
  bluestein_raw_t<float>(0, 0, 0, 41, false, 0, 0);
  bluestein_real_raw_t<double>(0, 0, 0, 41, true, 0, 0);
  bluestein_global_raw_t<float>(0, 0, 0, 41, false, kBlueRealForward, 0, 0, Dtype::F16);
  EXPECT_EQ(calls("cuLaunchKernel"), launches);
  using E = std::invalid_argument;
  EXPECT_EQ(message_of<E>([] { bluestein_raw_t<float>(0, 0, 1, 0, false, 0, 0); }), "bluestein: n must be >= 1");
  EXPECT_EQ(message_of<E>([] { bluestein_real_raw_t<float>(0, 0, 1, (1 << 29) + 1, false, 0, 0); }),
            "bluestein: n exceeds 536870912");
  EXPECT_EQ(message_of<E>([] { bluestein_raw_t<double>(0, 0, int64_t(INT_MAX) + 1, 41, false, 0, 0); }),
            "bluestein: batch exceeds 2147483647 rows");
  EXPECT_EQ(message_of<E>([] { bluestein_global_raw_t<float>(0, 0, 1, 41, false, 3, 0, 0, Dtype::F32); }),
            "bluestein: kind must be 0, 1 or 2");
  EXPECT_EQ(calls("cuLaunchKernel"), launches);
}

}  // namespace
}  // namespace welkor::cuda::test
