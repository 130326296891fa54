// Plane geometry and the object map.
// binning and crop_image replace the caller's plane: the plane given is
// freed and its successor returned; fit_gradient works in place.
//
//   binning       factor x factor block means; naxes become the binned size
//   crop_image    a window of out_naxes around centre, optionally turned 180 degrees
//   fit_gradient  two-level map of where the smoothed frame stands above its sky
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

// Replaces the plane by 3000.0 where its sigma 3 Gaussian smoothing exceeds
// sky + 2 rms (sky the smoothed median, rms from rms_sky with border 18) and
// 1000.0 elsewhere, and prints "Iteration 1: sky = .., rms = .. n count1
// count2". The two trailing arguments are not used. Returns 0, or -1 with the
// plane untouched when the smoothing cannot be allocated.
int fit_gradient(float *plane, long naxes[2], int, int);
