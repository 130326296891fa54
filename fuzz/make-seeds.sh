#!/usr/bin/env bash
# Writes the small seed corpus of the fuzz harnesses: a few valid files and
# the broken ones each reader must refuse cleanly. The seeds are committed;
# run again after changing this script.
# Usage: fuzz/make-seeds.sh
set -euo pipefail
corpus="$(cd "$(dirname "$0")" && pwd)/corpus"

# le VALUE BYTES: VALUE as BYTES little-endian bytes.
le() {
  local out="" k
  for ((k = 0; k < $2; k++)); do
    out+=$(printf '\\x%02x' $((($1 >> (8 * k)) & 255)))
  done
  printf "$out"
}

# text STRING WIDTH: STRING NUL-padded to WIDTH bytes.
text() {
  printf '%s' "$1"
  head -c $(($2 - ${#1})) /dev/zero
}

# ser_header WIDTH HEIGHT DEPTH FRAMES START
ser_header() {
  text LUCAM-RECORDER 14
  le 1 4; le 0 4; le 1 4
  le "$1" 4; le "$2" 4; le "$3" 4; le "$4" 4
  text observer 40; text camera 40; text scope 40
  le "$5" 8; le "$5" 8
}

start=638084635851234567
mkdir -p "$corpus/ser" "$corpus/pgm"
cd "$corpus/ser"
{ ser_header 2 2 8 2 $start; printf '\x01\x02\x03\x04\x05\x06\x07\x08'; le $start 8; le $((start + 1)) 8; } >valid-8bit
{ ser_header 2 1 16 1 $start; printf '\x34\x12\xff\xff'; le $start 8; } >valid-16bit
{ ser_header 1 1 12 0 $start; } >no-frames
{ ser_header 2 2 8 2 $start; printf '\x01\x02\x03\x04\x05\x06\x07\x08'; } >no-trailer
{ ser_header 2 2 8 2 $start; printf '\x01\x02\x03'; } >cut-frame
ser_header 2 2 8 2 $start >short-header && truncate -s 100 short-header
{ ser_header 100000 100000 16 1 $start; head -c 64 /dev/zero; } >absurd-size
{ ser_header 2147483647 2147483647 16 2147483647 $start; } >size-overflow
{ ser_header -2 2 8 1 $start; printf '\x01\x02\x03\x04'; } >negative-width
{ ser_header 2 2 17 1 $start; printf '\x01\x02\x03\x04'; } >depth-17
{ ser_header 2 2 8 -1 $start; } >negative-count
{ ser_header 1 1 8 1 -1; printf '\x01'; le -9223372036854775807 8; } >negative-times

cd "$corpus/pgm"
printf 'P5\n3 2\n255\n\x01\x02\xff\x07\x80\xfe' >raw-8bit
printf 'P5\n2 1\n65535\n\xff\xff\x12\x34' >raw-16bit
printf 'P2\n# comment\n3 1\n4095\n4095 0 17\n' >plain
printf 'P5\n1 1\n255\n\x05P2\n1 1\n9\n7\n' >two-images
printf 'P5\n3 2\n255\n\x01\x02' >cut-raster
printf 'P5\n0 0\n255\n' >zero-size
printf 'P5\n100000 100000\n255\nxxxxxxxxxxxxxxx' >absurd-size
printf 'P5\n99999999999 1\n255\nx' >width-overflow
printf 'P2\n1 1\n10\n11\n' >above-maxval
printf 'P2\n1 1\n0\n0\n' >maxval-0
printf 'P6\n1 1\n255\nabc' >colour-ppm
printf 'P1\n3 1\n1 0 1\n' >plain-pbm
printf 'P4\n9 1\n\xff\x80' >raw-pbm
printf 'P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x01\x02' >pam-gray
: >empty
