/*
 * Resamples, crops and thresholds float planes stored row by row, with pixel (x, y) at x + y *
 * naxes[0]. binning and crop_image build a new plane, free the one passed in and return the new
 * one, so the caller must take the returned pointer and drop the old one. fit_gradient writes its
 * result back into the plane it was given. Fill values and thresholds come from median and sky
 * statistics of the stats helpers.
 */
#include "imgcore/geometry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imgcore/arith.h"
#include "imgcore/filters.h"
#include "imgcore/plane.h"
#include "imgcore/stats.h"

float *binning(float *plane, long naxes[2], int factor)
{
    if (factor < 1) {
        fprintf(stderr, "Binning factor must be at least 1\n");
        return nullptr;
    }
    // Integer division drops partial blocks: w 101 with factor 2 gives ow 50, so column 100 never
    // reaches the output.
    long b = factor, ow = naxes[0] / b, oh = naxes[1] / b, w = naxes[0];
    long out_naxes[2] = {ow, oh};
    long n = plane_size(out_naxes);
    float *out = new_plane(n, true);
    if (out == nullptr) {
        fprintf(stderr, "Cannot allocated binned memory buffer\n");
        return nullptr;
    }
    float area = (float)(b * b);
    for (long oy = 0; oy < oh; oy++) {
        for (long ox = 0; ox < ow; ox++) {
            float sum = 0.0f;
            for (long y = oy * b; y < oy * b + b; y++) {
                // Input rows are stepped with the input width w, not ow.
                const float *row = plane + y * w + ox * b;
                for (long x = 0; x < b; x++)
                    sum += row[x];
            }
            out[ox + oy * ow] = sum / area;
        }
    }
    // naxes changes only once the new plane is filled, so an early return leaves it as it was.
    naxes[0] = ow;
    naxes[1] = oh;
    free(plane);
    return out;
}

float *crop_image(float *plane, long centre[2], long out_naxes[2], long naxes[2], int flip)
{
    long ow = out_naxes[0], oh = out_naxes[1];
    long n = plane_size(out_naxes);
    float *out = new_plane(n);
    if (out == nullptr)
        return nullptr;
    float fill = -1.0f;
    bool have_fill = false;
    for (long i = 0; i < oh; i++) {
        for (long j = 0; j < ow; j++) {
            // ow 5 around centre x 100 reads x 98 to 102; an even ow 4 reads 98 to 101.
            long sx = centre[0] + j - ow / 2, sy = centre[1] + i - oh / 2;
            // With flip, output pixel (j, i) lands at (ow-1-j, oh-1-i), a 180 degree turn.
            long d = flip ? (ow - 1 - j) + (oh - 1 - i) * ow : j + i * ow;
            float *src = get_pixel(plane, sx, sy, naxes);
            // The median is taken once, at the first pixel get_pixel cannot supply; when every
            // pixel is found, fill's -1 is never written.
            if (src == nullptr && !have_fill) {
                fill = median(plane, (int)plane_size(naxes));
                have_fill = true;
            }
            out[d] = src != nullptr ? *src : fill;
        }
    }
    free(plane);
    return out;
}

int fit_gradient(float *plane, long naxes[2], int, int)
{
    FILTER *kernel = gen_filter(FILTER_GAUSS, 3.0);
    if (kernel == nullptr)
        return -1;
    float *smooth = filter(plane, naxes, kernel, 0);
    // The kernel is released before smooth is checked, so both paths free it.
    free(kernel->coeffs);
    free(kernel);
    if (smooth == nullptr)
        return -1;
    long n = plane_size(naxes);
    float sky = median(smooth, (int)n);
    float rms = rms_sky(smooth, naxes, sky, 18);
    int count1 = 0, count2 = 0;
    for (long i = 0; i < n; i++) {
        float v = smooth[i];
        if (v > sky + rms)
            count1++;
        // With sky 100 and rms 5, a value above 105 counts in count1 and one above 110 becomes
        // 3000.
        if (v > (rms + rms) + sky) {
            smooth[i] = 3000.0f;
            count2++;
        } else {
            smooth[i] = 1000.0f;
        }
    }
    printf("Iteration 1: sky = %.2f, rms = %.2f %ld %d %d\n", sky, rms, n, count1, count2);
    // smooth has the same n pixels, so it overwrites the caller's plane in place.
    memmove(plane, smooth, sizeof(float) * n);
    free(smooth);
    return 0;
}
