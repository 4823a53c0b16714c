/*
 * Executes one block of a kernel launch by switching between the stacks of its threads. run()
 * resets the per-thread records and hands over to schedule(), which enters each ready fiber; the
 * fiber comes back through suspend() with its new state already stored in its slot. Fibers and
 * scheduler share the slots and a single saved scheduler stack pointer, so one object can run only
 * one block at a time. Its buffers are members and are reused from block to block.
 */
#pragma once
// Runs the threads of one block as fibers on the calling OS thread. Each fiber runs until it
// reaches a barrier, a warp rendezvous or its end; a pass over all fibers is followed by the
// releases whose conditions hold. A barrier or rendezvous that can never complete is reported
// as an error instead of hanging.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "driver/fiber.hpp"
#include "welkor_emu/abi.hpp"

namespace welkor::emu {

// The order in which one pass visits the fibers; a kernel whose result changes with it depends on
// an ordering that its barriers do not enforce.
enum class ThreadOrder { Forward, Reverse, Random };

// The part of a launch that is the same for all its blocks. args is borrowed and must stay valid
// until the last block ends; seed matters only for the Random order.
struct LaunchShape {
  KernelEntry entry;
  void** args;
  Dim grid;
  Dim block;
  std::size_t shared_bytes;
  ThreadOrder order;
  unsigned seed;
};

class BlockRunner {
 public:
  // Runs block `linear` of the launch; returns an empty string or the error's description.
  std::string run(const LaunchShape& L, unsigned long long linear) {
    const unsigned n = L.block.x * L.block.y * L.block.z;
    // Rounds up, so a partly filled warp counts: with 32 lanes per warp, 40 threads make 2 warps,
    // the second with 8 lanes.
    const unsigned warps = (n + kWarpSize - 1) / kWarpSize;
    stacks_.reserve(n);
    // Fresh slots also discard the states left by a block that ended in an error with fibers still
    // suspended.
    slots_.assign(n, Slot{});
    warp_wait_.assign(warps, 0);
    warp_bufs_.resize(std::size_t(warps) * 2 * kWarpSize * kShuffleSlotBytes);
    entry_ = L.entry;
    args_ = L.args;

    // x varies fastest: in a grid of 4 by 3, block 6 is (2,1,0). The product for z is formed in 64
    // bits because it can exceed 32.
    const Dim bidx{unsigned(linear % L.grid.x), unsigned(linear / L.grid.x % L.grid.y),
                   unsigned(linear / (std::uint64_t(L.grid.x) * L.grid.y))};
    // Exactly the requested bytes, filled with a NaN pattern so that reads of shared memory
    // nobody wrote show up in the results.
    void* smem = std::malloc(L.shared_bytes);
    std::memset(smem, 0xff, L.shared_bytes);

    for (unsigned i = 0; i < n; ++i) {
      FiberCtl* f = stacks_.ctl(i);
      f->thread_idx = Dim{i % L.block.x, i / L.block.x % L.block.y, i / (L.block.x * L.block.y)};
      f->block_idx = bidx;
      f->block_dim = L.block;
      f->grid_dim = L.grid;
      f->dyn_smem = smem;
      f->lane = i % kWarpSize;
      f->warp_lanes = std::min(kWarpSize, n - i / kWarpSize * kWarpSize);
      f->xchg_parity = 0;
      f->warp_slots = warp_bufs_.data() + std::size_t(i / kWarpSize) * 2 * kWarpSize * kShuffleSlotBytes;
      f->ops = &kOps;
      f->scheduler = this;
      f->index = i;
      slots_[i].sp = prepare_stack(stacks_.top(i), &fiber_main, f);
    }
    set_order(L, n, linear);
    // The shared memory can be freed after this even on an error, since suspended fibers are not
    // resumed: the next run prepares their stacks anew.
    std::string err = schedule(n, warps, bidx);
    std::free(smem);
    return err;
  }

 private:
  enum class St : unsigned char { Ready, Barrier, Warp, Done };
  struct Slot {
    void* sp = nullptr;
    St st = St::Ready;
    const void* site = nullptr;
  };

