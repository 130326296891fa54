#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a bounded time, each on a
# scratch copy of its seed corpus so that the committed seeds stay small.
# Each runs in libFuzzer's fork mode, which goes on after a finding, and the
# table at the end gives per harness the inputs tried and how many inputs
# crashed (a signal or a sanitizer report), leaked, hung (over the 10 s
# time-out) or ran out of memory (over 2 GB). Each such input is kept under
# <fuzz build>/artifacts/ as <name>-crash-*, -leak-*, -timeout-* or -oom-*,
# the log as <fuzz build>/<name>-fuzz.log. Any finding fails the run, once
# every harness has had its time.
# Usage: fuzz/run-fuzzers.sh <fuzz build dir> <seconds per fuzzer> [name...]
#   Names (as in fits_header for fits_header_fuzzer) run only those harnesses.
#   With FUZZ_RUNS=N in the environment each harness instead runs N inputs in
#   one process from the fixed seed FUZZ_SEED (default 1), so that the run
#   is the same on every machine with the same build: what `make test` uses,
#   where a finding must not depend on luck. The seconds are then ignored.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$here/../tests/lsan.supp:print_suppressions=0
mkdir -p "$build/artifacts"

wanted() {
  [ $# -eq 1 ] && return 0
  local name=$1 w
  shift
  for w in "$@"; do [ "$w" = "$name" ] && return 0; done
  return 1
}

# count NAME KIND: inputs of that kind the last run of NAME kept.
count() {
  find "$build/artifacts" -maxdepth 1 -name "$1-$2-*" | wc -l
}

rows=()
failed=0
found=0
for fuzzer in "$build"/fuzz/*_fuzzer; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer" _fuzzer)
  wanted "$name" "$@" || continue
  found=1
  scratch="$build/corpus-run/$name"
  log="$build/$name-fuzz.log"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  if [ -d "$here/corpus/$name" ]; then
    cp -r "$here/corpus/$name/." "$scratch/"
  fi
  find "$build/artifacts" -maxdepth 1 -name "$name-*" -delete
  if [ -n "${FUZZ_RUNS:-}" ]; then
    echo "== fuzzing $name for $FUZZ_RUNS inputs from seed ${FUZZ_SEED:-1}"
    "$fuzzer" -seed="${FUZZ_SEED:-1}" -runs="$FUZZ_RUNS" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$name-" "$scratch" 2>"$log"
    rc=$?
    # "Done <n> runs in <s> second(s)" when it ran to the end; the status
    # lines "#<inputs tried so far>" otherwise.
    inputs=$(grep -oE '^(Done [0-9]+|#[0-9]+)' "$log" | tail -n 1 | grep -oE '[0-9]+')
  else
    echo "== fuzzing $name for ${seconds}s"
    "$fuzzer" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$name-" "$scratch" 2>"$log"
    rc=$?
    # Fork mode's status lines start with "#<inputs tried so far>:".
    inputs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  fi
  crashes=$(count "$name" crash)
  leaks=$(count "$name" leak)
  hangs=$(count "$name" timeout)
  ooms=$(count "$name" oom)
  verdict=ok
  if [ -z "$inputs" ]; then
    verdict="did not run (status $rc)"
    inputs=0
  elif [ $((crashes + leaks + hangs + ooms)) -gt 0 ]; then
    verdict=FOUND
  elif [ $rc -ne 0 ]; then
    verdict="failed (status $rc)"
  fi
  if [ "$verdict" != ok ]; then
    failed=1
    grep -E 'ERROR: |SUMMARY: |runtime error:' "$log" | sed 's/^==[0-9]*== *//' | sort | uniq -c |
      sort -rn | head -n 10
    echo "fuzzer $name: $verdict; log: $log, inputs kept in $build/artifacts/"
  fi
  rows+=("$(printf '%-20s %12s %8s %6s %6s %6s  %s' "$name" "$inputs" "$crashes" "$leaks" "$hangs" "$ooms" "$verdict")")
done
if [ $found -eq 0 ]; then
  echo "no fuzzers in $build/fuzz"
  exit 1
fi
echo
printf '%-20s %12s %8s %6s %6s %6s  %s\n' harness "inputs tried" crashes leaks hangs ooms verdict
printf '%s\n' "${rows[@]}"
exit $failed
