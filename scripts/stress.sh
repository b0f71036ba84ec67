#!/usr/bin/env bash
# Runs every test that needs no display over and over, for a given time, in several copies at
# once beside busy processes, to bring out the failures that show only now and then or under load.
#
#   stress.sh [-m minutes] [-c copies] [-b busy] [-B builds] [-o folder]
#
#   -m  minutes to keep starting runs (STRESS_MINUTES, default 30); a run started before the end
#       finishes, so the whole takes a few minutes longer
#   -c  copies of the suite running at once (STRESS_COPIES, default 4)
#   -b  busy processes beside them, each a loop that keeps one core busy (STRESS_BUSY, default 8)
#   -B  the builds, comma-separated (STRESS_BUILDS, default build,build-asan)
#   -o  the folder for the results and the logs of failed runs (default build-stress/<time>)
#
# Each copy runs, build after build, core_tests, app_tests, cli_tests and shell_tests with
# --gtest_shuffle and a fresh --gtest_random_seed, in its own TMPDIR. The core's LoginPort tests,
# which bind the login's fixed port 8765, take turns across copies (and worktrees) by themselves:
# each holds flock /tmp/pelmar-8765.lock while it runs, so no lock is taken around them here (one
# would keep them waiting on themselves). The script builds nothing: it names the build that is missing. At the end it prints the
# runs per program, the load average seen and every failed test with its count and one failing
# run's seed and log, and exits 1 when any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

minutes=${STRESS_MINUTES:-30}
copies=${STRESS_COPIES:-4}
busy=${STRESS_BUSY:-8}
builds=${STRESS_BUILDS:-build,build-asan}
out=""
run_timeout=900   # seconds for one program's whole run; a hang is then a failed run, not a stall

usage() { sed -n '5,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "m:c:b:B:o:h" opt; do
  case "$opt" in
    m) minutes=$OPTARG ;;
    c) copies=$OPTARG ;;
    b) busy=$OPTARG ;;
    B) builds=$OPTARG ;;
    o) out=$OPTARG ;;
    *) usage ;;
  esac
done
for n in "$minutes" "$copies" "$busy"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "not a whole number: $n" >&2; usage; }
done
[ "$copies" -ge 1 ] || { echo "at least one copy" >&2; exit 2; }
IFS=, read -r -a build_list <<<"$builds"

programs=(tests/core_tests tests/app_tests tests/cli_tests tests/shell/shell_tests)
missing=0
for b in "${build_list[@]}"; do
  for p in "${programs[@]}" cli/pelmar-cli; do
    if [ ! -x "$b/$p" ]; then
      echo "missing: $b/$p (build it: cmake --build $b --target $(basename "$p"))" >&2
      missing=1
    fi
  done
done
[ "$missing" -eq 0 ] || exit 2

out=${out:-build-stress/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out/logs"
out=$(cd "$out" && pwd)
results=$out/results   # one line per run: copy program seed exit-code log
loads=$out/loadavg     # the 1-minute load average, every 10 s
: >"$results"
: >"$loads"
export TZ=UTC

# What this script starts: the busy loops and the copies, stopped by their id while they are its
# unwaited children. A copy stopped so stops the run it has going: timeout makes each run a
# process group of its own (the program and what it starts), and the copy stops that group.
started=()
stop_all() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap 'stop_all' EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

# One run of one program: its log is kept only when it failed.
run_one() {  # copy build program seed
  local copy=$1 build=$2 prog=$3 seed=$4
  local log rc cmd=(timeout -k 10 "$run_timeout")
  log=$out/logs/copy$copy-$build-$(basename "$prog")-seed$seed-$RANDOM.log
  cmd+=("$root/$build/$prog" --gtest_shuffle "--gtest_random_seed=$seed")
  cd "$root/$build/$(dirname "$prog")"
  "${cmd[@]}" >"$log" 2>&1 </dev/null &
  current=$!
  rc=0
  wait "$current" || rc=$?
  current=""
  [ "$rc" -eq 0 ] && rm -f "$log"
  echo "$copy $build/$prog $seed $rc $log" >>"$results"
}

copy_loop() {  # copy deadline
  local copy=$1 deadline=$2 b p
  RANDOM=$(( ($(date +%s%N) + copy * 7919) % 32768 ))
  export TMPDIR=$out/tmp/copy$copy
  current=""
  trap '[ -z "$current" ] || kill -- "-$current" 2>/dev/null || kill "$current" 2>/dev/null; exit 143' TERM
  mkdir -p "$TMPDIR"
  while [ "$(date +%s)" -lt "$deadline" ]; do
    for b in "${build_list[@]}"; do
      if [ "$b" = build-asan ]; then
        export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
      else
        unset ASAN_OPTIONS UBSAN_OPTIONS
      fi
      for p in "${programs[@]}"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 0
        run_one "$copy" "$b" "$p" $((RANDOM % 99999 + 1))
      done
    done
  done
}

deadline=$(( $(date +%s) + minutes * 60 ))
echo "stress: $minutes min, $copies copies, $busy busy processes, builds ${build_list[*]}; results in $out"
for ((i = 0; i < busy; i++)); do
  ( while :; do :; done ) &
  started+=($!)
done
for ((c = 1; c <= copies; c++)); do
  copy_loop "$c" "$deadline" &
  started+=($!)
done

# Sample the load until the time is up; then the busy loops stop and each copy finishes the run
# it has going.
while [ "$(date +%s)" -lt "$deadline" ]; do
  cut -d' ' -f1 /proc/loadavg >>"$loads"
  sleep 10
done
for ((i = 0; i < busy; i++)); do kill "${started[$i]}" 2>/dev/null || true; done
for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
started=()
rm -rf "$out/tmp"

echo
echo "== runs per program"
awk '{ runs[$2]++; if ($4 != 0) failed[$2]++ }
     END { for (p in runs) printf "  %-34s %4d runs, %d failed\n", p, runs[p], failed[p] }' "$results" | sort
echo "== load average (1 min) while the copies and busy processes ran"
awk '{ s += $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
     END { if (NR) printf "  min %.2f, mean %.2f, max %.2f over %d samples, on %d cores\n", lo, s / NR, hi, NR, '"$(nproc)"' }' \
  "$loads"

# The failed tests of each failed run: gtest's closing list, or, when the program died before it
# (a crash, a sanitizer's report, the timeout), the test that was running.
failures=$out/failures   # test program seed log
: >"$failures"
while read -r _copy prog seed rc log; do
  [ "$rc" -ne 0 ] || continue
  names=$(sed -n '/listed below:$/,$ s/^\[  FAILED  \] \([A-Za-z_][^ ,]*\).*/\1/p' "$log")
  if [ -z "$names" ]; then
    names="$(awk '/^\[ RUN      \]/ { t = $4 } /^\[       OK \]|^\[  FAILED  \]/ { t = "" }
                 END { print (t == "" ? "after-the-tests" : t) }' "$log")(exit-$rc)"
  fi
  for n in $names; do echo "$n $prog $seed $log" >>"$failures"; done
done <"$results"

if [ ! -s "$failures" ]; then
  echo "== no test failed"
  exit 0
fi
echo "== failed tests: count, program and test, then a failing run's replay and log"
awk '{ key = $2 " " $1; n[key]++; if (!(key in first)) first[key] = "       " $2 " --gtest_shuffle --gtest_random_seed=" $3 "\n       " $4 }
     END { for (k in n) printf "  %3d  %s\n%s\n", n[k], k, first[k] }' "$failures"
exit 1
