// Kernels written for the test run on the stand-in and give exact results, for every block size
// a kernel may be launched with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "test/emu_session.hpp"

namespace welkor::emu::test {
namespace {

// Compiles a set of small CUDA kernels from this string at run time and checks their results
// against values computed on the host. Each test uploads inputs, launches a kernel by name,
// downloads the output and compares it with exact equality, so inputs are chosen for which
// rounding cannot enter or is itself the subject. In block_sum, partial sums merge at strides 1,
// 2, 4 and so on, with a barrier after each round because the next round reads what this one
// wrote. Its t + stride < n test covers sizes such as 96, where thread 64 has no partner at stride
// 32.
const char* kKernels = R"(
#include <cuda_fp16.h>

extern "C" __global__ void block_sum(const double* __restrict__ x, double* __restrict__ out) {
  __shared__ double part[1024];
  const unsigned t = threadIdx.x, n = blockDim.x;
  part[t] = x[blockIdx.x * n + t];
  __syncthreads();
  for (unsigned stride = 1; stride < n; stride *= 2) {
    if (t % (2 * stride) == 0 && t + stride < n) part[t] += part[t + stride];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = part[0];
}

extern "C" __global__ void warp_ops(const int* __restrict__ x, double* __restrict__ out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const int v = x[i];
  int s = v;
  for (int m = 16; m >= 1; m >>= 1) s += __shfl_xor_sync(0xffffffffu, s, m);
  out[5 * i + 0] = s;
  out[5 * i + 1] = __shfl_sync(0xffffffffu, v, 3);
  out[5 * i + 2] = __shfl_up_sync(0xffffffffu, v, 1);
  out[5 * i + 3] = __shfl_down_sync(0xffffffffu, v, 2, 16);
  out[5 * i + 4] = __shfl_xor_sync(0xffffffffu, 0.5 * v, 1);
}

extern "C" __global__ void histogram(const int* __restrict__ bin, const float* __restrict__ w,
                                     float* hf, double* hd, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  atomicAdd(&hf[bin[i]], w[i]);
  atomicAdd(&hd[bin[i]], (double)w[i]);
}

extern "C" __global__ void half_ops(const float* __restrict__ x, float* __restrict__ out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const __half h = __float2half_rn(x[i]);
  const __half2 a = __floats2half2_rn(x[i], 2.0f * x[i]);
  const __half2 b = __halves2half2(__low2half(a), __float2half_rn(0.5f));
  const __half2 s = __hadd2(a, b), p = __hmul2(a, b), d = __hsub2(a, b);
  const float2 f = __half22float2(__float2half2_rn(x[i]));
  out[8 * i + 0] = __half2float(h);
  out[8 * i + 1] = __low2float(s);
  out[8 * i + 2] = __high2float(s);
  out[8 * i + 3] = __low2float(p);
  out[8 * i + 4] = __high2float(p);
  out[8 * i + 5] = __low2float(d);
  out[8 * i + 6] = __high2float(d);
  out[8 * i + 7] = f.x + f.y;
}

extern "C" __global__ void reverse_block(const float* __restrict__ x, float* __restrict__ y) {
  extern __shared__ float buf[];
  const unsigned t = threadIdx.x, n = blockDim.x;
  buf[t] = x[blockIdx.x * n + t];
  __syncthreads();
  y[blockIdx.x * n + t] = buf[n - 1 - t];
}

// Misses the barrier between the shared store and the neighbour's load.
extern "C" __global__ void shift_no_barrier(const float* __restrict__ x, float* __restrict__ y) {
  extern __shared__ float buf[];
  const unsigned t = threadIdx.x;
  buf[t] = x[t];
  y[t] = t ? buf[t - 1] : 0.0f;
}

extern "C" __global__ void coords(unsigned* out) {
  const unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  out[b * n + t] = b * 4096 + t;
}

extern "C" __global__ void divergent_barrier(int* y) {
  if (threadIdx.x < 16) __syncthreads();
  y[threadIdx.x] = 1;
}

extern "C" __global__ void early_exit_barrier(int* y) {
  if (threadIdx.x >= 40) return;
  __syncthreads();
  y[threadIdx.x] = 1;
}

extern "C" __global__ void split_barriers(int* y) {
  if (threadIdx.x & 1) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  y[threadIdx.x] = 1;
}

extern "C" __global__ void partial_shuffle(int* y) {
  int v = threadIdx.x;
  if (threadIdx.x < 8) v = __shfl_xor_sync(0xffffffffu, v, 1);
  y[threadIdx.x] = v;
}
)";

// Owns the module handle and the device buffers a test uploads. The ASSERTs in SetUp keep the test
// body from running when the device, the compile or the load fails, while TearDown still runs.
class Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test changes the thread order, so both options are passed as null before the device is
    // opened to keep its setting out of later tests.
    reconfigure({{"WELKOR_EMU_THREAD_ORDER", nullptr}, {"WELKOR_EMU_FAIL", nullptr}});
    ASSERT_EQ(open_device(), CUDA_SUCCESS);
    // The function-local static compiles once per process, on the first SetUp. Later tests share
    // the module, which must therefore stay usable across reconfigure and open_device, and a
    // failed compile is remembered and fails them too.
    static const Compiled c = compile(kKernels);
    ASSERT_EQ(c.nvrtc_status, 0) << c.log;
    ASSERT_EQ(c.load_status, CUDA_SUCCESS) << welkor_emu_last_error();
    module_ = c.module;
  }

