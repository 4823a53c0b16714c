// Host cost of a memoised complex FFT call on the device stand-in: fft_raw_t over one row of 512
// points against cuLaunchKernel of the same compiled kernel with the same arguments. The
// stand-in runs the kernel on the CPU inside both, so the difference is the launcher's own work
// (memo lookup, context switch, argument set-up). Run with bench/device_emu.sh.
#include <cuda.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "cuda/raw.hpp"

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

int main() {
  const int N = 512, iters = 2000;
  const int dev = ensure_context(0);
  DBuf dx(N * 8, nullptr), dy(N * 8, nullptr);
  fft_raw_t<float>(dx.p, dy.p, 1, N, false, false, 0, 0);  // plans, compiles and remembers
  const FftRoute r = plan_fft_route(N, false, false, false, device_smem_cap(dev));
  CUfunction fn = cached_fn(r.key, dev, [] { return std::string(); }, "welkor_fft");
  CUdeviceptr x = dx.p, y = dy.p, tw = fft_lut<float>(N, 0);
  int rows = 1;
  void* args[] = {&x, &y, &tw, &rows};
  double memo = 1e30, raw = 1e30;
  for (int round = 0; round < 3; ++round) {  // interleaved, so load changes hit both alike
    memo = std::min(memo, best_us_per_call([&] { fft_raw_t<float>(x, y, 1, N, false, false, 0, 0); }, iters));
    raw = std::min(raw, best_us_per_call(
                            [&] { cuLaunchKernel(fn, 1, 1, 1, r.block, 1, 1, r.shared, nullptr, args, nullptr); },
                            iters));
  }
  // The launcher's work besides the launch: the memo lookup and making the context current.
  const double ctx = best_us_per_call([] { ensure_context(0); }, 100 * iters);
  std::printf("memoised fft_raw_t (N=%d, 1 row): %.3f us/call\n", N, memo);
  std::printf("cuLaunchKernel of the same kernel:  %.3f us/call (ratio %.3f)\n", raw, memo / raw);
  std::printf("ensure_context alone:               %.3f us/call\n", ctx);
}
