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
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "codegen/backend.hpp"
#include "codegen/env.hpp"
#include "codegen/fft/real_stages.hpp"
#include "codegen/fft/two_factor.hpp"
#include "codegen/schedule.hpp"
#include "cuda/compile.hpp"
#include "cuda/context.hpp"
#include "cuda/device_pool.hpp"
#include "cuda/fft_factor_plan.hpp"
#include "cuda/fft_route.hpp"
#include "cuda/tables.hpp"

namespace welkor::cuda {

namespace two_factor_detail {

template <class T>
constexpr Dtype own_dtype = std::is_same_v<T, double> ? Dtype::F64 : Dtype::F32;

// Bytes of one complex element of the compute precision.
template <class T>
constexpr int cbytes = 2 * int(sizeof(T));

template <class T>
FactorPlan plan_or_throw(int L, long long cap) {
  if (auto p = plan_fft_factor(L, std::is_same_v<T, double>, cap)) return *p;
  throw std::invalid_argument("fft: n exceeds the device shared-memory limit");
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

// The two stages of the complex transform of length N = p.a * p.b.
template <class T>
RowKernel factor_stage(bool second, int N, const FactorPlan& p, const std::string& base, int dev, bool inverse,
                       Dtype io) {
  static const codegen::CudaBackend be_fs;
  const int t = second ? p.t2 : p.t1, tpf = second ? p.tpf2 : p.tpf1, L = second ? p.a : p.b;
  const std::string key = (second ? "cfs2v2_" : "cfs1v2_") + base + shape_key(t, tpf);
  const CUfunction fn = cached_fn(
      key, dev,
      [&] { return codegen::emit_fft_factor(N, p.a, p.b, second, t, tpf, own_dtype<T>, be_fs, inverse, io); },
      "welkor_fft");
  return {fn, "welkor_fft", unsigned((second ? p.b : p.a) / t), unsigned(tpf),
          unsigned(codegen::factor_shared_elems(t, L) * cbytes<T>), fft_lut<T>(N, codegen::rader_prime_of(L))};
}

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
  const FactorPlan p = plan_or_throw<T>(N, device_smem_cap(dev));
  const std::string base = std::to_string(N) + "_" + route_detail::code(dt) + "_" + route_detail::code(io_in) +
                           route_detail::code(io_out) + route_detail::dir(inverse);
  const int64_t in_row = int64_t(N) * codegen::cbytes_of(io_in), out_row = int64_t(N) * codegen::cbytes_of(io_out),
                z_row = int64_t(N) * cbytes<T>;
  rows_bytes(B, std::max({in_row, out_row, z_row}));
  const RowKernel s1 = factor_stage<T>(false, N, p, base, dev, inverse, io_in);
  const RowKernel s2 = factor_stage<T>(true, N, p, base, dev, inverse, io_out);
  if (B <= 0) return;
  const DBuf scratch(rows_bytes(B, z_row), stream);
  sliced_rows(B, [&](int64_t r0, int64_t rows) {
    s1.run(x + r0 * in_row, scratch.p + r0 * z_row, rows, stream);
    s2.run(scratch.p + r0 * z_row, y + r0 * out_row, rows, stream);
  });
}

// Real FFT of even N through the M = N/2 point complex transform of x[2j] + i x[2j+1]. Forward:
// B rows of N reals at x to B rows of M + 1 bins at y; inverse the reverse, scaled by 1/N (the
// imaginary parts of bins 0 and M ignored); both sides in io (an io that is not F16 means T).
// The forward transform runs as two fused kernels (the complex first stage, then a mirror stage
// that writes the bins) unless WELKOR_RFFT_FUSED starts with '0' or the split of M has an odd
// second factor; then as the complex launcher followed by a split kernel. The inverse packs the
// half spectrum and runs the complex inverse. Throws std::invalid_argument "fft: n exceeds the
// device shared-memory limit" before any work when no split of M fits.
template <class T>
void real_fft_factor_raw_t(CUdeviceptr x, CUdeviceptr y, int64_t B, int N, bool inverse, int dev_id,
                           CUstream stream, Dtype io) {
  using namespace two_factor_detail;
  constexpr Dtype dt = own_dtype<T>;
  constexpr bool dbl = std::is_same_v<T, double>;
  if (io != Dtype::F16) io = dt;
  if (N < 4 || N % 2) throw std::invalid_argument("rfft: the two-factor route needs an even n >= 4");
  const int M = N / 2;
  const int dev = ensure_context(dev_id);
  const long long cap = device_smem_cap(dev);
  plan_or_throw<T>(M, cap);
  const std::string base = std::to_string(N) + "_" + route_detail::code(dt) + "_" + route_detail::code(io);
  const int64_t real_row = int64_t(M) * codegen::cbytes_of(io), spec_row = int64_t(M + 1) * codegen::cbytes_of(io),
                z_row = int64_t(M) * cbytes<T>;
  rows_bytes(B, std::max(spec_row, z_row));
  const DBuf scratch = B > 0 ? DBuf(rows_bytes(B, z_row), stream) : DBuf();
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
  if (const auto p = fused_on ? plan_rfft_fused(M, dbl, cap) : std::nullopt) {
    const RowKernel s1{
        cached_fn("cfr1_" + base + shape_key(p->t1, p->tpf1), dev,
                  [&] {
                    return codegen::emit_fft_factor(M, p->a, p->b, false, p->t1, p->tpf1, dt, be_rf, false, io);
                  },
                  "welkor_fft"),
        "welkor_fft", unsigned(p->a / p->t1), unsigned(p->tpf1),
        unsigned(codegen::factor_shared_elems(p->t1, p->b) * cbytes<T>), fft_lut<T>(M, codegen::rader_prime_of(p->b))};
    const RowKernel s2{
        cached_fn("cfr2_" + base + shape_key(p->t2, p->tpf2), dev,
                  [&] { return codegen::emit_rfft_mirror2(M, p->a, p->b, p->t2, p->tpf2, dt, be_rf, io); },
                  "welkor_rfft2"),
        "welkor_rfft2", unsigned(p->b / (2 * p->t2) + 1), unsigned(p->tpf2),
        unsigned(codegen::factor_shared_elems(2 * p->t2, p->a) * cbytes<T>),
        fft_lut<T>(N, codegen::rader_prime_of(p->a))};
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
