#!/usr/bin/env bash
# Speed of the CPU stand-in for the GPU: first load of a kernel text (NVRTC and the host build),
# a repeated load, and a launch over a million elements; then the host cost of a memoised
# _cuda FFT call against cuLaunchKernel itself. Usage: bench/device_emu.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
cmake -S . -B "$build" -G Ninja -DWELKOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
  -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" --target welkor_emu_bench welkor_fft_memo_bench >/dev/null
export LD_LIBRARY_PATH="$PWD/$build/device/lib" WELKOR_EMU_CACHE_DIR="$PWD/$build/device/kernels"
"$build/device/welkor_emu_bench"
WELKOR_CACHE_DIR="$PWD/$build/kernel_cache" "$build/tests/cpp/fft_route/welkor_fft_memo_bench"
