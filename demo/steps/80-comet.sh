# Comet night: twenty frames of a drifting star field that a comet crosses.
# demo_gen_comet makes the frames; stackframes registers them on their
# stars (they carry no WCS), tracks the comet's nucleus from where it is in
# the first frame and lets the comet stacker separate comet and stars: the
# star stack has the comet taken out, the comet stack the stars, and the
# combination shows both sharp. The generator then draws their pictures.
set -euo pipefail
rm -rf comet
echo "demo_gen_comet comet frames"
demo_gen_comet comet frames
echo "stackframes -p 111,101 -o comet/comet.fit comet/frames/frame_*.fit"
stackframes -p 111,101 -o comet/comet.fit comet/frames/frame_*.fit
demo_gen_comet comet pictures
show_fits "$DEMO_OUT"/comet/comet_stars.fit "$DEMO_OUT"/comet/comet_comet.fit \
  "$DEMO_OUT"/comet/comet.fit
for f in comet/frame_00.jpg comet/star_stack.jpg comet/comet_stack.jpg comet/comet_combined.jpg; do
  printf '  %-40s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done
echo "  ... $(ls comet/frames/*.fit | wc -l) input frames"
