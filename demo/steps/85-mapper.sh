# Pointing-model records: the calibrated frames of the synthetic night are
# plate-solved (their WCS came through rawprep) and carry rawprep's TPOINT
# comment; mapper matches them against a telescope log generated for the
# same night, then once more without a log, from the headers alone.
set -euo pipefail
echo "demo_gen_tlog night/telescope.log"
demo_gen_tlog night/telescope.log
echo "mapper night/telescope.log cal/raw_*.fit"
mapper night/telescope.log cal/raw_*.fit
echo "mapper night/no-such.log cal/raw_1.fit   (header positions)"
mapper night/no-such.log cal/raw_1.fit 2>&1
