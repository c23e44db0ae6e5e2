#!/usr/bin/env bash
# Installs everything, builds the release program (and its window module, nothing else) and
# starts it. Arguments are passed on (for example --headless, or: call get_version_info).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target corvane_desktop
exec ./build/release/apps/desktop/corvane_desktop "$@"
