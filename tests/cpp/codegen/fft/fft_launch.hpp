#pragma once
// Test launcher for the generated FFT kernels on the device stand-in: compiles a case's text,
// uploads random rows (and the double-precision twiddle table), launches with the case's
// shape, reads the rows back and measures them against a long-double DFT.
#include <cuda.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cuda/compile.hpp"
#include "cuda/context.hpp"
#include "dsp/twiddles.hpp"
#include "fft_cases.hpp"
#include "test/emu_session.hpp"

namespace welkor::codegen::test {

using cld = std::complex<long double>;

struct RunResult {
  std::string error;          // empty when the kernel ran
  double rel_rms = 0;         // worst row's relative RMS error
  std::vector<cld> got, ref;  // all rows
};

// Scalars stored in precision io (`real`: one per value, else two: real and imaginary part).
inline std::vector<unsigned char> pack(const std::vector<cld>& v, Dtype io, bool real = false) {
  const int sb = cbytes_of(io) / 2, per = real ? 1 : 2;
  std::vector<unsigned char> b(v.size() * per * sb);
  for (size_t i = 0; i < v.size() * per; ++i) {
    const long double x = i % 2 && !real ? v[i / 2].imag() : v[i / per].real();
    unsigned char* d = &b[i * sb];
    if (io == Dtype::F64) {
      const double y = double(x);
      std::memcpy(d, &y, 8);
    } else if (io == Dtype::F32) {
      const float y = float(x);
      std::memcpy(d, &y, 4);
    } else {
      const _Float16 y = _Float16(float(x));
      std::memcpy(d, &y, 2);
    }
  }
  return b;
}

inline std::vector<cld> unpack(const std::vector<unsigned char>& b, Dtype io, bool real = false) {
  const int sb = cbytes_of(io) / 2, per = real ? 1 : 2;
  std::vector<cld> v(b.size() / sb / per);
  for (size_t i = 0; i < v.size() * per; ++i) {
    long double x;
    if (io == Dtype::F64) {
      double y;
      std::memcpy(&y, &b[i * sb], 8);
      x = y;
    } else if (io == Dtype::F32) {
      float y;
      std::memcpy(&y, &b[i * sb], 4);
      x = y;
    } else {
      _Float16 y;
      std::memcpy(&y, &b[i * sb], 2);
      x = float(y);
    }
    if (i % 2 && !real) v[i / 2].imag(x);
    else v[i / per].real(x);
  }
  return v;
}

// Unscaled forward DFT, or the inverse scaled by 1/n, in long double. Each root of unity is
// computed once and indexed by j*k mod n.
inline std::vector<cld> slow_dft(const cld* x, int n, bool inverse) {
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<cld> w(n);
  for (int k = 0; k < n; ++k) {
    const long double a = (inverse ? 2 : -2) * pi * k / n;
    w[k] = {std::cos(a), std::sin(a)};
  }
  std::vector<cld> y(n);
  for (int k = 0; k < n; ++k) {
    cld s = 0;
    for (int j = 0, e = 0; j < n; ++j, e = (e + k) % n) s += x[j] * w[e];
    y[k] = inverse ? s / static_cast<long double>(n) : s;
  }
  return y;
}

inline double rel_rms(const cld* got, const cld* ref, int n) {
  long double num = 0, den = 0;
  for (int i = 0; i < n; ++i) {
    num += std::norm(got[i] - ref[i]);
    den += std::norm(ref[i]);
  }
  return den > 0 ? double(std::sqrt(num / den)) : double(std::sqrt(num));
}

// Bound on the relative RMS error of a case.
inline double error_bound(const KernelCase& c) {
  const double lg = std::max(1.0, std::log2(double(std::max(c.codelet ? 64 : c.n, 2))));
  if (c.dt == Dtype::F16) return 1e-2 * lg;
  if (c.io == Dtype::F16) return 2e-3;
  if (c.dt == Dtype::F64) return 1e-12;
  return 1e-5 * lg;
}

// Random rows rounded to the io precision, as the kernel reads them (real values for a real
// input, any complex bins for a half spectrum).
inline std::vector<cld> random_rows(const KernelCase& c, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  const bool real = c.kind == Kind::RealForward;
  std::vector<cld> x(size_t(c.codelet ? 1 : c.rows) * in_len(c));
  for (auto& v : x) v = {u(gen), real ? 0 : u(gen)};
  return unpack(pack(x, c.io, real), c.io, real);
}

// Device memory freed on scope exit.
struct DevBuf {
  CUdeviceptr p = 0;
  size_t bytes = 0;
  DevBuf() = default;
  DevBuf(const DevBuf&) = delete;
  DevBuf& operator=(const DevBuf&) = delete;
  ~DevBuf() {
    if (p) cuMemFree(p);
  }
};

inline std::string fail(const char* what, CUresult r) {
  return std::string(what) + " failed: " + std::to_string(int(r)) + " " + welkor_emu_last_error();
}

// Allocates `bytes` and fills them from `p`, or with 0xff bytes when p is null (NaN in
// every precision: a value the kernel fails to write shows).
inline std::string upload(DevBuf& d, const void* p, size_t bytes) {
  try {
    cuda::ensure_context(0);
  } catch (const std::exception& e) {
    return e.what();
  }
  d.bytes = bytes;
  if (CUresult r = cuMemAlloc(&d.p, bytes ? bytes : 1)) return fail("alloc", r);
  CUresult r = p ? (bytes ? cuMemcpyHtoD(d.p, p, bytes) : CUDA_SUCCESS) : cuMemsetD8(d.p, 0xff, bytes);
  return r ? fail("upload", r) : "";
}

template <class T>
std::string upload(DevBuf& d, const std::vector<T>& v) {
  return upload(d, v.data(), v.size() * sizeof(T));
}

inline std::string download(const DevBuf& d, std::vector<unsigned char>& out) {
  out.resize(d.bytes);
  CUresult r = d.bytes ? cuMemcpyDtoH(out.data(), d.p, d.bytes) : CUDA_SUCCESS;
  return r ? fail("download", r) : "";
}

// Compiles `text` through the CUDA runtime and runs kernel `name` once on a (gx, gy) grid
// of device 0; waits for it to finish.
inline std::string run_kernel(const std::string& text, const char* name, unsigned gx, unsigned gy,
                              unsigned block, long long smem, void** args) {
  try {
    const int dev = cuda::ensure_context(0);
    CUfunction fn = cuda::compile_source(dev, text, name);
    cuda::launch(fn, gx, gy, block, unsigned(smem), args, name, nullptr);
    WELKOR_CUDA_CHECK(cuCtxSynchronize());
  } catch (const std::exception& e) {
    return std::string(e.what()) + " " + welkor_emu_last_error();
  }
  return {};
}

// Double-precision twiddle table of length n (with the Rader prime of `rader_len`), or the
// placeholder that single precision does not read.
inline std::vector<std::complex<double>> kernel_table(Dtype dt, int n, int rader_len) {
  if (dt != Dtype::F64) return std::vector<std::complex<double>>(1);
  return full_twiddles<double>(n, rader_prime_of(rader_len));
}

// Launches a case on the current device over the rows x (real values for a real input);
// fills `got` or returns the error.
inline std::string launch(const KernelCase& c, const std::vector<cld>& x, std::vector<cld>& got) {
  const bool real_in = c.kind == Kind::RealForward, real_out = c.kind == Kind::RealInverse;
  const int nrows = c.codelet ? 1 : static_cast<int>(x.size() / in_len(c));
  const int m = c.kind == Kind::Complex ? c.n : real_fft_complex_len(c.n, c.n % 2 == 1);
  DevBuf dx, dout, dtw;
  std::string e = upload(dx, pack(x, c.io, real_in));
  if (e.empty()) e = upload(dout, nullptr, size_t(nrows) * out_len(c) * cbytes_of(c.io) / (real_out ? 2 : 1));
  if (e.empty()) e = upload(dtw, c.codelet ? kernel_table(Dtype::F32, 1, 1) : kernel_table(c.dt, c.n, m));
  void* args[] = {&dx.p, &dout.p, &dtw.p, const_cast<int*>(&nrows)};
  if (e.empty())
    e = run_kernel(c.text, c.codelet ? "welkor_codelets" : c.kernel.c_str(), grid_of(c), 1, c.block,
                   c.smem, args);
  std::vector<unsigned char> ob;
  if (e.empty()) e = download(dout, ob);
  if (e.empty()) got = unpack(ob, c.io, real_out);
  return e;
}

// Reference of one row: the DFT of a complex row, the first n/2 + 1 bins of the DFT of a
// real row, or the inverse of the Hermitian extension of a half spectrum (the imaginary
// parts of bin 0 and, for even n, bin n/2 dropped).
inline std::vector<cld> reference_row(const KernelCase& c, const cld* x) {
  if (c.kind == Kind::Complex) return slow_dft(x, c.n, c.inverse);
  if (c.kind == Kind::RealForward) {
    std::vector<cld> y = slow_dft(x, c.n, false);
    y.resize(c.n / 2 + 1);
    return y;
  }
  std::vector<cld> full(c.n);
  for (int k = 0; k <= c.n / 2; ++k) full[k] = x[k];
  full[0].imag(0);
  if (c.n % 2 == 0) full[c.n / 2].imag(0);
  for (int k = c.n / 2 + 1; k < c.n; ++k) full[k] = std::conj(full[c.n - k]);
  std::vector<cld> y = slow_dft(full.data(), c.n, true);
  for (auto& v : y) v.imag(0);
  return y;
}

// Runs a case over random rows and measures the worst row against the long-double DFT.
inline RunResult run_case(const KernelCase& c, unsigned seed = 7) {
  RunResult res;
  const std::vector<cld> x = random_rows(c, seed);
  res.error = launch(c, x, res.got);
  if (!res.error.empty()) return res;
  res.ref.resize(x.size());
  if (c.codelet) {
    for (size_t i = 0; i < c.radices.size(); ++i) {
      const int r = c.radices[i], off = c.offsets[i];
      std::vector<cld> y = slow_dft(&x[off], r, c.inverse);
      // Prime codelets give the unscaled inverse, composite ones the scaled one.
      const long double undo = c.inverse && is_prime(r) ? r : 1;
      for (int a = 0; a < r; ++a) res.ref[off + a] = y[a] * undo;
      res.rel_rms = std::max(res.rel_rms, rel_rms(&res.got[off], &res.ref[off], r));
    }
    return res;
  }
  const size_t li = in_len(c), lo = out_len(c);
  res.ref.resize(x.size() / li * lo);
  for (size_t row = 0; row * li < x.size(); ++row) {
    std::vector<cld> y = reference_row(c, &x[row * li]);
    std::copy(y.begin(), y.end(), res.ref.begin() + row * lo);
    res.rel_rms = std::max(res.rel_rms, rel_rms(&res.got[row * lo], y.data(), int(lo)));
  }
  return res;
}

}  // namespace welkor::codegen::test
