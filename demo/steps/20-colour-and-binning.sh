# The first frame binned 2 x 2, and a one-shot colour frame split into
# superpixel luminance, red, green and blue files.
set -euo pipefail
echo "rawprep -d dark.fit -f flat.fit -b 2 -w ../cal/bin2_ raw_1.fit   (in night/)"
(cd night && rawprep -d dark.fit -f flat.fit -b 2 -w ../cal/bin2_ raw_1.fit)
show_fits cal/bin2_raw_1.fit
echo "rawprep -C RGGB -w ../cal/colour bayer.fit   (in night/)"
(cd night && rawprep -C RGGB -w ../cal/colour bayer.fit)
show_fits cal/colour_?_bayer.fit
