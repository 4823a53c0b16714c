#pragma once
// Two-factor FFT launchers, for rows too long for one block's shared memory: N = a * b in two
// launches through a scratch buffer in global memory (b-point transforms with the inter-stage
// twiddles, then a-point transforms that write the result); and the real FFT of even N through
// its N/2-point complex transform. Neither is remembered per thread: every call plans, finds its
// kernels in the runtime's cache and queues them on the caller's stream without synchronising.
// Rows are launched in slices of at most 65535 (grid.y), every stage of a slice before the next
// slice; each block reads and writes one row only, so no row's result depends on another.
#include <cuda.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "codegen/backend.hpp"
#include "codegen/env.hpp"
#include "codegen/fft/real_stages.hpp"
#include "codegen/fft/two_factor.hpp"
#include "codegen/schedule.hpp"
#include "cuda/compile.hpp"
#include "cuda/context.hpp"
#include "cuda/device_pool.hpp"
#include "cuda/fft_route.hpp"
#include "cuda/tables.hpp"

namespace welkor::cuda {

namespace two_factor_detail {

template <class T>
constexpr Dtype own_dtype = std::is_same_v<T, double> ? Dtype::F64 : Dtype::F32;

// Bytes of one complex element of the compute precision.
template <class T>
constexpr int cbytes = 2 * int(sizeof(T));

// Whether t transforms of length L fit one block of a device with `cap` bytes.
template <class T>
bool fits(int t, int L, long long cap) {
  return 1LL * codegen::factor_shared_elems(t, L) * cbytes<T> <= cap;
}

// Threads per block of a stage over `elems` complex values.
template <class T>
int stage_threads(int elems) {
  if constexpr (std::is_same_v<T, double>) return elems <= 1023 ? 128 : std::min(elems >> 3, 1024);
  else return codegen::factor_block_threads(elems);
}

// L = a * b with a the largest divisor up to sqrt(L) for which one a-point and one b-point
// transform fit a block; none when no divisor does.
template <class T>
std::optional<std::pair<int, int>> factor_split(int L, long long cap) {
  int a = int(std::sqrt(double(L)));
  while (1LL * a * a > L) --a;
  while (1LL * (a + 1) * (a + 1) <= L) ++a;
  for (; a >= 2; --a)
    if (L % a == 0 && fits<T>(1, a, cap) && fits<T>(1, L / a, cap)) return std::make_pair(a, L / a);
  return std::nullopt;
}

template <class T>
std::pair<int, int> factor_split_or_throw(int L, long long cap) {
  if (auto s = factor_split<T>(L, cap)) return *s;
  throw std::invalid_argument("fft: n exceeds the device shared-memory limit");
}

// Transforms of length L per block: the largest t of 16, 8, 4, 2 that divides `count` and for
// which per * t of them fit; 1 when none does.
template <class T>
int stage_columns(int count, int L, long long cap, int per = 1) {
  for (int t : {16, 8, 4, 2})
    if (count % t == 0 && fits<T>(per * t, L, cap)) return t;
  return 1;
}

// Bytes of B rows of `row_bytes`, refused before any device work when the buffers' addresses
// would overflow.
inline int64_t rows_bytes(int64_t B, int64_t row_bytes) {
  if (B > 0 && B > (int64_t(1) << 62) / row_bytes)
    throw std::invalid_argument("fft: batch exceeds the addressable device memory");
  return B > 0 ? B * row_bytes : 0;
}

// One kernel of a chain, launched per row slice with (input, output, tw, rows).
struct RowKernel {
  CUfunction fn;
  const char* name;
  unsigned gx, block, shared;
  CUdeviceptr tw;

