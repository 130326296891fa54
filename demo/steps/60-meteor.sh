# Meteor watch: a synthetic 200-frame 640 x 480 camera stream with a slowly
# brightening sky and one meteor in frames 100 to 105, watched by framewatch
# once from the numbered files (with FITS evidence and the start time) and
# once as one stream on standard input. The meteor is the middle of the
# window at frame 115, and that is the only dump.
set -euo pipefail
rm -rf meteor
mkdir -p meteor/frames
demo_gen_meteor meteor/frames
mkdir -p meteor/files meteor/stdin
echo "framewatch -F -t 2026-12-15T03:12:00 ../frames/cam   (in meteor/files)"
(cd meteor/files && framewatch -F -t 2026-12-15T03:12:00 ../frames/cam | sed 's/^/  /')
for f in meteor/files/out_*.jpg; do
  printf '  %-40s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done
show_fits "$DEMO_OUT"/meteor/files/*.fit
echo "cat ../frames/cam*.pgm | framewatch -I   (in meteor/stdin)"
(cd meteor/stdin && cat ../frames/cam*.pgm | framewatch -I | sed 's/^/  /')
for f in meteor/stdin/out_*.jpg; do
  printf '  %-40s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done
