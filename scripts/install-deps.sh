#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo and the
# benchmarks need. Safe to run again: it only calls apt-get for what is missing.
# Usage: scripts/install-deps.sh [bench]
#   bench  also installs the peer programs the benchmarks compare against.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcfitsio-dev wcslib-dev libgd-dev libnetpbm-dev libgsl-dev libtiff-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fitsverify
  snakemake parallel
  clang libclang-rt-14-dev
)
if [ "${1:-}" = bench ]; then
  # scipy's filters are the peers of the image filters, astropy's
  # fitsheader the peer of cardlist, fitspng and ImageMagick the peers of
  # platemark, numpy with astropy and ccdproc the peers of rawprep's night.
  packages+=(python3-numpy python3-scipy python3-astropy astropy-utils fitspng imagemagick
             python3-ccdproc)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
