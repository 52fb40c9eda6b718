#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb on a free display, DISPLAY set), and ends the
# server afterwards.
#
# Usage: with-xvfb.sh COMMAND [ARGS...]
set -euo pipefail

# Xvfb picks a free display itself and writes its number once it accepts clients.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$display_file"' EXIT
for _ in $(seq 100); do
  [[ -s $display_file ]] && break
  sleep 0.05
done
[[ -s $display_file ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"
"$@"
