# The transit night of the real sky: 120 frames of a field in Orion rendered
# from the stars of the installed index files, one star given a 1 % box
# transit and one comparison (C4) a 5 % sinusoidal variation by the
# generator. lightcurve measures the target against ten comparisons, leaves
# the varying one out of the ensemble and writes the table and the plot; the
# depth is then taken from the table and set beside the truth.
set -euo pipefail
if ! command -v query-starkd > /dev/null; then
  echo "query-starkd is not installed (astrometry.net): the transit night is left out"
  exit 0
fi
echo "demo_gen_transit transit 120"
demo_gen_transit transit 120
echo "lightcurve -t transit/targets.txt -o '!transit/lightcurve.csv' transit/transit_*.fit"
lightcurve -t transit/targets.txt -o '!transit/lightcurve.csv' transit/transit_*.fit | grep -v '^comparison'
echo "comparisons left out of the ensemble:"
grep '^# comparison .*left out' transit/lightcurve.csv | sed 's/^# comparison /  /; s/ at RA.*left out:/:/'
echo "rendered with a varying comparison: $(awk '$1 == "varying" {print $2}' transit/truth.txt)"
# The depth: the mean differential magnitude inside the rendered window
# against the mean outside, as a fraction of the flux.
awk -F, 'FNR == NR { if ($0 ~ /^transit /) { split($0, w, " "); lo = w[2]; hi = w[3] } next }
         /^#/ || /^file/ || $9 != 0 { next }
         { if ($2 >= lo && $2 <= hi) { si += $7; ni++ } else { so += $7; no++ } }
         END { d = 1 - 10 ^ (-0.4 * (si / ni - so / no));
               printf "recovered depth: %.3f %% (rendered: 1.000 %%) from %d frames in transit and %d out\n", 100 * d, ni, no }' \
  transit/truth.txt transit/lightcurve.csv
echo "plot: transit/lightcurve.png ($(stat -c %s transit/lightcurve.png) bytes)"
