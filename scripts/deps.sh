#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (only when missing) and PyPI packages.
# Usage: scripts/deps.sh <pip requirements file>...
set -euo pipefail
debs=(cmake g++ make ninja-build libgtest-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
for req in "$@"; do
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore -r "$req"
done
