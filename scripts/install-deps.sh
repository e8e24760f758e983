#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the test servers and the
# benchmarks need. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build pkg-config g++
  qtbase5-dev qttools5-dev qttools5-dev-tools
  # Qt's own translations, shipped beside the updater's as qt_<language>.qm
  qttranslations5-l10n
  libprotobuf-dev protobuf-compiler
  libtomcrypt-dev libtfm-dev libtommath-dev
  libboost-dev zlib1g-dev liblzma-dev libssl-dev
  # sanitizer and fuzzer builds
  clang-14 lld-14 llvm-14 libclang-rt-14-dev
  # executable fixtures of the disassembler tests
  gcc-i686-linux-gnu gcc-arm-linux-gnueabihf gcc-mingw-w64-i686 gcc-mingw-w64-x86-64
  libc6-dev-i386-cross libc6-dev-armhf-cross
  # tests
  libgtest-dev libgmock-dev python3
  # the loopback version server serializes its answer with the protobuf runtime
  python3-protobuf
  # screenshots of the real window
  xvfb imagemagick
  # peers measured by the benchmarks
  xz-utils xdelta3 zstd curl coreutils
  # peak memory and arithmetic in the ensemble benchmark
  time bc
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
