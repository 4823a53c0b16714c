#pragma once
// Layout shared by the stand-in driver and the kernel objects it builds at run time.
// Both sides are compiled from this one header, so they always agree.
#include <cstddef>
#include <cstdint>

namespace welkor::emu {

// Every fiber stack is a region of this size aligned to its size; the fiber's control block sits
// at the region's base, so kernel code finds its own block by masking the stack pointer.
constexpr std::size_t kFiberStackBytes = 128 * 1024;
constexpr unsigned kWarpSize = 32;
constexpr unsigned kMaxBlockThreads = 1024;
// Largest value one lane can pass through a warp shuffle (a double2).
constexpr std::size_t kShuffleSlotBytes = 16;

struct Dim {
  unsigned x, y, z;
};

struct FiberCtl;

// Calls from kernel code back into the driver's scheduler; each one suspends the calling fiber.
struct BlockOps {
  void (*barrier)(FiberCtl* self, const void* site);  // __syncthreads at call site `site`
  void (*warp_sync)(FiberCtl* self);                  // rendezvous of the lanes of one warp
};

struct FiberCtl {
  Dim thread_idx;
  Dim block_idx;
  Dim block_dim;
  Dim grid_dim;
  void* dyn_smem;              // the launch's dynamic shared memory, exactly the requested bytes
  unsigned lane;               // lane within the warp
  unsigned warp_lanes;         // lanes present in this fiber's warp (the last warp may be partial)
  unsigned xchg_parity;        // which of the two exchange buffers the next shuffle uses
  unsigned char* warp_slots;   // [2][kWarpSize][kShuffleSlotBytes] exchange buffers of the warp
  const BlockOps* ops;
  void* scheduler;             // owned by the driver
  unsigned index;              // linear thread index within the block
};

// Symbols the driver looks up in a kernel object: one entry per kernel runs the kernel for the
// calling fiber's thread, unpacking the launch's argument array; the bound is the kernel's
// __launch_bounds__ maximum (0 when it declares none).
inline constexpr const char* kEntryPrefix = "welkor_emu_entry_";
inline constexpr const char* kBoundsPrefix = "welkor_emu_bounds_";
using KernelEntry = void (*)(void** args);

}  // namespace welkor::emu
