# The mount's pointing model: a mount-test sequence of 50 plate-solved
# frames across the sky, taken with known pointing errors at a site of its
# own; mapper (given that site) prints their records, pointfit fits the
# model, draws every point's error and applies the model to a few targets.
# Last, mapper without the site: the frames' SITELAT and SITELONG are noted.
set -euo pipefail
echo "demo_gen_mount mount 50 3"
demo_gen_mount mount 50 3
echo "mapper -s 37:13:25,-2:32:46,2168 mount/mount.log mount/mount_*.fit > mount/records.dat"
mapper -s 37:13:25,-2:32:46,2168 mount/mount.log mount/mount_*.fit > mount/records.dat
echo "  mount/records.dat: $(($(wc -l < mount/records.dat) - 2)) records"
echo "pointfit -m mount/mount.model -p mount/pointfit.png mount/records.dat"
pointfit -m mount/mount.model -p mount/pointfit.png mount/records.dat
printf '  %-40s %8d bytes\n' mount/mount.model "$(stat -c %s mount/mount.model)" \
  mount/pointfit.png "$(stat -c %s mount/pointfit.png)"
printf '# hour angle (h), declination (deg)\n-4.5 20\n-1 60\n0.5 -10\n3 45\n' > mount/targets.txt
echo "pointfit -a mount/mount.model mount/targets.txt"
pointfit -a mount/mount.model mount/targets.txt
echo "mapper mount/mount.log mount/mount_01.fit   (no -s: standard error only)"
mapper mount/mount.log mount/mount_01.fit 2>&1 >/dev/null
