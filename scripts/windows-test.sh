#!/usr/bin/env bash
# Cross-builds the parts that have their Win32 backends for 64-bit Windows with mingw-w64 and
# runs their tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows

# A Wine prefix of our own, made before CTest: a wineserver first started inside CTest's pipes
# keeps them open and CTest waits for ever.
export WINEDEBUG=-all WINEPREFIX="$root/build-windows/wine"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
ctest --preset windows
