#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then checks that the benchmarks still build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset test
cmake --build --preset test
ctest --preset test

cmake --preset release >/dev/null
cmake --build --preset release
