#!/usr/bin/env bash
# Generates the synthetic night and runs every demo step over it.
# Usage: demo/run-demo.sh <bin dir> <output dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PK_BIN=$(cd "$1" && pwd)
mkdir -p "$2"
export DEMO_OUT=$(cd "$2" && pwd)
export PATH="$PK_BIN:$PATH"

# Prints each FITS file given with its size and whether fitsverify accepts it.
show_fits() {
  for f in "$@"; do
    if fitsverify -q -e "$f" 2>&1 | grep -q 'verification OK'; then ok="fitsverify OK"; else ok="fitsverify FAILED"; fi
    printf '  %-40s %8d bytes  %s\n' "${f#$DEMO_OUT/}" "$(stat -c %s "$f")" "$ok"
  done
}
export -f show_fits

for step in "$here"/steps/*.sh; do
  echo "== $(basename "$step" .sh)"
  (cd "$DEMO_OUT" && bash "$step")
done
echo "Demo output is in $DEMO_OUT"
