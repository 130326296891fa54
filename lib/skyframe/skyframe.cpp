/*
 * Makes synthetic star frames whose true WCS is known. query_index_stars runs query-starkd once
 * per index file into a scratch directory, reads each table back and drops repeats.
 * add_field_stars scatters extra stars by inverting the gnomonic projection of random plane
 * positions. render_sky projects each star with sky_to_plane, spreads its flux as a
 * pixel-integrated Gaussian and adds sky and seeded noise; write_sky_frame stores the result as
 * 16-bit FITS. view_cd and crpix are shared by the projection, its inverse and view_wcs_cards, so
 * the written WCS describes the plane as rendered.
 */
#include "skyframe/skyframe.h"

#include <dirent.h>
#include <fitsio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "imgcore/plane.h"
#include "imgcore/program.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180.0;

// splitmix64 (Steele, Lea & Flood 2014): small, fast and the same on every
// machine, so a frame is rendered alike wherever a test runs.
struct RNG {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // The shift keeps 53 bits, and the added half keeps the result above 0, so the logarithm in
    // gauss stays finite.
    double uniform() { return ((next() >> 11) + 0.5) / 9007199254740992.0; }
    // A generator whose stream shares nothing with the streams of nearby
    // seeds: a state of seed * step + c would give seed + 1 the stream of
    // seed one draw on, so the state is the seed's own first output.
    static RNG seeded(uint64_t seed)
    {
        RNG first{seed};
        return RNG{first.next()};
    }
    // Box-Muller; one of the pair is enough here.
    double gauss() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2 * PI * uniform()); }
};

// The CD matrix of the view, degrees per pixel: the +y axis points roll
// degrees east of north and east lies to the left of north (the sky as seen,
// not mirrored).
void view_cd(const SKYVIEW *v, double cd[2][2])
{
    // Roll 0 at 3 arcseconds per pixel gives s = 1/1200 degree and CD = ((-s, 0), (0, s)): +x runs
    // west and +y north. Roll 90 gives ((0, s), (s, 0)), so +y then points east. The determinant
    // is -s squared.
    double s = v->scale / 3600.0, c = std::cos(v->roll * D2R), n = std::sin(v->roll * D2R);
    cd[0][0] = -s * c;
    cd[0][1] = s * n;
    cd[1][0] = s * n;
    cd[1][1] = s * c;
}

// FITS (1-based) reference pixel: the plane centre.
double crpix(long n)
{
    // A plane 512 pixels wide gives 256.5, the point between 0-based pixels 255 and 256.
    return n / 2.0 + 0.5;
}

int read_column(fitsfile *f, int col, long rows, std::vector<double> &out, int *status)
{
    // Sized to rows before the read, so callers may index every row even when rows is 0 and the
    // read is skipped.
    out.assign(rows, 0.0);
    double nul = 0;
    int anynul = 0;
    if (rows > 0)
        ffgcv(f, TDOUBLE, col, 1, 1, rows, &nul, out.data(), &anynul, status);
    return *status;
}

// The column whose name starts with MAG, or 0.
int magnitude_column(fitsfile *f)
{
    int ncols = 0, status = 0;
    ffgncl(f, &ncols, &status);
    for (int c = 1; c <= ncols; c++) {
        char key[FLEN_KEYWORD], name[FLEN_VALUE] = "";
        snprintf(key, sizeof key, "TTYPE%d", c);
        int s = 0;
        if (ffgkys(f, key, name, nullptr, &s) == 0 && strncmp(name, "MAG", 3) == 0)
            return c;
    }
    return 0;
}

bool same_star(const SKYSTAR &a, const SKYSTAR &b)
{
    // The RA difference is scaled by cos(dec) to make it an angle on the sky. Both offsets must be
    // under 0.1 arcsecond.
    double dra = (a.ra - b.ra) * std::cos(a.dec * D2R), ddec = a.dec - b.dec;
    return std::fabs(ddec) * 3600 < 0.1 && std::fabs(dra) * 3600 < 0.1;
}

std::vector<std::string> index_files(const char *dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("index-", 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".fits") == 0)
            names.push_back(std::string(dir) + "/" + n);
    }
    closedir(d);
    // Sorted because readdir's order is unspecified, so the files are queried, and their tables
    // numbered, alike on every run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string number(double v)
{
    char text[40];
    snprintf(text, sizeof text, "%.12g", v);
    return text;
}

