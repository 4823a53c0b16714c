// Built with AddressSanitizer, with kernels instrumented too: the dynamic shared memory of a
// launch is exactly the requested bytes, so a kernel that overruns it is caught.
#include <gtest/gtest.h>

#include "test/emu_session.hpp"

namespace welkor::emu::test {
namespace {

const char* kKernel = R"(
extern "C" __global__ void stage(float* y) {
  extern __shared__ float s[];
  s[threadIdx.x] = (float)threadIdx.x;
  __syncthreads();
  y[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}
)";

void launch_stage(unsigned shared_bytes) {
  ASSERT_EQ(open_device(), CUDA_SUCCESS);
  Compiled c = compile(kKernel);
  ASSERT_EQ(c.load_status, CUDA_SUCCESS) << c.log << welkor_emu_last_error();
  CUdeviceptr y = 0;
  ASSERT_EQ(cuMemAlloc(&y, 64 * sizeof(float)), CUDA_SUCCESS);
  void* args[] = {&y};
  ASSERT_EQ(cuLaunchKernel(function(c.module, "stage"), 2, 1, 1, 64, 1, 1, shared_bytes, nullptr, args, nullptr),
            CUDA_SUCCESS);
  float out[64];
  ASSERT_EQ(cuMemcpyDtoH(out, y, sizeof out), CUDA_SUCCESS);
  for (int t = 0; t < 64; ++t) ASSERT_EQ(out[t], float(63 - t));
  cuMemFree(y);
}

TEST(SharedMemoryBounds, ExactSizeRuns) { launch_stage(64 * sizeof(float)); }

TEST(SharedMemoryBoundsDeathTest, OneFloatShortIsAnOverflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(launch_stage(63 * sizeof(float)), "heap-buffer-overflow");
}

}  // namespace
}  // namespace welkor::emu::test