  void run(CUdeviceptr in, CUdeviceptr out, int64_t rows, CUstream stream) const {
    int nrows = int(rows);
    CUdeviceptr table = tw;
    void* args[] = {&in, &out, &table, &nrows};
    launch(fn, gx, unsigned(rows), block, shared, args, name, stream);
  }
};

// Key piece of a stage: "_", transforms per block, "x", threads per block.
inline std::string shape_key(int t, int tpf) { return "_" + std::to_string(t) + "x" + std::to_string(tpf); }

}  // namespace two_factor_detail

// B rows of N complex values at x (elements of io_in) transformed into B rows at y (elements of
// io_out); the inverse is scaled by 1/N. An io that is not F16 means the compute precision T.
// x and y may be the same buffer: the first stage reads a slice into the scratch, the second
// writes it back. B <= 0 queues nothing (the kernels are still planned and compiled). Throws
// std::invalid_argument "fft: n exceeds the device shared-memory limit" when no split of N fits.
template <class T>
void fft_factor_raw_t(CUdeviceptr x, CUdeviceptr y, int64_t B, int N, bool inverse, int dev_id, CUstream stream,
                      Dtype io_in, Dtype io_out) {
  using namespace two_factor_detail;
  constexpr Dtype dt = own_dtype<T>;
  if (io_in != Dtype::F16) io_in = dt;
  if (io_out != Dtype::F16) io_out = dt;
  const int dev = ensure_context(dev_id);
  const long long cap = device_smem_cap(dev);
  const auto [a, b] = factor_split_or_throw<T>(N, cap);
  const int T1 = stage_columns<T>(a, b, cap), T2 = stage_columns<T>(b, a, cap);
  const int tpf1 = stage_threads<T>(T1 * b), tpf2 = stage_threads<T>(T2 * a);
  const std::string base = std::to_string(N) + "_" + route_detail::code(dt) + "_" + route_detail::code(io_in) +
                           route_detail::code(io_out) + route_detail::dir(inverse);
  static const codegen::CudaBackend be_fs;
  const RowKernel s1{
      cached_fn("cfs1v2_" + base + shape_key(T1, tpf1), dev,
                [&] { return codegen::emit_fft_factor(N, a, b, false, T1, tpf1, dt, be_fs, inverse, io_in); },
                "welkor_fft"),
      "welkor_fft", unsigned(a / T1), unsigned(tpf1), unsigned(codegen::factor_shared_elems(T1, b) * cbytes<T>),
      fft_lut<T>(N, codegen::rader_prime_of(b))};
  const RowKernel s2{
      cached_fn("cfs2v2_" + base + shape_key(T2, tpf2), dev,
                [&] { return codegen::emit_fft_factor(N, a, b, true, T2, tpf2, dt, be_fs, inverse, io_out); },
                "welkor_fft"),
      "welkor_fft", unsigned(b / T2), unsigned(tpf2), unsigned(codegen::factor_shared_elems(T2, a) * cbytes<T>),
      fft_lut<T>(N, codegen::rader_prime_of(a))};
  if (B <= 0) return;
  const int64_t in_row = int64_t(N) * codegen::cbytes_of(io_in), out_row = int64_t(N) * codegen::cbytes_of(io_out),
                z_row = int64_t(N) * cbytes<T>;
  rows_bytes(B, std::max(in_row, out_row));
  const DBuf scratch(rows_bytes(B, z_row), stream);
  sliced_rows(B, [&](int64_t r0, int64_t rows) {
    s1.run(x + r0 * in_row, scratch.p + r0 * z_row, rows, stream);
    s2.run(scratch.p + r0 * z_row, y + r0 * out_row, rows, stream);
  });
}

// Real FFT of even N through the M = N/2 point complex transform of x[2j] + i x[2j+1]. Forward:
// B rows of N reals at x to B rows of M + 1 bins at y; inverse the reverse, scaled by 1/N; both
// sides in io (an io that is not F16 means T). The forward transform runs as two fused kernels
// (the complex first stage, then a mirror stage that writes the bins) unless WELKOR_RFFT_FUSED
// starts with '0' or the split of M has an odd second factor; then as the complex launcher
// followed by a split kernel. The inverse packs the half spectrum and runs the complex inverse.
// Throws std::invalid_argument "fft: n exceeds the device shared-memory limit" before any work
// when no split of M fits.
template <class T>
void real_fft_factor_raw_t(CUdeviceptr x, CUdeviceptr y, int64_t B, int N, bool inverse, int dev_id,
                           CUstream stream, Dtype io) {
  using namespace two_factor_detail;
  constexpr Dtype dt = own_dtype<T>;
  if (io != Dtype::F16) io = dt;
  if (N < 4 || N % 2) throw std::invalid_argument("rfft: the two-factor route needs an even n >= 4");
  const int M = N / 2;
  const int dev = ensure_context(dev_id);
  const long long cap = device_smem_cap(dev);
  const auto [a, b] = factor_split_or_throw<T>(M, cap);
  const std::string base = std::to_string(N) + "_" + route_detail::code(dt) + "_" + route_detail::code(io);
  const int64_t real_row = int64_t(M) * codegen::cbytes_of(io), spec_row = int64_t(M + 1) * codegen::cbytes_of(io),
                z_row = int64_t(M) * cbytes<T>;
  rows_bytes(B, spec_row);
  const DBuf scratch(rows_bytes(B, z_row), stream);
  static const codegen::CudaBackend be_rf;
  const CUdeviceptr tw = fft_lut<T>(N, 0);
  if (inverse) {
    const RowKernel pack{
        cached_fn("crpack_" + base, dev, [&] { return codegen::emit_irfft_pack(N, 256, dt, be_rf, io); },
                  "welkor_rpack"),
        "welkor_rpack", unsigned((M + 255) / 256), 256, 0, tw};
    sliced_rows(B, [&](int64_t r0, int64_t rows) { pack.run(x + r0 * spec_row, scratch.p + r0 * z_row, rows, stream); });
    fft_factor_raw_t<T>(scratch.p, y, B, M, true, dev_id, stream, dt, io);
    return;
  }
  static const bool fused_on = !codegen::env::starts_with(codegen::env::text("WELKOR_RFFT_FUSED"), '0');
  if (fused_on && b % 2 == 0) {
    const int T1 = stage_columns<T>(a, b, cap), T2 = stage_columns<T>(b / 2, a, cap, 2);
    const int tpf1 = stage_threads<T>(T1 * b), tpf2 = stage_threads<T>(2 * T2 * a);
    const RowKernel s1{
        cached_fn("cfr1_" + base + shape_key(T1, tpf1), dev,
                  [&] { return codegen::emit_fft_factor(M, a, b, false, T1, tpf1, dt, be_rf, false, io); },
                  "welkor_fft"),
        "welkor_fft", unsigned(a / T1), unsigned(tpf1), unsigned(codegen::factor_shared_elems(T1, b) * cbytes<T>),
        fft_lut<T>(M, codegen::rader_prime_of(b))};
    const RowKernel s2{
        cached_fn("cfr2_" + base + shape_key(T2, tpf2), dev,
                  [&] { return codegen::emit_rfft_mirror2(M, a, b, T2, tpf2, dt, be_rf, io); }, "welkor_rfft2"),
        "welkor_rfft2", unsigned(b / (2 * T2) + 1), unsigned(tpf2),
        unsigned(codegen::factor_shared_elems(2 * T2, a) * cbytes<T>), fft_lut<T>(N, codegen::rader_prime_of(a))};
    sliced_rows(B, [&](int64_t r0, int64_t rows) {
      s1.run(x + r0 * real_row, scratch.p + r0 * z_row, rows, stream);
      s2.run(scratch.p + r0 * z_row, y + r0 * spec_row, rows, stream);
    });
    return;
  }
  fft_factor_raw_t<T>(x, scratch.p, B, M, false, dev_id, stream, io, dt);
  const RowKernel split{
      cached_fn("crsplit_" + base, dev,
                [&] { return codegen::emit_rfft_split(N, 256, dt, be_rf, codegen::OutMode::Complex, io, 1e-10); },
                "welkor_rsplit"),
      "welkor_rsplit", unsigned((M + 256) / 256), 256, 0, tw};
  sliced_rows(B, [&](int64_t r0, int64_t rows) { split.run(scratch.p + r0 * z_row, y + r0 * spec_row, rows, stream); });
}

}  // namespace welkor::cuda
