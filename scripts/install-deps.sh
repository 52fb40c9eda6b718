#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need; with the argument
# "windows", also the mingw-w64 cross compiler, Wine and socat for the Windows build and its tests.
# Skips apt entirely when everything is already there, so repeated runs stay fast and offline.
set -euo pipefail

# Qt: the window; the SVG plugin draws its icons; DejaVu gives the offscreen tests Cyrillic glyphs.
# clang and its runtime: the libFuzzer targets.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev libqt6svg6 fonts-dejavu-core clang libclang-rt-14-dev)
if [[ ${1:-} == windows ]]; then
  packages+=(g++-mingw-w64-x86-64 wine wine64 socat)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
