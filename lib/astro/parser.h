// Target lists: small text files of sky positions to mark on an image.
//
//   parse_objectfile  every accepted line of a target list as an OBJECT array
//   read_objects      the same entries handed over one at a time, nothing collected
//
// One target per line, fields separated by white space, the first character
// the kind:
//   M name label RA Dec radius1 radius2 radius3 extra epoch ra_rate ra_accel dec_rate dec_accel
//   P label RA Dec extra radius1 radius2 radius3
//   <other> name label RA Dec radius1 radius2 radius3 extra
// RA is "h:m:s" or degrees, Dec "+d:m:s" / "-d:m:s" or degrees; the epoch is
// a Julian Date, the rates arcseconds per hour and per hour^2. Lines that
// start with '#', and lines shorter than two characters with their newline
// or holding only white space, are skipped. OBJECT and the position of an
// entry at a given time (ap_ra, ap_dec) come with astro/astro.h.
#pragma once

#include <cstdio>
#include <functional>

#include "astro/astro.h"

// Reads the open text stream file from its current position to its end
// (lines of any length) and returns a malloc'ed array of one OBJECT per
// accepted line in file order, storing their number in *count; the caller
// frees the array and closes the file. Numeric fields that are missing or
// do not read are 0 (as are the epoch and motion of all but kind M, and the
// name of kind P); a name or label longer than OBJECT_TEXT_LEN - 1
// characters is cut. A line whose RA or Dec is missing or does not read is
// left out with "Target list line %d skipped: %s\n" (line number from 1,
// reason) on standard error. No entries, a null file, or an array that
// cannot be allocated (reported as "Target list not read: out of memory\n")
// give null and a count of 0.
OBJECT *parse_objectfile(FILE *file, int *count);

// Reads file as parse_objectfile does (the same entries in the same order,
// the same lines skipped), but hands each entry to take as it is read, in
// one OBJECT that the next line reuses, rather than collecting them: a
// catalogue of any length reads in the memory of one entry. quiet leaves
// the skipped lines unreported. take returning false stops the reading.
// Returns the number of entries taken; -1 when take stopped it (or file is
// null).
long read_objects(FILE *file, bool quiet, const std::function<bool(const OBJECT &)> &take);
