#!/usr/bin/env bash
# Builds (release with debug info):
#   build.sh program [cmake options...]   only the desktop program, into build-app/ (no tests,
#                                          no benchmarks): build-app/app/pelmar-app
#   build.sh [cmake options...]            the programs, the tests and the benchmarks into build/
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
if [ "${1:-}" = program ]; then
  shift
  cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELMAR_TESTS=OFF -DPELMAR_BENCH=OFF "$@" >/dev/null
  cmake --build build-app -j "$jobs" --target pelmar-app
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build build -j "$jobs"
fi