  // Uses EXPECT because ASSERT needs a function returning void. The vector must not be empty,
  // since cuMemAlloc rejects a size of zero. The buffer stays allocated until TearDown, so loops
  // over block sizes accumulate buffers.
  template <class T>
  CUdeviceptr upload(const std::vector<T>& v) {
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc(&p, v.size() * sizeof(T)), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpyHtoD(p, v.data(), v.size() * sizeof(T)), CUDA_SUCCESS);
    owned_.push_back(p);
    return p;
  }
  template <class T>
  std::vector<T> download(CUdeviceptr p, std::size_t n) {
    std::vector<T> v(n);
    EXPECT_EQ(cuMemcpyDtoH(v.data(), p, n * sizeof(T)), CUDA_SUCCESS);
    return v;
  }
  // Launches a one-dimensional grid. args holds the addresses of the argument values, so &dx
  // passes the device pointer stored in dx, and the order and types must match the kernel's
  // parameters. shared is the dynamic shared memory per block, in bytes.
  CUresult launch(const char* name, unsigned grid, unsigned block, unsigned shared, std::vector<void*> args) {
    return cuLaunchKernel(function(module_, name), grid, 1, 1, block, 1, 1, shared, nullptr, args.data(), nullptr);
  }
  // Runs after a fatal assertion as well, so a test may stop early without leaking its buffers.
  void TearDown() override {
    for (CUdeviceptr p : owned_) cuMemFree(p);
  }

  CUmodule module_ = nullptr;
  std::vector<CUdeviceptr> owned_;
};

// 96 and 480 are not powers of two and reach the reduction's missing-partner case. 1024 is the
// upper limit, because block_sum declares part with 1024 elements.
const unsigned kBlockSizes[] = {32, 64, 96, 128, 256, 480, 512, 1024};

TEST_F(Kernels, BlockReductionWithBarriersIsExactForEveryBlockSize) {
  for (unsigned block : kBlockSizes) {
    const unsigned grid = 3;
    std::vector<double> x(grid * block);
    // Whole numbers from -500 to 499 sum exactly in double in any order, so the tree reduction
    // must equal the host's left-to-right sum.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = double((i * 7919) % 1000) - 500;
    CUdeviceptr dx = upload(x), dout = upload(std::vector<double>(grid, -1.0));
    ASSERT_EQ(launch("block_sum", grid, block, 0, {&dx, &dout}), CUDA_SUCCESS) << block;
    std::vector<double> got = download<double>(dout, grid);
    for (unsigned b = 0; b < grid; ++b)
      EXPECT_EQ(got[b], std::accumulate(x.begin() + b * block, x.begin() + (b + 1) * block, 0.0)) << block;
  }
}

TEST_F(Kernels, WarpShufflesExchangeTheRightLanes) {
  for (unsigned block : {32u, 256u, 1024u}) {
    const unsigned grid = 2, n = grid * block;
    std::vector<int> x(n);
    for (unsigned i = 0; i < n; ++i) x[i] = int((i * 37) % 101) - 50;
    CUdeviceptr dx = upload(x), dout = upload(std::vector<double>(5 * n));
    ASSERT_EQ(launch("warp_ops", grid, block, 0, {&dx, &dout}), CUDA_SUCCESS);
    std::vector<double> got = download<double>(dout, 5 * n);
    for (unsigned i = 0; i < n; ++i) {
      // Blocks are multiples of 32, so a global index divides straight into warps. seg0 starts the
      // 16-lane half that bounds the down shift: for i = 46, warp0 and seg0 are 32, and 46 + 2 is
      // not below 48, so the lane keeps x[46]. For i = 45 the result is x[47].
      const unsigned warp0 = i / 32 * 32, lane = i % 32, seg0 = warp0 + lane / 16 * 16;
      const int sum = std::accumulate(x.begin() + warp0, x.begin() + warp0 + 32, 0);
      // Exchanging with lanes 16, 8, 4, 2 and 1 away doubles the number of values summed each
      // time, so after five steps every lane holds the sum of all 32.
      ASSERT_EQ(got[5 * i + 0], sum) << i;
      ASSERT_EQ(got[5 * i + 1], x[warp0 + 3]) << i;
      ASSERT_EQ(got[5 * i + 2], lane ? x[i - 1] : x[i]) << i;
      ASSERT_EQ(got[5 * i + 3], i + 2 < seg0 + 16 ? x[i + 2] : x[i]) << i;
      ASSERT_EQ(got[5 * i + 4], 0.5 * x[i ^ 1]) << i;
    }
  }
}

