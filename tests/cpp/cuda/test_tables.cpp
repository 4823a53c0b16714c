// The device table caches, the twiddle and DCT tables on the device stand-in (two devices):
// copies made once per key and device, keys kept apart per device and per call site, failed
// copies leaving nothing behind, and the tables' contents read back.
#include <cmath>
#include <complex>
#include <vector>

#include "cuda/context.hpp"
#include "cuda/tables.hpp"
#include "support.hpp"

namespace welkor::cuda::test {
namespace {

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    inject(nullptr);
    ensure_context(0);
  }
  void TearDown() override { inject(nullptr); }

  template <class T>
  static std::vector<T> read(CUdeviceptr p, std::size_t n) {
    std::vector<T> v(n);
    EXPECT_EQ(cuMemcpyDtoH(v.data(), p, n * sizeof(T)), CUDA_SUCCESS);
    return v;
  }
  static int device_of(CUdeviceptr p) {
    std::lock_guard<std::mutex> lock(dev_pool().mu);
    return dev_pool().blocks.at(p).device;
  }
};

TEST_F(Tables, FirstUploadIsFinalAndHitsCopyNothing) {
  const std::vector<int> first = {1, 2, 3}, second = {9, 9, 9};
  const CUdeviceptr p = cached_table("t_final", first.data(), 12);
  EXPECT_EQ(calls("cuMemcpyHtoD"), 1u);
  EXPECT_EQ(cached_table("t_final", second.data(), 12), p);
  EXPECT_EQ(calls("cuMemcpyHtoD"), 1u);
  EXPECT_EQ(read<int>(p, 3), first);

  int builds = 0;
  auto build = [&] {
    ++builds;
    return std::vector<double>{};
  };
  const CUdeviceptr e = cached_table_build("t_empty", build);
  EXPECT_EQ(cached_table_build("t_empty", build), e);
  EXPECT_EQ(builds, 1);
  std::lock_guard<std::mutex> lock(dev_pool().mu);
  EXPECT_EQ(dev_pool().blocks.at(e).bytes, 256u);  // an empty table still gets a block
}

TEST_F(Tables, EveryCallSiteHasItsOwnStore) {
  const std::vector<float> v = {1.5f};
  const CUdeviceptr a = cached_table_build("t_site", [&] { return v; });
  const CUdeviceptr b = cached_table_build("t_site", [&] { return v; });
  const CUdeviceptr c = cached_table("t_site", v.data(), 4);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
}

// A table lives in the memory of the device current at its upload; another device gets its own.
TEST_F(Tables, StoresAreKeptApartPerDevice) {
  const std::vector<int> v = {4, 5};
  const CUdeviceptr on0 = cached_table("t_dev", v.data(), 8);
  int builds = 0;
  auto build = [&] {
    ++builds;
    return v;
  };
  const CUdeviceptr b0 = cached_table_build("t_dev", build);
  const CUdeviceptr m0 = memo_ptr(77, [&] { return cached_table("t_dev_memo0", v.data(), 8); });
  const CUdeviceptr tw0 = fft_lut<double>(32, 0);
  ensure_context(1);
  const CUdeviceptr on1 = cached_table("t_dev", v.data(), 8);
  const CUdeviceptr b1 = cached_table_build("t_dev", build);
  const CUdeviceptr m1 = memo_ptr(77, [&] { return cached_table("t_dev_memo1", v.data(), 8); });
  const CUdeviceptr tw1 = fft_lut<double>(32, 0);
  EXPECT_EQ(builds, 2);
  for (auto [p0, p1] : {std::pair{on0, on1}, {b0, b1}, {m0, m1}, {tw0, tw1}}) {
    EXPECT_NE(p0, p1);
    EXPECT_EQ(device_of(p0), 0);
    EXPECT_EQ(device_of(p1), 1);
  }
  EXPECT_EQ(read<std::complex<double>>(tw1, 32), full_twiddles<double>(32, 0));
  ensure_context(0);
  EXPECT_EQ(cached_table("t_dev", v.data(), 8), on0);
  EXPECT_EQ(fft_lut<double>(32, 0), tw0);
}

// A failed copy records nothing and gives its block back: the next request copies again into
// the same block, without a new allocation.
TEST_F(Tables, FailedCopyLeavesNothingBehind) {
  const std::vector<double> v(300, 2.5);
  inject("cuMemcpyHtoD:1:0:1");
  ensure_context(0);
  const std::string m = message_of([&] { cached_table("t_fail", v.data(), 2400); });
  EXPECT_NE(m.find("src/cuda/table_cache:"), std::string::npos) << m;
  EXPECT_NE(m.find(": cuMemcpyHtoD(p, data, bytes) failed: invalid argument"), std::string::npos) << m;
  const auto allocs = calls("cuMemAlloc");
  const CUdeviceptr p = cached_table("t_fail", v.data(), 2400);
  EXPECT_EQ(calls("cuMemAlloc"), allocs);
  EXPECT_EQ(calls("cuMemcpyHtoD"), 2u);
  EXPECT_EQ(read<double>(p, 300), v);

  inject("cuMemcpyHtoD:1:0:1");
  ensure_context(0);
  int builds = 0;
  auto build = [&] {
    ++builds;
    return v;
  };
  EXPECT_THROW(cached_table_build("t_fail", build), std::runtime_error);
  EXPECT_EQ(read<double>(cached_table_build("t_fail", build), 300), v);
  EXPECT_EQ(builds, 2);

  inject("cuMemcpyHtoD:1:0:1");
  ensure_context(0);
  auto memo_build = [&] { return cached_table_build("t_fail_memo", build); };
  EXPECT_THROW(memo_ptr(4242, memo_build), std::runtime_error);
  const CUdeviceptr q = memo_ptr(4242, memo_build);
  EXPECT_EQ(memo_ptr(4242, memo_build), q);
  EXPECT_EQ(builds, 4);
}

