# Comet night: twenty frames of a drifting star field that a comet crosses.
# demo_gen_comet tracks the guide star and the comet's nucleus through the
# frames and lets comet_stack separate them: the star stack has the comet
# taken out, the comet stack the stars, and the combination shows both
# sharp. The stacker's listing of every stack goes to comet/stack.log.
set -euo pipefail
rm -rf comet
echo "demo_gen_comet comet"
demo_gen_comet comet > comet.log
mv comet.log comet/stack.log
grep -v -E '^(#| *[0-9]+ )' comet/stack.log
show_fits "$DEMO_OUT"/comet/star_stack.fit "$DEMO_OUT"/comet/comet_stack.fit \
  "$DEMO_OUT"/comet/comet_combined.fit
for f in comet/frame_00.jpg comet/star_stack.jpg comet/comet_stack.jpg comet/comet_combined.jpg; do
  printf '  %-40s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done
echo "  ... $(ls comet/frames/*.fit | wc -l) input frames, $(ls comet/stages/CS_*.fit | wc -l) intermediate stacks in comet/stages"
