// Header keyword helpers on an open FITS file owned by the caller.
// Each uses a CFITSIO status of its own, prints nothing and leaves nothing
// on CFITSIO's message stack.
//
//   change_bin_key     multiplies the binning keywords by a factor (creates missing ones)
//   delete_keys        deletes keywords in order, stopping at the first missing one
//   delete_WCS         delete_keys over the classic WCS keywords
//   get_sensor_temp    CCD-TEMP or TEMPERAT, 999.0 when neither is readable
//   get_mountpointing  pointing from the TPOINT comment, else from RA and DEC
#pragma once

#include <fitsio.h>

// XBINNING, CCDXBIN, YBINNING and CCDYBIN are multiplied by factor; a missing
// one is created with the value factor. Returns the status of the last write.
int change_bin_key(fitsfile *f, int factor);

// Deletes names[0..n-1]; the first missing keyword ends the deletions and its
// status (KEY_NO_EXIST) is returned. 0 when all were deleted or n <= 0.
int delete_keys(fitsfile *f, const char **names, int n);

int delete_WCS(fitsfile *f);

// Sensor temperature in degrees Celsius, or 999.0.
double get_sensor_temp(fitsfile *f);

// Telescope pointing in radians. The first record containing "TPOINT" is read
// as "<key> TPOINT hh mm ss.s sdd mm ss ..." (the sign character is required);
// without one, or when it does not scan completely, the string keywords RA
// ("hh mm ss") and DEC ("dd mm ss") are used. Returns 0, or -1 with both
// angles 0.0 when neither source is complete.
int get_mountpointing(fitsfile *f, double *ra, double *dec);
