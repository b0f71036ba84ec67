#!/usr/bin/env bash
# Installs what is missing (the program's packages and the tests'), builds everything with
# warnings as errors and runs every test: the fuzz targets (30 s each), the benchmarks
# (reported; the desktop ones on the window tests' private display), every test that needs no
# window (the core's, the application's, pelmar-cli's and the shell's) under AddressSanitizer +
# UndefinedBehaviorSanitizer, with the pelmar-cli they start built the same way, the whole CTest
# suite, then the page's browser tests (install-deps.sh has installed the lock file's packages
# with npm ci), the end-to-end ones against build/cli/pelmar-cli --ui in simulation, and the one
# that logs in and uploads against build/cli/pelmar-cli-test and fakes of the service on
# 127.0.0.1. Fails at the end when the run changed the source tree: a file that .gitignore does
# not cover, left or changed.
set -euo pipefail
cd "$(dirname "$0")/.."
tree_status() { git status --porcelain --untracked-files=all 2>/dev/null || true; }
tree_before=$(tree_status)
bash scripts/install-deps.sh all
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export TZ=${TZ:-UTC}

echo "== build"
bash scripts/build.sh -DPELMAR_WERROR=ON

echo "== build (sanitizers: every test that needs no window, and the programs they start)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMAR_SANITIZE=ON \
  -DPELMAR_BENCH=OFF -DPELMAR_DESKTOP=OFF "-DPELMAR_TEST_FOLDERS=core;app;cli;shell" -DPELMAR_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"

echo "== build (fuzz targets)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMAR_FUZZ=ON -DPELMAR_TESTS=OFF -DPELMAR_BENCH=OFF -DPELMAR_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs"

echo "== fuzz (30 s each, in parallel)"
pids=()
for f in build-fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  mkdir -p "build-fuzz/corpus/$name"
  # A target's committed seeds (fuzz/seeds/<name less _fuzz>/) are read, never written: libFuzzer
  # adds new inputs to the first folder only, and a crash's input goes to build-fuzz/.
  seeds=()
  [ -d "fuzz/seeds/${name%_fuzz}" ] && seeds=("fuzz/seeds/${name%_fuzz}")
  ( "$f" -max_total_time=30 -print_final_stats=0 -artifact_prefix="build-fuzz/$name-" \
      "build-fuzz/corpus/$name" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1 && echo "$name: clean" ) &
  pids+=($!)
done
fuzz_failed=0
for p in "${pids[@]}"; do wait "$p" || fuzz_failed=1; done
if [ "$fuzz_failed" -ne 0 ]; then
  for l in build-fuzz/*_fuzz.log; do echo "--- $l"; tail -n 40 "$l"; done
  echo "fuzzing found a fault"; exit 1
fi

if [ -x build/bench/pelmar_bench ]; then
  echo "== benchmarks (reported, not asserted)"
  build/bench/pelmar_bench --benchmark_min_time=0.2 --benchmark_filter='-Desktop|Cli'
  echo "== desktop benchmarks, with the window's cost over a day (on the window tests' private display; ~6 min)"
  tests/shell/headless.sh build/bench/pelmar_bench --benchmark_filter='Desktop|Cli'
fi

echo "== tests under sanitizers (all but the window's)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== all tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== page tests (headless chromium; end to end against build/cli/pelmar-cli)"
mapfile -t page_tests < <(ls tests/page/*.test.mjs | grep -v '/cli-login\.test\.mjs$')
PELMAR_CLI="$PWD/build/cli/pelmar-cli" node --test "${page_tests[@]}"

echo "== page test with login and upload (binds the login port 8765: one worktree at a time)"
PELMAR_CLI_TEST="$PWD/build/cli/pelmar-cli-test" \
  flock /tmp/pelmar-8765.lock node --test tests/page/cli-login.test.mjs

echo "== the source tree is as the run found it"
tree_after=$(tree_status)
if [ "$tree_after" != "$tree_before" ]; then
  echo "the test run changed the source tree (git status before and after):"
  diff <(echo "$tree_before") <(echo "$tree_after") || true
  exit 1
fi
