#!/usr/bin/env bash
# Builds the modules and every C++ test, then runs CTest and pytest; then pytest once more against
# modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Phases that do not need each other overlap: the sanitised modules build while the test tree
# builds, and CTest runs while pytest does (pytest in worker processes, pytest-xdist). CTest's
# output is kept in a file and printed when it ends, after pytest's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh requirements-test.txt
jobs=$(nproc)
configure() {
  cmake -S . -B "$1" -G Ninja -DWELKOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v python3)" \
    "${@:2}" >/dev/null
}
pytest_run() {
  python3 -m pytest -q -p no:cacheprovider -n "$jobs" tests/python "$@"
}
logs=$(mktemp -d)
children=()
# Background phases still running when the script stops are ended with it.
trap 'for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$logs"' EXIT

# Sanitised modules in a build tree of their own, built beside the test tree.
build=build/test
san=build/sanitize
configure "$build"
configure "$san" -DWELKOR_SANITIZE=address,undefined
cmake --build "$san" -j 2 -t _cpu _welkor_runtime_test >"$logs/sanitize-build" 2>&1 &
san_build=$!
children+=("$san_build")
cmake --build "$build" -j "$jobs"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" >"$logs/ctest" 2>&1 &
ctest_run=$!
children+=("$ctest_run")
echo "CTest runs in the background; its output follows pytest's."
PYTHONPATH="$PWD/$build/python" pytest_run || status=$?

# The interpreter is not instrumented, so the AddressSanitizer runtime is preloaded, with
# libstdc++ beside it so that C++ exceptions thrown in the modules unwind through its
# interceptors. The exhaustive length sweeps without Bluestein (minutes under the sanitizers) run
# only in the plain pass above; every other test runs here.
if wait "$san_build"; then
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$PWD/$san/python" \
    pytest_run \
    --deselect "tests/python/test_rfft.py::test_every_length_matches_numpy[float64-1000]" \
    --deselect "tests/python/test_rfft.py::test_every_length_matches_numpy[float32-1000]" \
    --deselect "tests/python/test_fft_cpu.py::test_every_length_to_1100_on_every_path[no-bluestein]" \
    || status=$?
else
  status=1
  cat "$logs/sanitize-build"
fi

wait "$ctest_run" || status=$?
children=()
cat "$logs/ctest"
exit $status
