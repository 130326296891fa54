# The renderer's marker showcase: every kind of target marker, a pointer
# cross and labels on a synthetic star field, with a caption band below.
set -euo pipefail
mkdir -p markers
echo "demo_gen_markers markers/showcase.jpg"
demo_gen_markers markers/showcase.jpg
