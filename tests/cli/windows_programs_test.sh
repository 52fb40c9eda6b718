#!/usr/bin/env bash
# The Windows programs end to end under Wine: kpx-emulator serves one end of a COM pair, from the
# console (kpx-emulator.com) and as the window (kpx-emulator.exe), and kpxctl.exe plays the
# controller on the other. Run through wine_com_pair.sh, the window on an X display.
#
# Usage: windows_programs_test.sh KPX_EMULATOR_COM KPX_EMULATOR_EXE KPXCTL_EXE PROJECT_VERSION
set -euo pipefail
emulator=$1
window=$2
kpxctl=$3
version=$4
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

# The window program shows no console; the console program is waited for by the shells. The
# subsystem is the 16-bit field 92 bytes into the PE header (2: window, 3: console).
subsystem() {
  local header
  header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tu2 -j$((header + 92)) -N2 "$1" | tr -d ' '
}
[[ $(subsystem "$window") == 2 ]] || fail "$window is not a window program"
[[ $(subsystem "$emulator") == 3 ]] || fail "$emulator is not a console program"

# A command typed in cmd.exe finds the console program (.COM comes first) and gets its status.
cp "$emulator" "$window" .
status=0
wine cmd /c kpx-emulator --no-such-option </dev/null >cmd.out 2>&1 || status=$?
[[ $status == 64 ]] || fail "cmd.exe got status $status for a wrong option, not 64: $(cat cmd.out)"
grep -q 'Usage: kpx-emulator' cmd.out || fail "no usage text in cmd.exe: $(cat cmd.out)"

# Without --data-dir the images live beside a portable copy, which may write to its folder; never
# beside the copy that the installer marks as installed, even where it may write (as an
# administrator may in Program Files): in the user's own folder then, as for every other user.
mkdir portable installed
cp "$emulator" portable/
cp "$emulator" installed/
: >installed/kpx-emulator-installed.txt
# The environment as cmd.exe sets it; no space before &&, which cmd would keep in the value.
local_app_data=$(winepath -w "$work/local" </dev/null)
for copy in portable installed; do
  wine cmd /c "set LOCALAPPDATA=$local_app_data&& $copy\\kpx-emulator.com --erase" </dev/null >erase.out 2>&1 ||
    fail "$copy --erase: $(cat erase.out)"
done
[[ -f portable/KPX_memj.bin ]] || fail "the portable copy keeps no images beside itself"
[[ -f local/kpx-emulator/KPX_memj.bin ]] || fail "the installed copy keeps no images in %LOCALAPPDATA%\\kpx-emulator"
[[ -z $(ls installed/KPX_mem* 2>/dev/null) ]] || fail "images beside the installed copy"

# The window serves the line, and a close request (as from the title bar) ends it with status 0.
LD_PRELOAD=$KPX_WINE_PRELOAD wine "$window" --port "$KPX_TEST_PORT" --data-dir window-data --log window.log \
  </dev/null >window.out 2>&1 &
served=$!
for _ in $(seq 40); do
  ctl ping >ping.out 2>&1 && break
  sleep 0.25
done
grep -q 'echo ED CB 00 00' ping.out || fail "the window did not answer: $(cat ping.out)"
wine taskkill /im kpx-emulator.exe </dev/null >/dev/null 2>&1 || fail "taskkill"
status=0
timeout 15 tail --pid="$served" -f /dev/null || fail "the window did not end when asked to close"
wait "$served" || status=$?
served=
[[ $status == 0 ]] || fail "the window ended with status $status, not 0: $(cat window.out)"
grep -q ' START kpx-emulator '"$version"' --port ' window.log || fail "no START line in the window's log file"
grep -q ' COMMAND KPX_CMD_PING$' window.log || fail "the window's log file misses the ping"

LD_PRELOAD=$KPX_WINE_PRELOAD wine "$emulator" --headless --no-reconnect --port "$KPX_TEST_PORT" --data-dir data \
  --log run.log --capture run.pcap </dev/null >emulator.out 2>&1 &
served=$!

# The emulator answers once it has started: the first ping may find it still starting.
for _ in $(seq 40); do
  ctl ping >ping.out 2>&1 && break
  sleep 0.25
done
grep -q 'echo ED CB 00 00' ping.out || fail "ping: $(cat ping.out)"

ctl --log ctl.log version | grep -q 'version bytes FF FF FF 06: no firmware' || fail "version"
grep -q ' COMMAND KPX_CMD_GETVERSION: 55 AA 00 0D 00 F3$' ctl.log || fail "kpxctl's log file: $(cat ctl.log)"
grep -q ' OK KPX_REPLY_DATA: 55 AA 00 00 04 FF FF FF 06 F9$' ctl.log || fail "kpxctl's log file: $(cat ctl.log)"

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

# The records: the log file as standard output showed it, the capture as tshark reads it.
grep -q ' START kpx-emulator '"$version"' --headless ' run.log || fail "no START line in the log file"
[[ $(grep -v ' START ' run.log) == $(grep -E '^[0-9-]+ [0-9:.]+ (COMMAND|OK|ERROR|FAULT) ' emulator.out) ]] ||
  fail "the log file differs from standard output: $(cat run.log)"
tshark -r run.pcap -T fields -e rtacser.eventtype -e data.data 2>tshark.err >capture.txt ||
  fail "tshark: $(cat tshark.err)"
[[ $(head -2 capture.txt) == $'0x02\t55aa008002123438\n0x01\t55aa007f04edcb0000c5' ]] ||
  fail "the capture does not begin with the first ping and its reply: $(head -4 capture.txt)"

# A record that names an image file, by another spelling or a hard link, or the other record, is
# refused before anything is written: the images stay as they were.
cat data/KPX_memf.bin data/KPX_memj.bin data/KPX_memu.bin >images.before
ln data/KPX_memj.bin journals.log
for records in "--capture data/../data/kpx_MEMF.bin" "--log journals.log" "--log same.log --capture ./same.log"; do
  status=0
  # shellcheck disable=SC2086 # the options of one case
  timeout -s KILL 60 wine "$emulator" --headless --no-reconnect --port "$KPX_TEST_PORT" --data-dir data $records \
    </dev/null >refused.out 2>&1 || status=$?
  [[ $status == 1 ]] || fail "$records: status $status, not 1: $(cat refused.out)"
  grep -q 'Невозможно открыть файл' refused.out || fail "$records: no message: $(cat refused.out)"
done
cat data/KPX_memf.bin data/KPX_memj.bin data/KPX_memu.bin | cmp -s - images.before || fail "a refused record changed an image"
[[ ! -e same.log ]] || fail "a refused record was made"

echo "Windows programs: ping, version, U block round trip, erase, lost line, log files and capture, records refused over images, cmd.exe status, the window over $KPX_TEST_PORT/$KPX_TEST_PEER_PORT"
