#!/usr/bin/env bash
# The Windows programs serving a network line under Wine to clients on Linux: pyserial's
# socket:// and rfc2217:// (Debian's python3-serial, under the system's Python) ping the console
# program and read a loaded firmware back byte-exact, over --tcp and over --rfc2217, where they also
# change every line setting, DTR and RTS, purge and read the modem lines; kpxctl.exe under Wine
# reaches it too. The connections are logged with both addresses.
# The window program serves --tcp as well (on an X display). Prints the round trips that pyserial
# saw.
#
# Usage: windows_network_test.sh KPX_EMULATOR_COM KPX_EMULATOR_EXE KPXCTL_EXE
set -euo pipefail
emulator=$1
window=$2
kpxctl=$3
client=$(cd "$(dirname "${BASH_SOURCE[0]}")/../network" && pwd)/pyserial_controller.py
: "${WINEPREFIX:?a Wine prefix of the build is needed}"

work=$(mktemp -d)
cd "$work"
served=
finish() {
  [[ -n $served ]] && kill "$served" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- emulator output:" >&2
  cat emulator.out >&2 || true
  exit 1
}
pyserial() { /usr/bin/python3 "$client" "$@"; }
# Port 0: the emulator announces the URL of the port it took once the line is bound. Wine's first
# start is slow.
announced() {
  local url
  for _ in $(seq 240); do
    url=$(grep -aoE '(socket|rfc2217)://127\.0\.0\.1:[0-9]+' emulator.out | head -1 || true)
    [[ -n $url ]] && break
    kill -0 "$served" 2>/dev/null || fail "$1: the emulator ended"
    sleep 0.25
  done
  [[ -n $url ]] || fail "$1: no address announced"
  echo "$url"
}

# A whole firmware area of random bytes: every block differs, so a block lost or read twice shows.
head -c 262208 /dev/urandom >firmware.bin
wine "$emulator" --data-dir data --load-firmware firmware.bin </dev/null >emulator.out 2>&1 || fail "--load-firmware"

figures=()
for wire in tcp rfc2217; do
  wine "$emulator" --headless --data-dir data "--$wire" 0 </dev/null >emulator.out 2>&1 &
  served=$!
  url=$(announced "--$wire")

  settings=()
  [[ $wire == rfc2217 ]] && settings=(--line-settings)
  pyserial "$url" firmware.bin "${settings[@]}" --pings 200 >read.out 2>&1 ||
    fail "--$wire: pyserial: $(cat read.out)"
  wine "$kpxctl" --port "$url" --timeout 2000 ping </dev/null >kpxctl.out 2>&1 || true
  grep -q 'echo ED CB 00 00' kpxctl.out || fail "--$wire: kpxctl.exe's ping: $(cat kpxctl.out)"
  grep -aqE "OK Соединение 127\.0\.0\.1:[0-9]+ открыто на ${url#*://}" emulator.out ||
    fail "--$wire: no connection logged with both addresses"
  figures+=("--$wire: $(cat read.out)")

  kill "$served"
  wait "$served" 2>/dev/null || true
  served=
done

# The window: the line is served from the start, and the window still ends with status 0 when
# asked to close.
wine "$window" --data-dir data --tcp 0 </dev/null >emulator.out 2>&1 &
served=$!
url=$(announced "the window's --tcp")
pyserial "$url" firmware.bin --pings 20 >ping.out 2>&1 || fail "the window's --tcp: pyserial: $(cat ping.out)"
wine taskkill /im kpx-emulator.exe </dev/null >/dev/null 2>&1 || fail "taskkill"
status=0
timeout 15 tail --pid="$served" -f /dev/null || fail "the window did not end when asked to close"
wait "$served" || status=$?
served=
[[ $status == 0 ]] || fail "the window ended with status $status, not 0"
figures+=("the window's --tcp: $(cat ping.out)")

echo "Windows programs on a network line, pyserial on Linux as the client:"
printf '  %s\n' "${figures[@]}"
