# Annotated pictures: every calibrated frame rendered by platemark with its
# caption from the header and the demo target list, whose six targets sit
# on planted stars (one of each marker kind); the one-shot colour frame
# demosaiced as RGGB; and the first frame with sky-tracked levels and an
# asinh stretch.
set -euo pipefail
rm -rf pictures
mkdir -p pictures
echo "platemark -C -t ../night/targets.txt ../cal/raw_*.fit   (in pictures/)"
(cd pictures && platemark -C -t ../night/targets.txt ../cal/raw_*.fit)
echo "platemark -dd -T 'One-shot colour, RGGB' -w colour_ ../night/bayer.fit   (in pictures/)"
(cd pictures && platemark -dd -T 'One-shot colour, RGGB' -w colour_ ../night/bayer.fit | sed 's/^/  /')
echo "platemark -s -a 40 -T 'Sky-tracked, asinh 40' -w asinh_ ../cal/raw_1.fit   (in pictures/)"
(cd pictures && platemark -s -a 40 -T 'Sky-tracked, asinh 40' -w asinh_ ../cal/raw_1.fit | sed 's/^/  /')
for f in pictures/*.jpg; do
  printf '  %-40s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done
