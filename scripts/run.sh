#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the optimised programs and runs the emulator
# with the arguments given (see README.md).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kpx-emulator
exec build/bin/kpx-emulator "$@"
