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

# FITS: fits_block TEXT pads TEXT with blanks to whole 2880-byte records;
# fits_data BYTES gives that many zero bytes padded the same way (zeros).
# Cards: kv KEY VALUE (numbers, logicals), ks KEY TEXT (quoted strings).
fits_block() {
  local pad=$(((2880 - ${#1} % 2880) % 2880))
  printf '%s%*s' "$1" $pad ''
}
fits_data() {
  head -c $((($1 + 2879) / 2880 * 2880)) /dev/zero
}
card() { printf '%-80s' "$1"; }
kv() { card "$(printf '%-8s= %20s' "$1" "$2")"; }
ks() { card "$(printf "%-8s= '%s'" "$1" "$2")"; }
# image BITPIX AXIS... : the structural cards of a primary image.
image() {
  local bitpix=$1 k=1
  shift
  kv SIMPLE T; kv BITPIX "$bitpix"; kv NAXIS $#
  for a in "$@"; do kv "NAXIS$k" "$a"; k=$((k + 1)); done
}
capture_cards() {
  ks DATE-OBS 2023-01-17T21:30:00.125; kv EXPTIME 30.0; ks OBJECT 'M 42'
  ks OBSERVER 'A. Observer'; ks TELESCOP 'C14'; ks INSTRUME 'CCD'; ks FILTER 'V'
  ks OBJCTRA '05 35 17.3'; ks OBJCTDEC '-05 23 28'; ks RA '05 35 17'; ks DEC '-05 23 28'
  kv CCD-TEMP -20.5; kv XBINNING 1
}
tan_cards() {
  ks CTYPE1 RA---TAN; ks CTYPE2 DEC--TAN; kv CRVAL1 83.82; kv CRVAL2 -5.39
  kv CRPIX1 4.5; kv CRPIX2 4.5
}
# fits_seed NAME DATABYTES CARD-FUNCTIONS...: one file from a header made of
# the output of the functions, END, and zeroed data.
fits_seed() {
  local name=$1 bytes=$2 header=""
  shift 2
  for f in "$@"; do header+=$($f); done
  header+=$(card END)
  { fits_block "$header"; [ "$bytes" -gt 0 ] && fits_data "$bytes"; } >"$name"
  return 0
}
h_ushort() { image 16 4 3; kv BZERO 32768; kv BSCALE 1; capture_cards
  card 'COMMENT TPOINT 05 35 17.3 -05 23 28 03 12 45'; }
h_float_cd() { image -32 8 8; capture_cards; tan_cards
  kv CD1_1 -0.0002; kv CD1_2 0.00001; kv CD2_1 0.00001; kv CD2_2 0.0002; }
h_cdelt() { image 16 8 6; capture_cards; tan_cards; kv CDELT1 -0.0003; kv CDELT2 0.0003
  kv CROTA2 12.5; kv XPIXELSZ 9.0; }
h_stacked() { image -32 4 4; capture_cards; tan_cards; kv CDELT1 -0.0003; kv CDELT2 0.0003
  card 'COMMENT Mid time: 2024-01-16 01:02:03 mean of frames 12x30s'; }
h_cube() { image 8 2 2 3; capture_cards; }
h_overflow() { image -32 2147483647 2147483647; capture_cards; }
h_cut() { image 16 100 100; capture_cards; }
h_one_axis() { image 16 10; capture_cards; }
h_zero() { image 16 0 5; capture_cards; }
h_scaled() { image 16 3 3; kv BSCALE 2.5; kv BZERO -7; capture_cards; }
h_bad_values() { image -32 2 2; ks DATE-OBS 'not a date'; ks EXPTIME abc; tan_cards
  kv CD1_1 1E999; kv CD1_2 0; kv CD2_1 0; kv CD2_2 NAN; kv CROTA2 inf
  card 'COMMENT TPOINT 99 99 xx +1'; ks RA 'nan nan nan'; ks DEC '-1e999 0 0'; }
h_bad_wcs() { image 16 4 4; capture_cards; ks CTYPE1 RA---XYZ; ks CTYPE2 DEC--XYZ
  kv CRVAL1 0; kv CRVAL2 95; kv CDELT1 0; kv CDELT2 0; kv CROTA2 0; }
h_no_date() { image 16 2 2; kv EXPTIME 1; tan_cards; kv CDELT1 -1; kv CDELT2 1; }
# A string value left open and a later record with a quote: WCSLIB's
# header parser reads one string across both records into a buffer of 72.
h_open_string() { image 16 4 4; card "DATE-OBS= '2023-01-17T21:30:00.1"; ks TELESCOP C14
  kv CROTA2 12.5; }
# The distortion conventions WCSLIB reads besides the plain projections:
# SIP polynomials, TPV, IRAF's TNX strings, and record-valued distortions.
cd_cards() { kv CD1_1 -0.0003; kv CD1_2 0.0; kv CD2_1 0.0; kv CD2_2 0.0003; }
h_sip() { image -32 8 8; capture_cards; ks CTYPE1 RA---TAN-SIP; ks CTYPE2 DEC--TAN-SIP
  kv CRVAL1 83.82; kv CRVAL2 -5.39; kv CRPIX1 4.5; kv CRPIX2 4.5; cd_cards
  kv A_ORDER 2; kv A_0_2 1.5E-6; kv A_1_1 -2.0E-6; kv A_2_0 3.0E-7
  kv B_ORDER 2; kv B_0_2 -1.0E-6; kv B_1_1 4.0E-7; kv B_2_0 2.0E-6
  kv AP_ORDER 1; kv AP_1_0 1.0E-5; kv BP_ORDER 1; kv BP_0_1 -1.0E-5; }
h_tpv() { image -32 8 8; capture_cards; ks CTYPE1 RA---TPV; ks CTYPE2 DEC--TPV
  kv CRVAL1 83.82; kv CRVAL2 -5.39; kv CRPIX1 4.5; kv CRPIX2 4.5; cd_cards
  kv PV1_0 0.0; kv PV1_1 1.0; kv PV1_4 1.0E-3; kv PV1_7 -2.0E-4
  kv PV2_0 0.0; kv PV2_1 1.0; kv PV2_5 5.0E-4; kv PV2_39 1.0E-9; }
h_tnx() { image -32 8 8; capture_cards; ks CTYPE1 RA---TNX; ks CTYPE2 DEC--TNX
  kv CRVAL1 83.82; kv CRVAL2 -5.39; kv CRPIX1 4.5; kv CRPIX2 4.5; cd_cards
  ks WAT0_001 'system=image'
  ks WAT1_001 'wtype=tnx axtype=ra lngcor = "3. 2. 2. 0. -1. 1. -1. 1. 0. .01 .02"'
  ks WAT2_001 'wtype=tnx axtype=dec latcor = "3. 2. 2. 0. -1. 1. -1. 1. 0. .02 .01"'; }
h_dp() { image -32 8 8; capture_cards; tan_cards; cd_cards
  ks CPDIS1 Polynomial; ks CPDIS2 Polynomial
  ks DP1 'NAXES: 2'; ks DP1 'AXIS.1: 1'; ks DP1 'AXIS.2: 2'; ks DP1 'AUX.1.COEFF.0: 0'
  ks DP1 'AUX.1.COEFF.1: 1'; ks DP1 'NAUX: 1'; ks DP1 'NTERMS: 2'; ks DP1 'TERM.1.VAR.1: 1'
  ks DP2 'NAXES: 2'; ks DP2 'AXIS.1: 1'; ks DP2 'AXIS.2: 2'; ks DP2 'NTERMS: 1'
  ks DP2 'TERM.1.VAR.1: 1'; }
h_long() { image 16 2 2; capture_cards; ks LONGSTR "$(printf 'x%.0s' {1..60})&"
  card "CONTINUE  '$(printf 'y%.0s' {1..60})&'"; card "CONTINUE  'end'"; }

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

mkdir -p "$corpus/fits_header" "$corpus/fits_plane"
cd "$corpus/fits_header"
fits_seed ushort-capture 24 h_ushort
fits_seed float-cd-matrix 256 h_float_cd
fits_seed cdelt-crota 96 h_cdelt
fits_seed stacked 64 h_stacked
fits_seed cube 12 h_cube
fits_seed size-overflow 0 h_overflow
fits_seed cut-data 2880 h_cut
fits_seed one-axis 20 h_one_axis
fits_seed zero-size 0 h_zero
fits_seed scaled 18 h_scaled
fits_seed bad-values 16 h_bad_values
fits_seed bad-wcs 32 h_bad_wcs
fits_seed no-date 8 h_no_date
fits_seed continue-cards 8 h_long
fits_seed open-string 32 h_open_string
fits_seed sip 256 h_sip
fits_seed tpv 256 h_tpv
fits_seed tnx 256 h_tnx
fits_seed dp-distortion 256 h_dp
fits_block "$(h_ushort)" >no-end
for f in ./*; do
  case $f in ./found-*) ;; *) cp "$f" "$corpus/fits_plane/" ;; esac
done

# Frames for platesolve: the header seeds, and the hints it reads in their
# forms and broken ones; a small frame with a star.
h_hints() { image 16 4 3; kv BZERO 32768; ks OBJCTRA '08 40 24.0'; ks OBJCTDEC '+19 40 12'
  kv FOCALLEN 400.0; kv XPIXSZ 9.3; kv XBINNING 2; kv SATURATE 60000; }
h_hints_degrees() { image -32 4 3; kv RA 130.1; kv DEC -19.67; kv FOCALLEN 400.0; kv XPIXSZ 9.3; }
h_hints_broken() { image -32 4 3; ks OBJCTRA '25 61 61'; ks OBJCTDEC '+91 00 00'; ks RA '1e999'
  kv DEC NAN; kv FOCALLEN -1.0; kv XPIXSZ 1E308; kv XBINNING 0; }
h_hints_texts() { image 8 4 3; ks OBJCTRA '8h40m24.0s'; ks OBJCTDEC "-19d40'12\"";
  kv FOCALLEN 1E-300; kv XPIXSZ 1E300; }
h_compressed() { image 8 0; kv EXTEND T; }
mkdir -p "$corpus/solve_frame"
cp "$corpus/fits_header"/* "$corpus/solve_frame/"
cd "$corpus/solve_frame"
fits_seed hints 24 h_hints
fits_seed hints-degrees 48 h_hints_degrees
fits_seed hints-broken 48 h_hints_broken
fits_seed hints-texts 12 h_hints_texts
fits_seed empty-primary 0 h_compressed
{ fits_block "$(image -32 16 16; card END)"
  for ((i = 0; i < 256; i++)); do
    if [ $i -eq 136 ]; then printf '\x47\x1c\x40\x00'; else printf '\x42\xc8\x00\x00'; fi
  done | head -c 1024; head -c 1856 /dev/zero; } >one-star
printf '+19:40:12' >dec-text
printf '08 40 24.0' >ra-text

# Frames for lightcurve: the header seeds, a solved frame with its site in
# degrees and as texts, broken sites and dates, and DATE-OBS texts.
h_site() { image -32 8 8; capture_cards; tan_cards; kv SITELAT 51.5; kv SITELONG -0.12
  kv GAIN 1.5; kv RDNOISE 7; kv SATURATE 60000; }
h_site_texts() { image 16 8 8; kv BZERO 32768; capture_cards; tan_cards; ks SITELAT '+51:30:00'
  ks SITELONG '-0:07:12'; }
h_site_broken() { image -32 8 8; ks DATE-OBS '2023-02-30T25:61:61'; tan_cards; kv SITELAT 95.0
  ks SITELONG 'east'; kv EXPTIME -1; }
mkdir -p "$corpus/lightcurve_frame"
cp "$corpus/fits_header"/* "$corpus/lightcurve_frame/"
cd "$corpus/lightcurve_frame"
fits_seed site 256 h_site
fits_seed site-texts 128 h_site_texts
fits_seed site-broken 256 h_site_broken
printf '2016-12-31T23:59:60.5' >leap-second
printf '1950-01-01' >date-only
printf '2026-12-16T10:00:00.123456789Z' >fraction

# Frames for the calibration: sections in the header (good, reversed,
# outside, not a section), exposures and temperatures in their forms and
# broken ones, a master with its bias taken out; the section and overscan
# texts of the options.
h_ccd() { image 16 12 4; kv BZERO 32768; ks BIASSEC '[9:12,1:4]'; ks TRIMSEC '[1:8,1:4]'
  kv EXPTIME 120.0; kv CCD-TEMP -10.0; }
h_ccd_by_column() { image -32 6 8; ks BIASSEC '[1:6,7:8]'; ks DATASEC '[1:6,1:6]'
  kv EXPTIME 0.001; kv SET-TEMP -20; }
h_ccd_broken() { image -32 12 4; ks BIASSEC '[12:9,1:4]'; ks TRIMSEC '[0:99999999999999999999,1:4]'
  ks DATASEC 'all'; ks EXPTIME 'long'; ks CCD-TEMP 'cold'; kv TEMPERAT NAN; }
h_ccd_outside() { image 16 12 4; ks BIASSEC '[9:13,1:4]'; ks TRIMSEC '[ 1 : 8 , 1 : 4 ]'
  kv EXPTIME -5.0; kv EXPTIME 1E999; }
h_master() { image -32 4 4; kv EXPTIME 300.0; kv TEMPERAT -15.2; ks ZEROCOR 'bias taken out'; }
mkdir -p "$corpus/calibration_header"
cd "$corpus/calibration_header"
fits_seed ccd 96 h_ccd
fits_seed ccd-by-column 192 h_ccd_by_column
fits_seed ccd-broken 192 h_ccd_broken
fits_seed ccd-outside 96 h_ccd_outside
fits_seed master 64 h_master
cp "$corpus/fits_header/cut-data" "$corpus/fits_header/empty-primary" . 2>/dev/null || true
printf '[1:1024, 1:1024]' >section-text
printf '[1:2,3]' >section-broken
printf 'median' >mode-median
printf '5' >mode-degree

# Telescope logs: d/m/y h:m:s RA-hours Dec-degrees, one entry per line.
mkdir -p "$corpus/telescope_log"
cd "$corpus/telescope_log"
printf '17/1/2022 21:29:55 5.588 -5.391\n17/1/2022 21:35:10 5.600 -5.400\n' >valid
printf '17/1/2022 21:29:55 5.588 -5.391\r\n\r\n' >crlf
printf 'date time ra dec\n17/1/2022 21:29 5.5 -5\n1/1/2022 0:0:0 x 1\n' >malformed
printf '17/1/2022 21:29:55 nan inf\n17/1/2022 21:29:55 1e999 -1e999\n' >non-finite
printf '99999999999/1/2022 25:61:61 5 5\n-1/-1/-1 -1:-1:-1 -1 -1\n' >overflow-fields
head -c 3000 /dev/zero | tr '\0' '7' >long-line
printf '17/1/2022 21:29:55 5.588\000 -5.391\n' >nul-byte

# pointfit's texts: mapper's records (a mount line, the site line, records
# on both sides of the pier), a model, positions, and broken forms of each.
mkdir -p "$corpus/pointfit_texts"
cd "$corpus/pointfit_texts"
{ echo 'Celestron CGE'
  echo '37 13 25  2022 1 17 11.00 1023.00 2168.00  0.65 0.5500 0.0065'
  echo '23 51 55.41  +59 04 32.0  23 51 46.40  +059 06 10.4   01 23.99   0.000 0.000 ;  -1.5369    -1.16     1.64    mount/mount_01.fit'
  echo '04 52 51.91  +30 09 04.1  16 53 04.95  +149 49 49.5   01 27.00   0.000 0.000 ;   3.4347     2.82     1.11    mount/mount_02.fit'
  echo '01 51 44.43  -27 41 51.9  13 52 06.43  +207 41 31.6   01 30.01   0.000 0.000 ;   0.3683     4.87     0.34    mount/mount_03.fit'
} >records
head -2 records >site-only
{ head -2 records; echo '99 99 99.99  +99 99 99.9  nan inf ; x'; } >bad-record
printf 'Celestron CGE\n-91 61 61  2022 1 17\n' >bad-site
printf 'pointfit model\nlatitude +37.223611\nIH -178.893 1.075\nID 94.960 1.226\nTF 31.485 1.725\n' >model
printf 'pointfit model\nlatitude 1e999\nXX 1 2\nIH nan 1\n' >bad-model
printf '# hour angle (h), declination (deg)\n-4.5 20\n-1 60\n0.5 -10\n\n3 45\n' >positions
printf '25 91\n1e400 0\n-4.5\n' >bad-positions
: >empty

# Caption files: free text, one line each; platemark and stampcap share them.
mkdir -p "$corpus/platemark_caption" "$corpus/stampcap_caption"
cd "$corpus/platemark_caption"
printf 'M 42 in Orion\nC14, 30 s\n' >two-lines
printf 'no final newline' >no-newline
printf 'crlf\r\nline\r\n' >crlf
printf 'nul\000byte\n\n\n' >nul-and-empty
head -c 2500 /dev/zero | tr '\0' 'w' >long-line
printf '\xff\xfe\x80\x01\n\x1b[2J\n' >binary
: >empty
cp ./* "$corpus/stampcap_caption/"

# Frame streams: PGM images back to back, as a camera pipe delivers them.
mkdir -p "$corpus/framewatch_stream"
cd "$corpus/framewatch_stream"
frame() { printf 'P5\n2 2\n255\n'; printf "$1"; }
for k in 1 2 3 4 5 6; do frame '\x01\x02\x03\x04'; done >six-frames
{ for k in 1 2 3 4 5; do frame '\x01\x01\x01\x01'; done; frame '\xff\xff\xff\xff'; } >event
{ frame '\x01\x02\x03\x04'; printf 'P2\n2 2\n65535\n1 2 3 65535\n'; } >mixed-formats
{ frame '\x01\x02\x03\x04'; printf 'P5\n3 2\n255\nabcdef'; } >size-change
{ frame '\x01\x02\x03\x04'; printf 'P5\n2 2\n255\n\x01'; } >cut-second
{ frame '\x01\x02\x03\x04'; printf '\n\n  garbage'; } >garbage-between
{ frame '\x01\x02\x03\x04'; printf 'P5\n16384 16384\n255\n'; } >huge-second
printf 'P5\n2 2\n0\n\x00\x00\x00\x00' >maxval-0

