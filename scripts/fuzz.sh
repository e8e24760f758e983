#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ and runs each for SECONDS on top of its
# seed corpus, of what earlier runs found and of the inputs kept in fuzz/findings/, several
# at once. Fails on any crash, leak, hang or out-of-memory; the failing input is kept in
# build-fuzz/fuzz/artifacts/.
#
# Environment: HV3_FUZZ_JOBS targets at once (default: half the cores),
# HV3_FUZZ_WORKERS processes per target (default 1; HV3_FUZZ_JOBS times this many run at
# once), HV3_FUZZ_TARGETS the targets to run (default: all), HV3_BUILD_JOBS build jobs.
# Every run adds one line per target to build-fuzz/fuzz/history.txt with the executions of
# all its processes.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh SECONDS" >&2
  exit 2
fi
seconds=$1
cores=$(nproc)
jobs=${HV3_FUZZ_JOBS:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}
workers=${HV3_FUZZ_WORKERS:-1}
root=$(pwd)
build=build-fuzz
out=$build/fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DHV3_FUZZ=ON \
  -DHV3_BUILD_TESTS=OFF -DHV3_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${HV3_BUILD_JOBS:-$cores}" --target fuzz

targets=${HV3_FUZZ_TARGETS:-$(cat "$out/targets.txt")}
# The targets that write files run several times faster on a memory file system.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d -p /dev/shm)
else
  scratch=$(mktemp -d)
fi
trap 'rm -rf "$scratch"' EXIT

# Limits that make a hang or a small input that reserves gigabytes a failure. Each target
# runs in its own log folder: with several workers libFuzzer writes their logs there as
# fuzz-N.log, beside its own main.log.
run_target() {
  local name=$1
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
    -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$root/$out/artifacts/$name/")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="$root/fuzz/$name.dict")
  [ "$workers" -gt 1 ] && options+=(-jobs="$workers" -workers="$workers")
  # Inputs that once made a target fail stay in fuzz/findings/<target>, read only.
  local corpora=("$root/$out/corpus/$name" "$root/$out/seeds/$name")
  [ -d "fuzz/findings/$name" ] && corpora+=("$root/fuzz/findings/$name")
  local status=0
  rm -rf "$out/logs/$name"
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "$out/logs/$name" "$scratch/$name"
  (cd "$out/logs/$name" && TMPDIR="$scratch/$name" "$root/$build/bin/fuzz_$name" "${options[@]}" \
    "${corpora[@]}" >main.log 2>&1) || status=$?
  echo "$status" >"$scratch/$name.status"
}

mkdir -p "$out/logs"
for name in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n
  done
  run_target "$name" &
done
wait

failed=0
for name in $targets; do
  status=$(cat "$scratch/$name.status")
  executions=0
  for log in "$out/logs/$name"/*.log; do
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    executions=$(( executions + ${units:-0} ))
  done
  echo "$(date -u +%FT%TZ) $name ${seconds}s workers=$workers executions=$executions status=$status" \
    | tee -a "$out/history.txt"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz_$name failed; its logs ($out/logs/$name/) end:" >&2
    grep -hE "ERROR|SUMMARY|Test unit written|==[0-9]+==" "$out/logs/$name"/*.log | tail -20 >&2 || true
  fi
done
exit "$failed"