TEST_F(Kernels, AtomicAddHistogramInFloatAndDoubleIsExact) {
  const int n = 200000, bins = 7;
  std::vector<int> bin(n);
  std::vector<float> w(n);
  std::vector<double> want(bins, 0.0);
  for (int i = 0; i < n; ++i) {
    bin[i] = (i * 31) % bins;
    // Weights are multiples of 0.25 from 0.25 to 2. All of them together make 900000 quarters,
    // below 2^24, so even the float bins are exact whatever order the atomics run in.
    w[i] = 0.25f * float(1 + i % 8);
    want[bin[i]] += w[i];
  }
  CUdeviceptr db = upload(bin), dw = upload(w), hf = upload(std::vector<float>(bins)),
              hd = upload(std::vector<double>(bins));
  int count = n;
  // Rounds up to 782 blocks, or 200192 threads. The last 192 leave through the i >= n check before
  // touching the inputs.
  ASSERT_EQ(launch("histogram", (n + 255) / 256, 256, 0, {&db, &dw, &hf, &hd, &count}), CUDA_SUCCESS);
  std::vector<float> gf = download<float>(hf, bins);
  std::vector<double> gd = download<double>(hd, bins);
  for (int b = 0; b < bins; ++b) {
    EXPECT_EQ(double(gf[b]), want[b]) << b;
    EXPECT_EQ(gd[b], want[b]) << b;
  }
}

TEST_F(Kernels, HalfPrecisionConversionsAndArithmetic) {
  std::vector<float> x;
  // Eighths from -4 to 4 keep every result within a half's 11 significant bits: the largest square
  // is 1024 sixty-fourths.
  for (int k = -32; k <= 32; ++k) x.push_back(float(k) / 8.0f);
  const std::size_t exact = x.size();
  // Rounding to nearest, ties to even, and overflow.
  const float tie_down = 1.0f + std::ldexp(1.0f, -11), tie_up = 1.0f + 3 * std::ldexp(1.0f, -11);
  // A half near 1 has steps of 2^-10, so both ties lie midway and go to the even neighbour. 65504
  // is the largest finite half, 65520 rounds to infinity, 2^-24 is the smallest subnormal, and
  // 2^-25 ties to zero. The order must match rounded.
  x.insert(x.end(), {tie_down, tie_up, 65504.0f, 65520.0f, std::ldexp(1.0f, -24), std::ldexp(1.0f, -25)});
  const std::vector<float> rounded = {1.0f, 1.0f + std::ldexp(1.0f, -9), 65504.0f,
                                      std::numeric_limits<float>::infinity(), std::ldexp(1.0f, -24), 0.0f};
  const int n = int(x.size());
  CUdeviceptr dx = upload(x), dout = upload(std::vector<float>(8 * x.size()));
  ASSERT_EQ(launch("half_ops", 1, 128, 0, {&dx, &dout, const_cast<int*>(&n)}), CUDA_SUCCESS);
  std::vector<float> got = download<float>(dout, 8 * x.size());
  for (std::size_t i = 0; i < exact; ++i) {
    const float v = x[i];
    // Here a is (v, 2v) and b is (v, 0.5), giving the sums, products and differences in pairs. For
    // v = 1.5 the row is 1.5, 3, 3.5, 2.25, 1.5, 0, 2.5, 3.
    const float want[8] = {v, 2 * v, 2 * v + 0.5f, v * v, v, 0.0f, 2 * v - 0.5f, 2 * v};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(got[8 * i + j], want[j]) << "x=" << v << " output " << j;
  }
  // Compares just the plain conversion, output 0, since the other outputs do further arithmetic on
  // rounded or overflowed values.
  for (std::size_t i = exact; i < x.size(); ++i) EXPECT_EQ(got[8 * i], rounded[i - exact]) << x[i];
}

