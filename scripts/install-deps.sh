#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo and the
# benchmarks need. Safe to run again: it only calls apt-get for what is missing.
# Usage: scripts/install-deps.sh [bench]
#   bench  also installs the peer programs the benchmarks compare against.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcfitsio-dev wcslib-dev libgd-dev libnetpbm-dev libgsl-dev libtiff-dev libsep-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fitsverify
  # platesolve's solver and the Tycho-2 index files of fields from 30' up
  # (about 155 MB installed); its tests compare with astropy's WCS.
  astrometry.net astrometry-data-tycho2-08-littleendian
  astrometry-data-tycho2-09-littleendian astrometry-data-tycho2-10-19-littleendian
  python3-astropy
  # lightcurve's barycentric times (ERFA); its tests compare sums and times
  # with photutils and astropy.
  liberfa-dev python3-photutils
  # nightreport's page is tested in a headless browser and checked as HTML.
  chromium chromium-driver python3-selenium python3-html5lib
  snakemake parallel lintian
  clang
)
if [ "${1:-}" = bench ]; then
  # scipy's filters are the peers of the image filters, astropy's
  # fitsheader the peer of cardlist, fitspng and ImageMagick the peers of
  # platemark, numpy with astropy and ccdproc the peers of rawprep's night.
  packages+=(python3-numpy python3-scipy python3-astropy astropy-utils fitspng imagemagick
             python3-ccdproc python3-astroscrappy siril)
fi

# Prints the packages of the list given that are not installed.
missing_of() {
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p"
    fi
  done
}

# Installs the packages given that are missing.
install_missing() {
  local missing
  mapfile -t missing < <(missing_of "$@")
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "install-deps: installing ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"

# The sanitizer and libFuzzer runtimes of the clang that is installed,
# whatever its version (14 on Debian 12, 19 on Debian 13).
clang_major=$(clang -dumpversion | cut -d. -f1)
install_missing "libclang-rt-${clang_major}-dev"
