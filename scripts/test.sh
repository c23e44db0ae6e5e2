#!/usr/bin/env bash
# Installs everything, builds under AddressSanitizer + UBSan and runs every test. Warnings are
# errors here, so CI fails on a new one. What ships (the program, its window module and the
# libraries) is compiled optimised as well, because GCC finds some faults (uses of
# uninitialised values, accesses out of bounds) only when it optimises: in a build folder of
# its own, so that build/release, which scripts/run.sh uses, never makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset asan -DCORVANE_WERROR=ON
cmake --build --preset asan -j "$(nproc)"
cmake --preset release -B build/release-werror -DCORVANE_WERROR=ON -DCORVANE_BUILD_BENCH=OFF
cmake --build build/release-werror -j "$(nproc)" --target corvane_desktop
ctest --preset asan
