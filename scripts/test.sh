#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, checks that the optimised programs and the benchmarks
# build, runs the fuzz targets for a bounded time, cross-builds for Windows and runs those tests
# under Wine, then builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

# The fuzz targets, a bounded time each, and the Windows build under Wine, before the Linux
# tests so that their summary closes the log.
scripts/fuzz.sh "${KPX_FUZZ_SECONDS:-30}"
scripts/windows-test.sh

cmake --preset test
cmake --build --preset test
ctest --preset test
