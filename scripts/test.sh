#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the fuzz targets (30 s each), the benchmarks (reported), the core tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the whole CTest suite, then the page's
# browser tests (install-deps.sh has installed the lock file's packages with npm ci), the
# end-to-end ones against build/cli/pelmar-cli --ui in simulation, and the one that logs in and
# uploads against build/cli/pelmar-cli-test and fakes of the service on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export TZ=${TZ:-UTC}

echo "== build"
bash scripts/build.sh

echo "== build (sanitizers, core tests)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMAR_SANITIZE=ON \
  -DPELMAR_BENCH=OFF -DPELMAR_TEST_FOLDERS=core >/dev/null
cmake --build build-asan -j "$jobs"

echo "== build (fuzz targets)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMAR_FUZZ=ON -DPELMAR_TESTS=OFF -DPELMAR_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"

echo "== fuzz (30 s each, in parallel)"
pids=()
for f in build-fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  mkdir -p "build-fuzz/corpus/$name"
  ( "$f" -max_total_time=30 -print_final_stats=0 "build-fuzz/corpus/$name" \
      >"build-fuzz/$name.log" 2>&1 && echo "$name: clean" ) &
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
  build/bench/pelmar_bench --benchmark_min_time=0.2
  echo "== window cost over a day on the private display (reported, not asserted; ~4 min)"
  bash tests/shell/headless.sh build/bench/pelmar_bench --benchmark_filter=DesktopWindowDayCost
fi

echo "== core tests under sanitizers"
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
