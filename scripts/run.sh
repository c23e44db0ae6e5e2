#!/usr/bin/env bash
# Installs everything, builds the release program (and its window module, nothing else) and
# starts it. Arguments are passed on (for example --headless, or: call get_version_info).
# CORVANE_PRESET names another preset to build and run (default: release).
# Standard output is the program's alone: what the set-up prints goes to standard error, and
# once everything is in place the set-up prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${CORVANE_PRESET:-release}
build=build/$preset

# Its input is the program's: nothing of the set-up may read it.
bash scripts/install-deps.sh </dev/null >&2

# A configured tree re-configures itself when a CMake file changes, but not when the
# presets do; configuring rewrites build.ninja.
if [[ ! -f $build/build.ninja || CMakePresets.json -nt $build/build.ninja ]]; then
  echo "run.sh: configuring and building $build (the first build takes a while)" >&2
  cmake --preset "$preset" </dev/null >/dev/null  # warnings and errors are on stderr
fi
# ninja itself (every preset generates for it) rather than cmake --build, which would cost a
# tenth of a second more on every start.
ninja -C "$build" --quiet corvane_desktop </dev/null | sed '/^ninja: no work to do\.$/d' >&2
exec "./$build/apps/desktop/corvane_desktop" "$@"