// The 64-bit memo key comes with the content it stands for: a coinciding key with other
// content is a different entry.
TEST_F(Tables, MemoHitsOnlyOnEqualContent) {
  int builds = 0;
  const std::vector<int> v = {1};
  auto build = [&] {
    ++builds;
    return cached_table("t_memo_" + std::to_string(builds), v.data(), 4);
  };
  const CUdeviceptr a = memo_ptr(99, "abc", build);
  EXPECT_EQ(memo_ptr(99, "abc", build), a);
  const CUdeviceptr b = memo_ptr(99, "abd", build);
  EXPECT_NE(a, b);
  EXPECT_EQ(memo_ptr(99, "abd", build), b);
  EXPECT_EQ(memo_ptr(99, "abc", build), a);
  EXPECT_EQ(builds, 2);
  EXPECT_THROW(memo_ptr(100, std::function<CUdeviceptr()>()), std::bad_function_call);

  EXPECT_FALSE(memo_seen(12345));
  memo_mark(12345);
  memo_mark(12345);
  EXPECT_TRUE(memo_seen(12345));
}

// Key texts and sizes of the twiddle tables: a cached_table request under the expected text
// returns the table already there.
TEST_F(Tables, TwiddleTablesKeysAndLayouts) {
  const std::vector<char> junk(8192, 0);
  struct Case {
    CUdeviceptr p;
    const char* key;
    std::vector<std::complex<double>> host;
  };
  const Case cases[] = {
      {fft_lut<double>(16, 0), "twf_16_16_8", full_twiddles<double>(16, 0)},
      {fft_lut<double>(34, 17), "twf_34_82_8", full_twiddles<double>(34, 17)},
      {stft_lut<double>(512), "tws_512_384_8", pow2_twiddles<double>(512)},
      {istft_lut<double>(512), "twi_512_512_8", full_twiddles<double>(512, 0)},
      {stft_lut<double>(400), "tws_400_400_8", full_twiddles<double>(400, 0)},
      {stft_lut<double>(105), "tws_105_210_8", full_twiddles<double>(210, 0)},
      {stft_lut<double>(34), "tws_34_82_8", full_twiddles<double>(34, 17)},
      {istft_lut<double>(17), "twi_17_82_8", full_twiddles<double>(34, 17)},
      {adjoint_lut<double>(34), "twa_34_116_8", full_twiddles<double>(68, 17)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cached_table(c.key, junk.data(), junk.size()), c.p) << c.key;
    EXPECT_EQ(read<std::complex<double>>(c.p, c.host.size()), c.host) << c.key;
  }
  const auto e4 = read<std::complex<double>>(fft_lut<double>(16, 0), 16)[4];
  EXPECT_NEAR(e4.real(), 0, 1e-16);
  EXPECT_EQ(e4.imag(), -1);

  // Single precision: one complex zero per tag and length, whatever the Rader prime.
  const CUdeviceptr f = fft_lut<float>(34, 0);
  EXPECT_EQ(fft_lut<float>(34, 17), f);
  EXPECT_EQ(cached_table("twf_34_1_4", junk.data(), 8), f);
  EXPECT_EQ(read<float>(f, 2), (std::vector<float>{0, 0}));
  EXPECT_EQ(cached_table("tws_512_1_4", junk.data(), 8), stft_lut<float>(512));
  EXPECT_NE(stft_lut<float>(512), istft_lut<float>(512));
  // A hit builds and copies nothing.
  const auto copies = calls("cuMemcpyHtoD");
  fft_lut<double>(34, 17);
  adjoint_lut<double>(34);
  fft_lut<float>(34, 17);
  EXPECT_EQ(calls("cuMemcpyHtoD"), copies);
}

TEST_F(Tables, DctTableMatchesTheFormula) {
  const int n_out = 13, n_in = 40;
  const double lifter = 22;
  const auto got = read<double>(dct_table_for<double>(n_out, n_in, lifter), n_out * n_in);
  const double pi = std::acos(-1.0);
  for (int k = 0; k < n_out; ++k)
    for (int m = 0; m < n_in; ++m) {
      const double s = std::sqrt((k ? 2.0 : 1.0) / n_in), l = 1 + lifter / 2 * std::sin(pi * (k + 1) / lifter);
      EXPECT_NEAR(got[k * n_in + m], s * l * std::cos(pi * k * (2 * m + 1) / (2.0 * n_in)), 1e-14) << k << "," << m;
    }
  const auto f = read<float>(dct_table_for<float>(n_out, n_in, lifter), n_out * n_in);
  for (int i = 0; i < n_out * n_in; ++i) EXPECT_EQ(f[i], float(got[i]));
  EXPECT_EQ(dct_table_for<double>(n_out, n_in, lifter), dct_table_for<double>(n_out, n_in, lifter));
  // 0.0 and -0.0 are one matrix under two keys; a negative lifter means none.
  EXPECT_NE(dct_table_for<double>(4, 8, 0.0), dct_table_for<double>(4, 8, -0.0));
  EXPECT_EQ(read<double>(dct_table_for<double>(4, 8, -3.0), 32), read<double>(dct_table_for<double>(4, 8, 0.0), 32));
  const CUdeviceptr empty = dct_table_for<float>(0, 8, 0.0);
  std::lock_guard<std::mutex> lock(dev_pool().mu);
  EXPECT_EQ(dev_pool().blocks.at(empty).bytes, 256u);
}

}  // namespace
}  // namespace welkor::cuda::test
