# A synthetic night: dark, vignetted flat and five raw star fields,
# calibrated by rawprep into cal_*.fit.
set -euo pipefail
demo_gen_night night
echo "rawprep -d night/dark.fit -f night/flat.fit -w cal_ night/raw_*.fit"
rawprep -d night/dark.fit -f night/flat.fit -w cal_ night/raw_*.fit
show_fits cal_night/raw_*.fit