// The fraction of a pixel-integrated Gaussian of the given sigma centred
// at c that falls on pixel i.
double pixel_share(long i, double c, double sigma)
{
    double k = 1.0 / (sigma * std::sqrt(2.0));
    // Pixel i covers i - 0.5 .. i + 0.5, and the difference of the error functions is the
    // Gaussian's integral over it. The shares over all pixels of a line sum to 1.
    return 0.5 * (std::erf((i + 0.5 - c) * k) - std::erf((i - 0.5 - c) * k));
}

void add_star(float *plane, long w, long h, double x, double y, double flux, double sigma)
{
    // The window reaches ceil(5 sigma) + 1 pixels each way: sigma 1.06 gives 7, a 15 x 15 box, cut
    // to the plane. A star whose box misses the plane adds nothing.
    long r = (long)std::ceil(5 * sigma) + 1;
    long x0 = std::max(0L, (long)std::floor(x) - r), x1 = std::min(w - 1, (long)std::floor(x) + r);
    long y0 = std::max(0L, (long)std::floor(y) - r), y1 = std::min(h - 1, (long)std::floor(y) + r);
    if (x0 > x1 || y0 > y1)
        return;
    // The Gaussian is separable: the column shares are computed once, and each row scales them by
    // its own share times the flux.
    std::vector<double> gx(x1 - x0 + 1);
    for (long i = x0; i <= x1; i++)
        gx[i - x0] = pixel_share(i, x, sigma);
    for (long j = y0; j <= y1; j++) {
        double gy = flux * pixel_share(j, y, sigma);
        for (long i = x0; i <= x1; i++)
            plane[i + j * w] += (float)(gy * gx[i - x0]);
    }
}

}  // namespace

SKYVIEW default_skyview()
{
    SKYVIEW v{};
    v.ra = 0;
    v.dec = 0;
    v.scale = 3.0;
    v.roll = 0;
    v.width = 512;
    v.height = 384;
    v.fwhm = 2.5;
    v.sky = 1000;
    v.read_noise = 5;
    v.gain = 1;
    v.zero_point = 23;
    v.saturation = 65535;
    v.seed = 1;
    return v;
}

int read_starkd_table(const char *path, std::vector<SKYSTAR> *stars)
{
    fitsfile *f = nullptr;
    int status = 0, hdutype = 0, ra_col = 0, dec_col = 0;
    long rows = 0;
    std::vector<double> ra, dec, mag;
    // Each call runs only while the previous ones succeeded. HDU 2 is the first extension, and RA
    // and DEC are found whatever their case.
    if (ffopen(&f, path, READONLY, &status) == 0 && ffmahd(f, 2, &hdutype, &status) == 0 &&
        ffgnrw(f, &rows, &status) == 0 && ffgcno(f, CASEINSEN, (char *)"RA", &ra_col, &status) == 0 &&
        ffgcno(f, CASEINSEN, (char *)"DEC", &dec_col, &status) == 0 &&
        read_column(f, ra_col, rows, ra, &status) == 0 &&
        read_column(f, dec_col, rows, dec, &status) == 0) {
        int m = magnitude_column(f);
        if (m > 0)
            read_column(f, m, rows, mag, &status);
        else
            mag.assign(rows, 12.0);
    }
    // Closing uses its own status, so the first error's status stays the return value.
    int close_status = 0;
    if (f != nullptr)
        ffclos(f, &close_status);
    ffcmsg();
    if (status != 0)
        return status;
    for (long i = 0; i < rows; i++)
        stars->push_back(SKYSTAR{ra[i], dec[i], mag[i]});
    return 0;
}

