/*
 * Host definitions of CUDA built-ins, centred on the FiberCtl at the base of the running fiber's
 * stack. The index macros, barriers and warp operations find it with cur(), and the last two hand
 * control to the driver's scheduler through its ops table until the fiber resumes. A shuffle adds
 * data to that rendezvous: lanes write their slots, meet in warp_sync, then read, so the lanes of
 * a warp must issue the same shuffles in the same order. invoke turns the launch's untyped
 * argument array into a typed kernel call. The rest maps atomics, integer, rounding, math and
 * half-precision built-ins onto host operations.
 */
#pragma once
// The device language on the host: force-included in front of every kernel text the stand-in
// driver compiles with the host compiler. __CUDA_ARCH__ stays undefined, so architecture-specific
// inline assembly takes its portable branch.
#include <cuda_fp16.h>  // the toolkit's half precision, host build; also brings the vector types
#include <vector_functions.h>
#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "welkor_emu/abi.hpp"

#undef __global__
#undef __device__
#undef __host__
#undef __shared__
#undef __constant__
#define __global__
#define __device__
#define __host__
// Internal linkage, with one copy of the data for all blocks and OS threads, unlike the
// thread_local shared memory below.
#define __constant__ static
// Static shared memory: one instance per OS thread, and a block runs entirely on one OS thread.
#define __shared__ static thread_local
// Expands to nothing, so the host compiler sees a plain function; the declared maximum reaches the
// driver through the kBoundsPrefix symbol instead.
#define __launch_bounds__(...)

namespace welkor::emu {

// Must run on a fiber stack: on an ordinary thread stack the masked address holds no control
// block. With 128 KiB stacks the mask clears the low 17 bits, so a stack pointer of 0x7f0000025f40
// gives the block at 0x7f0000020000.
inline FiberCtl& cur() {
  std::uintptr_t sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  return *reinterpret_cast<FiberCtl*>(sp & ~(std::uintptr_t(kFiberStackBytes) - 1));
}
// Dim is three unsigned values laid out like the vector types, so the result refers straight into
// the control block and nothing is copied.
inline const uint3& as_uint3(const Dim& d) { return reinterpret_cast<const uint3&>(d); }
inline const dim3& as_dim3(const Dim& d) { return reinterpret_cast<const dim3&>(d); }

// One warp-wide exchange: every lane publishes v, the lanes rendezvous, and each reads the value
// of lane `src` (its own value when `src` lies outside its segment or the warp).
template <class T>
T warp_exchange(T v, int src, unsigned seg_lo, unsigned seg_hi) {
  // A value wider than its 16-byte slot would run into the next lane's slot, and memcpy needs a
  // trivially copyable type.
  static_assert(sizeof(T) <= kShuffleSlotBytes && std::is_trivially_copyable_v<T>,
                "shuffled value too large");
  FiberCtl& f = cur();
  // With parity 1 the buffer starts 1 * 32 * 16 = 512 bytes in, and lane 3 writes 48 bytes after
  // that.
  unsigned char* buf = f.warp_slots + f.xchg_parity * kWarpSize * kShuffleSlotBytes;
  // The next shuffle uses the other buffer. A lane that resumes early may then publish its next
  // value without overwriting one that a slower lane has yet to read.
  f.xchg_parity ^= 1u;
  std::memcpy(buf + f.lane * kShuffleSlotBytes, &v, sizeof(T));
  // No slot may be read before this returns, because other lanes may not have published yet.
  f.ops->warp_sync(&f);
  // Checked after the rendezvous, so a lane without a valid source still takes part and the others
  // don't wait for it. The comparisons are signed because a shuffle up can give a negative source;
  // the last test covers lanes missing from a partial warp.
  if (src < int(seg_lo) || src > int(seg_hi) || unsigned(src) >= f.warp_lanes) return v;
  T r;
  std::memcpy(&r, buf + unsigned(src) * kShuffleSlotBytes, sizeof(T));
  return r;
}
// Width must be a power of two for the mask to work: lane 13 with width 8 gives 13 & ~7 = 8, the
// first lane of segment 8 to 15.
inline unsigned seg_lo(int width) { return cur().lane & ~unsigned(width - 1); }

// Returns the value held before the addition. Integers use the host's fetch-and-add; other types
// loop over a compare-and-swap on an unsigned word of the same size.
template <class T, class U>
T atomic_add(T* addr, U val) {
  if constexpr (std::is_integral_v<T>) {
    return __atomic_fetch_add(addr, T(val), __ATOMIC_SEQ_CST);
  } else {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>;
    static_assert(sizeof(T) == sizeof(Bits), "unsupported atomicAdd type");
    auto* word = reinterpret_cast<Bits*>(addr);
    // A relaxed read is enough for a first guess, since the exchange below succeeds only if the
    // word still holds these bits.
    Bits old_bits = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
      T old, sum;
      std::memcpy(&old, &old_bits, sizeof(T));
      sum = T(old + T(val));
      Bits new_bits;
      std::memcpy(&new_bits, &sum, sizeof(T));
      // On failure the builtin stores the word's current bits in old_bits, so the next round adds
      // to the fresh value. Comparing bits rather than numbers also lets the loop finish when the
      // stored value is a NaN, which never equals itself.
      if (__atomic_compare_exchange_n(word, &old_bits, new_bits, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED))
        return old;
    }
  }
}

