// Checked driver calls, device discovery, primary contexts, shared-memory limits and launch,
// against the device stand-in (two devices, compute capability 8.6).
#include <thread>

#include "cuda/context.hpp"
#include "support.hpp"

namespace welkor::cuda::test {
namespace {

// A failed check reads "<file>:<line>: <call>[ [ctx]] failed: <text>".
TEST(CudaCheck, MessageFormat) {
  EXPECT_NO_THROW(cuda_check(CUDA_SUCCESS, "f", 1, "call()", "ctx"));
  // A null context leaves the brackets out, while the empty one in the next check still prints
  // them.
  EXPECT_EQ(message_of([] { cuda_check(CUDA_ERROR_OUT_OF_MEMORY, "src/cuda/x", 12, "cuMemAlloc(&p, n)", nullptr); }),
            "src/cuda/x:12: cuMemAlloc(&p, n) failed: out of memory");
  EXPECT_EQ(message_of([] { cuda_check(CUDA_ERROR_INVALID_VALUE, "src/cuda/x", 3, "r", ""); }),
            "src/cuda/x:3: r [] failed: invalid argument");
  EXPECT_EQ(message_of([] { cuda_check(CUresult(9999), "src/cuda/x", 4, "r", "cuMemAlloc"); }),
            "src/cuda/x:4: r [cuMemAlloc] failed: unknown CUDA driver error");
  // NVRTC statuses read NVRTC's own text (through the loaded table).
  EXPECT_NO_THROW(cuda_check(NVRTC_SUCCESS, "f", 1, "call()", nullptr));
  // The status type selects the text source: this is an NVRTC result, not a CUresult, so the
  // driver's error table is not used.
  EXPECT_EQ(message_of([] { cuda_check(NVRTC_ERROR_INVALID_INPUT, "src/cuda/compile", 9, "nv.GetCUBIN(prog, p)", nullptr); }),
            "src/cuda/compile:9: nv.GetCUBIN(prog, p) failed: NVRTC_ERROR_INVALID_INPUT");
  // The macro names the file it stands in, without directories above src/ and without extension.
  const int line = __LINE__ + 1;
  const std::string m = message_of([] { WELKOR_CUDA_CHECK_CTX(CUresult(CUDA_ERROR_NOT_FOUND), "k"); });
  // The path above this file depends on how the build names it, so only the end of the message is
  // compared.
  const std::string tail = "/test_context:" + std::to_string(line) +
                           ": CUresult(CUDA_ERROR_NOT_FOUND) [k] failed: named symbol not found";
  ASSERT_GE(m.size(), tail.size());
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
  // The last src/ in the path counts, not the first. Without one, just the extension goes, and the
  // dot in the directory y.v is not taken for its start. Being static assertions, these fail the
  // build and not the run.
  static_assert(std::string_view(detail::source_path("/a/src/b/src/cuda/context.hpp").text) == "src/cuda/context");
  static_assert(std::string_view(detail::source_path("src/cuda/context").text) == "src/cuda/context");
  static_assert(std::string_view(detail::source_path("/x/y.v/tests/a.cpp").text) == "/x/y.v/tests/a");
}

TEST(Context, OnePrimaryContextPerDeviceMadeCurrentOnEveryCall) {
  ASSERT_TRUE(cuda_available());
  // Also restarts the call counters, on which the exact counts below depend.
  inject(nullptr);
  EXPECT_EQ(ensure_context(1), 1);
  EXPECT_EQ(ensure_context(1), 1);
  // Holds only if nothing earlier in this process used device 1, as its context is retained once
  // and then kept.
  EXPECT_EQ(calls("cuDevicePrimaryCtxRetain"), 1u);
  EXPECT_EQ(calls("cuCtxSetCurrent"), 2u);
  CUdevice cur = -1;
  ASSERT_EQ(cuCtxGetDevice(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, 1);
  // The current context is per thread: another thread gets it made current there too.
  std::thread([] {
    EXPECT_EQ(ensure_context(0), 0);
    CUdevice d = -1;
    EXPECT_EQ(cuCtxGetDevice(&d), CUDA_SUCCESS);
    EXPECT_EQ(d, 0);
  }).join();
  // The other thread selected device 0 for itself; this thread must still be on device 1.
  ASSERT_EQ(cuCtxGetDevice(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, 1);
}

TEST(Context, InvalidDeviceIsReportedAndNotRemembered) {
  ASSERT_TRUE(cuda_available());
  inject(nullptr);
  for (int i = 0; i < 2; ++i) {
    const std::string m = message_of([] { ensure_context(7); });
    EXPECT_EQ(m.rfind("src/cuda/context:", 0), 0u) << m;
    EXPECT_NE(m.find(": cuDeviceGet(&dev, dev_id) failed: invalid device ordinal"), std::string::npos) << m;
  }
  // Two attempts give two driver lookups, so the failure was not stored as a result.
  EXPECT_EQ(calls("cuDeviceGet"), 2u);
}

TEST(Context, FailedCallsNameTheCall) {
  inject("cuCtxSetCurrent:201");
  std::string m = message_of([] { ensure_context(0); });
  EXPECT_NE(m.find(": cuCtxSetCurrent(it->second.second) failed: invalid device context"), std::string::npos) << m;
  // Cleared at once, because a failure left active would hit the next test that needs a context.
  inject(nullptr);
}

CHILD_TEST(RetainFailureIsReportedAndRetried) {
  const std::string m = message_of([] { ensure_context(0); });
  EXPECT_EQ(m.rfind("src/cuda/context:", 0), 0u) << m;
  EXPECT_NE(m.find(": cuDevicePrimaryCtxRetain(&ctx, dev) failed: out of memory"), std::string::npos) << m;
  EXPECT_EQ(ensure_context(0), 0);  // the injected failure hit once; nothing was stored
  // One failed and one successful retain. This needs a fresh process, since a context already kept
  // from another test would make no retain call.
  EXPECT_EQ(calls("cuDevicePrimaryCtxRetain"), 2u);
}

CHILD_TEST(NoDeviceStaysUnavailable) {
  EXPECT_FALSE(cuda_available());
  EXPECT_EQ(message_of([] { ensure_context(0); }), "no CUDA device available");
  // A device that becomes usable later in the process is not seen: the probe is not repeated.
  setenv("WELKOR_EMU_DEVICES", "1", 1);
  unsetenv("WELKOR_EMU_FAIL");
  welkor_emu_reset();
  EXPECT_FALSE(cuda_available());
  // The counter was just reset, so zero means that the first answer was reused without asking the
  // driver again.
  EXPECT_EQ(calls("cuInit"), 0u);
}

TEST(Context, ChildProcesses) {
  // The child gets its failure through the environment, so it is in force from the first driver
  // call.
  EXPECT_CHILD_PASSES("RetainFailureIsReportedAndRetried", {{"WELKOR_EMU_FAIL", "cuDevicePrimaryCtxRetain:2:0:1"}});
  EXPECT_CHILD_PASSES("NoDeviceStaysUnavailable", {{"WELKOR_EMU_DEVICES", "0"}});
  EXPECT_CHILD_PASSES("NoDeviceStaysUnavailable", {{"WELKOR_EMU_FAIL", "cuInit:999"}});
  EXPECT_CHILD_PASSES("NoDeviceStaysUnavailable", {{"WELKOR_EMU_FAIL", "cuDeviceGetCount:3"}});
}

TEST(DeviceLimits, SharedMemoryCapAndItsFallbacks) {
  const int dev = ensure_context(0);
  inject(nullptr);
  EXPECT_EQ(device_smem_cap(dev), 101376);  // the stand-in's opt-in limit of capability 8.6
  EXPECT_NO_THROW(require_smem(101376, dev, "stft: n_fft"));
  EXPECT_EQ(message_of<std::invalid_argument>([&] { require_smem(101377, dev, "stft: n_fft"); }),
            "stft: n_fft exceeds the device shared-memory limit");
  // When the attribute query fails, the cap falls back to the static limit of 49152 bytes, which
  // is accepted while 49153 is refused.
  inject("cuDeviceGetAttribute:1");
  EXPECT_EQ(device_smem_cap(dev), kStaticSmemLimit);
  EXPECT_NO_THROW(require_smem(49152, dev, "fft: n"));
  EXPECT_THROW(require_smem(49153, dev, "fft: n"), std::invalid_argument);
  setenv("WELKOR_EMU_SMEM_OPTIN", "0", 1);
  inject(nullptr);
  unsetenv("WELKOR_EMU_SMEM_OPTIN");
  // A reported opt-in limit of 0 is treated like a failed query, not as a cap of zero.
  EXPECT_EQ(device_smem_cap(dev), kStaticSmemLimit);
  inject(nullptr);
}

// A kernel compiled with the stand-in's own NVRTC session (independent of the runtime's compiler):
// thread 0 of each block stores blockIdx.y + 1 at its row and touches the last shared byte.
class Launch : public ::testing::Test {
 protected:
  // Compiles once for the whole suite; the tests share fn_, which belongs to device 0's context.
  // SetUp therefore makes that device current again before each test.
  static void SetUpTestSuite() {
    ensure_context(0);
    const auto c = welkor::emu::test::compile(
        "extern \"C\" __global__ void rows(int* out, unsigned smem_last) {\n"
        "  extern __shared__ unsigned char smem[];\n"
        "  if (smem_last) smem[smem_last] = 1;\n"
        "  if (threadIdx.x == 0) out[blockIdx.y] = blockIdx.y + 1;\n}\n");
    ASSERT_EQ(c.load_status, CUDA_SUCCESS) << c.log;
    fn_ = welkor::emu::test::function(c.module, "rows");
  }
  void SetUp() override {
    inject(nullptr);
    ensure_context(0);
  }
  void TearDown() override { inject(nullptr); }
  static inline CUfunction fn_ = nullptr;
};

TEST_F(Launch, GridHeightLimit) {
  DeviceInts out(65535);
  // Zero makes the kernel skip its shared-memory access, which is required here because the launch
  // asks for 0 bytes.
  unsigned zero = 0;
  void* args[] = {&out.p, &zero};
  launch(fn_, 1, 65535, 1, 0, args, "rows", nullptr);
  const auto h = out.read();
  EXPECT_EQ(h.front(), 1);
  // Row 65534 stores its index plus one, so the tallest allowed grid ran to its last block.
  EXPECT_EQ(h.back(), 65535);
  EXPECT_EQ(message_of([&] { launch(fn_, 1, 65536, 1, 0, args, "rows", nullptr); }),
            "rows: batch exceeds grid.y limit");
  EXPECT_EQ(calls("cuLaunchKernel"), 1u);  // the refused launch reached no driver call
}

TEST_F(Launch, DynamicSharedMemoryOptIn) {
  DeviceInts out(1);
  for (unsigned shared : {49152u, 49153u, 101376u}) {
    // The kernel writes at the last valid index, for example 49151 of 49152 bytes, so a launch
    // that reserved too little would be exposed.
    unsigned last = shared - 1;
    void* args[] = {&out.p, &last};
    const auto before = calls("cuFuncSetAttribute");
    launch(fn_, 1, 1, 32, shared, args, "rows", nullptr);
    // Requests up to 49152 bytes need no opt-in; 49153 and 101376 each raise the function's limit
    // with one attribute call.
    EXPECT_EQ(calls("cuFuncSetAttribute") - before, shared > 49152 ? 1u : 0u) << shared;
  }
  unsigned last = 101376;
  void* args[] = {&out.p, &last};
  EXPECT_EQ(message_of([&] { launch(fn_, 1, 1, 32, 101377, args, "rows", nullptr); }),
            "rows: shared memory exceeds the device limit");
}

TEST_F(Launch, DriverFailureCarriesTheKernelName) {
  DeviceInts out(1);
  unsigned zero = 0;
  void* args[] = {&out.p, &zero};
  inject("cuLaunchKernel:701");
  // The name passed differs from the kernel's real name, rows, so the message must take it from
  // the argument.
  const std::string m = message_of([&] { launch(fn_, 1, 1, 32, 0, args, "welkor_fft", nullptr); });
  EXPECT_EQ(m.rfind("src/cuda/context:", 0), 0u) << m;
  EXPECT_NE(m.find(": cuLaunchKernel(fn, gx, gy, 1, block, 1, 1, shared, stream, args, nullptr) [welkor_fft] "
                   "failed: too many resources requested for launch"),
            std::string::npos)
      << m;
}

}  // namespace
}  // namespace welkor::cuda::test
