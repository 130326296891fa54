/*
 * Demosaics raw Bayer planes and recognises cameras by frame size. debayer_all walks the plane row
 * by row. Border rows, narrow planes and the first and last column of each row go through
 * store_edge, which averages only the neighbours that get_pixel finds. Interior pixels go through
 * colours_inside with plain pointer offsets. Both paths end in store, which scales the colours and
 * writes them to whichever output planes are non-null. debayer_LRGB runs debayer_all into four
 * temporary planes and copies one of them back, and debayer_superpix averages each 2 x 2 block by
 * the letters of a pattern string.
 */
#include "bayer/bayer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imgcore/arith.h"
#include "imgcore/plane.h"

namespace {

// Site codes of the raw pixels.
enum SITE { RED_SITE = 0, GREEN_RED_VERTICAL = 1, GREEN_RED_HORIZONTAL = 2, BLUE_SITE = 3 };

// Site codes indexed by (x & 1) + 2 * (y & 1): top-left, top-right, bottom-left, bottom-right of
// each 2 x 2 cell.
const int layout_rggb[4] = {0, 2, 1, 3};
const int layout_bggr[4] = {3, 1, 2, 0};
const int layout_gbrg[4] = {1, 3, 0, 2};

// CAMERA_GROUP2 shares the RGGB table; every other value except CAMERA_BGGR, CAMERA_UNRECOGNISED
// included, falls to GBRG.
const int *layout_of(CAMERA camera)
{
    switch (camera) {
    case CAMERA_GROUP2:
    case CAMERA_RGGB: return layout_rggb;
    case CAMERA_BGGR: return layout_bggr;
    default: return layout_gbrg;
    }
}

int pix_filter(long x, long y, CAMERA camera)
{
    // For example, x = 3 and y = 2 give index 1, the top-right entry, which is
    // GREEN_RED_HORIZONTAL for RGGB.
    return layout_of(camera)[(x & 1) + 2 * (y & 1)];
}

// Mean of the neighbours at the given offsets that lie inside the plane,
// summed in single precision in the order given; 0 when none does.
float mean_of(float *raw, long naxes[2], long x, long y, const int (*offsets)[2], int n)
{
    float sum = 0.0f;
    int found = 0;
    for (int i = 0; i < n; i++) {
        float *p = get_pixel(raw, x + offsets[i][0], y + offsets[i][1], naxes);
        if (p != nullptr) {
            sum += *p;
            found++;
        }
    }
    return found ? sum / (float)found : 0.0f;
}

const int direct[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};  // left, right, above, below
// The order (-1,+1), (-1,-1), (+1,+1), (+1,-1) matches the diag sum in colours_inside, so both
// paths round identically.
const int diagonal[4][2] = {{-1, 1}, {-1, -1}, {1, 1}, {1, -1}};
const int horizontal[2][2] = {{-1, 0}, {1, 0}};
const int vertical[2][2] = {{0, -1}, {0, 1}};

struct RGB {
    float r, g, b;
};

// The three colours at one raw pixel, from whatever neighbours exist.
RGB colours_at_edge(float *raw, long naxes[2], long x, long y, int site)
{
    // x and y must lie inside the plane; only the neighbours are bounds-checked.
    float self = raw[x + y * naxes[0]];
    switch (site) {
    case RED_SITE:
        return {self, mean_of(raw, naxes, x, y, direct, 4), mean_of(raw, naxes, x, y, diagonal, 4)};
    case GREEN_RED_VERTICAL:
        return {mean_of(raw, naxes, x, y, vertical, 2), self,
                mean_of(raw, naxes, x, y, horizontal, 2)};
    case GREEN_RED_HORIZONTAL:
        return {mean_of(raw, naxes, x, y, horizontal, 2), self,
                mean_of(raw, naxes, x, y, vertical, 2)};
    default:
        return {mean_of(raw, naxes, x, y, diagonal, 4), mean_of(raw, naxes, x, y, direct, 4), self};
    }
}

// The same for a pixel whose eight neighbours all exist, without bounds
// tests; the sums keep the edge version's order, so the values are equal.
inline RGB colours_inside(const float *p, long w, int site)
{
    // The divisors 4.0f and 2.0f equal mean_of's (float)found when every neighbour exists.
    float cross = (((p[-1] + p[1]) + p[-w]) + p[w]) / 4.0f;
    float diag = (((p[w - 1] + p[-w - 1]) + p[w + 1]) + p[-w + 1]) / 4.0f;
    float horiz = (p[-1] + p[1]) / 2.0f;
    float vert = (p[-w] + p[w]) / 2.0f;
    switch (site) {
    case RED_SITE: return {*p, cross, diag};
    case GREEN_RED_VERTICAL: return {vert, *p, horiz};
    case GREEN_RED_HORIZONTAL: return {horiz, *p, vert};
    default: return {diag, cross, *p};
    }
}

struct OUTPUT {
    float *red, *green, *blue, *lum;
    float red_scale, green_scale, blue_scale;
};

inline void store(const OUTPUT &o, long i, RGB c)
{
    float r = c.r * o.red_scale, g = c.g * o.green_scale, b = c.b * o.blue_scale;
    if (o.red)
        o.red[i] = r;
    if (o.green)
        o.green[i] = g;
    if (o.blue)
        o.blue[i] = b;
    if (o.lum)
        o.lum[i] = (float)((double)b * 0.25 + ((double)r * 0.25 + (double)g * 0.5));
}

void store_edge(const OUTPUT &o, float *raw, long naxes[2], long x, long y, CAMERA camera)
{
    store(o, x + y * naxes[0], colours_at_edge(raw, naxes, x, y, pix_filter(x, y, camera)));
}

}  // namespace

