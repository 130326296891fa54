#!/usr/bin/env bash
# Runs every benchmark program of a release build.
# Usage: bench/run-bench.sh <bin dir>   (the bench programs sit beside it)
set -euo pipefail
bin=$(cd "$1" && pwd)
benchdir=$(dirname "$bin")/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for prog in "$benchdir"/bench_*; do
  echo "== $(basename "$prog")"
  (cd "$work" && "$prog")
done
