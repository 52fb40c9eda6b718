#!/usr/bin/env bash
# Makes the Wine prefix of the Windows build ($WINEPREFIX) ready for the programs and their
# windows.
set -euo pipefail
: "${WINEPREFIX:?}"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Made before CTest: a wineserver first started inside CTest's pipes keeps them open and CTest
# waits for ever. A new session looks at the machine's serial ports, and on the machines that run
# the tests /dev/ttyS0 is the console: the tests' preloaded library keeps them out.
preload=$("$root/tests/support/wine_preload.sh")
LD_PRELOAD=$preload wineboot -i </dev/null >/dev/null 2>&1
# No window manager runs on Xvfb: Wine places and frames its windows itself, instead of waiting for
# a manager that never answers (two seconds each time a window goes).
for value in Managed Decorated; do
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v "$value" /d N /f </dev/null >/dev/null 2>&1
done
wineserver -w
