// A forked child inherits both pools without their worker threads; it must still compute and
// exit cleanly, also when the fork happens while another parent thread is inside a pooled run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/host_pool.hpp"
#include "core/threadpool.hpp"
#include "cpu/fft/pool.hpp"

namespace {

bool pools_work() {
  std::vector<std::atomic<int>> hits(1000);
  welkor::cpu_engine::Pool::get().run(1000, [&](int i) { hits[i].fetch_add(1); });
  for (auto& h : hits)
    if (h.load() != 1) return false;
  std::atomic<long> sum{0};
  welkor::set_num_threads(4);
  welkor::parallel_for(10000, 1, [&](int64_t b, int64_t e) {
    long s = 0;
    for (int64_t i = b; i < e; ++i) s += i;
    sum.fetch_add(s);
  });
  welkor::HostBufT<double> buf(1000);
  buf.data()[999] = 1.0;
  const welkor::HostBlock block = welkor::host_alloc_block(512);  // through the thread's slot
  static_cast<char*>(block.p)[511] = 1;
  welkor::host_release_block(block);
  return sum.load() == 10000L * 9999 / 2;
}

int fork_and_check() {
  const pid_t pid = fork();
  if (pid == 0) {
    // exit(), not _exit(): the child's static destructors (the job pool's join) must not hang.
    std::exit(pools_work() ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(Fork, ChildRunsBothPoolsAndExits) {
  ASSERT_TRUE(pools_work());  // the parent's pools exist and have workers
  EXPECT_EQ(fork_and_check(), 0);
  EXPECT_TRUE(pools_work());  // the parent is unaffected
}

TEST(Fork, ChildOfABusyParent) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        pools_work();
        welkor::HostBufT<char> b(1 << 16);
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(fork_and_check(), 0) << "fork " << i;
  stop.store(true);
  for (auto& t : busy) t.join();
}

// The forking thread's slot holds a parent block, and a parent block is still live: in the child
// both are blocks of the parent's pool, which the child's pool does not know.
TEST(Fork, ChildReleasesParentBlocks) {
  const welkor::HostBlock live = welkor::host_alloc_block(2048);
  welkor::host_release_block(welkor::host_alloc_block(1024));  // stays in this thread's slot
  const pid_t pid = fork();
  if (pid == 0) {
    welkor::host_release_block(live);
    const welkor::HostBlock again = welkor::host_alloc_block(2048);
    std::memset(again.p, 1, 2048);
    welkor::host_release_block(again);
    welkor::host_pool_drain();
    const bool ok = welkor::host_pool_cached_bytes() == 0 && pools_work();
    std::exit(ok ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  welkor::host_release_block(live);
}
