#!/usr/bin/env bash
# Builds every libFuzzer target into build-fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (see fuzz/README.md; needs ./scripts/setup.sh --fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QUORLAN_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLAN_FUZZ=ON \
  -DQUORLAN_BUILD_TESTS=OFF -DQUORLAN_BUILD_BENCH=OFF ${QUORLAN_CMAKE_ARGS:-} >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
