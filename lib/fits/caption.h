// The automatic caption of a FITS image: object, observer, date, exposure,
// filter, telescope, camera, sky centre, scale, field of view and position
// angle from the header, as two text lines or one line of numbers.
//
//   caption_text  the caption as a string
//   get_caption   the caption written into a caller's buffer of known size
#pragma once

#include <fitsio.h>

#include <cstddef>
#include <string>

// Given an open image, flip (non-zero when the picture is shown turned by
// 180 degrees, which turns the position angle) and mode, returns the
// caption; every line ends with a newline.
// mode 2, one line:
//   "<date> <exposure %.1f>  <arcsec/pix %.3f> <FoV arcmin %.2f> <%.2f>
//    <PA %.2f> <ZP %.3f> <RA deg %.3f> <Dec deg %.3f> <width> <height> <filter>"
//   where the date is DATE-OBS, or the date and time of a "Mid time:" card
//   joined by 'T', and RA and Dec read "nan" when the centre is unknown.
// any other mode, two lines:
//   "Object: ..., Observer: ..., Date: ..., Exposure: %.1f s, Filter: ..."
//   (a "Mid time:" card's text in place of date and exposure) and
//   "Telescope: ..., Camera: ..., Centre: <RA> <Dec>, Scale: %.2f "/pix,
//    FoV %.1fx%.1f arcmin|deg, PA: %.1f deg, ZP: 0.00 mag"
//   with "Centre: unknown, " when the header gives no usable sky centre.
// Missing keywords are reported on standard error through handle_status
// and replaced: EXPTIME, CDELT1, CDELT2 and CROTA2 by 0, TELESCOP,
// INSTRUME, OBSERVER, OBJECT and FILTER by "Unknown". A missing DATE-OBS
// ("DATE-OBS tag missing") or an unreadable image size ("Image size") ends
// the program with the CFITSIO status.
std::string caption_text(fitsfile *fptr, int flip, int mode);

// The caption of caption_text written from the start of buf, cut to
// bufsize - 1 characters and always NUL-terminated (nothing written when
// bufsize is 0). Returns buf. Captions are a few hundred characters long;
// 10000 is ample.
char *get_caption(fitsfile *fptr, char *buf, size_t bufsize, int flip, int mode);
