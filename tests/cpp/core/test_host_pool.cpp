#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "core/host_pool.hpp"

using welkor::host_alloc;
using welkor::host_alloc_block;
using welkor::host_release_block;
using welkor::HostBlock;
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

// Large blocks start on a huge-page boundary (so that transparent huge pages can back them) and
// are usable to their last byte.
TEST_F(HostPool, LargeBlocksStartOnA2MiBBoundary) {
  constexpr size_t kMiB = size_t(1) << 20;
  for (size_t bytes : {4 * kMiB, 4 * kMiB + 8, 9 * kMiB + 100}) {
    char* p = static_cast<char*>(host_alloc(bytes));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u) << bytes;
    std::memset(p, 0xcd, bytes);
    EXPECT_EQ(p[bytes - 1], static_cast<char>(0xcd));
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

// Blocks released with their recorded size (the pooled arrays' way) stay with the thread but keep
// the pool's rules: counted as cached, reused within twice the request, drained.
TEST_F(HostPool, ThreadSlotFollowsTheCacheRules) {
  const HostBlock a = host_alloc_block(150);
  EXPECT_EQ(a.size, 150u);
  host_release_block(a);
  EXPECT_EQ(host_pool_cached_bytes(), 150u);
  const HostBlock b = host_alloc_block(100);  // 150 <= 2 * 100
  EXPECT_EQ(b.p, a.p);
  EXPECT_EQ(b.size, 150u);  // the recorded size travels with the block
  host_release_block(b);
  const HostBlock c = host_alloc_block(40);  // 150 > 2 * 64: a new block
  EXPECT_NE(c.p, a.p);
  EXPECT_EQ(c.size, 64u);
  EXPECT_EQ(host_alloc_block(150).p, a.p);  // the unused slot block went to the cache
  host_release(a.p);  // the plain release knows it too
  host_release_block(c);
  EXPECT_EQ(host_pool_cached_bytes(), 214u);
  host_pool_drain();
  EXPECT_EQ(host_pool_cached_bytes(), 0u);
  const HostBlock d = host_alloc_block(64);  // after the drain: usable, ASan checks the block
  std::memset(d.p, 1, 64);
  host_release_block(d);
}

TEST_F(HostPool, ThreadSlotIsEmptiedAtThreadExit) {
  const HostBlock live = host_alloc_block(4096);
  std::thread([&] { host_release_block(live); }).join();  // released on a thread that then ends
  EXPECT_EQ(host_pool_cached_bytes(), 4096u);
  EXPECT_EQ(host_alloc(4096), live.p);
  host_release(live.p);
}

// A thread that releases a block into its slot and lives on (its slot keeping the block) until
// the object is destroyed; `then` runs on it before it ends.
class SlotHolder {
 public:
  SlotHolder(HostBlock block, std::function<void()> then = [] {})
      : thread_([this, block, then] {
          host_release_block(block);
          std::unique_lock<std::mutex> lk(mu_);
          stage_ = 1;
          cv_.notify_all();
          cv_.wait(lk, [&] { return stage_ == 2; });
          lk.unlock();
          then();
        }) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return stage_ == 1; });
  }
  ~SlotHolder() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stage_ = 2;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int stage_ = 0;
  std::thread thread_;
};

// A block released by a thread-local destructor that runs after the thread's slot was closed.
struct ReleasedLate {
  HostBlock block{nullptr, 0};
  ~ReleasedLate() { host_release_block(block); }
};

TEST_F(HostPool, ReleaseAfterTheThreadsSlotClosed) {
  std::thread([] {
    thread_local ReleasedLate late;  // made before the slot, so destroyed after it
    late.block = host_alloc_block(3000);
    host_release_block(host_alloc_block(1000));
  }).join();
  EXPECT_EQ(host_pool_cached_bytes(), 4000u);  // both cached, neither in a dead slot
}

TEST_F(HostPool, DrainTakesOtherThreadsSlots) {
  {
    SlotHolder holder(host_alloc_block(1000), [] {
      const HostBlock again = host_alloc_block(1000);  // its slot was drained: a fresh block
      std::memset(again.p, 2, 1000);
      host_release_block(again);
    });
    host_pool_drain();  // (counting the cached bytes first would move the slot's block)
    EXPECT_EQ(host_pool_cached_bytes(), 0u);
  }
  EXPECT_EQ(host_pool_cached_bytes(), 1000u);
}

TEST_F(HostPool, CapCountsThreadSlots) {
  const size_t gib = size_t(1) << 30, half = gib / 2;
  void* a = host_alloc(half - 4096);
  void* b = host_alloc(half);
  {
    SlotHolder holder(host_alloc_block(4096));
    host_release(a);
    host_release(b);  // exactly the cap with the other thread's block: nothing evicted
    host_release_block(host_alloc_block(4097));
    // 1 GiB + 4097 bytes: the 4096-byte block goes, then (1 GiB + 1 still above) the 4097-byte one.
    EXPECT_EQ(host_pool_cached_bytes(), gib - 4096);
  }
  EXPECT_EQ(host_alloc(half), b);
  EXPECT_EQ(host_alloc(half - 4096), a);
  host_release(a);
  host_release(b);
}

// Blocks made on one thread and released on another, while another thread empties every slot
// (drain, cached-byte count): no block is handed out twice or used after free (ASan, TSan).
TEST_F(HostPool, ThreadMixWithDrains) {
  constexpr int kThreads = 6, kRounds = 3000;
  std::mutex handoff_mu;
  std::vector<HostBlock> handoff;  // blocks another thread releases
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      struct Done {
        std::atomic<int>& running;
        ~Done() { running.fetch_sub(1); }  // also when an assertion ends the thread early
      } done{running};
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        const size_t n = 64 + rng() % (t % 2 ? 3000 : 100000);  // both sides of the slot limit
        const HostBlock b = host_alloc_block(n);
        ASSERT_GE(b.size, n);
        std::memset(b.p, t + 1, n);
        std::this_thread::yield();
        for (size_t k = 0; k < n; k += 256)
          ASSERT_EQ(static_cast<unsigned char*>(b.p)[k], t + 1) << "block shared";
        if (rng() % 3 == 0) {
          std::lock_guard<std::mutex> lk(handoff_mu);
          handoff.push_back(b);
        } else {
          host_release_block(b);
        }
        HostBlock other{nullptr, 0};
        {
          std::lock_guard<std::mutex> lk(handoff_mu);
          if (!handoff.empty()) {
            other = handoff.back();
            handoff.pop_back();
          }
        }
        host_release_block(other);
      }
    });
  }
  threads.emplace_back([&] {
    while (running.load() > 0) {
      host_pool_drain();
      (void)host_pool_cached_bytes();
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  for (const HostBlock& b : handoff) host_release_block(b);
}
