#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, checks that the optimised programs and the benchmarks
# build, runs the fuzz targets for a bounded time, cross-builds for Windows and runs those tests
# under Wine, makes the packages of those two builds and checks them (installing the Debian one
# on this machine and removing it again), then builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

# The fuzz targets, a bounded time each, the Windows build under Wine and the packages, before
# the Linux tests so that their summary closes the log.
scripts/fuzz.sh "${KPX_FUZZ_SECONDS:-30}"
scripts/windows-test.sh
scripts/package-test.sh

cmake --preset test
cmake --build --preset test
ctest --preset test
