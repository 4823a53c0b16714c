// Host cost of a memoised FFT call on the device stand-in: fft_raw_t (complex, 512 points) and
// real_fft_raw_t (64 points even, 9 points odd) over one row, against cuLaunchKernel of the same
// kernel with the same arguments. Each route's kernel cache entry is filled first with a kernel of
// the same name and parameters whose body is empty, so the launchers remember and launch it and
// both sides measure host work alone: the launcher's memo lookup, context switch and argument
// set-up against the driver call itself. Run with bench/device_emu.sh.
#include <cuda.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "cuda/raw.hpp"
#include "cuda/real_raw.hpp"

using namespace welkor::cuda;

template <class F>
double best_us_per_call(F&& f, int iters) {
  double best = 1e30;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; ++i) f();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, us / iters);
  }
  return best;
}

// The cache entry of `key` becomes a kernel `name` with the FFT kernels' parameters and no body.
CUfunction empty_kernel(const std::string& key, int dev, const char* name) {
  return cached_fn(key, dev, [name] {
    return std::string("extern \"C\" __global__ void ") + name +
           "(const void* x, void* out, const void* tw, int nrows) {}\n";
  }, name);
}

struct Case {
  const char* what;
  CUfunction fn;
  unsigned block, shared;
  void (*call)(CUdeviceptr, CUdeviceptr);
};

int main() {
  const int iters = 2000;
  const int dev = ensure_context(0);
  const long long cap = device_smem_cap(dev);
  DBuf dx(4096, nullptr), dy(4096, nullptr);

  const FftRoute c512 = plan_fft_route(512, false, false, false, cap);
  const RealFftRoute r64 = plan_real_fft_route(64, false, false, false, cap);
  const RealFftRoute r9 = plan_real_fft_route(9, false, false, false, cap);
  const Case cases[] = {
      {"fft_raw_t, complex N=512", empty_kernel(c512.key, dev, "welkor_fft"), c512.block, c512.shared,
       [](CUdeviceptr x, CUdeviceptr y) { fft_raw_t<float>(x, y, 1, 512, false, false, 0, 0); }},
      {"real_fft_raw_t, N=64 ", empty_kernel(r64.key, dev, "welkor_rfft"), r64.block, r64.shared,
       [](CUdeviceptr x, CUdeviceptr y) { real_fft_raw_t<float>(x, y, 1, 64, false, false, 0, 0); }},
      {"real_fft_raw_t, N=9  ", empty_kernel(r9.key, dev, "welkor_rfft"), r9.block, r9.shared,
       [](CUdeviceptr x, CUdeviceptr y) { real_fft_raw_t<float>(x, y, 1, 9, false, false, 0, 0); }},
  };
  CUdeviceptr x = dx.p, y = dy.p, tw = fft_lut<float>(512, 0);
  int rows = 1;
  void* args[] = {&x, &y, &tw, &rows};
  std::printf("host time per call, one row, empty kernel body (best of 7 x %d calls; shared machine)\n", iters);
  for (const Case& c : cases) {
    c.call(x, y);  // plans and remembers the empty kernel
    double memo = 1e30, raw = 1e30;
    for (int round = 0; round < 3; ++round) {  // interleaved, so load changes hit both alike
      memo = std::min(memo, best_us_per_call([&] { c.call(x, y); }, iters));
      raw = std::min(raw, best_us_per_call(
                              [&] { cuLaunchKernel(c.fn, 1, 1, 1, c.block, 1, 1, c.shared, nullptr, args, nullptr); },
                              iters));
    }
    std::printf("  %s memoised: %.3f us   cuLaunchKernel: %.3f us   ratio %.2f   launcher's own: %.3f us\n",
                c.what, memo, raw, memo / raw, memo - raw);
  }
  // The launcher's work besides the launch: the memo lookup and making the context current.
  const double ctx = best_us_per_call([] { ensure_context(0); }, 100 * iters);
  std::printf("  ensure_context alone: %.3f us\n", ctx);
}
