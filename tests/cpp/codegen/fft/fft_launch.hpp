#pragma once
// Test launcher for the generated FFT kernels on the device stand-in: compiles a case's text
// and launches it through the CUDA runtime, with random rows (and the double-precision
// twiddle table) uploaded, reads the rows back and measures them against a long-double DFT.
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

// Element bytes of the buffers x and out.
inline int io_bytes(const KernelCase& c) { return cbytes_of(c.io); }

inline std::vector<unsigned char> pack(const std::vector<cld>& v, Dtype io) {
  std::vector<unsigned char> b(v.size() * cbytes_of(io));
  for (size_t i = 0; i < v.size(); ++i) {
    if (io == Dtype::F64) {
      double p[2] = {double(v[i].real()), double(v[i].imag())};
      std::memcpy(&b[i * 16], p, 16);
    } else if (io == Dtype::F32) {
      float p[2] = {float(v[i].real()), float(v[i].imag())};
      std::memcpy(&b[i * 8], p, 8);
    } else {
      _Float16 p[2] = {_Float16(float(v[i].real())), _Float16(float(v[i].imag()))};
      std::memcpy(&b[i * 4], p, 4);
    }
  }
  return b;
}

inline std::vector<cld> unpack(const std::vector<unsigned char>& b, Dtype io) {
  const int eb = cbytes_of(io);
  std::vector<cld> v(b.size() / eb);
  for (size_t i = 0; i < v.size(); ++i) {
    if (io == Dtype::F64) {
      double p[2];
      std::memcpy(p, &b[i * 16], 16);
      v[i] = {p[0], p[1]};
    } else if (io == Dtype::F32) {
      float p[2];
      std::memcpy(p, &b[i * 8], 8);
      v[i] = {p[0], p[1]};
    } else {
      _Float16 p[2];
      std::memcpy(p, &b[i * 4], 4);
      v[i] = {float(p[0]), float(p[1])};
    }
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

inline CUresult upload(CUdeviceptr& d, const void* p, size_t bytes) {
  CUresult r = cuMemAlloc(&d, bytes ? bytes : 1);
  if (r == CUDA_SUCCESS && bytes) r = cuMemcpyHtoD(d, p, bytes);
  return r;
}

// Random rows rounded to the io precision, as the kernel reads them.
inline std::vector<cld> random_rows(const KernelCase& c, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cld> x(size_t(c.codelet ? 1 : c.rows) * c.n);
  for (auto& v : x) v = {u(gen), u(gen)};
  return unpack(pack(x, c.io), c.io);
}

// Launches a case on device 0 over the rows x; fills `got` or returns the error.
inline std::string launch(const KernelCase& c, const std::vector<cld>& x, std::vector<cld>& got) {
  const char* name = c.codelet ? "welkor_codelets" : "welkor_fft";
  const std::vector<unsigned char> xb = pack(x, c.io);
  std::vector<std::complex<double>> table(1);
  if (c.dt == Dtype::F64 && !c.codelet) table = full_twiddles<double>(c.n, rader_prime_of(c.n));
  CUdeviceptr dx = 0, dout = 0, dtw = 0;
  std::string error;
  try {
    const int dev = cuda::ensure_context(0);
    CUfunction fn = cuda::compile_source(dev, c.text, name);
    WELKOR_CUDA_CHECK(upload(dx, xb.data(), xb.size()));
    WELKOR_CUDA_CHECK(cuMemAlloc(&dout, xb.size()));
    WELKOR_CUDA_CHECK(cuMemsetD8(dout, 0xff, xb.size()));
    WELKOR_CUDA_CHECK(upload(dtw, table.data(), table.size() * 16));
    int nrows = c.codelet ? 1 : static_cast<int>(x.size() / c.n);
    void* args[] = {&dx, &dout, &dtw, &nrows};
    cuda::launch(fn, grid_of(c), 1, c.block, unsigned(c.smem), args, name, nullptr);
    WELKOR_CUDA_CHECK(cuCtxSynchronize());
    std::vector<unsigned char> ob(xb.size());
    WELKOR_CUDA_CHECK(cuMemcpyDtoH(ob.data(), dout, ob.size()));
    got = unpack(ob, c.io);
  } catch (const std::exception& e) {
    error = std::string(e.what()) + " " + welkor_emu_last_error();
  }
  for (CUdeviceptr p : {dx, dout, dtw})
    if (p) cuMemFree(p);
  return error;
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
  for (size_t row = 0; row * c.n < x.size(); ++row) {
    std::vector<cld> y = slow_dft(&x[row * c.n], c.n, c.inverse);
    std::copy(y.begin(), y.end(), res.ref.begin() + row * c.n);
    res.rel_rms = std::max(res.rel_rms, rel_rms(&res.got[row * c.n], y.data(), c.n));
  }
  return res;
}

}  // namespace welkor::codegen::test
