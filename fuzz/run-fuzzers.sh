#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a bounded time, each on a
# scratch copy of its seed corpus so that the committed seeds stay small.
# A crash, leak, sanitizer report or timeout fails the run; the input that
# caused it is kept under <fuzz build>/artifacts/.
# Usage: fuzz/run-fuzzers.sh <fuzz build dir> <seconds per fuzzer>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$here/../tests/lsan.supp:print_suppressions=0
mkdir -p "$build/artifacts"
found=0
for fuzzer in "$build"/fuzz/*_fuzzer; do
  [ -x "$fuzzer" ] || continue
  found=1
  name=$(basename "$fuzzer" _fuzzer)
  scratch="$build/corpus-run/$name"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  if [ -d "$here/corpus/$name" ]; then
    cp -r "$here/corpus/$name/." "$scratch/"
  fi
  echo "== fuzzing $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$scratch" 2>"$build/$name-fuzz.log" ||
    { tail -n 60 "$build/$name-fuzz.log"; echo "fuzzer $name failed; log: $build/$name-fuzz.log"; exit 1; }
  grep -E '^(stat::number_of_executed_units|Done)' "$build/$name-fuzz.log" || true
done
if [ $found -eq 0 ]; then
  echo "no fuzzers in $build/fuzz"
  exit 1
fi
