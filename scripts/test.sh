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

# The patch engine again under AddressSanitizer and UndefinedBehaviorSanitizer,
# so that any out-of-bounds access or overflow on its paths fails the run.
cmake -S . -B build-asan -G Ninja -DHV3_SANITIZE=ON -DHV3_ENGINE_ONLY=ON -DHV3_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Every fuzz target briefly on top of its seed corpus, several at once (build-fuzz/):
# any crash, leak, hang or out-of-memory fails the run.
bash scripts/fuzz.sh 30
