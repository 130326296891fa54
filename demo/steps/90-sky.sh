# The real-sky night: four frames of the sky round M 42 rendered from the
# stars of the installed index files (the mount a few arcminutes off, a
# random roll, no WCS in the headers), with raw darks and flats. masterframe
# makes the masters, rawprep calibrates, platesolve solves every frame in
# place (hinted by the mount's position and the camera's pixel scale),
# platemark marks catalogue stars through the solutions, and mapper records
# the pointing of the solved frames. truth.txt holds where each frame was
# rendered, to compare with platesolve's lines.
set -euo pipefail
if ! command -v solve-field > /dev/null; then
  echo "solve-field is not installed (astrometry.net): the real-sky night is left out"
  exit 0
fi
echo "demo_gen_sky sky 4"
demo_gen_sky sky 4 > /dev/null
echo "masterframe -o '!sky/master_dark.fit' sky/dark_*.fit; masterframe -n -o '!sky/master_flat.fit' sky/flat_*.fit"
masterframe -o '!sky/master_dark.fit' sky/dark_*.fit
masterframe -n -o '!sky/master_flat.fit' sky/flat_*.fit
mkdir -p sky/cal sky/pictures
echo "rawprep -d master_dark.fit -f master_flat.fit -w cal/ sky_*.fit   (in sky/)"
(cd sky && rawprep -d master_dark.fit -f master_flat.fit -w cal/ sky_*.fit)
echo "platesolve sky/cal/sky_*.fit"
platesolve sky/cal/sky_*.fit
echo "truth:"
tail -n +2 sky/truth.txt
echo "platemark -C -t ../targets.txt ../cal/sky_*.fit   (in sky/pictures/)"
(cd sky/pictures && platemark -C -t ../targets.txt ../cal/sky_*.fit)
echo "mapper /dev/null/none cal/sky_*.fit   (in sky/, header positions)"
(cd sky && mapper /dev/null/none cal/sky_*.fit)
show_fits sky/cal/sky_*.fit