// Runs one kernel for the calling thread with the launch's argument array (pointers to values).
template <class... A, std::size_t... I>
void invoke_with(void (*fn)(A...), void** args, std::index_sequence<I...>) {
  (void)args;
  // args[I] is the address of the I-th argument, read with the type the kernel declares and passed
  // by value, so each thread has its own copy of the parameters.
  fn(*static_cast<std::remove_cv_t<A>*>(args[I])...);
}
// The parameter types are deduced from the kernel's signature alone. Nothing checks args against
// them, so it must hold one pointer per parameter, in order.
template <class... A>
void invoke(void (*fn)(A...), void** args) {
  invoke_with(fn, args, std::index_sequence_for<A...>{});
}

// Copying the bytes avoids the aliasing violation of reading the value through a pointer to
// another type.
template <class To, class From>
To bits_as(From v) {
  static_assert(sizeof(To) == sizeof(From), "size mismatch");
  To r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}

}  // namespace welkor::emu

// A macro, so each use looks up the fiber that is running at that point.
#define threadIdx (::welkor::emu::as_uint3(::welkor::emu::cur().thread_idx))
#define blockIdx (::welkor::emu::as_uint3(::welkor::emu::cur().block_idx))
#define blockDim (::welkor::emu::as_dim3(::welkor::emu::cur().block_dim))
#define gridDim (::welkor::emu::as_dim3(::welkor::emu::cur().grid_dim))
#define warpSize 32

// Each call site has its own address, so threads waiting at different barriers are told apart.
#define __syncthreads()                                                        \
  do {                                                                         \
    static const char welkor_emu_barrier_site = 0;                             \
    ::welkor::emu::FiberCtl& welkor_emu_self = ::welkor::emu::cur();           \
    welkor_emu_self.ops->barrier(&welkor_emu_self, &welkor_emu_barrier_site);  \
  } while (0)

// The mask is ignored: the rendezvous is for all lanes present in the warp.
inline void __syncwarp(unsigned = 0xffffffffu) {
  ::welkor::emu::FiberCtl& f = ::welkor::emu::cur();
  f.ops->warp_sync(&f);
}
template <class T>
T __shfl_sync(unsigned, T v, int src, int width = warpSize) {
  // The source lane wraps within the segment: lane 13 with width 8 and src 3 reads lane 8 + (3 &
  // 7) = 11.
  const unsigned lo = ::welkor::emu::seg_lo(width);
  return ::welkor::emu::warp_exchange(v, int(lo + (unsigned(src) & unsigned(width - 1))), lo, lo + width - 1);
}
template <class T>
T __shfl_xor_sync(unsigned, T v, int mask, int width = warpSize) {
  // A mask bit at or above the width leads out of the segment: lane 5 with width 8 and mask 8 aims
  // at lane 13 and keeps its own value.
  const unsigned lo = ::welkor::emu::seg_lo(width);
  return ::welkor::emu::warp_exchange(v, int(::welkor::emu::cur().lane ^ unsigned(mask)), lo, lo + width - 1);
}
template <class T>
T __shfl_up_sync(unsigned, T v, unsigned delta, int width = warpSize) {
  // The subtraction is signed, so lane 2 with delta 3 aims at -1 and keeps its own value.
  const unsigned lo = ::welkor::emu::seg_lo(width);
  return ::welkor::emu::warp_exchange(v, int(::welkor::emu::cur().lane) - int(delta), lo, lo + width - 1);
}
template <class T>
T __shfl_down_sync(unsigned, T v, unsigned delta, int width = warpSize) {
  // The top lanes have no source: with width 8, lane 6 and delta 3 aim at lane 9, past lane 7, and
  // the lane keeps its own value.
  const unsigned lo = ::welkor::emu::seg_lo(width);
  return ::welkor::emu::warp_exchange(v, int(::welkor::emu::cur().lane + delta), lo, lo + width - 1);
}

