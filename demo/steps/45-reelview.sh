# Running-difference view: the synthetic planet video, 40 frames long this
# time, rendered by reelview as one JPEG per frame against the mean of the
# 31 frames around it (images 15 to 39 show frames 0 to 24).
set -euo pipefail
rm -rf reel
demo_gen_ser reel 40
mkdir -p reel/frames
echo "reelview reel/planet8.ser   (in reel/frames)"
(cd reel/frames && reelview ../planet8.ser)
for f in reel/frames/out_00000015.jpg reel/frames/out_00000027.jpg reel/frames/out_00000039.jpg; do
  printf '  %-40s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done
echo "  ... $(ls reel/frames | wc -l) images, out_00000015.jpg to out_00000039.jpg"
