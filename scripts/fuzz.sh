#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ and runs each for SECONDS on top of its
# seed corpus and of what earlier runs found, several at once. Fails on any crash, leak,
# hang or out-of-memory; the failing input is kept in build-fuzz/fuzz/artifacts/.
#
# Environment: HV3_FUZZ_JOBS targets at once (default: half the cores),
# HV3_FUZZ_TARGETS the targets to run (default: all), HV3_BUILD_JOBS build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh SECONDS" >&2
  exit 2
fi
seconds=$1
cores=$(nproc)
jobs=${HV3_FUZZ_JOBS:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}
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

# Limits that make a hang or a small input that reserves gigabytes a failure.
run_target() {
  local name=$1
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  local status=0
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "$scratch/$name"
  TMPDIR="$scratch/$name" "$build/bin/fuzz_$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name/" "${dict[@]}" \
    "$out/corpus/$name" "$out/seeds/$name" >"$out/logs/$name.log" 2>&1 || status=$?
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
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log" | tail -1)
  echo "$(date -u +%FT%TZ) $name ${seconds}s executions=${executions:-0} status=$status" \
    | tee -a "$out/history.txt"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz_$name failed; its log ($out/logs/$name.log) ends:" >&2
    grep -E "ERROR|SUMMARY|Test unit written|==[0-9]+==" "$out/logs/$name.log" | tail -20 >&2 || true
  fi
done
exit "$failed"
