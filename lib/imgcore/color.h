// Colour-space conversion of image planes.
//
//   XYZ_to_sRGB  CIE XYZ tristimulus planes to linear sRGB (D65) planes
#pragma once

// Fills R, G and B (naxes[0] x naxes[1] floats each, allocated by the
// caller) from X, Y and Z of the same size with the XYZ-to-linear-sRGB
// matrix, in double precision, each sum formed left to right. No gamma
// curve, no scaling, no clipping: the results are in the units of the
// inputs. Returns 0.
int XYZ_to_sRGB(float *R, float *G, float *B, const float *X, const float *Y, const float *Z,
                long naxes[2]);