  // The entry function of each fiber. It must not return, as its stack has no caller; the
  // scheduler enters only Ready slots, so the switch with Done is the last.
  static void fiber_main(void* p) {
    auto* f = static_cast<FiberCtl*>(p);
    auto* self = static_cast<BlockRunner*>(f->scheduler);
    self->entry_(self->args_);
    self->suspend(f, St::Done, nullptr);
  }
  static void on_barrier(FiberCtl* f, const void* site) {
    static_cast<BlockRunner*>(f->scheduler)->suspend(f, St::Barrier, site);
  }
  static void on_warp_sync(FiberCtl* f) { static_cast<BlockRunner*>(f->scheduler)->suspend(f, St::Warp, nullptr); }
  static constexpr BlockOps kOps{&on_barrier, &on_warp_sync};

  void suspend(FiberCtl* f, St st, const void* site) {
    Slot& s = slots_[f->index];
    // State and site are stored before the switch because the scheduler reads them as soon as it
    // regains control.
    s.st = st;
    s.site = site;
    switch_stack(&s.sp, sched_sp_);
  }

  void set_order(const LaunchShape& L, unsigned n, unsigned long long linear) {
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), 0u);
    if (L.order == ThreadOrder::Reverse) std::reverse(order_.begin(), order_.end());
    if (L.order == ThreadOrder::Random) {
      // Mixing in the block's number gives blocks different orders that do not depend on which OS
      // thread runs them.
      std::mt19937 rng(L.seed ^ unsigned(linear * 0x9e3779b9ull));
      std::shuffle(order_.begin(), order_.end(), rng);
    }
  }

  std::string schedule(unsigned n, unsigned warps, const Dim& b) {
    unsigned done = 0, at_barrier = 0;
    const void* barrier_site = nullptr;
    for (;;) {
      for (unsigned i : order_) {
        Slot& s = slots_[i];
        if (s.st != St::Ready) continue;
        switch_stack(&sched_sp_, s.sp);
        if (s.st == St::Done) ++done;
        if (s.st == St::Warp) ++warp_wait_[i / kWarpSize];
        if (s.st == St::Barrier) {
          // The first arrival sets the site the others must match. The count carries over between
          // passes, since threads held at a shuffle may arrive later.
          if (at_barrier++ == 0) barrier_site = s.site;
          if (s.site != barrier_site)
            return where(b) + ": threads wait at different __syncthreads() calls (divergent barrier)";
        }
      }
      if (done == n) return {};
      bool released = false;
      for (unsigned w = 0; w < warps; ++w) {
        const unsigned lanes = std::min(kWarpSize, n - w * kWarpSize);
        // A warp is released only when all its lanes wait; a lane that has exited or sits at a
        // barrier keeps the others waiting.
        if (warp_wait_[w] == 0 || warp_wait_[w] != lanes) continue;
        for (unsigned i = w * kWarpSize; i < w * kWarpSize + lanes; ++i) slots_[i].st = St::Ready;
        warp_wait_[w] = 0;
        released = true;
      }
      if (at_barrier == n) {
        for (Slot& s : slots_) s.st = St::Ready;
        at_barrier = 0;
        released = true;
      }
      // No fiber is Ready at this point, so without a release another pass would change nothing
      // and the loop would never end.
      if (!released) return stall(n, warps, done, at_barrier, b);
    }
  }

  std::string stall(unsigned n, unsigned warps, unsigned done, unsigned at_barrier, const Dim& b) const {
    char msg[256];
    if (at_barrier > 0) {
      // Threads that are neither done nor at the barrier must be at a shuffle: of 256 with 200 at
      // the barrier and 6 exited, that is 50.
      std::snprintf(msg, sizeof msg,
                    ": __syncthreads() reached by %u of %u threads (%u exited, %u waiting at a warp shuffle)",
                    at_barrier, n, done, n - done - at_barrier);
      return where(b) + msg;
    }
    for (unsigned w = 0; w < warps; ++w) {
      if (warp_wait_[w] == 0) continue;
      const unsigned lanes = std::min(kWarpSize, n - w * kWarpSize);
      std::snprintf(msg, sizeof msg, ": warp %u: shuffle reached by %u of %u lanes", w, warp_wait_[w], lanes);
      return where(b) + msg;
    }
    return where(b) + ": threads cannot make progress";
  }

  static std::string where(const Dim& b) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "block (%u,%u,%u)", b.x, b.y, b.z);
    return buf;
  }

  FiberStacks stacks_;
  std::vector<Slot> slots_;
  std::vector<unsigned> warp_wait_;
  std::vector<unsigned char> warp_bufs_;
  std::vector<unsigned> order_;
  void* sched_sp_ = nullptr;
  KernelEntry entry_ = nullptr;
  void** args_ = nullptr;
};

}  // namespace welkor::emu
