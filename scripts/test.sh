#!/usr/bin/env bash
# Builds the modules and every C++ test, then runs CTest and pytest; then pytest once more against
# modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Phases that do not need each other overlap: the sanitised modules build and are tested while the
# test tree builds, pytest (in worker processes, pytest-xdist) starts once the Python modules are
# built, while the C++ tests still build, then CTest runs. pytest's output is kept in files and
# printed after CTest's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh requirements-test.txt
jobs=$(nproc)
workers=$(( jobs > 3 ? jobs / 2 : 2 ))  # per pytest pass: two passes share the machine with the build
configure() {
  cmake -S . -B "$1" -G Ninja -DWELKOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v python3)" \
    "${@:2}" >/dev/null
}
pytest_run() {
  python3 -m pytest -q -p no:cacheprovider -n "$workers" tests/python "$@"
}
logs=$(mktemp -d)
children=()
# Background phases still running when the script stops are ended with it.
trap 'for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$logs"' EXIT

build=build/test
san=build/sanitize
configure "$build"
configure "$san" -DWELKOR_SANITIZE=address,undefined

# Sanitised modules in a build tree of their own. The interpreter is not instrumented, so the
# AddressSanitizer runtime is preloaded, with libstdc++ beside it so that C++ exceptions thrown in
# the modules unwind through its interceptors. The exhaustive length sweeps without Bluestein
# (minutes under the sanitizers) run only in the plain pass; every other test runs here.
sanitised_pass() {
  cmake --build "$san" -j 2 -t _cpu _welkor_runtime_test
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$PWD/$san/python" \
    pytest_run \
    --deselect "tests/python/test_rfft.py::test_every_length_matches_numpy[float64-1000]" \
    --deselect "tests/python/test_rfft.py::test_every_length_matches_numpy[float32-1000]" \
    --deselect "tests/python/test_fft_cpu.py::test_every_length_to_1100_on_every_path[no-bluestein]"
}
sanitised_pass >"$logs/sanitised" 2>&1 &
children+=($!)

# The modules pytest imports (the CUDA ones only where the toolkit is found), then the rest.
modules=()
for target in _cpu _cuda _welkor_runtime_test _welkor_cuda_tables_test; do
  ninja -C "$build" -t query "$target" >/dev/null 2>&1 && modules+=("$target")
done
cmake --build "$build" -j "$jobs" -t "${modules[@]}"
PYTHONPATH="$PWD/$build/python" pytest_run >"$logs/plain" 2>&1 &
children+=($!)
cmake --build "$build" -j "$jobs"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
for i in "${!children[@]}"; do
  wait "${children[$i]}" || status=1
done
children=()
echo "== pytest"
cat "$logs/plain"
echo "== pytest, sanitised modules"
cat "$logs/sanitised"
exit $status