template <class T, class U>
T atomicAdd(T* addr, U val) { return ::welkor::emu::atomic_add(addr, val); }
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
template <class T>
T __ldg(const T* p) { return *p; }
// Shared memory is ordinary host memory here, so the result is the full host address, not an
// offset from zero.
inline std::size_t __cvta_generic_to_shared(const void* p) { return reinterpret_cast<std::size_t>(p); }

// Integer intrinsics.
inline unsigned __brev(unsigned x) {
  // Swaps neighbouring bits, then pairs, nibbles, bytes and halves. An input of 1 becomes 2, 8,
  // 0x80, 0x8000 and finally 0x80000000.
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}
inline unsigned long long __brevll(unsigned long long x) {
  // Reversing 64 bits also swaps the halves, so the reversed low word becomes the high one.
  return (static_cast<unsigned long long>(__brev(unsigned(x))) << 32) | __brev(unsigned(x >> 32));
}
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// The builtin is undefined for zero, so zero is answered here with the full width.
inline int __clz(int x) { return x ? __builtin_clz(unsigned(x)) : 32; }
inline int __clzll(long long x) { return x ? __builtin_clzll(static_cast<unsigned long long>(x)) : 64; }
// Positions count from 1, and zero gives 0.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
// Matches a 24-bit multiply as long as both operands fit in 24 bits.
inline int __mul24(int a, int b) { return a * b; }
inline unsigned __umul24(unsigned a, unsigned b) { return a * b; }
// Widened before multiplying to keep the high word: 0x80000000 * 4 is 0x200000000, which gives 2.
inline unsigned __umulhi(unsigned a, unsigned b) { return unsigned((static_cast<unsigned long long>(a) * b) >> 32); }
inline int __mulhi(int a, int b) { return int((static_cast<long long>(a) * b) >> 32); }
// Mixed argument types meet in their common type, so an int and a double compare as doubles. On a
// tie, or when the comparison involves a NaN, a is returned.
template <class A, class B>
auto min(A a, B b) -> std::common_type_t<A, B> { return b < a ? b : a; }
template <class A, class B>
auto max(A a, B b) -> std::common_type_t<A, B> { return a < b ? b : a; }

// Bit casts.
inline int __float_as_int(float x) { return ::welkor::emu::bits_as<int>(x); }
inline unsigned __float_as_uint(float x) { return ::welkor::emu::bits_as<unsigned>(x); }
inline float __int_as_float(int x) { return ::welkor::emu::bits_as<float>(x); }
inline float __uint_as_float(unsigned x) { return ::welkor::emu::bits_as<float>(x); }
inline long long __double_as_longlong(double x) { return ::welkor::emu::bits_as<long long>(x); }
inline double __longlong_as_double(long long x) { return ::welkor::emu::bits_as<double>(x); }

