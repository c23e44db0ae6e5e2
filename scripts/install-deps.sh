#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need. Idempotent.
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

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
