#include "imgcore/color.h"

#include "imgcore/plane.h"

int XYZ_to_sRGB(float *R, float *G, float *B, const float *X, const float *Y, const float *Z,
                long naxes[2])
{
    long n = plane_size(naxes);
    // XYZ to linear sRGB, computed to seven digits from the chromaticities of
    // the primaries and the D65 white of IEC 61966-2-1:1999 (the standard
    // itself prints the matrix to four).
    for (long i = 0; i < n; i++) {
        double x = X[i], y = Y[i], z = Z[i];
        R[i] = (float)(3.2404542 * x - 1.5371385 * y - 0.4985314 * z);
        G[i] = (float)(-0.969266 * x + 1.8760108 * y + 0.041556 * z);
        B[i] = (float)(0.0556434 * x - 0.2040259 * y + 1.0572252 * z);
    }
    return 0;
}