// Conversions with explicit rounding.
inline int __float2int_rn(float x) { return int(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return int(x); }
// Differs from truncation below zero: -1.2 gives -2 here and -1 with the _rz form.
inline int __float2int_rd(float x) { return int(std::floor(x)); }
inline int __float2int_ru(float x) { return int(std::ceil(x)); }
inline int __double2int_rn(double x) { return int(std::nearbyint(x)); }
inline float __int2float_rn(int x) { return float(x); }
inline float __uint2float_rn(unsigned x) { return float(x); }
inline float __double2float_rn(double x) { return float(x); }

// Single-precision math: the fast intrinsics are computed at full accuracy here.
inline void sincos(float x, float* s, float* c) { ::sincosf(x, s, c); }
inline void __sincosf(float x, float* s, float* c) { ::sincosf(x, s, c); }
inline float __sinf(float x) { return ::sinf(x); }
inline float __cosf(float x) { return ::cosf(x); }
inline float __tanf(float x) { return ::tanf(x); }
inline float __expf(float x) { return ::expf(x); }
inline float __exp10f(float x) { return ::exp10f(x); }
inline float __logf(float x) { return ::logf(x); }
inline float __log2f(float x) { return ::log2f(x); }
inline float __log10f(float x) { return ::log10f(x); }
inline float __powf(float x, float y) { return ::powf(x, y); }
inline float __fdividef(float x, float y) { return x / y; }
inline float __saturatef(float x) { return x < 0.f ? 0.f : (x > 1.f ? 1.f : x); }
inline float rsqrtf(float x) { return 1.f / ::sqrtf(x); }
inline double rsqrt(double x) { return 1.0 / ::sqrt(x); }
inline float __frsqrt_rn(float x) { return 1.f / ::sqrtf(x); }
inline float __fsqrt_rn(float x) { return ::sqrtf(x); }
// The _rn operations round to nearest because that is the host's default mode; nothing here sets
// it.
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
// A real fused operation, rounded once; a * b + c could round the product as well.
inline float __fmaf_rn(float a, float b, float c) { return ::fmaf(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __fma_rn(double a, double b, double c) { return ::fma(a, b, c); }
inline void sincospi(double x, double* s, double* c) { ::sincos(M_PI * x, s, c); }
inline void sincospif(float x, float* s, float* c) { ::sincosf(float(M_PI) * x, s, c); }
inline double sinpi(double x) { return ::sin(M_PI * x); }
inline double cospi(double x) { return ::cos(M_PI * x); }
inline float sinpif(float x) { return ::sinf(float(M_PI) * x); }
inline float cospif(float x) { return ::cosf(float(M_PI) * x); }

// Half precision that the toolkit header declares for the device only; computed in float and
// rounded once.
namespace welkor::emu {
template <class F>
__half half_op(__half a, F f) { return __float2half_rn(f(__half2float(a))); }
template <class F>
__half2 half2_op(__half2 a, F f) {
  // The low element comes first, both when unpacking and when packing, so the halves keep their
  // places.
  return __floats2half2_rn(f(__low2float(a)), f(__high2float(a)));
}
}  // namespace welkor::emu
inline __half __hfma(__half a, __half b, __half c) {
  return __float2half_rn(::fmaf(__half2float(a), __half2float(b), __half2float(c)));
}
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
  return __halves2half2(__hfma(__low2half(a), __low2half(b), __low2half(c)),
                        __hfma(__high2half(a), __high2half(b), __high2half(c)));
}
// Generates the scalar and the pair function from one expression, which must name its float
// argument x.
#define WELKOR_EMU_HALF_MATH(hname, h2name, expr)                                                 \
  inline __half hname(__half a) { return ::welkor::emu::half_op(a, [](float x) { return expr; }); } \
  inline __half2 h2name(__half2 a) { return ::welkor::emu::half2_op(a, [](float x) { return expr; }); }
WELKOR_EMU_HALF_MATH(hsqrt, h2sqrt, ::sqrtf(x))
WELKOR_EMU_HALF_MATH(hrsqrt, h2rsqrt, 1.f / ::sqrtf(x))
WELKOR_EMU_HALF_MATH(hrcp, h2rcp, 1.f / x)
WELKOR_EMU_HALF_MATH(hexp, h2exp, ::expf(x))
WELKOR_EMU_HALF_MATH(hlog, h2log, ::logf(x))
WELKOR_EMU_HALF_MATH(hsin, h2sin, ::sinf(x))
WELKOR_EMU_HALF_MATH(hcos, h2cos, ::cosf(x))
#undef WELKOR_EMU_HALF_MATH
