// The driver calls of the stand-in: configuration, contexts, memory, launch limits, errors,
// failure injection and the NVRTC stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "test/emu_session.hpp"

namespace welkor::emu::test {
namespace {

// The variables cleared around each test. One that a test sets but that is missing here would
// carry over into the tests after it.
const char* kConfigVars[] = {"WELKOR_EMU_DEVICES", "WELKOR_EMU_CC", "WELKOR_EMU_SMEM_OPTIN",
                             "WELKOR_EMU_L2_BYTES", "WELKOR_EMU_FAIL", "WELKOR_EMU_THREAD_ORDER"};

// Starts and leaves each test with an unset configuration and an uninitialised driver, so tests
// don't depend on their order.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override { defaults(); }
  void TearDown() override { defaults(); }
  static void defaults() {
    for (const char* v : kConfigVars) unsetenv(v);
    // Has to follow the unsetting, because the reset is what reads the environment again.
    welkor_emu_reset();
  }
};

// A failed query marks the test as failed but doesn't stop it; -1 is no value that any caller
// expects.
int attribute(CUdevice_attribute a, CUdevice dev = 0) {
  int v = -1;
  EXPECT_EQ(cuDeviceGetAttribute(&v, a, dev), CUDA_SUCCESS);
  return v;
}

TEST_F(Driver, ConfiguredDevicesAndAttributes) {
  struct Case {
    const char *devices, *cc, *optin;
    int count, major, minor, smem;
  };
  // The first three fields are settings and the rest what the driver should report. The first row
  // fixes the defaults: one device, capability 8.6 and 101376 bytes (99 KiB) of opt-in shared
  // memory. In the second row the limit follows the capability, 65536 bytes for 7.5; in the third
  // an explicit setting replaces it.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 1, 8, 6, 101376},
      {"2", "7.5", nullptr, 2, 7, 5, 65536},
      {"3", "9.0", "100000", 3, 9, 0, 100000},
  };
  for (const Case& c : cases) {
    reconfigure({{"WELKOR_EMU_DEVICES", c.devices}, {"WELKOR_EMU_CC", c.cc}, {"WELKOR_EMU_SMEM_OPTIN", c.optin}});
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    int count = 0;
    ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, c.count);
    CUdevice last = 0;
    // Device numbers start at 0, so count - 1 is the highest valid one and count the first invalid
    // one.
    ASSERT_EQ(cuDeviceGet(&last, count - 1), CUDA_SUCCESS);
    // The queries below still use last, so this also relies on the refused call leaving a usable
    // device in it.
    EXPECT_EQ(cuDeviceGet(&last, count), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(attribute(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, last), c.major);
    EXPECT_EQ(attribute(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, last), c.minor);
    EXPECT_EQ(attribute(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, last), c.smem);
    EXPECT_EQ(attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, last), 1024);
  }
  // An explicit zero has to be reported as zero and not be taken for an unset variable.
  reconfigure({{"WELKOR_EMU_L2_BYTES", "0"}});
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  EXPECT_EQ(attribute(CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE), 0);
}

TEST_F(Driver, NoDeviceAndInvalidConfigurations) {
  reconfigure({{"WELKOR_EMU_DEVICES", "0"}});
  // The failed cuInit leaves the driver uninitialised, which the next call confirms.
  EXPECT_EQ(cuInit(0), CUDA_ERROR_NO_DEVICE);
  int count = -1;
  EXPECT_EQ(cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
  // The first value is well formed but still refused; the others lack a minor number or aren't
  // numeric.
  for (const char* cc : {"7.0", "8", "8.x", "abc"}) {
    // The device count goes back to its default, so the capability is the only possible reason for
    // the failure.
    reconfigure({{"WELKOR_EMU_DEVICES", nullptr}, {"WELKOR_EMU_CC", cc}});
    EXPECT_EQ(cuInit(0), CUDA_ERROR_INVALID_VALUE) << cc;
  }
}

// Walks through the states in order: before cuInit, initialised without a context, and with a
// context current. The error code changes from not initialised to invalid context on the way.
TEST_F(Driver, CallsNeedInitialisationAndACurrentContext) {
  CUdeviceptr p = 0;
  int count = 0;
  EXPECT_EQ(cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAlloc(&p, 64), CUDA_ERROR_INVALID_CONTEXT);
  CUdevice dev = -1;
  EXPECT_EQ(cuCtxGetDevice(&dev), CUDA_ERROR_INVALID_CONTEXT);
  CUcontext a = nullptr, b = nullptr, cur = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&a, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&b, 0), CUDA_SUCCESS);
  EXPECT_EQ(a, b);  // one primary context per device
  ASSERT_EQ(cuCtxSetCurrent(a), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, a);
  ASSERT_EQ(cuCtxGetDevice(&dev), CUDA_SUCCESS);
  EXPECT_EQ(dev, 0);
  // The current context belongs to the calling thread only.
  CUresult other = CUDA_SUCCESS;
  // Joined at once, so other is written before it is read and dev isn't shared between running
  // threads.
  std::thread([&] { other = cuCtxGetDevice(&dev); }).join();
  EXPECT_EQ(other, CUDA_ERROR_INVALID_CONTEXT);
}

