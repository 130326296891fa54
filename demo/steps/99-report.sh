# The night at a glance: a real-sky night of six good frames and three
# planted bad ones (a cloudy, a trailed and a defocused frame, named in
# bad.txt) taken through masters, calibration, solving, platemark and
# mapper as the night workflow does, then nightreport's page of it. The
# frames it marks bad are printed, then the page's path.
set -euo pipefail
if ! command -v solve-field > /dev/null; then
  echo "solve-field is not installed (astrometry.net): the night report's real-sky night is left out"
  exit 0
fi
night=report-night
echo "demo_gen_sky --bad $night 6"
demo_gen_sky --bad "$night" 6 > /dev/null
masterframe -o "!$night/master_dark.fit" "$night"/dark_*.fit > /dev/null
masterframe -n -o "!$night/master_flat.fit" "$night"/flat_*.fit > /dev/null
mkdir -p "$night/cal" "$night/jpeg" "$night/solve"
echo "rawprep, platesolve, platemark -C and mapper over $night/sky_*.fit"
(cd "$night" && rawprep -d master_dark.fit -f master_flat.fit -w cal/ sky_*.fit > /dev/null)
for f in "$night"/cal/sky_*.fit; do
  name=$(basename "$f")
  platesolve "$f" > "$night/solve/$name.txt" 2> /dev/null || true
  (cd "$night/jpeg" && platemark -C "../cal/$name" > /dev/null 2>&1)
done
# mapper stops at a frame without a plate solution: one run per frame.
(cd "$night" && mapper /dev/null/none cal/sky_01.fit 2> /dev/null | head -n 2 > pointing.dat
 for f in cal/sky_*.fit; do mapper /dev/null/none "$f" 2> /dev/null | tail -n +3 >> pointing.dat || true; done)
echo "planted bad frames:"
sed 's/^/  /' "$night/bad.txt"
echo "nightreport $night"
nightreport "$night"
echo "Night report: $DEMO_OUT/$night/report/index.html"
