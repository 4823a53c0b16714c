#pragma once
// Stackful fibers for the threads of one block: a hand-written x86-64 stack switch (a few
// instructions; ucontext would also save the signal mask with a system call on every switch) and
// the stack regions, each aligned to its size with the fiber's control block at its base.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "welkor_emu/abi.hpp"

namespace welkor::emu {

// Pushes the callee-saved registers, stores the stack pointer in *save and resumes the stack
// `next`, which an earlier switch saved or `prepare_stack` laid out.
__attribute__((naked, noinline)) static void switch_stack(void** /*save*/, void* /*next*/) {
  asm volatile(
      "pushq %rbp\n\tpushq %rbx\n\tpushq %r12\n\tpushq %r13\n\tpushq %r14\n\tpushq %r15\n\t"
      "movq %rsp, (%rdi)\n\tmovq %rsi, %rsp\n\t"
      "popq %r15\n\tpopq %r14\n\tpopq %r13\n\tpopq %r12\n\tpopq %rbx\n\tpopq %rbp\n\tret\n\t");
}

// First code of a new fiber: calls r13(r12) and must never return.
__attribute__((naked, noinline)) static void fiber_trampoline() {
  asm volatile("movq %r12, %rdi\n\tcallq *%r13\n\tud2\n\t");
}

// Lays out a fresh stack below `top` (16-byte aligned) so that the first switch to the returned
// stack pointer calls fn(arg) with the stack aligned as the ABI requires.
inline void* prepare_stack(char* top, void (*fn)(void*), void* arg) {
  auto* sp = reinterpret_cast<std::uintptr_t*>(top - 72);
  sp[0] = 0;                                                    // r15
  sp[1] = 0;                                                    // r14
  sp[2] = reinterpret_cast<std::uintptr_t>(fn);                 // r13
  sp[3] = reinterpret_cast<std::uintptr_t>(arg);                // r12
  sp[4] = 0;                                                    // rbx
  sp[5] = 0;                                                    // rbp
  sp[6] = reinterpret_cast<std::uintptr_t>(&fiber_trampoline);  // return address
  return sp;
}

// `count` fiber regions; a guard page above each control block stops a stack overflow from
// silently overwriting it.
class FiberStacks {
 public:
  FiberStacks() = default;
  FiberStacks(const FiberStacks&) = delete;
  FiberStacks& operator=(const FiberStacks&) = delete;
  ~FiberStacks() { release(); }

  void reserve(std::size_t count) {
    if (count <= count_) return;
    release();
    const std::size_t bytes = (count + 1) * kFiberStackBytes;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<char*>(p);
    map_bytes_ = bytes;
    const auto a = reinterpret_cast<std::uintptr_t>(map_);
    base_ = reinterpret_cast<char*>((a + kFiberStackBytes - 1) & ~(std::uintptr_t(kFiberStackBytes) - 1));
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    for (std::size_t i = 0; i < count; ++i) mprotect(region(i) + guard_offset(page), page, PROT_NONE);
    count_ = count;
  }

  FiberCtl* ctl(std::size_t i) const { return reinterpret_cast<FiberCtl*>(region(i)); }
  char* top(std::size_t i) const { return region(i) + kFiberStackBytes; }

 private:
  static std::size_t guard_offset(std::size_t page) { return (sizeof(FiberCtl) + page - 1) / page * page; }
  char* region(std::size_t i) const { return base_ + i * kFiberStackBytes; }
  void release() {
    if (map_) munmap(map_, map_bytes_);
    map_ = base_ = nullptr;
    map_bytes_ = count_ = 0;
  }
  char* map_ = nullptr;
  char* base_ = nullptr;
  std::size_t map_bytes_ = 0;
  std::size_t count_ = 0;
};

}  // namespace welkor::emu
