#!/usr/bin/env bash
# Runs a command with two COM ports of Wine joined back to back, as by a null-modem cable:
# COM20 and COM21 are the two ends of a socat pseudo-terminal pair, named to the command as
# KPX_TEST_PORT and KPX_TEST_PEER_PORT; KPX_TEST_CABLE_PID is socat's, to pull the cable. Wine's
# processes run with a preloaded library that gives the ptys modem lines and keeps the machine's
# own serial ports out (tests only: the product never sees it), exported as KPX_WINE_PRELOAD for
# commands that start Wine themselves.
#
# Usage: wine_com_pair.sh COMMAND [ARGS...]   (a .exe as COMMAND runs under Wine)
set -euo pipefail
support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${WINEPREFIX:?a Wine prefix of the build is needed}"
export WINEDEBUG=${WINEDEBUG:--all}

pair=$WINEPREFIX/com-pair
mkdir -p "$pair"
preload=$("$support/wine_preload.sh")

# Wine reads its port map when a session starts: the map first, then a fresh session. Every
# Wine process started here has its output on /dev/null, because the services it starts keep
# whatever output they inherit open, and a caller reading it would wait for ever.
quiet() { LD_PRELOAD=$preload "$@" </dev/null >/dev/null 2>&1; }
quiet wine reg add 'HKLM\Software\Wine\Ports' /v COM20 /d "$pair/emulator" /f
quiet wine reg add 'HKLM\Software\Wine\Ports' /v COM21 /d "$pair/controller" /f
quiet wineserver -k || true
quiet wineserver -w || true

rm -f "$pair/emulator" "$pair/controller"
setsid socat pty,raw,echo=0,link="$pair/emulator" pty,raw,echo=0,link="$pair/controller" </dev/null \
  >"$pair/socat.log" 2>&1 &
socat_pid=$!
finish() {
  kill "$socat_pid" 2>/dev/null || true
  quiet wineserver -k || true
}
trap finish EXIT
for _ in $(seq 100); do
  [[ -e $pair/emulator && -e $pair/controller ]] && break
  sleep 0.05
done
[[ -e $pair/emulator && -e $pair/controller ]] || { echo "socat made no pty pair" >&2; exit 1; }

# The session, detached, and its port links made before the command opens a port. Every Wine
# process runs with the preloaded library: Wine's server opens the devices for its programs, and a
# new session looks at the machine's own ports.
quiet wineserver -p
quiet wineboot

export KPX_TEST_PORT=COM20 KPX_TEST_PEER_PORT=COM21 KPX_TEST_CABLE_PID=$socat_pid KPX_WINE_PRELOAD=$preload
if [[ $1 == *.exe ]]; then
  LD_PRELOAD=$preload wine "$@"
else
  "$@"
fi
