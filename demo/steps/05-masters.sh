# A synthetic night with its raw calibration frames; masterframe combines
# the ten darks into the master dark (their median, free of read noise and
# cosmic-ray hits) and the ten twilight flats, each divided by its own mean,
# into the master flat of mean 1.
set -euo pipefail
echo "writing the synthetic night into night/"
demo_gen_night night
echo "masterframe -o '!master_dark.fit' dark_??.fit   (in night/)"
(cd night && masterframe -o '!master_dark.fit' dark_??.fit)
echo "masterframe -n -o '!master_flat.fit' flat_??.fit   (in night/)"
(cd night && masterframe -n -o '!master_flat.fit' flat_??.fit)
show_fits night/master_dark.fit night/master_flat.fit
