// Speed of the stand-in: a 1024-point radix-2 Stockham FFT over 1024 rows (one row per block of
// 256 threads, ten barrier-separated stages), timed for the first load (NVRTC and the host
// build), a repeated load of the same text, and the launch itself. Run with the stand-in's
// environment (see bench/device_emu.sh).
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "test/emu_session.hpp"

namespace {

// Each stage reads buf[s] and writes buf[s ^ 1], so no butterfly overwrites an input that another
// thread has yet to read, and the barrier after the stage completes all writes before the next one
// reads them. A stage has 512 butterflies, two per thread. For ns = 4 and j = 6, k is 2 and d is
// 10, so the results go to 10 and 14.
const char* kFft = R"(
extern "C" __global__ void __launch_bounds__(256) fft1024(const float2* __restrict__ x, float2* __restrict__ y) {
  __shared__ float2 buf[2][1024];
  const unsigned t = threadIdx.x;
  const size_t row = blockIdx.x;
  for (unsigned i = t; i < 1024; i += 256) buf[0][i] = x[row * 1024 + i];
  __syncthreads();
  int s = 0;
  for (unsigned ns = 1; ns < 1024; ns *= 2, s ^= 1) {
    for (unsigned j = t; j < 512; j += 256) {
      const float2 a = buf[s][j], b0 = buf[s][j + 512];
      const unsigned k = j % ns;
      float sn, cs;
      __sincosf(-3.14159265358979f * (float)k / (float)ns, &sn, &cs);
      const float2 b = make_float2(b0.x * cs - b0.y * sn, b0.x * sn + b0.y * cs);
      const unsigned d = (j / ns) * ns * 2 + k;
      buf[s ^ 1][d] = make_float2(a.x + b.x, a.y + b.y);
      buf[s ^ 1][d + ns] = make_float2(a.x - b.x, a.y - b.y);
    }
    __syncthreads();
  }
  for (unsigned i = t; i < 1024; i += 256) y[row * 1024 + i] = buf[s][i];
}
)";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Exits with 1 when there is no device or when the load or a launch fails; the measured error is
// printed but does not affect the exit code.
int main() {
  using namespace welkor::emu::test;
  const int n = 1024, rows = 1024;
  if (open_device() != CUDA_SUCCESS) return std::puts("no device"), 1;

  // A text of its own per run, so the first load really compiles.
  const std::string text = std::string(kFft) + "// run " +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "\n";
  auto t0 = std::chrono::steady_clock::now();
  Compiled c = compile(text);
  const double first = seconds_since(t0);
  if (c.load_status != CUDA_SUCCESS) return std::printf("load failed: %s\n%s\n", c.log.c_str(), welkor_emu_last_error()), 1;
  t0 = std::chrono::steady_clock::now();
  // The text must be byte for byte the one loaded above, or this would time another first load.
  Compiled again = compile(text);
  const double repeat = seconds_since(t0);

  std::vector<std::complex<float>> x(std::size_t(n) * rows);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = {std::sin(0.001f * i), std::cos(0.0037f * i)};
  CUdeviceptr dx = 0, dy = 0;
  // Eight bytes is the size of one std::complex<float>, whose real and imaginary parts lie in the
  // order of the kernel's float2.
  cuMemAlloc(&dx, x.size() * 8);
  cuMemAlloc(&dy, x.size() * 8);
  cuMemcpyHtoD(dx, x.data(), x.size() * 8);
  CUfunction f = function(again.module, "fft1024");
  // The launch takes the address of each parameter's value, not the value, so dx and dy must
  // outlive the calls.
  void* args[] = {&dx, &dy};
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    t0 = std::chrono::steady_clock::now();
    // The grid is 1024 blocks along x because the kernel uses blockIdx.x as its row number; 256
    // threads match the strides in its loops.
    if (cuLaunchKernel(f, rows, 1, 1, 256, 1, 1, 0, nullptr, args, nullptr) != CUDA_SUCCESS)
      return std::printf("launch failed: %s\n", welkor_emu_last_error()), 1;
    // Keeping the minimum leaves out one-time costs of the first launch and noise from other
    // processes.
    best = std::min(best, seconds_since(t0));
  }
  std::vector<std::complex<float>> y(x.size());
  cuMemcpyDtoH(y.data(), dy, y.size() * 8);

  // One row against a naive DFT in long double.
  double err = 0, ref = 0;
  // A row from the middle of the batch also checks the row offsets, which row 0 would not.
  const std::size_t r0 = 777 * std::size_t(n);
  for (int k = 0; k < n; ++k) {
    // The direct sum takes n * n, about a million, terms for a single row, which is why the other
    // rows are not compared.
    std::complex<long double> s = 0;
    for (int j = 0; j < n; ++j)
      s += std::complex<long double>(x[r0 + j]) * std::polar(1.0L, -2 * 3.14159265358979323846L * j * k / n);
    err = std::max(err, double(std::abs(std::complex<long double>(y[r0 + k]) - s)));
    // The largest reference magnitude is the scale for the relative error, so bins near zero do
    // not inflate it.
    ref = std::max(ref, double(std::abs(s)));
  }
  std::printf("first load (NVRTC + host build): %.2f s\n", first);
  std::printf("repeated load of the same text:  %.4f s (host builds so far: %llu)\n", repeat,
              welkor_emu_call_count("host_compile"));
  std::printf("launch, %d rows x %d points, 256 threads/block: %.3f s (best of 5)\n", rows, n, best);
  std::printf("max error vs naive DFT, one row: %.2e (relative %.2e)\n", err, err / ref);
  return 0;
}
