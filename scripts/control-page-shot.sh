#!/usr/bin/env bash
# Takes the control page's picture in headless Chromium to docs/control-page.png: an emulator
# serving a pseudo-terminal, a few requests on it and faults set from the page.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kpx-emulator
/usr/bin/python3 scripts/control-page-shot.py build/bin/kpx-emulator docs/control-page.png