int query_index_stars(const char *index_dir, double ra, double dec, double radius,
                      std::vector<SKYSTAR> *stars, std::string *why)
{
    std::vector<std::string> files = index_files(index_dir);
    if (files.empty()) {
        *why = std::string("no index files (index-*.fits) in ") + index_dir;
        return -1;
    }
    SCRATCHDIR scratch;
    if (make_scratch_dir(&scratch, "skyframe") != 0) {
        *why = std::string("cannot make a scratch directory: ") + strerror(errno);
        return -1;
    }
    std::vector<SKYSTAR> found;
    int result = 0;
    // The loop stops at the first failed file. Each file writes its own table: stars0.fits,
    // stars1.fits and so on.
    for (size_t k = 0; k < files.size() && result == 0; k++) {
        std::string table = scratch.path + "/stars" + std::to_string(k) + ".fits";
        PROGRAMRUN run = run_program({"query-starkd", "-r", number(ra), "-d", number(dec), "-R",
                                      number(radius), "-T", "-o", table, files[k]},
                                     scratch.path, scratch.path + "/log", 30.0);
        if (run.end != PROGRAM_EXITED || run.status != 0) {
            *why = "query-starkd on " + files[k] + ": " + program_end_text(run);
            result = -1;
        } else if (FILE *t = fopen(table.c_str(), "rb")) {
            // No table is written for a region without stars.
            fclose(t);
            if (read_starkd_table(table.c_str(), &found) != 0) {
                *why = "cannot read what query-starkd wrote for " + files[k];
                result = -1;
            }
        }
    }
    // The scratch directory is removed on failure too. Nothing has been appended at that point,
    // since stars reach *stars only below.
    remove_scratch_dir(&scratch);
    if (result != 0)
        return result;
    for (const SKYSTAR &s : found) {
        bool known = false;
        // Each found star is checked against *stars as it grows. This drops repeats within found
        // and also stars already there before the call.
        for (const SKYSTAR &t : *stars)
            known = known || same_star(s, t);
        if (!known)
            stars->push_back(s);
    }
    return 0;
}

void add_field_stars(const SKYVIEW *view, long n, double mag_bright, double mag_faint,
                     unsigned long seed, std::vector<SKYSTAR> *stars)
{
    // Each star takes two uniforms for its position and then one for its magnitude, so a seed
    // fixes the whole list.
    RNG rng{seed * 0x2545F4914F6CDD1DULL + 7};
    double cd[2][2];
    view_cd(view, cd);
    for (long i = 0; i < n; i++) {
        // A 0-based position from -10 to width + 10 is made 1-based and taken relative to the
        // reference pixel: for width 512, 255.5 gives 0.
        double px = -10 + rng.uniform() * (view->width + 20) + 1 - crpix(view->width);
        double py = -10 + rng.uniform() * (view->height + 20) + 1 - crpix(view->height);
        // Intermediate world coordinates, then the inverse gnomonic projection.
        double xi = (cd[0][0] * px + cd[0][1] * py) * D2R, eta = (cd[1][0] * px + cd[1][1] * py) * D2R;
        double d0 = view->dec * D2R, rho = std::sqrt(xi * xi + eta * eta), c = std::atan(rho);
        double dec = d0, ra = view->ra * D2R;
        // rho = 0 is the centre itself, where the formulas would divide by zero, so the centre's
        // RA and Dec stand.
        if (rho > 0) {
            dec = std::asin(std::cos(c) * std::sin(d0) + eta * std::sin(c) * std::cos(d0) / rho);
            ra += std::atan2(xi * std::sin(c),
                             rho * std::cos(d0) * std::cos(c) - eta * std::sin(d0) * std::sin(c));
        }
        double mag = mag_bright + rng.uniform() * (mag_faint - mag_bright);
        stars->push_back(SKYSTAR{std::fmod(ra / D2R + 360.0, 360.0), dec / D2R, mag});
    }
}

int sky_to_plane(const SKYVIEW *view, double ra, double dec, double *x, double *y)
{
    double a = (ra - view->ra) * D2R, d = dec * D2R, d0 = view->dec * D2R;
    double cosc = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(a);
    // cosc is the cosine of the angle from the centre. A NaN also fails this test.
    if (!(cosc > 0))
        return -1;
    double xi = std::cos(d) * std::sin(a) / cosc / D2R;
    double eta = (std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(a)) / cosc / D2R;
    double cd[2][2];
    view_cd(view, cd);
    double det = cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0];
    // Inverts the CD matrix by cofactors over its determinant, turning the degrees of xi and eta
    // into pixel offsets.
    double px = (cd[1][1] * xi - cd[0][1] * eta) / det, py = (-cd[1][0] * xi + cd[0][0] * eta) / det;
    // FITS pixel px + crpix, less 1 for the plane's 0-based position.
    *x = px + crpix(view->width) - 1;
    *y = py + crpix(view->height) - 1;
    return 0;
}

