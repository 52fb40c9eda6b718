#!/usr/bin/env bash
# Makes the Wine prefix of the Windows build ($WINEPREFIX) ready for the programs and their
# windows.
set -euo pipefail
: "${WINEPREFIX:?}"
# Made before CTest: a wineserver first started inside CTest's pipes keeps them open and CTest
# waits for ever.
wineboot -i </dev/null >/dev/null 2>&1
# No window manager runs on Xvfb: Wine places and frames its windows itself, instead of waiting for
# a manager that never answers (two seconds each time a window goes).
for value in Managed Decorated; do
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v "$value" /d N /f </dev/null >/dev/null 2>&1
done
wineserver -w
