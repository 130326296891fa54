/*
 * Builds, for resampling frames onto an output grid, where each output pixel falls on a frame.
 * read_frame_wcs parses a header's celestial WCS through WCSLIB, and transform converts this
 * code's 0-based plane positions to and from WCSLIB's 1-based pixels. A map is either a grid of
 * nodes, computed through two WCSs or an affine transform, or a rigid move that is recomputed per
 * pixel; map_row turns either into one output row. rigid_from_map fits a rotation and shift to a
 * grid, and scale_wcs_cards rewrites reference keywords for a finer grid. Each FRAMEWCS filled by
 * read_frame_wcs must be released with free_frame_wcs.
 */
#include "register/grid.h"

#include <wcslib/wcs.h>
#include <wcslib/wcshdr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "fits/wcsguard.h"

namespace {

// Every informal convention WCSLIB reads, as the fits unit's queries parse
// a header: SIP distortions are among them.
const int RELAX_ALL = 0xFFFFF;

// Owns the string that ffcnvthdr2str allocates, so every return path of read_frame_wcs frees it.
struct HEADERTEXT {
    char *text = nullptr;
    int nkeys = 0;
    ~HEADERTEXT()
    {
        int status = 0;
        if (text != nullptr)
            fffree(text, &status);
    }
};

// Transforms n positions through WCSLIB in blocks, each element that fails
// set to NaN. to_sky: pixel -> world, else world -> pixel.
int transform(const FRAMEWCS *w, int n, const double *in, double *out, bool to_sky)
{
    // With no WCS, nothing is written to out and every position counts as failed.
    if (w == nullptr || w->wcs == nullptr)
        return n;
    wcsprm *p = w->wcs;
    int naxis = p->naxis;
    std::vector<double> a((size_t)naxis * n, 0.0), b(a.size()), c(a.size()), phi((size_t)n),
        theta((size_t)n);
    std::vector<int> stat((size_t)n);
    // Pixel input fills elements 0 and 1 and world input fills the WCS's longitude and latitude
    // elements; any further elements stay 0.
    int lng = to_sky ? 0 : p->lng, lat = to_sky ? 1 : p->lat;
    for (int k = 0; k < n; k++) {
        // The +1 turns 0-based plane positions into WCSLIB's 1-based pixels, and the -1 on output
        // undoes it.
        a[(size_t)k * naxis + lng] = in[2 * k] + (to_sky ? 1.0 : 0.0);
        a[(size_t)k * naxis + lat] = in[2 * k + 1] + (to_sky ? 1.0 : 0.0);
    }
    int s = to_sky ? wcsp2s(p, n, naxis, a.data(), b.data(), phi.data(), theta.data(), c.data(),
                            stat.data())
                   : wcss2p(p, n, naxis, a.data(), phi.data(), theta.data(), b.data(), c.data(),
                            stat.data());
    int failed = 0;
    int olng = to_sky ? p->lng : 0, olat = to_sky ? p->lat : 1;
    for (int k = 0; k < n; k++) {
        double u = c[(size_t)k * naxis + olng], v = c[(size_t)k * naxis + olat];
        // A whole-call status of 8 or 9 leaves each element to its own stat; any other nonzero
        // status marks every element bad.
        bool bad = (s != 0 && s != 8 && s != 9) || stat[(size_t)k] != 0 || !std::isfinite(u) ||
                   !std::isfinite(v);
        out[2 * k] = bad ? NAN : u - (to_sky ? 0.0 : 1.0);
        out[2 * k + 1] = bad ? NAN : v - (to_sky ? 0.0 : 1.0);
        failed += bad;
    }
    return failed;
}

long node_count(long size, long step)
{
    // Nodes sit at multiples of step, plus one that node_position clamps to size - 1, so the last
    // node always lies on the edge: size 100 and step 16 give 98 / 16 + 2 = 8 nodes, at 0, 16,
    // ..., 96 and 99.
    return size <= 1 ? 1 : (size - 2) / step + 2;
}

long node_position(long k, long step, long size)
{
    return std::min(k * step, size - 1);
}

bool start_grid(int scale, const long out_naxes[2], long step, PIXMAP *map)
{
    *map = PIXMAP{};
    map->kind = MAP_GRID;
    map->width = out_naxes[0];
    map->height = out_naxes[1];
    // Step and scale are clamped to at least 1, which keeps the divisions in map_row and
    // reference_position defined.
    map->step = step < 1 ? 1 : step;
    map->scale = scale < 1 ? 1 : scale;
    map->nx = node_count(map->width, map->step);
    map->ny = node_count(map->height, map->step);
    try {
        // The nodes are filled with NaN, so a node that no map writes reads as unplaced.
        map->x.assign((size_t)(map->nx * map->ny), NAN);
        map->y.assign(map->x.size(), NAN);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Reference plane position of output pixel i on a grid scale times finer,
// centres kept on centres.
double reference_position(long i, int scale)
{
    // At scale 2, output pixels 0 and 1 land at -0.25 and 0.25, and their mean is reference pixel
    // centre 0.
    return ((double)i + 0.5) / scale - 0.5;
}

}  // namespace

int read_frame_wcs(fitsfile *f, FRAMEWCS *w, std::string *why)
{
    *w = FRAMEWCS{};
    HEADERTEXT header;
    char xpix[] = "XPIXELSZ", ypix[] = "YPIXELSZ";
    char *excluded[2] = {xpix, ypix};
    int status = 0;
    // XPIXELSZ and YPIXELSZ are left out of the text that WCSLIB parses.
    if (ffcnvthdr2str(f, 1, excluded, 2, &header.text, &header.nkeys, &status)) {
        char text[FLEN_STATUS] = "";
        ffgerr(status, text);
        *why = std::string("cannot read the header: ") + text;
        return -1;
    }
    repair_for_wcslib(header.text, header.nkeys);
    int nreject = 0, nwcs = 0;
    wcsprm *wcs = nullptr;
    int s = wcspih(header.text, header.nkeys, RELAX_ALL, 0, &nreject, &nwcs, &wcs);
    if (s != 0) {
        *why = std::string("cannot parse its WCS: ") + wcshdr_errmsg[s];
        return -1;
    }
    // A header without a WCS, or with fewer than two axes, is not an error: the result is 1 with w
    // empty.
    if (nwcs < 1 || wcs->naxis < 2) {
        wcsvfree(&nwcs, &wcs);
        return 1;
    }
    s = wcsset(wcs);
    if (s != 0) {
        *why = std::string("cannot set up its WCS: ") +
               (s > 0 && s <= WCSERR_UNSET ? wcs_errmsg[s] : "unknown error");
        wcsvfree(&nwcs, &wcs);
        return -1;
    }
    // transform puts pixel values at elements 0 and 1 and world values at lng and lat, so both
    // celestial axes must be among the first two.
    if (!(wcs->lng >= 0 && wcs->lat >= 0 && wcs->lng < 2 && wcs->lat < 2)) {
        wcsvfree(&nwcs, &wcs);
        return 1;
    }
    // From here w owns the whole array of nwcs representations until free_frame_wcs.
    w->nwcs = nwcs;
    w->wcs = wcs;
    return 0;
}

void free_frame_wcs(FRAMEWCS *w)
{
    if (w->wcs != nullptr)
        wcsvfree(&w->nwcs, &w->wcs);
    *w = FRAMEWCS{};
}

int frame_pixel_to_sky(const FRAMEWCS *w, int n, const double *xy, double *sky)
{
    return transform(w, n, xy, sky, true);
}

int frame_sky_to_pixel(const FRAMEWCS *w, int n, const double *sky, double *xy)
{
    return transform(w, n, sky, xy, false);
}

int map_through_wcs(const FRAMEWCS *ref, const FRAMEWCS *frame, int scale,
                    const long out_naxes[2], long step, PIXMAP *map)
{
    if (!start_grid(scale, out_naxes, step, map))
        return -1;
    // Nodes are transformed one row at a time, and the three buffers of nx positions are reused
    // for each row.
    std::vector<double> xy((size_t)map->nx * 2), sky(xy.size()), pix(xy.size());
    for (long r = 0; r < map->ny; r++) {
        double y = reference_position(node_position(r, map->step, map->height), map->scale);
        for (long c = 0; c < map->nx; c++) {
            xy[2 * c] = reference_position(node_position(c, map->step, map->width), map->scale);
            xy[2 * c + 1] = y;
        }
        // The failure counts are ignored: a node that either transform cannot place arrives in pix
        // as NaN and is stored as NaN.
        frame_pixel_to_sky(ref, (int)map->nx, xy.data(), sky.data());
        frame_sky_to_pixel(frame, (int)map->nx, sky.data(), pix.data());
        for (long c = 0; c < map->nx; c++) {
            map->x[r * map->nx + c] = pix[2 * c];
            map->y[r * map->nx + c] = pix[2 * c + 1];
        }
    }
    return 0;
}

int map_through_affine(const double a[6], int scale, const long out_naxes[2], long step,
                       PIXMAP *map)
{
    if (!start_grid(scale, out_naxes, step, map))
        return -1;
    for (long r = 0; r < map->ny; r++) {
        double y = reference_position(node_position(r, map->step, map->height), map->scale);
        for (long c = 0; c < map->nx; c++) {
            double x = reference_position(node_position(c, map->step, map->width), map->scale);
            map->x[r * map->nx + c] = a[0] + a[1] * x + a[2] * y;
            map->y[r * map->nx + c] = a[3] + a[4] * x + a[5] * y;
        }
    }
    return 0;
}

void map_rigid(const COORD &c, int scale, const long out_naxes[2], PIXMAP *map)
{
    *map = PIXMAP{};
    map->kind = MAP_RIGID;
    map->width = out_naxes[0];
    map->height = out_naxes[1];
    map->rigid = c;
    // A rigid map has no nodes; map_row recomputes every pixel from rigid and scale.
    map->scale = scale < 1 ? 1 : scale;
}

// stack_images' sampling, operation for operation, so that the nearest
// pixels it picks are the ones picked here.
static void rigid_row(const PIXMAP *map, long j, double *x, double *y)
{
    const COORD &s = map->rigid;
    // Positions are i / scale, not the centred reference_position used by the grid maps.
    double y0 = (double)j / (double)map->scale;
    for (long i = 0; i < map->width; i++) {
        double xi = (double)i / (double)map->scale;
        // With no rotation the trigonometry is skipped and only the shift applies.
        if (s.rot != 0) {
            double dx = xi - s.xcentre, dy = y0 - s.ycentre;
            double r = std::sqrt(dx * dx + dy * dy);
            double a = std::atan2(dy, dx) + s.rot;
            x[i] = s.xcentre + r * std::cos(a) + s.xshift;
            y[i] = s.ycentre + r * std::sin(a) + s.yshift;
        } else {
            x[i] = xi + s.xshift;
            y[i] = y0 + s.yshift;
        }
    }
}

void map_row(const PIXMAP *map, long j, double *x, double *y)
{
    if (map->kind == MAP_RIGID) {
        rigid_row(map, j, x, y);
        return;
    }
    // r0 and r1 are the node rows that bracket j, and v is j's fraction between them. At step 16
    // and height 100, j = 98 gives rows 96 and 99 and v = 2/3.
    long r0 = std::min(j / map->step, map->ny - 1), r1 = std::min(r0 + 1, map->ny - 1);
    long p0 = node_position(r0, map->step, map->height), p1 = node_position(r1, map->step, map->height);
    double v = p1 > p0 ? (double)(j - p0) / (double)(p1 - p0) : 0.0;
    const double *x0 = &map->x[r0 * map->nx], *x1 = &map->x[r1 * map->nx];
    const double *y0 = &map->y[r0 * map->nx], *y1 = &map->y[r1 * map->nx];
    for (long c = 0; c < map->nx; c++) {
        long q0 = node_position(c, map->step, map->width);
        // The last node column covers only pixel width - 1: q1 = q0 + 1 and end = width, so u = 0
        // and b is never used.
        long q1 = c + 1 < map->nx ? node_position(c + 1, map->step, map->width) : q0 + 1;
        double ax = x0[c] + v * (x1[c] - x0[c]), ay = y0[c] + v * (y1[c] - y0[c]);
        double bx = ax, by = ay;
        if (c + 1 < map->nx) {
            bx = x0[c + 1] + v * (x1[c + 1] - x0[c + 1]);
            by = y0[c + 1] + v * (y1[c + 1] - y0[c + 1]);
        }
        long end = c + 1 < map->nx ? q1 : map->width;
        for (long i = q0; i < end; i++) {
            double u = (double)(i - q0) / (double)(q1 - q0);
            x[i] = ax + u * (bx - ax);
            y[i] = ay + u * (by - ay);
        }
    }
}

COORD rigid_from_map(const PIXMAP *map)
{
    COORD c{};
    // The rotation is about the centre of the output grid, (width - 1) / 2 and (height - 1) / 2.
    c.xcentre = (map->width - 1) / 2.0;
    c.ycentre = (map->height - 1) / 2.0;
    double mpx = 0, mpy = 0, mqx = 0, mqy = 0;
    long n = 0;
    auto each = [&](auto f) {
        for (long r = 0; r < map->ny; r++)
            for (long k = 0; k < map->nx; k++) {
                double qx = map->x[r * map->nx + k], qy = map->y[r * map->nx + k];
                // Node positions are used as reference positions, which holds only for a grid made
                // at scale 1.
                if (std::isfinite(qx) && std::isfinite(qy))
                    f((double)node_position(k, map->step, map->width),
                      (double)node_position(r, map->step, map->height), qx, qy);
            }
    };
    each([&](double px, double py, double qx, double qy) {
        mpx += px;
        mpy += py;
        mqx += qx;
        mqy += qy;
        n++;
    });
    // With no finite node, the result has type 1, the centre set and every other field 0.
    if (n == 0) {
        c.type = 1;
        return c;
    }
    mpx /= n;
    mpy /= n;
    mqx /= n;
    mqy /= n;
    double sxy = 0, sdot = 0;
    each([&](double px, double py, double qx, double qy) {
        double ax = px - mpx, ay = py - mpy, bx = qx - mqx, by = qy - mqy;
        sdot += ax * bx + ay * by;
        sxy += ax * by - ay * bx;
    });
    // The least-squares rotation of centred pairs is atan2 of the summed cross products over the
    // summed dot products.
    c.rot = std::atan2(sxy, sdot);
    // q = R (p - centre) + centre + shift, taken at the means.
    double dx = mpx - c.xcentre, dy = mpy - c.ycentre;
    c.xshift = mqx - c.xcentre - (std::cos(c.rot) * dx - std::sin(c.rot) * dy);
    c.yshift = mqy - c.ycentre - (std::sin(c.rot) * dx + std::cos(c.rot) * dy);
    return c;
}

// ---- the WCS of a finer grid ---------------------------------------------

namespace {

bool read_number(fitsfile *f, const char *key, double *v)
{
    int status = 0;
    // Marks the CFITSIO error stack and clears back to the mark, so a missing keyword leaves no
    // message behind.
    ffpmrk();
    ffgky(f, TDOUBLE, key, v, nullptr, &status);
    ffcmrk();
    return status == 0;
}

std::string card(const char *key, double v)
{
    char text[96];
    // The key is padded to the 8 columns of a FITS keyword, and the value is written to 15
    // significant digits.
    snprintf(text, sizeof text, "%-8s= %.15G", key, v);
    return text;
}

}  // namespace

std::vector<std::string> scale_wcs_cards(fitsfile *f, int scale, bool centred)
{
    std::vector<std::string> cards;
    // At scale 1 the reference WCS already fits, so no cards are needed.
    if (scale == 1)
        return cards;
    double s = scale, v = 0;
    for (const char *key : {"CRPIX1", "CRPIX2"})
        if (read_number(f, key, &v))
            cards.push_back(card(key, centred ? s * (v - 0.5) + 0.5 : s * (v - 1.0) + 1.0));
    for (const char *key : {"CD1_1", "CD1_2", "CD2_1", "CD2_2", "CDELT1", "CDELT2"})
        if (read_number(f, key, &v))
            cards.push_back(card(key, v / s));
    // SIP terms act on pixel offsets from CRPIX: u = u' / s turns A_p_q into
    // A_p_q s^(1-p-q), and the inverse terms alike.
    for (const char *poly : {"A", "B", "AP", "BP"}) {
        double order = 0;
        // A polynomial without an _ORDER keyword, or with an order outside 0 to 9, is skipped.
        if (!read_number(f, (std::string(poly) + "_ORDER").c_str(), &order) || order < 0 ||
            order > 9)
            continue;
        for (int p = 0; p <= (int)order; p++)
            for (int q = 0; p + q <= (int)order; q++) {
                std::string key = std::string(poly) + "_" + std::to_string(p) + "_" + std::to_string(q);
                if (read_number(f, key.c_str(), &v))
                    cards.push_back(card(key.c_str(), v * std::pow(s, 1 - p - q)));
            }
    }
    return cards;
}
