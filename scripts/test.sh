#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# Everything again with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang's UBSan checks more than gcc's), so that any out-of-bounds access, use after
# free or overflow on the engine's or the updater's paths fails the run. The benchmarks
# are left out: they measure speed, which this build does not have.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DHV3_SANITIZE=ON -DHV3_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Every fuzz target briefly on top of its seed corpus, several at once (build-fuzz/):
# any crash, leak, hang or out-of-memory fails the run.
bash scripts/fuzz.sh 30