class Memory : public Driver {
 protected:
  void SetUp() override {
    // The base set-up resets the driver, so it must run before the device is opened.
    Driver::SetUp();
    ASSERT_EQ(open_device(), CUDA_SUCCESS);
  }
};

TEST_F(Memory, AllocationsAreAlignedAndCopiesRoundTrip) {
  std::vector<CUdeviceptr> ps;
  // The positions matter below: ps[4] is the 1000-byte allocation and ps[5] the 1 MiB one.
  for (std::size_t bytes : {1, 3, 255, 256, 1000, 1 << 20}) {
    CUdeviceptr p = 0;
    ASSERT_EQ(cuMemAlloc(&p, bytes), CUDA_SUCCESS);
    EXPECT_EQ(p % 256, 0u) << bytes;
    ps.push_back(p);
  }
  CUdeviceptr z = 0;
  EXPECT_EQ(cuMemAlloc(&z, 0), CUDA_ERROR_INVALID_VALUE);

  std::vector<int> src(250), back(250, 0);
  std::iota(src.begin(), src.end(), -7);
  // 250 ints are exactly 1000 bytes, so this copy fills its allocation to the last byte.
  ASSERT_EQ(cuMemcpyHtoD(ps[4], src.data(), 1000), CUDA_SUCCESS);
  // The destination is 4 bytes into its allocation, so addresses inside an allocation have to work
  // too.
  ASSERT_EQ(cuMemcpyDtoD(ps[5] + 4, ps[4], 1000), CUDA_SUCCESS);
  // Compared on the next line without a synchronisation, so the data must have arrived by the time
  // the call returns.
  ASSERT_EQ(cuMemcpyDtoHAsync(back.data(), ps[5] + 4, 1000, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(back, src);

  // Copies that leave their allocation are refused.
  EXPECT_EQ(cuMemcpyHtoD(ps[4], src.data(), 1001), CUDA_ERROR_INVALID_VALUE);
  // The length alone would fit, but offset 4 plus 1000 bytes ends at 1004.
  EXPECT_EQ(cuMemcpyDtoH(back.data(), ps[4] + 4, 1000), CUDA_ERROR_INVALID_VALUE);
  // An address that belongs to none of the allocations.
  EXPECT_EQ(cuMemcpyDtoH(back.data(), 0x1000, 4), CUDA_ERROR_INVALID_VALUE);

  // Inside the 1 MiB allocation: past the end of a small one, the next allocation may begin.
  EXPECT_EQ(cuMemFree(ps[5] + 256), CUDA_ERROR_INVALID_VALUE);
  for (CUdeviceptr p : ps) EXPECT_EQ(cuMemFree(p), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree(ps[0]), CUDA_ERROR_INVALID_VALUE);  // already freed
  // Freeing null succeeds; the failure injection test relies on this after a failed allocation.
  EXPECT_EQ(cuMemFree(0), CUDA_SUCCESS);
}

TEST_F(Memory, MemsetsFillExactlyTheirRange) {
  CUdeviceptr p = 0;
  ASSERT_EQ(cuMemAlloc(&p, 64), CUDA_SUCCESS);
  // A non-zero background makes a stray write visible, whether it stores zeros or one of the other
  // patterns.
  ASSERT_EQ(cuMemsetD8(p, 0x11, 64), CUDA_SUCCESS);
  ASSERT_EQ(cuMemsetD8Async(p + 1, 0xab, 3, nullptr), CUDA_SUCCESS);
  // The count is in elements, not bytes: two words cover bytes 8 to 15, and the single half-word
  // below covers 16 and 17.
  ASSERT_EQ(cuMemsetD32(p + 8, 0xdeadbeef, 2), CUDA_SUCCESS);
  ASSERT_EQ(cuMemsetD16Async(p + 16, 0x1234, 1, nullptr), CUDA_SUCCESS);
  unsigned char got[64];
  ASSERT_EQ(cuMemcpyDtoH(got, p, 64), CUDA_SUCCESS);
  unsigned char want[64];
  std::memset(want, 0x11, 64);
  std::memset(want + 1, 0xab, 3);
  // Copied from a native integer, so the expected bytes follow the host's byte order.
  const unsigned word = 0xdeadbeef;
  std::memcpy(want + 8, &word, 4);
  std::memcpy(want + 12, &word, 4);
  const unsigned short half = 0x1234;
  std::memcpy(want + 16, &half, 2);
  EXPECT_EQ(std::memcmp(got, want, 64), 0);
  EXPECT_EQ(cuMemsetD8(p, 0, 65), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemsetD32(p + 2, 0, 1), CUDA_ERROR_INVALID_VALUE);  // misaligned
  cuMemFree(p);
}

TEST_F(Memory, TwoDimensionalCopyWithPitchesAndOffsets) {
  // Rows of 5 floats, at column offset 1 of a source with pitch 8, into a device buffer of
  // pitch 6 at column 0, then back to the host with pitch 5.
  const std::size_t rows = 4, width = 5;
  // Each element holds its own index, so a wrong pitch or offset shows up as a wrong number.
  std::vector<float> src(rows * 8);
  std::iota(src.begin(), src.end(), 0.0f);
  CUdeviceptr d = 0;
  ASSERT_EQ(cuMemAlloc(&d, rows * 6 * sizeof(float)), CUDA_SUCCESS);
  // Column 5 of each device row is never copied to, and must still be zero afterwards.
  ASSERT_EQ(cuMemsetD8(d, 0, rows * 6 * sizeof(float)), CUDA_SUCCESS);
  CUDA_MEMCPY2D c{};
  c.srcMemoryType = CU_MEMORYTYPE_HOST;
  c.srcHost = src.data();
  c.srcXInBytes = sizeof(float);
  c.srcPitch = 8 * sizeof(float);
  c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  c.dstDevice = d;
  c.dstPitch = 6 * sizeof(float);
  c.WidthInBytes = width * sizeof(float);
  c.Height = rows;
  ASSERT_EQ(cuMemcpy2DAsync(&c, nullptr), CUDA_SUCCESS);
  std::vector<float> dev(rows * 6);
  ASSERT_EQ(cuMemcpyDtoH(dev.data(), d, dev.size() * sizeof(float)), CUDA_SUCCESS);
  // Row 1 starts at source element 1 * 8 + 1 = 9 and lands at device element 6; k = 5 is the gap
  // left by the pitch.
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(dev[r * 6 + k], k < width ? src[r * 8 + 1 + k] : 0.0f);

  // A pitch of 16 bytes is less than the 20 bytes of a row, so rows would overlap.
  c.dstPitch = 4 * sizeof(float);  // narrower than a row
  EXPECT_EQ(cuMemcpy2DAsync(&c, nullptr), CUDA_ERROR_INVALID_VALUE);
  c.dstPitch = 6 * sizeof(float);
  // The fifth row would start at byte 4 * 24 = 96, exactly the size of the buffer. The host vector
  // has four rows as well, so the call must be refused before any of that row is read.
  c.Height = rows + 1;  // past the end of the device buffer
  EXPECT_EQ(cuMemcpy2DAsync(&c, nullptr), CUDA_ERROR_INVALID_VALUE);
  cuMemFree(d);
}

TEST_F(Memory, StreamsAndEvents) {
  CUstream s = nullptr;
  ASSERT_EQ(cuStreamCreate(&s, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamSynchronize(s), CUDA_SUCCESS);
  // A null stream stands for the default stream and is accepted.
  EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
  CUevent a = nullptr, b = nullptr;
  ASSERT_EQ(cuEventCreate(&a, CU_EVENT_DEFAULT), CUDA_SUCCESS);
  ASSERT_EQ(cuEventCreate(&b, CU_EVENT_DEFAULT), CUDA_SUCCESS);
  float ms = -1;
  EXPECT_EQ(cuEventElapsedTime(&ms, a, b), CUDA_ERROR_INVALID_HANDLE);  // not recorded yet
  ASSERT_EQ(cuEventRecord(a, s), CUDA_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(cuEventRecord(b, s), CUDA_SUCCESS);
  ASSERT_EQ(cuEventElapsedTime(&ms, a, b), CUDA_SUCCESS);
  // The sleep lasts at least 20 ms; the bound leaves 1 ms for clock and float rounding. The upper
  // bound is loose for busy machines but would still catch a result in microseconds, about 20000.
  EXPECT_GE(ms, 19.0f);
  EXPECT_LT(ms, 2000.0f);
  EXPECT_EQ(cuEventDestroy(a), CUDA_SUCCESS);
  EXPECT_EQ(cuEventDestroy(b), CUDA_SUCCESS);
  // The stream is still alive here, so the error can only come from the destroyed event.
  EXPECT_EQ(cuEventRecord(a, s), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuStreamDestroy(s), CUDA_SUCCESS);
  // The variable still holds the old handle, which must be recognised as dead.
  EXPECT_EQ(cuStreamSynchronize(s), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(Driver, ErrorStrings) {
  const char* s = nullptr;
  EXPECT_EQ(cuGetErrorString(CUDA_ERROR_OUT_OF_MEMORY, &s), CUDA_SUCCESS);
  EXPECT_STREQ(s, "out of memory");
  EXPECT_EQ(cuGetErrorName(CUDA_ERROR_INVALID_VALUE, &s), CUDA_SUCCESS);
  EXPECT_STREQ(s, "CUDA_ERROR_INVALID_VALUE");
  // A non-null start value shows that the failing call itself writes null.
  s = "untouched";
  EXPECT_EQ(cuGetErrorString(CUresult(12345), &s), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(s, nullptr);
}

TEST_F(Driver, FailureInjectionAndCallCounters) {
  // The second and third allocations fail with out-of-memory, the others succeed.
  reconfigure({{"WELKOR_EMU_FAIL", "cuMemAlloc:2:1:2,cuStreamSynchronize:700"}});
  // The plan is already active here, but it names neither cuInit nor the context calls, so opening
  // the device succeeds.
  ASSERT_EQ(open_device(), CUDA_SUCCESS);
  std::vector<CUresult> got;
  for (int i = 0; i < 4; ++i) {
    // Stays 0 when the allocation fails, so the free below is then a free of null.
    CUdeviceptr p = 0;
    got.push_back(cuMemAlloc(&p, 16));
    cuMemFree(p);
  }
  // Read against the plan, cuMemAlloc:2:1:2 is status 2 (out of memory), one call let through,
  // then two failures; the fourth call succeeds again.
  EXPECT_EQ(got, (std::vector<CUresult>{CUDA_SUCCESS, CUDA_ERROR_OUT_OF_MEMORY, CUDA_ERROR_OUT_OF_MEMORY,
                                        CUDA_SUCCESS}));
  // With a status alone, 700, there is no call let through first and the second call fails as
  // well.
  EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
  // Calls that were made to fail count too, and so do the frees of null.
  EXPECT_EQ(welkor_emu_call_count("cuMemAlloc"), 4u);
  EXPECT_EQ(welkor_emu_call_count("cuMemFree"), 4u);
  EXPECT_EQ(welkor_emu_call_count("cuStreamSynchronize"), 2u);
  // Counts start again at a reset, so this is the one call made by open_device above.
  EXPECT_EQ(welkor_emu_call_count("cuInit"), 1u);
  EXPECT_EQ(welkor_emu_call_count("cuLaunchKernel"), 0u);
  reconfigure({{"WELKOR_EMU_FAIL", "cuMemAlloc:abc"}});
  // Called again directly because reconfigure discards the result of the reset.
  EXPECT_EQ(welkor_emu_reset(), -1);  // a malformed plan injects nothing
  ASSERT_EQ(open_device(), CUDA_SUCCESS);
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAlloc(&p, 16), CUDA_SUCCESS);
  cuMemFree(p);
}

// In count_blocks only thread 0 of a block adds, so the counter ends up as the number of blocks
// that ran.
const char* kLimitKernels = R"(
extern "C" __global__ void touch(int* y) { y[threadIdx.x] = 1; }
extern "C" __global__ void __launch_bounds__(128) bounded(int* y) { y[threadIdx.x] = 2; }
extern "C" __global__ void count_blocks(unsigned long long* c) {
  if (threadIdx.x == 0) atomicAdd(c, 1ull);
}
)";

// Adds a loaded module and a buffer to the open device. run launches one of the kernels above with
// the buffer as its only argument.
class Launch : public Memory {
 protected:
  void SetUp() override {
    Memory::SetUp();
    // Compiled once, on the first test's set-up when a device is already open, and shared by the
    // later ones. The module therefore has to outlive the resets between tests.
    static const Compiled c = compile(kLimitKernels);
    ASSERT_EQ(c.load_status, CUDA_SUCCESS) << c.log << welkor_emu_last_error();
    module_ = c.module;
    // Room for 1024 ints, which the largest permitted block fills with one int per thread.
    ASSERT_EQ(cuMemAlloc(&buf_, 4096), CUDA_SUCCESS);
  }
  void TearDown() override {
    // Freed before the base tear-down resets the driver. If set-up stopped early, buf_ is still 0
    // and the call does nothing.
    cuMemFree(buf_);
    Memory::TearDown();
  }
  CUresult run(const char* name, unsigned gx, unsigned gy, unsigned block, unsigned shared) {
    // The driver takes addresses of argument values, so this passes the address of buf_, not the
    // device address itself.
    void* args[] = {&buf_};
    return cuLaunchKernel(function(module_, name), gx, gy, 1, block, 1, 1, shared, nullptr, args, nullptr);
  }
  CUmodule module_ = nullptr;
  CUdeviceptr buf_ = 0;
};

TEST_F(Launch, LimitsOfTheDeviceAreEnforced) {
  struct Case {
    const char* kernel;
    unsigned gx, gy, block, shared;
    CUresult want;
  };
  // Most limits are tried at the last accepted value and one past it: 1024 and 1025 threads, 49152
  // (48 KiB) and 49153 shared bytes, 128 and 129 threads for bounded. Exceeding a kernel's own
  // bound has a different error code from exceeding the device's limit.
  const Case cases[] = {
      {"touch", 1, 1, 1024, 0, CUDA_SUCCESS},
      {"touch", 1, 1, 1025, 0, CUDA_ERROR_INVALID_VALUE},
      {"touch", 0, 1, 32, 0, CUDA_ERROR_INVALID_VALUE},
      {"touch", 1, 65536, 1, 0, CUDA_ERROR_INVALID_VALUE},
      {"touch", 1, 1, 32, 49152, CUDA_SUCCESS},
      {"touch", 1, 1, 32, 49153, CUDA_ERROR_INVALID_VALUE},  // needs the opt-in attribute
      {"bounded", 1, 1, 128, 0, CUDA_SUCCESS},
      {"bounded", 1, 1, 129, 0, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run(c.kernel, c.gx, c.gy, c.block, c.shared), c.want)
        << c.kernel << " grid " << c.gx << "x" << c.gy << " block " << c.block << " shared " << c.shared;

  CUfunction touch = function(module_, "touch");
  EXPECT_EQ(cuFuncSetAttribute(touch, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 101377),
            CUDA_ERROR_INVALID_VALUE);  // beyond the opt-in limit
  // run looks the kernel up again by name, so the raised limit must belong to the kernel and not
  // to this one lookup. The 49153-byte case above needs the default limit and so has to come
  // first.
  ASSERT_EQ(cuFuncSetAttribute(touch, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 101376), CUDA_SUCCESS);
  EXPECT_EQ(run("touch", 1, 1, 32, 101376), CUDA_SUCCESS);
  EXPECT_EQ(run("touch", 1, 1, 32, 101377), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Launch, TallestGridRunsEveryBlock) {
  // Clears the 8 bytes that the kernel uses as its 64-bit counter.
  ASSERT_EQ(cuMemsetD8(buf_, 0, 8), CUDA_SUCCESS);
  // 65535 is the largest accepted height. The 131070 blocks may run on several OS threads at once,
  // so a lost atomic update or a skipped or repeated block changes the total.
  ASSERT_EQ(run("count_blocks", 2, 65535, 32, 0), CUDA_SUCCESS);
  unsigned long long blocks = 0;
  ASSERT_EQ(cuMemcpyDtoH(&blocks, buf_, 8), CUDA_SUCCESS);
  EXPECT_EQ(blocks, 2ull * 65535);
}

TEST_F(Launch, KernelsBelongToTheDeviceThatLoadedThem) {
  // The module was loaded on device 0 during set-up; making device 1 current afterwards leaves the
  // kernel with the wrong device.
  reconfigure({{"WELKOR_EMU_DEVICES", "2"}});
  ASSERT_EQ(open_device(1), CUDA_SUCCESS);
  EXPECT_EQ(run("touch", 1, 1, 32, 0), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(Memory, ModuleImagesAreCheckedAndBuildsAreCached) {
  // A unique text, so the first load has to build it.
  const std::string text = "extern \"C\" __global__ void k(float* y) { y[threadIdx.x] = " +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".0f; }\n";
  // Only the difference matters, so earlier builds don't disturb the check.
  const unsigned long long before = welkor_emu_call_count("host_compile");
  Compiled first = compile(text);
  ASSERT_EQ(first.load_status, CUDA_SUCCESS) << first.log << welkor_emu_last_error();
  // The same text again must load without another host compilation, so the counter rises by one in
  // total.
  Compiled second = compile(text);
  ASSERT_EQ(second.load_status, CUDA_SUCCESS);
  EXPECT_EQ(welkor_emu_call_count("host_compile"), before + 1);
  CUfunction f = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&f, second.module, "missing"), CUDA_ERROR_NOT_FOUND);

  // An image for a later architecture than the device's, and bytes that are no image at all.
  EXPECT_EQ(compile(text, 89).load_status, CUDA_ERROR_NO_BINARY_FOR_GPU);
  // The default device is 8.6, so an image for 8.0 loads while the one for 8.9 is refused.
  EXPECT_EQ(compile(text, 80).load_status, CUDA_SUCCESS);
  CUmodule m = nullptr;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The array is 8 bytes, shorter than an image header, so it must be rejected before a
  // whole header is read.
  const char elf[] = "\x7f" "ELF\x02\x01\x01";
  EXPECT_EQ(cuModuleLoadData(&m, elf), CUDA_ERROR_INVALID_IMAGE);
}

TEST_F(Memory, NvrtcStandInRejectsWhatNvrtcRejects) {
  struct Case {
    const char* text;
    const char* in_log;
  };
  // Each text is paired with a name that the log must mention, which shows that the refusal is
  // about that name and not some unrelated problem.
  const Case cases[] = {
      {"extern \"C\" __global__ void k(int* y) { y[0] = undeclared_name; }", "undeclared_name"},
      // Valid host C++, but a kernel may not call a host function.
      {"int host_only() { return 1; }\nextern \"C\" __global__ void k(int* y) { y[0] = host_only(); }",
       "host_only"},
  };
  for (const Case& c : cases) {
    Compiled r = compile(c.text);
    EXPECT_NE(r.nvrtc_status, 0) << c.text;
    EXPECT_NE(r.log.find(c.in_log), std::string::npos) << r.log;
    // compile loads a module only after a successful compilation, so none may exist here.
    EXPECT_EQ(r.module, nullptr);
  }
}

}  // namespace
}  // namespace welkor::emu::test
