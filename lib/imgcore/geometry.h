// Plane geometry: block-mean binning and cropping around a centre.
// Both replace the caller's plane: the plane given is freed and its
// successor returned.
//
//   binning      factor x factor block means; naxes become the binned size
//   crop_image   a window of out_naxes around centre, optionally turned 180 degrees
#pragma once

// Returns the binned plane (partial blocks at the right and bottom are
// dropped) and sets naxes to (w / factor, h / factor). When the new plane
// cannot be allocated, or factor < 1, prints a message and returns null with
// the caller's plane and naxes untouched.
float *binning(float *plane, long naxes[2], int factor);

// Returns the out_naxes[0] x out_naxes[1] window whose centre pixel
// (out_naxes / 2) is centre; pixels outside the input take the input's
// median. With flip nonzero the window is turned by 180 degrees.
float *crop_image(float *plane, long centre[2], long out_naxes[2], long naxes[2], int flip);
