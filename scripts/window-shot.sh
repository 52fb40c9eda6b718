#!/usr/bin/env bash
# Renders the operator window with a few log lines to docs/window.png, without a display.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target window_shot
QT_QPA_PLATFORM=offscreen build/bin/window_shot docs/window.png
echo "docs/window.png"
