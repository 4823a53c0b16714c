#!/usr/bin/env bash
# Builds the modules and every C++ test, then runs CTest and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh requirements-test.txt
build=build/test
cmake -S . -B "$build" -G Ninja -DWELKOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
  -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$(nproc)"
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=$?
PYTHONPATH="$PWD/$build/python" python3 -m pytest -q -p no:cacheprovider tests/python || status=$?
exit $status
