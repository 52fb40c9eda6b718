#!/usr/bin/env bash
# How often kpxctl reads an area exactly through lost requests: seeded runs of read-firmware,
# read-u 0 and read-journal against kpx-emulator --headless --fault lose-request,p=RATE, of a
# random and of an erased area (and others, see --areas). A run ends exact (status 0, the bytes of
# a reading on a line without faults), failed (status 1: kpxctl could not prove the blocks), or
# wrong (status 0 with other bytes, which must never happen).
#
#   scripts/kpxctl-recovery.sh [--bin DIR] [--runs N] [--rates "1 0.1"] [--areas "random erased"]
#                              [--retries N] [--fault KIND[,...]]...
#
# --bin: where kpx-emulator and kpxctl are (build/bin); --runs: seeds 1 … N per case (20);
# --areas: also pairs (each block twice) and padded (random, then erased); --retries: kpxctl's
# (3); --fault: more faults on the line for every run, e.g. lose-reply,p=1.
set -euo pipefail

bin=build/bin
runs=20
rates="1 0.1"
areas="random erased"
retries=3
extra=()
while (($#)); do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --areas) areas=$2; shift 2 ;;
    --retries) retries=$2; shift 2 ;;
    --fault) extra+=(--fault "$2"); shift 2 ;;
    *)
      echo "usage: $0 [--bin DIR] [--runs N] [--rates RATES] [--areas AREAS] [--retries N] [--fault KIND]..." >&2
      exit 64
      ;;
  esac
done
emulator=$(realpath "$bin/kpx-emulator")
kpxctl=$(realpath "$bin/kpxctl")
work=$(mktemp -d)
served=""
stop() {
  if [[ -n $served ]]; then
    kill "$served" 2>/dev/null || true
    wait "$served" 2>/dev/null || true
    served=""
  fi
}
trap 'stop; rm -rf "$work"' EXIT

# serve DATA [OPTION...]: kpx-emulator on a pseudo-terminal linked at $work/line.
serve() {
  local data=$1
  shift
  rm -f "$work/line"
  "$emulator" --headless --data-dir "$data" --link "$work/line" "$@" >/dev/null 2>&1 &
  served=$!
  for _ in $(seq 200); do
    [[ -e $work/line ]] && return
    sleep 0.05
  done
  echo "kpx-emulator did not serve $data" >&2
  exit 1
}

# bytes KIND SIZE: random; erased (0xFF); pairs (random 64-byte blocks, each twice); padded
# (random, then erased from three eighths on, as a firmware smaller than the area is loaded).
bytes() {
  case $1 in
    random) head -c "$2" /dev/urandom ;;
    erased) head -c "$2" /dev/zero | tr '\0' '\377' ;;
    pairs)
      head -c $(($2 / 2 + 64)) /dev/urandom |
        perl -e '$size = shift; while (read(STDIN, $b, 64)) { $all .= $b . $b } print substr($all, 0, $size)' "$2"
      ;;
    padded) { bytes random $(($2 * 3 / 8)); bytes erased $(($2 - $2 * 3 / 8)); } ;;
  esac
}

for kind in $areas; do
  data=$work/$kind
  mkdir -p "$data"
  "$emulator" --data-dir "$data" --erase >/dev/null
  bytes "$kind" 262208 >"$work/firmware.bin"
  "$emulator" --data-dir "$data" --load-firmware "$work/firmware.bin" >/dev/null
  if [[ $kind != erased ]]; then
    bytes "$kind" 262400 >"$work/journal.jur"
    "$emulator" --data-dir "$data" --load-journal "$work/journal.jur" >/dev/null
  fi
  bytes "$kind" 2112 >"$work/u.bin"
  serve "$data"
  "$kpxctl" --port "$work/line" --quiet write-u 0 "$work/u.bin"
  "$kpxctl" --port "$work/line" --quiet read-firmware -o "$data/expected-read-firmware"
  "$kpxctl" --port "$work/line" --quiet read-u 0 -o "$data/expected-read-u"
  "$kpxctl" --port "$work/line" --quiet read-journal -o "$data/expected-read-journal"
  stop
done

printf '%-14s %-7s %-6s %6s %6s %6s %9s\n' command area p exact failed wrong seconds
for command in read-firmware read-u read-journal; do
  words=("$command")
  [[ $command == read-u ]] && words+=(0)
  for kind in $areas; do
    data=$work/$kind
    for rate in $rates; do
      exact=0 failed=0 wrong=0
      start=$SECONDS
      for seed in $(seq "$runs"); do
        serve "$data" --fault "lose-request,p=$rate" "${extra[@]}" --fault-seed "$seed"
        rm -f "$work/read"
        status=0
        "$kpxctl" --port "$work/line" --timeout 20 --retries "$retries" --quiet "${words[@]}" -o "$work/read" 2>"$work/err" || status=$?
        stop
        if ((status == 0)) && cmp -s "$work/read" "$data/expected-$command"; then
          exact=$((exact + 1))
        elif ((status == 0)); then
          wrong=$((wrong + 1))
          echo "WRONG: $command $kind p=$rate --fault-seed $seed" >&2
        else
          failed=$((failed + 1))
          echo "failed: $command $kind p=$rate --fault-seed $seed: $(cat "$work/err")" >&2
        fi
      done
      printf '%-14s %-7s %-6s %6d %6d %6d %9d\n' "$command" "$kind" "$rate" "$exact" "$failed" "$wrong" \
        $((SECONDS - start))
    done
  done
done
