#!/usr/bin/env bash
# Installs everything, builds under AddressSanitizer + UBSan and runs every test. Warnings are
# errors here, so CI fails on a new one; the release preset is compiled as well, because GCC
# finds some faults (uses of uninitialised values, accesses out of bounds) only when it
# optimises.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset asan -DCORVANE_WERROR=ON
cmake --build --preset asan -j "$(nproc)"
cmake --preset release -DCORVANE_WERROR=ON
cmake --build --preset release -j "$(nproc)"
ctest --preset asan
