#!/usr/bin/env bash
# Builds the modules and every C++ test, then runs CTest and pytest; then pytest once more against
# modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh requirements-test.txt
configure() {
  cmake -S . -B "$1" -G Ninja -DWELKOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v python3)" \
    "${@:2}" >/dev/null
}
build=build/test
configure "$build"
cmake --build "$build" -j "$(nproc)"
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=$?
PYTHONPATH="$PWD/$build/python" python3 -m pytest -q -p no:cacheprovider tests/python || status=$?

# Sanitised modules in a build tree of their own. The interpreter is not instrumented, so the
# AddressSanitizer runtime is preloaded, with libstdc++ beside it so that C++ exceptions thrown in
# the modules unwind through its interceptors. The exhaustive length sweeps without Bluestein
# (minutes under the sanitizers) run only in the plain pass above; every other test runs here.
san=build/sanitize
configure "$san" -DWELKOR_SANITIZE=address,undefined
cmake --build "$san" -j "$(nproc)" -t _cpu _welkor_runtime_test
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$PWD/$san/python" \
  python3 -m pytest -q -p no:cacheprovider tests/python \
  --deselect "tests/python/test_rfft.py::test_every_length_matches_numpy[float64-1000]" \
  --deselect "tests/python/test_rfft.py::test_every_length_matches_numpy[float32-1000]" \
  --deselect "tests/python/test_fft_cpu.py::test_every_length_to_1100_on_every_path[no-bluestein]" \
  || status=$?
exit $status
