#pragma once
// Chirp-z (Bluestein) launchers for lengths with a large prime factor: complex rows and real rows
// in one kernel whose blocks hold each row's whole M-point convolution in shared memory, and any
// kind through global memory (pre-multiply, two-factor FFTs, filter product, post-multiply) when a
// row does not fit one block or the rows are half precision. Every row is its own transform.
// Work is queued on the caller's stream without synchronising.
#include <cuda.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "codegen/backend.hpp"
#include "codegen/fft/bluestein.hpp"
#include "cpu/fft/bluestein.hpp"
#include "cuda/bluestein_tables.hpp"
#include "cuda/compile.hpp"
#include "cuda/context.hpp"
#include "cuda/device_pool.hpp"
#include "cuda/fft_factor.hpp"
#include "cuda/fft_factor_plan.hpp"
#include "cuda/fft_route.hpp"
#include "cuda/tables.hpp"

namespace welkor::cuda {

// The transform kinds of the global-memory variant.
enum BluesteinKind : int { kBlueComplex = 0, kBlueRealForward = 1, kBlueRealInverse = 2 };

namespace bluestein_detail {

constexpr int kMaxBlockThreads = 1024;

// The convolution length of a length-N transform; refuses what no table or kernel can hold.
inline int conv_len(int64_t B, int N) {
  if (N < 1) throw std::invalid_argument("bluestein: n must be >= 1");
  if (N > cpu_engine::kMaxBluesteinLength)
    throw std::invalid_argument("bluestein: n exceeds " + std::to_string(cpu_engine::kMaxBluesteinLength));
  // The kernels take the row count as a 32-bit int.
  if (B > INT_MAX) throw std::invalid_argument("bluestein: batch exceeds 2147483647 rows");
  return cpu_engine::bluestein_M(N);
}

inline long long row_bytes(int M, Dtype dt) { return 1LL * codegen::bluestein_row_slots(M, dt) * codegen::cbytes_of(dt); }

// WELKOR_FFT_TPF (read at every call) when it is a power of two dividing M that a block can
// run; `fallback` otherwise.
inline int threads_per_row(int M, int fallback) {
  const auto v = route_detail::positive_env("WELKOR_FFT_TPF");
  if (v && M % *v == 0 && *v <= kMaxBlockThreads) return *v;
  return std::min(fallback, kMaxBlockThreads);
}

// Key of a single-kernel form: prefix, N, M, precision code, direction, threads per row.
inline std::string single_key(const char* prefix, int N, int M, Dtype dt, bool inverse, int tpf) {
  return prefix + std::to_string(N) + "_" + std::to_string(M) + "_" + std::to_string(int(dt)) +
         (inverse ? "_i" : "_f") + "_" + std::to_string(tpf);
}

// Queues a single-kernel form over B rows: (x, out, tw, bch, filt, scale, nrows) on
// ceil(B / rpb) blocks of rpb * tpf threads, rpb rows of shared memory each.
template <class T>
void launch_single(CUfunction fn, const char* name, std::uintptr_t xp, std::uintptr_t outp, int64_t B, int N,
                   int M, bool inverse, std::pair<CUdeviceptr, CUdeviceptr> tables, int tpf, int rpb, int dev,
                   std::uintptr_t stream) {
  const long long shared = rpb * row_bytes(M, two_factor_detail::own_dtype<T>);
  require_smem(size_t(shared), dev, "bluestein: M");
  CUdeviceptr x = xp, y = outp, tw = fft_lut<T>(M, 0), bch = tables.first, filt = tables.second;
  T scale = inverse ? T(1.0 / N) : T(1);
  int nrows = int(B);
  void* args[] = {&x, &y, &tw, &bch, &filt, &scale, &nrows};
  launch(fn, unsigned((B + rpb - 1) / rpb), 1, unsigned(rpb * tpf), unsigned(shared), args, name,
         reinterpret_cast<CUstream>(stream));
}

}  // namespace bluestein_detail

// Whether one row of the single-kernel forms fits the device's opt-in shared memory.
inline bool bluestein_fits_shared(int M, Dtype dt, CUdevice dev) {
  return bluestein_detail::row_bytes(M, dt) <= device_smem_cap(dev);
}

// B rows through global memory: kind 0 complex (N values in and out), 1 real forward (N reals to
// N/2 + 1 bins), 2 real inverse (N/2 + 1 bins to N reals, scaled by 1/N). io F16 reads and writes
// binary16 rows; any other value means T's own precision.
template <class T>
void bluestein_global_raw_t(std::uintptr_t xp, std::uintptr_t outp, int64_t B, int N, bool inverse, int kind,
                            int dev_id, std::uintptr_t stream_handle, Dtype io) {
  using namespace bluestein_detail;
  constexpr Dtype dt = two_factor_detail::own_dtype<T>;
  if (io != Dtype::F16) io = dt;
  if (kind < kBlueComplex || kind > kBlueRealInverse) throw std::invalid_argument("bluestein: kind must be 0, 1 or 2");
  const int M = conv_len(B, N);
  if (B <= 0) return;
  const CUstream stream = reinterpret_cast<CUstream>(stream_handle);
  const int dev = ensure_context(dev_id);
  // Refused before the host builds tables of M values and before anything is queued.
  if (!plan_fft_factor(M, dt == Dtype::F64, device_smem_cap(dev)))
    throw std::invalid_argument("fft: n exceeds the device shared-memory limit");
  const auto tables = bluestein_gpu_tables<T>(N, M, inverse);
  CUdeviceptr bch = tables.first, filt = tables.second;
  const std::string dtc = std::to_string(int(dt)),
                    tag = std::to_string(N) + "_" + std::to_string(M) + "_" + dtc + "_" + std::to_string(int(io)) +
                          "_" + std::to_string(kind) + (inverse ? "_i" : "_f");
  static const codegen::CudaBackend beg;
  const CUfunction pre = cached_fn("cgbpre_" + tag, dev, [&] {
    return codegen::emit_bluestein_gpre(N, M, dt, kind, beg, io);
  }, "welkor_bgpre");
  const CUfunction mul = cached_fn("cgbmul_" + std::to_string(M) + "_" + dtc, dev, [&] {
    return codegen::emit_bluestein_gmul(M, dt, beg);
  }, "welkor_bgmul");
  const CUfunction post = cached_fn("cgbpost_" + tag, dev, [&] {
    return codegen::emit_bluestein_gpost(N, M, dt, kind, beg, io);
  }, "welkor_bgpost");
  // Row sizes in bytes: complex rows of N, real rows of N, half spectra of N/2 + 1.
  const int64_t scalar = codegen::cbytes_of(io) / 2, half = N / 2 + 1;
  const int64_t in_row = scalar * (kind == kBlueComplex ? 2LL * N : kind == kBlueRealForward ? N : 2 * half);
  const int64_t out_row = scalar * (kind == kBlueComplex ? 2LL * N : kind == kBlueRealForward ? 2 * half : N);
  const int64_t z_row = int64_t(M) * codegen::cbytes_of(dt);
  const unsigned count = unsigned(kind == kBlueRealForward ? half : N);
  two_factor_detail::rows_bytes(B, std::max(in_row, out_row));
  // Slices of at most 65535 rows (grid.y) run one after another on the stream and share one work block.
  const DBuf work(two_factor_detail::rows_bytes(std::min<int64_t>(B, kMaxGridY), z_row), stream);
  T scale = inverse ? T(1.0 / N) : T(1);
  const unsigned gm = (unsigned(M) + kEltwiseBlock - 1) / kEltwiseBlock, gp = (count + kEltwiseBlock - 1) / kEltwiseBlock;
  sliced_rows(B, [&](int64_t r0, int64_t rows) {
    CUdeviceptr x = xp + r0 * in_row, y = outp + r0 * out_row, z = work.p;
    void* pre_args[] = {&x, &z, &bch};
    launch(pre, gm, unsigned(rows), kEltwiseBlock, 0, pre_args, "welkor_bgpre", stream);
    fft_factor_raw_t<T>(z, z, rows, M, false, dev_id, stream, dt, dt);
    void* mul_args[] = {&filt, &z};
    launch(mul, gm, unsigned(rows), kEltwiseBlock, 0, mul_args, "welkor_bgmul", stream);
    fft_factor_raw_t<T>(z, z, rows, M, true, dev_id, stream, dt, dt);
    void* post_args[] = {&z, &y, &bch, &scale};
    launch(post, gp, unsigned(rows), kEltwiseBlock, 0, post_args, "welkor_bgpost", stream);
  });
}

namespace bluestein_detail {

// The single-kernel forms of kind 0 (complex rows, rpb rows per block) and kinds 1 and 2 (real
// rows, one per block); rows that do not fit one block go through global memory.
template <class T>
void single_kernel_raw(std::uintptr_t xp, std::uintptr_t outp, int64_t B, int N, bool inverse, int kind,
                       int dev_id, std::uintptr_t stream) {
  constexpr Dtype dt = two_factor_detail::own_dtype<T>;
  const int M = conv_len(B, N);
  if (B <= 0) return;
  const int dev = ensure_context(dev_id);
  if (!bluestein_fits_shared(M, dt, dev))
    return bluestein_global_raw_t<T>(xp, outp, B, N, inverse, kind, dev_id, stream, Dtype::F32);
  const auto tables = bluestein_gpu_tables<T>(N, M, inverse);
  const bool cplx = kind == kBlueComplex;
  const int tpf = threads_per_row(M, cplx ? (M < 272 ? 16 : M / 16) : M <= 1024 ? std::max(16, M / 32) : M / 16);
  int rpb = 1;
  std::string key;
  if (cplx) {
    const long long cap = device_smem_cap(dev), row = row_bytes(M, dt);
    rpb = std::min(route_detail::positive_env("WELKOR_FFT_RPB").value_or(1), std::max(1, kMaxBlockThreads / tpf));
    while (rpb > 1 && rpb * row > cap) --rpb;
    key = single_key("cblue_", N, M, dt, inverse, tpf) + "x" + std::to_string(rpb);
  } else {
    // "_1": one real row per complex transform, so no row's values reach another.
    key = single_key("crblue_", N, M, dt, inverse, tpf) + "_1";
  }
  const char* name = cplx ? "welkor_fft" : inverse ? "welkor_irfft" : "welkor_rfft";
  const CUfunction fn = cached_fn(key, dev, [&] {
    static const codegen::CudaBackend beb;
    int leftover = 0;
    const auto sched = codegen::factorize(M, leftover);
    if (cplx) return codegen::emit_fft_bluestein(N, M, sched, dt, tpf, beb, rpb);
    return inverse ? codegen::emit_irfft_bluestein(N, M, sched, dt, tpf, beb, 1)
                   : codegen::emit_rfft_bluestein(N, M, sched, dt, tpf, beb, 1);
  }, name);
  launch_single<T>(fn, name, xp, outp, B, N, M, inverse, tables, tpf, rpb, dev, stream);
}

}  // namespace bluestein_detail

// B rows of N complex values, forward or inverse (scaled by 1/N), in one kernel with rpb rows per
// block (WELKOR_FFT_RPB, lowered until the rows fit); rows that do not fit one block go through
// global memory.
template <class T>
void bluestein_raw_t(std::uintptr_t xp, std::uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                     std::uintptr_t stream) {
  bluestein_detail::single_kernel_raw<T>(xp, outp, B, N, inverse, kBlueComplex, dev_id, stream);
}

// B real rows: forward N reals to N/2 + 1 bins, inverse N/2 + 1 bins to N reals (scaled by 1/N;
// the imaginary parts of bin 0 and, for even N, bin N/2 are ignored). One kernel with one row per
// block; rows that do not fit one block go through global memory.
template <class T>
void bluestein_real_raw_t(std::uintptr_t xp, std::uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                          std::uintptr_t stream) {
  bluestein_detail::single_kernel_raw<T>(xp, outp, B, N, inverse, inverse ? kBlueRealInverse : kBlueRealForward,
                                         dev_id, stream);
}

}  // namespace welkor::cuda
