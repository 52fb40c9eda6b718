#!/usr/bin/env bash
# Takes the picture of the Windows window for the README, docs/window-windows.png:
# kpx-emulator.exe under Wine on Xvfb serves COM20 of a COM pair, kpxctl.exe plays a few exchanges
# on COM21, the window is taken off the X display with xwd, and Esc ends it (status 0 expected).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ ${1:-} != --inside ]]; then
  scripts/install-deps.sh windows-shot
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target kpx-emulator kpxctl
  export WINEDEBUG=-all WINEPREFIX="$root/build-windows/wine"
  scripts/wine-prefix.sh
  exec scripts/with-xvfb.sh tests/support/wine_com_pair.sh "$0" --inside
fi

bin=$root/build-windows/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ctl() { LD_PRELOAD=$KPX_WINE_PRELOAD wine "$bin/kpxctl.exe" --port "$KPX_TEST_PEER_PORT" --timeout 2000 "$@" </dev/null; }

LD_PRELOAD=$KPX_WINE_PRELOAD wine "$bin/kpx-emulator.exe" --port "$KPX_TEST_PORT" --data-dir "$work/data" \
  </dev/null >"$work/window.out" 2>&1 &
window_pid=$!
window=$(xdotool search --sync --name 'KPX$' | head -n1)
for _ in $(seq 40); do
  ctl read-u 1 -o "$work/u1" >/dev/null 2>&1 && break
  sleep 0.25
done
ctl ping >/dev/null
ctl version >/dev/null
ctl rtc >/dev/null
ctl raw 07 >/dev/null 2>&1 || true
# The log and the status show within a tick.
sleep 0.5
xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmtopng >docs/window-windows.png

xdotool windowfocus --sync "$window" key Escape
status=0
timeout 15 tail --pid="$window_pid" -f /dev/null || { echo "the window did not end on Esc" >&2; exit 1; }
wait "$window_pid" || status=$?
echo "docs/window-windows.png; the window ended on Esc with status $status"
