// The HDU that holds a frame's image, and how outputs store theirs.
//
//   open_image_readonly     an input opened on the HDU of its image, headers merged
//   name_without_brackets   an input's name without CFITSIO's [..] specifiers
//   create_image            ffcrim; ".fz" outputs tile-compressed, lossless
//   compress_if_fz          the compression of a ".fz" output asked of CFITSIO
#pragma once

#include <fitsio.h>

#include <string>

// Opens name read-only on the HDU that holds its image: a primary HDU
// without one (NAXIS 0, as in fpack's .fz files and multi-extension files)
// hands over to the first image extension, tile-compressed or not, unless
// the name picks an HDU itself ("[1]"). On an extension, found so or named,
// the primary's keywords count as the image's: when the primary has any
// beyond its structure, the image HDU is copied into memory (a compressed
// one as it is stored) with them added in front of its own, a keyword in
// both keeping the extension's value, so that every reader of keywords sees
// one merged header. Returns the file, or nullptr with *status set and
// CFITSIO's messages on its stack.
fitsfile *open_image_readonly(const char *name, int *status);

// name with a trailing CFITSIO extension or section specifier ("[1]",
// "[2:10,3:4]", "[sci][1:5,*]") taken off its last component: what an
// output named after an input is named after.
std::string name_without_brackets(const std::string &name);

// ffcrim for an output of create_new_fits. An output whose name ends in
// ".fz" is written tile-compressed and lossless: Rice for integer images,
// shuffled GZIP for float ones (Rice cannot hold floats unquantised).
int create_image(fitsfile *f, int bitpix, int naxis, long *naxes, int *status);

// Asks CFITSIO to compress the images of f losslessly when path ends in
// ".fz" (create_new_fits does it for its outputs; a writer of its own
// temporary file calls it with the final name).
void compress_if_fz(fitsfile *f, const std::string &path, int *status);

