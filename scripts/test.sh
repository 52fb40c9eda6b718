#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, checks that the optimised programs and the benchmarks
# build, runs the fuzz targets for a bounded time, then builds everything under AddressSanitizer
# and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

# The fuzz targets, a bounded time each, before the tests so that the tests' summary closes the log.
scripts/fuzz.sh "${KPX_FUZZ_SECONDS:-30}"

cmake --preset test
cmake --build --preset test
ctest --preset test
