// The stream-ordered device pool and uploads, against the device stand-in (two devices). Each
// test works on streams of its own, so blocks left idle by other tests never interfere.
#include <complex>
#include <vector>

#include "cuda/context.hpp"
#include "cuda/device_pool.hpp"
#include "support.hpp"

namespace welkor::cuda::test {
namespace {

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    inject(nullptr);
    ensure_context(0);
    ASSERT_EQ(cuStreamCreate(&a_, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuStreamCreate(&b_, 0), CUDA_SUCCESS);
  }
  void TearDown() override { inject(nullptr); }
  static std::size_t block_bytes(CUdeviceptr p) {
    std::lock_guard<std::mutex> lock(dev_pool().mu);
    return dev_pool().blocks.at(p).bytes;
  }
  static std::size_t idle(int device, CUstream s) {
    std::lock_guard<std::mutex> lock(dev_pool().mu);
    auto it = dev_pool().free_by_stream.find({device, s});
    return it == dev_pool().free_by_stream.end() ? 0 : it->second.size();
  }
  CUstream a_ = nullptr, b_ = nullptr;
};

TEST_F(Pool, SmallRequestsGetTheMinimumBlock) {
  for (std::size_t bytes : {0, 1, 256}) {
    DBuf d(bytes, a_);
    EXPECT_EQ(block_bytes(d.p), 256u) << bytes;
  }
  DBuf big(257, a_);
  EXPECT_EQ(block_bytes(big.p), 257u);
}

// A cached block serves requests from half its size up to its size, and only on its stream.
TEST_F(Pool, ReuseWithinTwiceTheRequestOnTheSameStream) {
  const CUdeviceptr p = dev_alloc(1000, a_);
  dev_release(p, a_);
  struct Case {
    std::size_t bytes;
    CUstream stream;
    bool reused;
  };
  for (const Case& c : {Case{499, a_, false}, Case{1001, a_, false}, Case{1000, b_, false}, Case{500, a_, true},
                        Case{1000, a_, true}}) {
    const auto allocs = calls("cuMemAlloc");
    const CUdeviceptr q = dev_alloc(c.bytes, c.stream);
    EXPECT_EQ(q == p, c.reused) << c.bytes;
    EXPECT_EQ(calls("cuMemAlloc") - allocs, c.reused ? 0u : 1u) << c.bytes;
    EXPECT_EQ(block_bytes(q), c.reused ? 1000u : std::max<std::size_t>(c.bytes, 256)) << c.bytes;
    dev_release(q, c.stream);
  }
}

TEST_F(Pool, BestFitTakesTheSmallestBlockThatFits) {
  const CUdeviceptr large = dev_alloc(1000, a_), small = dev_alloc(600, a_);
  dev_release(large, a_);
  dev_release(small, a_);
  EXPECT_EQ(dev_alloc(550, a_), small);
  EXPECT_EQ(dev_alloc(550, a_), large);
}

// A block goes back to the lists of the device it was allocated on, whatever is current at
// release time: a block of device 0 must never be handed out for device 1.
TEST_F(Pool, ReleasedBlockReturnsToItsOwnDevice) {
  const CUdeviceptr p = dev_alloc(4096, a_);
  ensure_context(1);
  dev_release(p, a_);
  EXPECT_EQ(idle(1, a_), 0u);
  const CUdeviceptr on1 = dev_alloc(4096, a_);
  EXPECT_NE(on1, p);
  dev_release(on1, a_);
  ensure_context(0);
  EXPECT_EQ(dev_alloc(4096, a_), p);
}

TEST_F(Pool, DrainFreesIdleBlocksOnly) {
  const CUdeviceptr idle_block = dev_alloc(3000, a_);
  DBuf held(3000, a_);
  dev_release(idle_block, a_);
  const auto frees = calls("cuMemFree");
  dev_pool_drain();
  EXPECT_GE(calls("cuMemFree") - frees, 1u);
  EXPECT_EQ(idle(0, a_), 0u);
  EXPECT_EQ(block_bytes(held.p), 3000u);  // still owned: it comes back to the pool later
  const auto allocs = calls("cuMemAlloc");
  DBuf again(3000, a_);
  EXPECT_EQ(calls("cuMemAlloc") - allocs, 1u);
}

TEST_F(Pool, ForeignPointerIsFreedAndZeroIgnored) {
  CUdeviceptr foreign = 0;
  ASSERT_EQ(cuMemAlloc(&foreign, 512), CUDA_SUCCESS);
  const auto frees = calls("cuMemFree");
  dev_release(foreign, a_);
  dev_release(0, a_);
  EXPECT_EQ(calls("cuMemFree") - frees, 1u);
  EXPECT_EQ(idle(0, a_), 0u);
}

// Out of memory: every idle block (of every device and stream) is freed and the allocation
// tried exactly once more.
TEST_F(Pool, OutOfMemoryPurgesIdleBlocksAndRetriesOnce) {
  dev_release(dev_alloc(5000, a_), a_);
  dev_release(dev_alloc(5000, b_), b_);
  inject("cuMemAlloc:2:0:1");
  ensure_context(0);
  const CUdeviceptr p = dev_alloc(20000, a_);
  EXPECT_EQ(calls("cuMemAlloc"), 2u);
  EXPECT_GE(calls("cuMemFree"), 2u);
  EXPECT_EQ(idle(0, a_) + idle(0, b_), 0u);
  dev_release(p, a_);

  inject("cuMemAlloc:2");  // fails every time: one retry, then the driver's message
  ensure_context(0);
  const std::string m = message_of([&] { dev_alloc(30000, b_); });
  EXPECT_NE(m.find("[cuMemAlloc] failed: out of memory"), std::string::npos) << m;
  EXPECT_EQ(calls("cuMemAlloc"), 2u);

  inject("cuMemAlloc:1");  // other failures are not retried
  ensure_context(0);
  EXPECT_THROW(dev_alloc(30000, b_), std::runtime_error);
  EXPECT_EQ(calls("cuMemAlloc"), 1u);
}

TEST_F(Pool, MovedHandleReleasesOnce) {
  DBuf a(700, a_);
  const CUdeviceptr p = a.p;
  DBuf b(std::move(a));
  EXPECT_EQ(a.p, 0u);
  b = DBuf(800, a_);  // the old block goes back before the new one is taken over
  EXPECT_EQ(idle(0, a_), 1u);
  EXPECT_EQ(dev_alloc(700, a_), p);
}

TEST_F(Pool, UploadCopiesAndReturnsTheBlockOnFailure) {
  const std::vector<std::complex<double>> host = {{1, 2}, {3, -4}, {0.5, 0}};
  {
    DBuf d = upload(host.data(), host.size());
    EXPECT_EQ(d.stream, nullptr);
    std::vector<std::complex<double>> back(host.size());
    ASSERT_EQ(cuMemcpyDtoH(back.data(), d.p, sizeof(host[0]) * host.size()), CUDA_SUCCESS);
    EXPECT_EQ(back, host);
  }
  const std::vector<int> ints(1234, 7);
  inject("cuMemcpyHtoD:1:0:1");
  ensure_context(0);
  const std::string m = message_of([&] { upload(ints.data(), ints.size()); });
  EXPECT_NE(m.find("src/cuda/device_pool:"), std::string::npos) << m;
  EXPECT_NE(m.find("cuMemcpyHtoD(b.p, host, count * sizeof(T)) failed: invalid argument"), std::string::npos) << m;
  // The block came back: the next upload of that size needs no allocation.
  const auto allocs = calls("cuMemAlloc");
  DBuf d = upload(ints.data(), ints.size());
  EXPECT_EQ(calls("cuMemAlloc"), allocs);
}

}  // namespace
}  // namespace welkor::cuda::test
