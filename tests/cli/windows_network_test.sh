#!/usr/bin/env bash
# The Windows programs serving a network line under Wine to clients on Linux: pyserial's
# socket:// and rfc2217:// (Debian's python3-serial, under the system's Python) ping the console
# program and read a loaded firmware back byte-exact, over --tcp and over --rfc2217, where they also
# change every line setting, DTR and RTS, purge and read the modem lines; kpxctl.exe under Wine
# reaches it too. The connections are logged with both addresses.
# The window program serves --tcp as well (on an X display). Both programs are then steered over
# --control with curl: the status names the line, a fault set over the API changes the next reply
# on the line and its removal restores it, and a request for another Host is refused. Prints the
# round trips that pyserial saw.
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
  if [[ -f run.log ]]; then
    echo "--- log:" >&2
    cat run.log >&2
  fi
  exit 1
}
pyserial() { /usr/bin/python3 "$client" "$@"; }
# Waits for the extended regular expression $3 in file $2 and prints the first match; $1 names the
# run. Wine's first start is slow.
awaited() {
  local found
  for _ in $(seq 240); do
    found=$(grep -aoE "$3" "$2" 2>/dev/null | head -1 || true)
    [[ -n $found ]] && break
    kill -0 "$served" 2>/dev/null || fail "$1: the emulator ended"
    sleep 0.25
  done
  [[ -n $found ]] || fail "$1: no '$3' in $2"
  echo "$found"
}
# Port 0: the emulator announces the URL of the port it took once the line is bound.
announced() { awaited "$1" emulator.out '(socket|rfc2217)://127\.0\.0\.1:[0-9]+'; }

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

# The control API: the window first, then the console program.
# The HTTP status of a request to the API; the body goes to reply.json.
api() {
  local method=$1 path=$2
  shift 2
  curl -sS --noproxy '*' --max-time 30 -o reply.json -w '%{http_code}' -X "$method" "$@" "$control$path"
}
# The code of the reply to one ping, sent by a controller that connects to the served line.
ping_reply() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
host, port = sys.argv[1].removeprefix("socket://").rsplit(":", 1)
body = bytes([128, 2, 0x12, 0x34])
with socket.create_connection((host, int(port)), timeout=30) as line:
    line.sendall(b"\x55\xaa\x00" + body + bytes([-sum(body) & 0xFF]))
    head = b""
    while len(head) < 5:
        chunk = line.recv(5 - len(head))
        if not chunk:
            break
        head += chunk
print(head[3] if len(head) == 5 and head[:3] == b"\x55\xaa\x00" else "none")
EOF
}

for program in window console; do
  rm -f run.log emulator.out
  if [[ $program == window ]]; then
    wine "$window" --data-dir data --tcp 0 --control 127.0.0.1:0 --log run.log </dev/null >emulator.out 2>&1 &
  else
    wine "$emulator" --headless --data-dir data --tcp 0 --control 127.0.0.1:0 --log run.log </dev/null \
      >emulator.out 2>&1 &
  fi
  served=$!
  url=$(announced "$program's --control")
  control=$(awaited "$program's --control" run.log 'http://127\.0\.0\.1:[0-9]+')

  [[ $(api GET /api/status) == 200 ]] || fail "$program: status: $(cat reply.json)"
  /usr/bin/python3 -c '
import json, sys
line = json.load(open("reply.json"))["line"]
sys.exit(line["kind"] != "tcp" or line["name"] != sys.argv[1] or not line["open"])' "tcp-listen://${url#socket://}" ||
    fail "$program: the status does not name the line: $(cat reply.json)"

  [[ $(ping_reply "$url") == 127 ]] || fail "$program: no ping reply before any fault"
  [[ $(api PUT /api/faults -H 'Content-Type: application/json' -d '{"faults": ["error-reply"]}') == 200 ]] ||
    fail "$program: PUT /api/faults: $(cat reply.json)"
  [[ $(ping_reply "$url") == 2 ]] || fail "$program: the fault set over the API did not change the next reply"
  [[ $(api DELETE /api/faults -H 'X-KPX-Control: 1') == 200 ]] || fail "$program: DELETE /api/faults: $(cat reply.json)"
  [[ $(ping_reply "$url") == 127 ]] || fail "$program: the reply was not restored"
  grep -aq 'Управление (127\.0\.0\.1:[0-9]*): помехи на линии сняты' run.log || fail "$program: the change was not logged"

  [[ $(api GET /api/status -H "Host: rebound.example:${control##*:}") == 403 ]] ||
    fail "$program: a request for another Host was not refused: $(cat reply.json)"

  if [[ $program == window ]]; then
    wine taskkill /im kpx-emulator.exe </dev/null >/dev/null 2>&1 || fail "taskkill"
  else
    kill "$served"
  fi
  timeout 30 tail --pid="$served" -f /dev/null || fail "$program: did not end when asked to"
  wait "$served" 2>/dev/null || true
  served=
done

echo "Windows programs on a network line, pyserial on Linux as the client:"
printf '  %s\n' "${figures[@]}"
