#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need. Idempotent.
# A check that found them all is remembered in a stamp that holds the list it checked and the
# identity of the package database it read (its size and modification time); while both are
# the same (any install or removal rewrites the database), there is nothing to check again. A
# stamp that outlived its system (a home folder restored or shared) names another database.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build mold pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libfmt-dev libicu-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg sox
  libsoxr-dev librubberband-dev libasound2-dev
  libboost-dev libasio-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libzip-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth dbus-x11 lua5.4 python3
  fonts-wqy-microhei  # CJK glyphs for the window's Chinese menus and pages
)

# The tests put a database of their own here, beside stand-ins for dpkg-query and apt-get.
status_db=${CORVANE_DPKG_STATUS:-/var/lib/dpkg/status}
list=$(printf '%s\n' "${PACKAGES[@]}")
stamp=""
if [[ ${XDG_CACHE_HOME:-} == /* ]]; then
  stamp=$XDG_CACHE_HOME/corvane/install-deps.stamp
elif [[ -n ${HOME:-} ]]; then
  stamp=$HOME/.cache/corvane/install-deps.stamp
fi
db_identity() { stat -L -c '%n %s %.9Y' "$status_db" 2>/dev/null || true; }
# Taken before the check: a change during it leaves a stamp that no longer matches.
identity=$(db_identity)
if [[ -n $stamp && -n $identity && -f $stamp && "$(<"$stamp")" == "$identity"$'\n'"$list" ]]; then
  exit 0
fi

# One query for the whole list; a held package is installed all the same.
declare -A installed=()
while read -r _want ok state name; do
  [[ $ok == ok && $state == installed ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # apt's thousands of routine lines are kept in a log, shown when it fails.
  log=$(mktemp "${TMPDIR:-/tmp}/install-deps.XXXXXX")
  if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "install-deps: apt-get failed; its whole output is in $log"
    exit 1
  fi
  rm -f "$log"
  identity=$(db_identity)
fi
echo "install-deps: all ${#PACKAGES[@]} packages present"

if [[ -n $stamp && -n $identity ]]; then
  mkdir -p "${stamp%/*}" 2>/dev/null && printf '%s\n%s\n' "$identity" "$list" >"$stamp.$$" 2>/dev/null &&
    mv -f "$stamp.$$" "$stamp" || rm -f "$stamp.$$"
fi
