# The real-sky night stacked: stackframes registers the solved frames of
# step 90 on the first one through their WCSs, resamples them (Lanczos-3)
# and takes the clipped mean, with a map of how many frames cover each
# pixel; platemark draws the stack with the catalogue stars marked.
set -euo pipefail
if ! ls sky/cal/sky_*.fit > /dev/null 2>&1; then
  echo "the real-sky night was left out: nothing to stack"
  exit 0
fi
echo "stackframes -v -c sky/coverage.fit -o sky/stack.fit sky/cal/sky_*.fit"
rm -f sky/stack.fit sky/coverage.fit
stackframes -v -c sky/coverage.fit -o sky/stack.fit sky/cal/sky_*.fit
echo "platemark -C -t ../targets.txt ../stack.fit   (in sky/pictures/)"
(cd sky/pictures && platemark -C -t ../targets.txt ../stack.fit)
show_fits sky/stack.fit sky/coverage.fit
for f in sky/pictures/stack*.jpg; do
  printf '  %-40s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done
