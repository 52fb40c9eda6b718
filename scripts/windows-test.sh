#!/usr/bin/env bash
# Cross-builds the parts that have their Win32 backends for 64-bit Windows with mingw-w64 and
# runs their tests under Wine, the window's on an X server of their own.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows

export WINEDEBUG=-all WINEPREFIX="$root/build-windows/wine"
scripts/wine-prefix.sh
scripts/with-xvfb.sh ctest --preset windows
