# A synthetic night: a dark, a vignetted flat and five raw star fields,
# calibrated by rawprep into cal/.
set -euo pipefail
echo "writing the synthetic night into night/"
demo_gen_night night
mkdir -p cal
echo "rawprep -d dark.fit -f flat.fit -w ../cal/ raw_*.fit   (in night/)"
(cd night && rawprep -d dark.fit -f flat.fit -w ../cal/ raw_*.fit)
show_fits cal/raw_*.fit
