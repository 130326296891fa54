#include "stars/stars.h"

// sep.h declares C functions without extern "C" and uses size_t without
// including its header.
#include <cstddef>
extern "C" {
#include <sep.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "imgcore/plane.h"

namespace {

// sep's status for a pixel stack too small for the objects of a plane
// (PIXSTACK_FULL in its sources); the stack is grown and the plane tried
// again.
constexpr int SEP_PIXSTACK_FULL = 2;
constexpr size_t PIXSTACK_MAX = (size_t)1 << 26;

// Source Extractor's default smoothing kernel, the one its manual gives for
// seeing of 2 to 3 pixels.
const float kernel3x3[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};

bool settings_in_range(const STARFIND *how)
{
    return how != nullptr && how->threshold > 0 && std::isfinite(how->threshold) &&
           how->min_area >= 1 && how->tile >= 8 && how->edge >= 0 &&
           !std::isnan(how->saturation);
}

// A plane of floats freed at scope end.
struct PLANE_COPY {
    float *p = nullptr;
    ~PLANE_COPY() { free(p); }
};

// The plane copied for sep (which subtracts the background in place), its
// non-finite pixels set to 0 and masked (mask left empty when there are
// none). Returns how many were masked, or -1 when memory runs out.
long copy_and_mask(const float *plane, long n, PLANE_COPY &data, std::vector<uint8_t> &mask)
{
    data.p = new_plane(n);
    if (data.p == nullptr)
        return -1;
    memcpy(data.p, plane, n * sizeof(float));
    long masked = 0;
    for (long i = 0; i < n; i++) {
        if (!std::isfinite(data.p[i])) {
            if (mask.empty())
                mask.assign(n, 0);
            data.p[i] = 0.0f;
            mask[i] = 1;
            masked++;
        }
    }
    return masked;
}

sep_image sep_view(const float *data, const std::vector<uint8_t> &mask, const long naxes[2])
{
    sep_image im{};
    im.data = data;
    im.mask = mask.empty() ? nullptr : mask.data();
    im.dtype = SEP_TFLOAT;
    im.mdtype = SEP_TBYTE;
    im.w = (int)naxes[0];
    im.h = (int)naxes[1];
    im.maskthresh = 0.0;
    im.noise_type = SEP_NOISE_NONE;
    return im;
}

// sep_extract with a pixel stack grown until a crowded plane fits.
int extract(const sep_image *im, const STARFIND *how, sep_catalog **cat)
{
    // sep's own default, or the plane's pixels when there are fewer (no
    // object can hold more): sep allocates its stack on every call, and a
    // larger one costs its page faults.
    size_t stack = std::min<size_t>(300000, std::max<size_t>(1024, (size_t)im->w * (size_t)im->h));
    for (;;) {
        sep_set_extract_pixstack(std::min(stack, PIXSTACK_MAX));
        int status = sep_extract(im, (float)how->threshold, SEP_THRESH_REL, how->min_area,
                                 kernel3x3, 3, 3, SEP_FILTER_CONV, 32, 0.005, 1, 1.0, cat);
        if (status != SEP_PIXSTACK_FULL || stack >= PIXSTACK_MAX)
            return status;
        stack *= 4;
    }
}

bool at_edge(const sep_catalog *c, int i, const long naxes[2], int edge)
{
    return c->xmin[i] < edge || c->ymin[i] < edge || c->xmax[i] >= naxes[0] - edge ||
           c->ymax[i] >= naxes[1] - edge;
}

// The raw pixels decide saturation: the background-subtracted peak of a
// star on a bright sky lies below the level at which the sensor clipped.
bool saturated(const sep_catalog *c, int i, const float *plane, double level)
{
    if (level <= 0)
        return false;
    for (int k = 0; k < c->npix[i]; k++)
        if (plane[c->pix[i][k]] >= level)
            return true;
    return false;
}

STAR star_of(const sep_catalog *c, int i)
{
    STAR s{};
    s.x = c->x[i];
    s.y = c->y[i];
    s.flux = c->flux[i];
    s.peak = c->peak[i];
    s.a = c->a[i];
    s.b = c->b[i];
    s.npix = c->npix[i];
    return s;
}

bool brighter(const STAR &p, const STAR &q)
{
    if (p.flux != q.flux)
        return p.flux > q.flux;
    return p.y != q.y ? p.y < q.y : p.x < q.x;  // a fixed order for equal fluxes
}

int fill_list(const sep_catalog *cat, const float *plane, const long naxes[2],
              const STARFIND *how, STARLIST *list)
{
    std::vector<STAR> kept;
    for (int i = 0; i < cat->nobj; i++) {
        if (at_edge(cat, i, naxes, how->edge)) {
            list->dropped_edge++;
        } else if (saturated(cat, i, plane, how->saturation)) {
            list->dropped_saturated++;
        } else if (std::isfinite(cat->x[i]) && std::isfinite(cat->y[i]) && cat->flux[i] > 0) {
            kept.push_back(star_of(cat, i));
        }
    }
    std::sort(kept.begin(), kept.end(), brighter);
    if (how->max_stars > 0 && (long)kept.size() > how->max_stars)
        kept.resize(how->max_stars);
    if (kept.empty())
        return 0;
    list->stars = (STAR *)malloc(kept.size() * sizeof(STAR));
    if (list->stars == nullptr)
        return STARS_NO_MEMORY;
    memcpy(list->stars, kept.data(), kept.size() * sizeof(STAR));
    list->n = (long)kept.size();
    return 0;
}

int detect(const float *plane, const long naxes[2], const STARFIND *how, STARLIST *list)
{
    long n = naxes[0] * naxes[1];
    PLANE_COPY data;
    std::vector<uint8_t> mask;
    long masked = copy_and_mask(plane, n, data, mask);
    if (masked < 0)
        return STARS_NO_MEMORY;
    if (masked == n)
        return STARS_BAD_INPUT;
    sep_image im = sep_view(data.p, mask, naxes);
    int tile = (int)std::min<long>(how->tile, std::max(naxes[0], naxes[1]));
    sep_bkg *bkg = nullptr;
    int status = sep_background(&im, tile, tile, 3, 3, 0.0, &bkg);
    if (status != 0)
        return status;
    list->background = sep_bkg_global(bkg);
    list->noise = sep_bkg_globalrms(bkg);
    status = sep_bkg_subarray(bkg, data.p, SEP_TFLOAT);
    sep_bkg_free(bkg);
    if (status != 0)
        return status;
    if (!(list->noise > 0))
        return 0;  // a plane without noise has no background to rise above
    im.noiseval = list->noise;
    im.noise_type = SEP_NOISE_STDDEV;
    sep_catalog *cat = nullptr;
    status = extract(&im, how, &cat);
    if (status == 0)
        status = fill_list(cat, plane, naxes, how, list);
    sep_catalog_free(cat);
    return status;
}

}  // namespace

STARFIND default_starfind()
{
    STARFIND how{};
    how.threshold = 2.5;
    how.min_area = 5;
    how.tile = 128;
    how.saturation = 0.0;
    how.edge = 3;
    how.max_stars = 0;
    return how;
}

int find_stars(const float *plane, const long naxes[2], const STARFIND *how, STARLIST *list)
{
    *list = STARLIST{};
    if (plane == nullptr || naxes[0] < 3 || naxes[1] < 3 || naxes[0] > INT_MAX ||
        naxes[1] > INT_MAX || naxes[0] > INT_MAX / naxes[1] || !settings_in_range(how))
        return STARS_BAD_INPUT;
    int status;
    try {
        status = detect(plane, naxes, how, list);
    } catch (const std::bad_alloc &) {
        status = STARS_NO_MEMORY;
    }
    if (status != 0) {
        free_stars(list);
        *list = STARLIST{};
    }
    return status;
}

void free_stars(STARLIST *list)
{
    free(list->stars);
    list->stars = nullptr;
    list->n = 0;
}

const char *find_stars_error(int code)
{
    static char text[128];
    switch (code) {
    case 0: return "";
    case STARS_BAD_INPUT:
        return "the plane is too small, too large or has no finite pixel, or a setting is out "
               "of range";
    case STARS_NO_MEMORY: return "out of memory";
    default:
        // sep writes at most 60 characters and the terminating null.
        sep_get_errmsg(code, text);
        return text;
    }
}
