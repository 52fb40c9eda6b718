#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 30) from the seed
# corpus in fuzz/corpus. New inputs go to build-fuzz/corpus, so the seeds in the repo stay as
# they are. Any finding fails the run and leaves its input in build-fuzz/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-30}

scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

for target in engine headers version telnet http_request; do
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  log=build-fuzz/fuzz_$target.log
  echo "fuzz_$target: ${seconds} s"
  status=0
  (cd build-fuzz && bin/"fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    "$root/$work" "$root/fuzz/corpus/$target") >"$log" 2>&1 || status=$?
  # Only the figures and any finding; libFuzzer's progress lines stay in the log.
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|==[0-9]+==ERROR|invariant broken|SUMMARY)' "$log" || true
  if ((status != 0)); then
    echo "fuzz_$target found a fault (status $status); see $log"
    exit 1
  fi
done
