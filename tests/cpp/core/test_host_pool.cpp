#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/host_pool.hpp"

using welkor::host_alloc;
using welkor::host_pool_cached_bytes;
using welkor::host_pool_drain;
using welkor::host_release;
using welkor::HostBufT;

namespace {

class HostPool : public ::testing::Test {
 protected:
  void SetUp() override { host_pool_drain(); }
  void TearDown() override { host_pool_drain(); }
};

bool aligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

}  // namespace

TEST_F(HostPool, SmallRequestsGetA64ByteBlock) {
  for (size_t bytes : {size_t(0), size_t(1), size_t(63), size_t(64)}) {
    void* p = host_alloc(bytes);
    ASSERT_TRUE(aligned64(p));
    std::memset(p, 0xab, 64);  // the whole minimum block is usable (ASan checks it)
    host_release(p);
  }
}

TEST_F(HostPool, ReuseRule) {
  void* a = host_alloc(150);
  host_release(a);
  void* b = host_alloc(100);  // 150 <= 2 * 100: reused
  EXPECT_EQ(a, b);
  std::memset(b, 0, 150);  // it keeps its recorded 150 bytes
  host_release(b);
  void* c = host_alloc(150);  // goes back under 150 bytes, so an exact fit
  EXPECT_EQ(c, a);
  host_release(c);

  host_pool_drain();
  void* big = host_alloc(250);
  host_release(big);
  void* d = host_alloc(100);  // 250 > 200: a new block; the 250-byte block stays cached
  EXPECT_NE(d, big);
  void* e = host_alloc(250);
  EXPECT_EQ(e, big);
  host_release(d);
  host_release(e);
}

TEST_F(HostPool, EqualSizesAreReusedInReleaseOrder) {
  void* a = host_alloc(4096);
  void* b = host_alloc(4096);
  host_release(b);
  host_release(a);
  EXPECT_EQ(host_alloc(4096), b);
  EXPECT_EQ(host_alloc(4096), a);
  host_release(a);
  host_release(b);
}

TEST_F(HostPool, NullAndForeignPointers) {
  host_release(nullptr);
  void* foreign = std::malloc(100);
  host_release(foreign);  // freed at once (ASan would report a leak or a double free otherwise)
  void* p = host_alloc(100);
  host_release(p);
}

TEST_F(HostPool, CapEvictsSmallestBlocksFirst) {
  const size_t gib = size_t(1) << 30, half = gib / 2;
  void* small = host_alloc(4096);
  void* a = host_alloc(half - 4096);
  void* b = host_alloc(half);
  host_release(small);
  host_release(a);
  host_release(b);
  EXPECT_EQ(host_pool_cached_bytes(), gib);  // exactly the cap: nothing evicted
  EXPECT_EQ(host_alloc(4096), small);
  void* one_more = host_alloc(4097);  // the 512 MiB blocks are too large to serve it
  host_release(small);
  host_release(one_more);
  // 1 GiB + 4097 bytes: the 4096-byte block goes, then (1 GiB + 1 still above) the 4097-byte one.
  EXPECT_EQ(host_pool_cached_bytes(), gib - 4096);
  EXPECT_EQ(host_alloc(half), b);  // the large blocks stayed
  EXPECT_EQ(host_alloc(half - 4096), a);
  EXPECT_EQ(host_pool_cached_bytes(), 0u);
  host_release(a);
  host_release(b);
}

TEST_F(HostPool, BlockLargerThanTheCapEmptiesTheCache) {
  host_release(host_alloc(1000));
  EXPECT_EQ(host_pool_cached_bytes(), 1000u);
  host_release(host_alloc((size_t(1) << 30) + 64));  // evicts the smaller block, then itself
  EXPECT_EQ(host_pool_cached_bytes(), 0u);
}

TEST_F(HostPool, DrainLeavesLiveBlocksAlone) {
  void* live = host_alloc(3000);
  void* cached = host_alloc(3000);
  host_release(cached);
  host_pool_drain();
  EXPECT_EQ(host_pool_cached_bytes(), 0u);
  std::memset(live, 1, 3000);
  host_release(live);  // cached normally after the drain
  EXPECT_EQ(host_alloc(3000), live);
  host_release(live);
}

TEST_F(HostPool, HostBufOwnsAndMoves) {
  void* raw;
  {
    HostBufT<double> buf(100);
    raw = buf.data();
    buf.data()[99] = 1.5;
    HostBufT<double> moved(std::move(buf));
    EXPECT_EQ(buf.data(), nullptr);
    EXPECT_EQ(moved.data(), raw);
    HostBufT<double> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(), raw);
  }
  EXPECT_EQ(host_alloc(800), raw);  // released exactly once, on scope exit
  host_release(raw);
  HostBufT<char> empty(0);
  EXPECT_NE(empty.data(), nullptr);
}

TEST_F(HostPool, HostBufRefusesOverflowingCounts) {
  EXPECT_THROW(HostBufT<double>(SIZE_MAX / 4), std::bad_alloc);
  EXPECT_THROW(HostBufT<double>(SIZE_MAX / 8 + 1), std::bad_alloc);
}

TEST_F(HostPool, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        const size_t n = 64 + size_t((i * 37 + t * 101) % 5000);
        HostBufT<unsigned char> b(n);
        std::memset(b.data(), t, n);
        for (size_t k = 0; k < n; k += 512) ASSERT_EQ(b.data()[k], t);
      }
    });
  }
  for (auto& th : threads) th.join();
}
