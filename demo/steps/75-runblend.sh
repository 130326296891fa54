# Time smoothing of a TIFF sequence: twelve noisy frames of a star field
# with a satellite crossing. runblend's running mean over 5 frames calms the
# noise and smears the satellite into a trail; its difference mode over 3
# frames (-d) shows what each frame adds to its mean, lifted by 64.
set -euo pipefail
rm -rf blend
demo_gen_blend blend
cd blend
echo "runblend -n 2 frame_*.tif      (in blend)"
runblend -n 2 frame_*.tif
echo "runblend -d -n 1 frame_*.tif   (in blend)"
runblend -d -n 1 frame_*.tif
for f in W0002_frame_00.tif W0002_frame_11.tif W0001_frame_00.tif W0001_frame_11.tif; do
  printf '  %-40s %8d bytes\n' "blend/$f" "$(stat -c %s "$f")"
done
echo "  ... $(ls W0002_*.tif | wc -l) mean and $(ls W0001_*.tif | wc -l) difference frames"
