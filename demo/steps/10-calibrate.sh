# The five raw star fields calibrated by rawprep into cal/ with the master
# dark and flat that masterframe built from the night's raw frames.
set -euo pipefail
mkdir -p cal
echo "rawprep -d master_dark.fit -f master_flat.fit -w ../cal/ raw_*.fit   (in night/)"
(cd night && rawprep -d master_dark.fit -f master_flat.fit -w ../cal/ raw_*.fit)
show_fits cal/raw_*.fit
