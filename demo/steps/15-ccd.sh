# A cooled CCD's night with an overscan strip. masterframe takes the
# overscan off every raw frame and trims it away: the master bias, then a
# dark library of bias-free masters, one for each of the two exposures at
# the two temperatures (each says its mean EXPTIME and temperature), the
# defect map of hot pixels from the long cold darks, brought up to date
# with the dead pixels of the master flat. rawprep calibrates the lights
# with all of it and picks each light's dark from the library: the 120 s
# lights get the 60 s dark scaled by 2, with a warning. The lights carry
# cosmic-ray hits of one to three pixels (one a second of exposure);
# rawprep -c cleans them after the calibration and -x writes their masks.
set -euo pipefail
echo "writing the CCD night into ccd/"
demo_gen_ccd ccd
mkdir -p ccd/darklib ccdcal
echo "masterframe -O median -E -o '!master_bias.fit' bias_??.fit   (in ccd/)"
(cd ccd && masterframe -O median -E -o '!master_bias.fit' bias_??.fit)
for group in 060s_m10 300s_m10 060s_m05 300s_m05; do
  map=() shown=""
  if [ "$group" = 300s_m10 ]; then map=(-r '!defects.fit') shown="-r '!defects.fit' "; fi
  echo "masterframe -O median -z master_bias.fit -E $shown-o '!darklib/dark_$group.fit' dark_${group}_??.fit   (in ccd/)"
  (cd ccd && masterframe -O median -z master_bias.fit -E "${map[@]}" -o "!darklib/dark_$group.fit" \
    dark_"$group"_??.fit)
done
echo "masterframe -O median -z master_bias.fit -n -r defects.fit -o '!master_flat.fit' flat_??.fit   (in ccd/)"
(cd ccd && masterframe -O median -z master_bias.fit -n -r defects.fit -o '!master_flat.fit' flat_??.fit)
echo "rawprep -O median -z master_bias.fit -D darklib -f master_flat.fit -r defects.fit -c -x -w ../ccdcal/ light_?.fit   (in ccd/)"
(cd ccd && rawprep -O median -z master_bias.fit -D darklib -f master_flat.fit -r defects.fit -c -x \
  -w ../ccdcal/ light_?.fit)
echo "platemark -w picture_ light_1.fit   (in ccdcal/: the cleaned frame, without the hits' dots)"
(cd ccdcal && platemark -w picture_ light_1.fit)
show_fits ccd/master_bias.fit ccd/darklib/dark_*.fit ccd/master_flat.fit ccd/defects.fit ccdcal/light_*.fit ccdcal/crmask_*.fit
