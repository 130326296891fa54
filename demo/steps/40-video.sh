# Camera video: two synthetic SER videos of a drifting planet (8-bit and
# 16-bit, with time stamp trailers) split by reelsplit into one FITS file per
# frame, and a PGM snapshot converted by grayingest.
set -euo pipefail
demo_gen_ser video
for depth in 8 16; do
  rm -rf "video/split$depth"
  mkdir -p "video/split$depth"
  echo "reelsplit video/planet$depth.ser   (in video/split$depth)"
  (cd "video/split$depth" && reelsplit "../planet$depth.ser")
  show_fits "$DEMO_OUT/video/split$depth"/rootname_0000[0-2].fit
  echo "  ... $(ls "video/split$depth" | wc -l) frames; DATE-OBS of the first and last:"
  for f in "video/split$depth"/rootname_00000.fit "video/split$depth"/rootname_00011.fit; do
    printf '    %s  %s\n' "$(basename "$f")" "$(grep -a -o "DATE-OBS= '[^']*'" "$f")"
  done
done
rm -f video/snapshot.fit
echo "grayingest -O video/snapshot.pgm video/snapshot.fit"
grayingest -O video/snapshot.pgm video/snapshot.fit
show_fits "$DEMO_OUT/video/snapshot.fit"
