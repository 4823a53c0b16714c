#!/usr/bin/env bash
# Installs the package into the machine's Python and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh requirements-test.txt
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
cd examples && python3 demo.py