TEST_F(Kernels, DynamicSharedMemorySizedAtLaunch) {
  for (unsigned block : kBlockSizes) {
    const unsigned grid = 2;
    std::vector<float> x(grid * block);
    std::iota(x.begin(), x.end(), 1.0f);
    CUdeviceptr dx = upload(x), dy = upload(std::vector<float>(x.size()));
    // buf has no length in the kernel, so the launch must supply one float per thread.
    ASSERT_EQ(launch("reverse_block", grid, block, block * sizeof(float), {&dx, &dy}), CUDA_SUCCESS);
    std::vector<float> got = download<float>(dy, x.size());
    for (unsigned b = 0; b < grid; ++b)
      for (unsigned t = 0; t < block; ++t) ASSERT_EQ(got[b * block + t], x[b * block + block - 1 - t]) << block;
  }
}

TEST_F(Kernels, ThreadAndBlockCoordinatesInThreeDimensions) {
  const unsigned gx = 3, gy = 2, gz = 2, bx = 8, by = 4, bz = 2, n = gx * gy * gz * bx * by * bz;
  // The largest value written is 11 * 4096 + 63, so ~0u marks an untouched slot. The kernel
  // derives slot and value from the same coordinates, so a repeated coordinate shows up as a slot
  // left unwritten.
  CUdeviceptr d = upload(std::vector<unsigned>(n, ~0u));
  void* args[] = {&d};
  ASSERT_EQ(cuLaunchKernel(function(module_, "coords"), gx, gy, gz, bx, by, bz, 0, nullptr, args, nullptr),
            CUDA_SUCCESS);
  std::vector<unsigned> got = download<unsigned>(d, n);
  // With 64 threads per block, i = 130 is thread 2 of block 2 and expects 8194.
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(got[i], i / (bx * by * bz) * 4096 + i % (bx * by * bz)) << i;
}

TEST_F(Kernels, BarrierProblemsAreReportedNotHung) {
  struct Case {
    const char* kernel;
    unsigned block;
    const char* message;
  };
  // Each kernel breaks a rule that all threads of a block, or all lanes named in a shuffle mask,
  // take part in the same call. In split_barriers every thread does reach a barrier, but not the
  // same one. With 16 threads, divergent_barrier is legal, which the final launch relies on.
  const Case cases[] = {
      {"divergent_barrier", 64, "__syncthreads() reached by 16 of 64 threads"},
      {"early_exit_barrier", 64, "__syncthreads() reached by 40 of 64 threads (24 exited"},
      {"split_barriers", 64, "different __syncthreads() calls"},
      {"partial_shuffle", 32, "shuffle reached by 8 of 32 lanes"},
  };
  CUdeviceptr d = upload(std::vector<int>(64));
  for (const Case& c : cases) {
    EXPECT_EQ(launch(c.kernel, 2, c.block, 0, {&d}), CUDA_ERROR_LAUNCH_FAILED) << c.kernel;
    // Read before the next launch, so the text belongs to this case.
    const std::string err = welkor_emu_last_error();
    EXPECT_NE(err.find(c.kernel), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // The stand-in stays usable after a failed launch.
  EXPECT_EQ(launch("divergent_barrier", 1, 16, 0, {&d}), CUDA_SUCCESS);
}

TEST_F(Kernels, ThreadOrderOptionExposesAMissingBarrier) {
  const unsigned block = 128;
  std::vector<float> x(block);
  std::iota(x.begin(), x.end(), 1.0f);
  CUdeviceptr dx = upload(x), dy = upload(std::vector<float>(block));
  // Returns how many threads saw their left neighbour's value. The module and both buffers are
  // reused after each reconfigure, so they must survive it.
  auto run = [&](const char* order) {
    reconfigure({{"WELKOR_EMU_THREAD_ORDER", order}});
    EXPECT_EQ(open_device(), CUDA_SUCCESS);
    EXPECT_EQ(launch("shift_no_barrier", 1, block, block * sizeof(float), {&dx, &dy}), CUDA_SUCCESS);
    std::vector<float> y = download<float>(dy, block);
    unsigned right = 0;
    // Starts at 1 because thread 0 has no neighbour and writes 0, which makes 127 the best
    // possible count.
    for (unsigned t = 1; t < block; ++t) right += y[t] == x[t - 1];
    return right;
  };
  EXPECT_EQ(run("forward"), block - 1);  // the fault hides in program order
  // Thread 127 now loads buf[126] before thread 126 stores it, and so on down. A count of zero
  // also needs buf not to hold the forward run's values still.
  EXPECT_EQ(run("reverse"), 0u);         // and shows when later threads run first
  // The exact count depends on the order drawn, so the check asks just that at least one thread
  // ran before its left neighbour.
  EXPECT_LT(run("random:7"), block - 1);
}

}  // namespace
}  // namespace welkor::emu::test
