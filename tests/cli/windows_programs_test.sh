#!/usr/bin/env bash
# The Windows programs end to end under Wine: kpx-emulator.exe serves one end of a COM pair,
# kpxctl.exe plays the controller on the other. Run through wine_com_pair.sh.
#
# Usage: windows_programs_test.sh KPX_EMULATOR_EXE KPXCTL_EXE PROJECT_VERSION
set -euo pipefail
emulator=$1
kpxctl=$2
version=$3
: "${KPX_TEST_PORT:?} ${KPX_TEST_PEER_PORT:?} ${KPX_WINE_PRELOAD:?}"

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
# Relative paths: the programs see the folder as Wine's drive Z: does.
ctl() { LD_PRELOAD=$KPX_WINE_PRELOAD wine "$kpxctl" --port "$KPX_TEST_PEER_PORT" --timeout 2000 "$@" </dev/null; }

wine "$emulator" --version </dev/null | tr -d '\r' | grep -qxF "$version" || fail "--version"

LD_PRELOAD=$KPX_WINE_PRELOAD wine "$emulator" --headless --no-reconnect --port "$KPX_TEST_PORT" --data-dir data \
  </dev/null >emulator.out 2>&1 &
served=$!

# The emulator answers once it has started: the first ping may find it still starting.
for _ in $(seq 40); do
  ctl ping >ping.out 2>&1 && break
  sleep 0.25
done
grep -q 'echo ED CB 00 00' ping.out || fail "ping: $(cat ping.out)"

ctl version | grep -q 'version bytes FF FF FF 06: no firmware' || fail "version"

# Every byte value through the whole chain and into the image file, and back.
head -c 2112 /dev/urandom >block
for value in $(seq 0 255); do printf "\\$(printf '%03o' "$value")"; done | dd of=block conv=notrunc status=none
ctl --quiet write-u 2 block || fail "write-u"
ctl --quiet read-u 2 -o back || fail "read-u"
cmp block back || fail "U block read back differs"

ctl erase | grep -q 'journals erased' || fail "erase"
grep -q ' COMMAND ' emulator.out || fail "no exchange in the emulator's log"
[[ -s data/KPX_memu.bin ]] || fail "no U image beside the emulator"

# The cable pulled: the line's loss is reported once, and without reconnecting the emulator ends
# with status 2 instead of spinning on a dead port.
kill "$KPX_TEST_CABLE_PID"
status=0
timeout 15 tail --pid="$served" -f /dev/null || fail "the emulator did not end after the line was lost"
wait "$served" || status=$?
served=
[[ $status == 2 ]] || fail "exit status $status after the line was lost, not 2"
[[ $(grep -c 'WaitCommEvent() error' emulator.out) == 1 ]] || fail "the lost line not reported exactly once"
echo "Windows programs: ping, version, U block round trip, erase, lost line over $KPX_TEST_PORT/$KPX_TEST_PEER_PORT"