std::vector<std::string> view_wcs_cards(const SKYVIEW *view)
{
    double cd[2][2];
    view_cd(view, cd);
    // Built from the same view_cd and crpix as sky_to_plane, so these cards give the positions the
    // stars were drawn at.
    return {
        "WCSAXES = 2",
        "CTYPE1 = 'RA---TAN'",
        "CTYPE2 = 'DEC--TAN'",
        "CUNIT1 = 'deg'",
        "CUNIT2 = 'deg'",
        "CRVAL1 = " + number(view->ra),
        "CRVAL2 = " + number(view->dec),
        "CRPIX1 = " + number(crpix(view->width)),
        "CRPIX2 = " + number(crpix(view->height)),
        "CD1_1 = " + number(cd[0][0]),
        "CD1_2 = " + number(cd[0][1]),
        "CD2_1 = " + number(cd[1][0]),
        "CD2_2 = " + number(cd[1][1]),
        "RADESYS = 'ICRS'",
    };
}

float *render_sky(const SKYVIEW *view, const std::vector<SKYSTAR> &stars)
{
    long naxes[2] = {view->width, view->height};
    long n = plane_size(naxes);
    if (n == 0)
        return nullptr;
    float *plane = new_plane(n, true);
    if (plane == nullptr)
        return nullptr;
    // Converts FWHM to Gaussian sigma: 2.5 / 2.3548 = 1.06 pixels.
    double sigma = view->fwhm / (2 * std::sqrt(2 * std::log(2.0)));
    for (const SKYSTAR &s : stars) {
        double x, y;
        if (sky_to_plane(view, s.ra, s.dec, &x, &y) == 0 && x > -20 && y > -20 &&
            x < view->width + 20 && y < view->height + 20)
            add_star(plane, view->width, view->height, x, y,
                     std::pow(10.0, -0.4 * (s.mag - view->zero_point)), sigma);
    }
    // One gauss is drawn per pixel, in plane order, so the same view gives the same noise.
    RNG rng = RNG::seeded(view->seed);
    for (long i = 0; i < n; i++) {
        double v = view->sky + plane[i];
        // Variance is in ADU squared: sky 1000, read noise 5 and gain 1 give 25 + 1000 = 1025, so
        // sigma is about 32.
        double var = view->read_noise * view->read_noise + (view->gain > 0 ? v / view->gain : 0);
        v += std::sqrt(std::max(var, 0.0)) * rng.gauss();
        if (view->saturation > 0)
            v = std::min(v, view->saturation);
        plane[i] = (float)std::max(v, 0.0);
    }
    return plane;
}

float *render_index_frame(const SKYVIEW *view, const char *index_dir, double fainter,
                          std::string *why)
{
    // Half the diagonal, and a little more for the stars whose light
    // reaches in from beyond the edge.
    double radius = std::hypot((double)view->width, (double)view->height) * view->scale / 7200 + 0.02;
    std::vector<SKYSTAR> stars;
    if (query_index_stars(index_dir, view->ra, view->dec, radius, &stars, why) != 0)
        return nullptr;
    double faintest = 0;
    for (const SKYSTAR &s : stars)
        faintest = std::max(faintest, s.mag);
    if (stars.empty())
        faintest = 12;
    // fainter = 2 with 150 index stars gives 300 field stars.
    add_field_stars(view, std::lround(fainter * stars.size()), faintest + 0.5, faintest + 3,
                    view->seed + 1, &stars);
    float *plane = render_sky(view, stars);
    if (plane == nullptr)
        *why = "cannot make a plane of the view's size";
    return plane;
}

int write_sky_frame(const char *path, const float *plane, long width, long height,
                    const std::vector<std::string> &cards)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {width, height};
    std::string name = std::string("!") + path;
    if (ffinit(&f, name.c_str(), &status) != 0) {
        ffcmsg();
        return status;
    }
    // Once status is set, the CFITSIO calls below do nothing, so the single check after the pixel
    // write covers them all.
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    for (const std::string &templ : cards) {
        char card[FLEN_CARD];
        int keytype = 0;
        ffgthd(const_cast<char *>(templ.c_str()), card, &keytype, &status);
        ffprec(f, card, &status);
    }
    // A copy, rounded and clamped to 0 .. 65535 so every value fits an unsigned 16-bit pixel; the
    // caller's plane is not changed.
    std::vector<float> clipped(plane, plane + width * height);
    for (float &v : clipped)
        v = std::round(std::clamp(v, 0.0f, 65535.0f));
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, width * height, clipped.data(), &status);
    if (status != 0) {
        int s = 0;
        // ffdelt closes and deletes the half-written file. It uses its own status, so the first
        // error is the one returned.
        ffdelt(f, &s);
    } else {
        ffclos(f, &status);
    }
    ffcmsg();
    return status;
}