CAMERA camera_type(long naxes[2])
{
    static const struct {
        long width, height;
        CAMERA camera;
    } known[] = {
        {2744, 1836, CAMERA_GROUP2}, {2816, 1872, CAMERA_GROUP1}, {3840, 2160, CAMERA_GROUP1},
        {4144, 2822, CAMERA_GROUP1}, {4256, 2848, CAMERA_GROUP1}, {5202, 3465, CAMERA_GROUP2},
        {5208, 3476, CAMERA_GROUP3}, {5496, 3672, CAMERA_GROUP2},
    };
    for (const auto &k : known)
        if (k.width == naxes[0] && k.height == naxes[1])
            return k.camera;
    fprintf(stderr, "Camera frame size not recognised %ld x %ld\n", naxes[0], naxes[1]);
    return CAMERA_UNRECOGNISED;
}

int debayer_all(float *raw, long naxes[2], CAMERA camera, float *red, float *green, float *blue,
                float *lum, float red_scale, float green_scale, float blue_scale)
{
    // Luminance is dropped unless all three colour planes are given, since store derives it from
    // all three.
    OUTPUT o = {red, green, blue, (red && green && blue) ? lum : nullptr,
                red_scale, green_scale, blue_scale};
    long w = naxes[0], h = naxes[1];
    if (plane_size(naxes) == 0)
        return 0;
    const int *layout = layout_of(camera);
    for (long y = 0; y < h; y++) {
        // The top and bottom rows, and every row narrower than three pixels, take the
        // bounds-checked path for every pixel; a width of 1 would otherwise store column 0 twice.
        if (y == 0 || y == h - 1 || w < 3) {
            for (long x = 0; x < w; x++)
                store_edge(o, raw, naxes, x, y, camera);
            continue;
        }
        // Interior pixels of the row have all eight neighbours.
        const int *sites = layout + 2 * (y & 1);
        store_edge(o, raw, naxes, 0, y, camera);
        for (long x = 1; x < w - 1; x++) {
            long i = x + y * w;
            store(o, i, colours_inside(raw + i, w, sites[x & 1]));
        }
        store_edge(o, raw, naxes, w - 1, y, camera);
    }
    return 0;
}

float **debayer_superpix(float *raw, long naxes[2], const char *pattern)
{
    // Only the first four characters are read; a longer pattern is accepted and the rest ignored.
    if (pattern == nullptr || strnlen(pattern, 4) < 4)
        return nullptr;
    // Integer halving drops the last column or row of an odd-sized plane; w stays the full raw
    // width for addressing.
    long ow = naxes[0] / 2, oh = naxes[1] / 2, w = naxes[0];
    long half[2] = {ow, oh};
    long n = plane_size(half);
    float **planes = static_cast<float **>(calloc(4, sizeof(float *)));
    for (int c = 0; planes != nullptr && c < 4; c++) {
        planes[c] = new_plane(n);
        // When a plane cannot be made, the planes made so far and the array are freed, and the
        // null array ends the loop.
        if (planes[c] == nullptr) {
            for (int k = 0; k < c; k++)
                free(planes[k]);
            free(planes);
            planes = nullptr;
        }
    }
    if (planes == nullptr)
        return nullptr;
    for (long i = 0; i < oh; i++) {
        for (long j = 0; j < ow; j++) {
            const float *top = raw + 2 * j + 2 * i * w;
            float v[4] = {top[0], top[1], top[w], top[w + 1]};
            float all = 0.0f, r = 0.0f, g = 0.0f, b = 0.0f;
            int nr = 0, ng = 0, nb = 0;
            // Letters other than R, G and B still count towards the block mean in plane 0.
            for (int k = 0; k < 4; k++) {
                all += v[k];
                if (pattern[k] == 'R') {
                    r += v[k];
                    nr++;
                } else if (pattern[k] == 'G') {
                    g += v[k];
                    ng++;
                } else if (pattern[k] == 'B') {
                    b += v[k];
                    nb++;
                }
            }
            long o = j + i * ow;
            planes[0][o] = all / 4.0f;
            // A colour absent from the pattern gives 0 / 0, a NaN; for "RGGB", green is the mean
            // of the two middle pixels.
            planes[1][o] = r / (float)nr;
            planes[2][o] = g / (float)ng;
            planes[3][o] = b / (float)nb;
        }
    }
    return planes;
}

int debayer_LRGB(float *plane, long naxes[2], char channel, CAMERA camera)
{
    const char *channels = "LRGB";
    // A zero channel is excluded because strchr would otherwise match the string's terminator.
    const char *at = channel ? strchr(channels, channel) : nullptr;
    long n = plane_size(naxes);
    if (at == nullptr || n == 0)
        return 0;
    // The planes are ordered L, R, G, B like channels, so at - channels indexes them. They can
    // stay uninitialised because debayer_all writes every pixel of each one.
    std::unique_ptr<float[]> planes[4];
    for (auto &p : planes)
        p = std::make_unique_for_overwrite<float[]>(n);
    debayer_all(plane, naxes, camera, planes[1].get(), planes[2].get(), planes[3].get(),
                planes[0].get(), 1.0f, 1.0f, 1.0f);
    memcpy(plane, planes[at - channels].get(), sizeof(float) * n);
    return 0;
}
