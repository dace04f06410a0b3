#!/usr/bin/env bash
# Builds the project with clang into build-clang/ and runs its tests (arguments go to ctest).
# CI builds with gcc; this keeps the tree compiling and passing with the second compiler
# (clang comes with ./scripts/setup.sh --fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QUORLAN_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release ${QUORLAN_CMAKE_ARGS:-} >/dev/null
cmake --build build-clang -j "$jobs"
cd build-clang
ctest --output-on-failure -j "$jobs" "$@"
