#include "imgcore/calibrate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fitting/gslwrappers.h"
#include "imgcore/filters.h"
#include "imgcore/fitsio.h"
#include "imgcore/imagehdu.h"
#include "imgcore/keywords.h"
#include "imgcore/plane.h"

namespace {

// CFITSIO pushes a message for every keyword it does not find; a missing
// keyword is an answer here, so its messages are taken back.
struct QUIET_KEYS {
    QUIET_KEYS() { ffpmrk(); }
    ~QUIET_KEYS() { ffcmrk(); }
};

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// A decimal integer after optional blanks; the text after it in *end.
bool scan_long(const char *p, long *value, const char **end)
{
    p = skip_blanks(p);
    if (!(*p == '-' || *p == '+' || (*p >= '0' && *p <= '9')))
        return false;
    char *stop = nullptr;
    errno = 0;
    long v = strtol(p, &stop, 10);
    if (stop == p || errno != 0)
        return false;
    *value = v;
    *end = skip_blanks(stop);
    return true;
}

bool expect(const char **p, char c)
{
    *p = skip_blanks(*p);
    if (**p != c)
        return false;
    (*p)++;
    return true;
}

// The median of the values, the mean of the middle two for an even count;
// the values are reordered. The count is at least 1.
double median_of_run(float *v, size_t n)
{
    float *mid = v + n / 2;
    std::nth_element(v, mid, v + n);
    double upper = *mid;
    if (n % 2 == 1)
        return upper;
    return ((double)*std::max_element(v, mid) + upper) / 2.0;
}

// Line numbers of the strip on the axis its levels run along, 0-based.
void strip_lines(const SECTION *s, bool by_row, long *first, long *last)
{
    *first = (by_row ? s->y1 : s->x1) - 1;
    *last = (by_row ? s->y2 : s->x2) - 1;
}

// The median of every line of the strip, NaN for a line without a finite
// pixel.
std::vector<double> line_medians(const float *plane, long width, const SECTION *s, bool by_row)
{
    long first = 0, last = 0;
    strip_lines(s, by_row, &first, &last);
    std::vector<double> med;
    std::vector<float> values;
    for (long line = first; line <= last; line++) {
        values.clear();
        if (by_row) {
            const float *row = plane + line * width;
            for (long x = s->x1 - 1; x < s->x2; x++)
                if (std::isfinite(row[x]))
                    values.push_back(row[x]);
        } else {
            for (long y = s->y1 - 1; y < s->y2; y++) {
                float v = plane[line + y * width];
                if (std::isfinite(v))
                    values.push_back(v);
            }
        }
        med.push_back(values.empty() ? NAN : median_of_run(values.data(), values.size()));
    }
    return med;
}

// Lines without a median take that of the nearest line that has one (the
// earlier of two at the same distance). False when no line has one.
bool fill_from_nearest(std::vector<double> &med)
{
    long n = (long)med.size(), last_good = -1;
    std::vector<long> before(n, -1), after(n, -1);
    for (long i = 0; i < n; i++) {
        if (std::isfinite(med[i]))
            last_good = i;
        before[i] = last_good;
    }
    if (last_good < 0)
        return false;
    long next_good = -1;
    for (long i = n - 1; i >= 0; i--) {
        if (std::isfinite(med[i]))
            next_good = i;
        after[i] = next_good;
    }
    std::vector<double> filled(med);
    for (long i = 0; i < n; i++) {
        if (std::isfinite(med[i]))
            continue;
        long b = before[i], a = after[i];
        filled[i] = (a < 0 || (b >= 0 && i - b <= a - i)) ? med[b] : med[a];
    }
    med = filled;
    return true;
}

// The medians replaced by a polynomial of the given degree fitted to
// them. The line numbers are mapped onto -1 .. 1 so that the powers stay
// of one size, whatever the number of lines.
bool fit_medians(std::vector<double> &med, int degree)
{
    int n = (int)med.size();
    std::vector<double> t(n), y(n), w(n), coef((size_t)degree + 1);
    double span = n > 1 ? (double)(n - 1) : 1.0;
    for (int i = 0; i < n; i++) {
        t[i] = (2.0 * i - (n - 1)) / span;
        bool usable = std::isfinite(med[i]);
        y[i] = usable ? med[i] : 0.0;
        w[i] = usable ? 1.0 : 0.0;
    }
    if (polyfit(n, t.data(), y.data(), w.data(), degree, coef.data()) != 0)
        return false;
    for (int i = 0; i < n; i++)
        med[i] = polygen(t[i], coef.data(), degree);
    return true;
}

bool has_suffix(const std::string &name, const char *suffix)
{
    size_t n = strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

bool is_frame_name(const std::string &name)
{
    std::string base = has_suffix(name, ".fz") ? name.substr(0, name.size() - 3) : name;
    return has_suffix(name, ".fz") || has_suffix(base, ".fit") || has_suffix(base, ".fits") ||
           has_suffix(base, ".fts");
}

// The header facts of one library file, or the reason it is not taken.
bool read_library_entry(const std::string &path, DARK_ENTRY *e, std::string *why)
{
    QUIET_KEYS quiet;
    int status = 0;
    fitsfile *f = open_image_readonly(path.c_str(), &status);
    if (f == nullptr) {
        *why = "cannot be opened (status " + std::to_string(status) + ")";
        return false;
    }
    int naxis = 0;
    ffgidm(f, &naxis, &status);
    double exptime = 0.0;
    bool ok = false;
    if (status != 0 || naxis < 2)
        *why = "holds no image";
    else if (read_exposure(f, &exptime) != EXPOSURE_USABLE || !(exptime > 0.0))
        *why = "has no EXPTIME above 0";
    else
        ok = true;
    if (ok)
        *e = DARK_ENTRY{path, exptime, frame_temperature(f), is_bias_subtracted(f)};
    int close_status = 0;
    ffclos(f, &close_status);
    return ok;
}

double temperature_distance(double a, double b)
{
    if (a == NO_TEMPERATURE || b == NO_TEMPERATURE)
        return (a == NO_TEMPERATURE && b == NO_TEMPERATURE) ? 0.0 : INFINITY;
    return std::fabs(a - b);
}

double exposure_distance(const DARK_ENTRY &e, double exptime)
{
    return std::fabs(std::log(e.exptime / exptime));
}

// Whether entry a is a better choice than entry b for the light: the
// nearer temperature, then the nearer exposure; with by_exposure (among
// darks all within the tolerance) the other way round.
bool nearer(const DARK_ENTRY &a, const DARK_ENTRY &b, double exptime, double temperature,
            bool by_exposure)
{
    double ta = temperature_distance(a.temperature, temperature);
    double tb = temperature_distance(b.temperature, temperature);
    double ea = exposure_distance(a, exptime), eb = exposure_distance(b, exptime);
    if (by_exposure && ea != eb)
        return ea < eb;
    if (ta != tb)
        return ta < tb;
    return ea < eb;
}


// Median and robust standard deviation of the finite values of a plane.
bool robust_level(const float *plane, long n, double *level, double *sigma)
{
    std::vector<float> v;
    v.reserve((size_t)n);
    for (long i = 0; i < n; i++)
        if (std::isfinite(plane[i]))
            v.push_back(plane[i]);
    if (v.empty())
        return false;
    double m = median_of_run(v.data(), v.size());
    double sum = 0.0;
    for (float &x : v) {
        x = (float)std::fabs((double)x - m);
        sum += x;
    }
    double mad = median_of_run(v.data(), v.size());
    // Scale factors that make each a standard deviation for Gaussian noise.
    *sigma = mad > 0.0 ? 1.4826 * mad : 1.2533 * sum / (double)v.size();
    *level = m;
    return *sigma > 0.0;
}

// The median of the finite good pixels of the window of half-width r
// around (x, y), the pixel itself left out; false when there is none.
bool good_median(const float *plane, const long naxes[2], const uint8_t *map, long x, long y,
                 long r, long step, std::vector<float> &scratch, float *value)
{
    long w = naxes[0], h = naxes[1];
    scratch.clear();
    for (long dy = -r; dy <= r; dy++) {
        long yy = y + dy * step;
        if (yy < 0 || yy >= h)
            continue;
        for (long dx = -r; dx <= r; dx++) {
            long xx = x + dx * step;
            if (xx < 0 || xx >= w)
                continue;
            long i = xx + yy * w;
            if (map[i] == DEFECT_GOOD && std::isfinite(plane[i]))
                scratch.push_back(plane[i]);
        }
    }
    if (scratch.empty())
        return false;
    *value = (float)median_of_run(scratch.data(), scratch.size());
    return true;
}

}  // namespace

int parse_section(const char *text, SECTION *s)
{
    const char *p = text;
    long v[4];
    if (!expect(&p, '[') || !scan_long(p, &v[0], &p) || !expect(&p, ':') ||
        !scan_long(p, &v[1], &p) || !expect(&p, ',') || !scan_long(p, &v[2], &p) ||
        !expect(&p, ':') || !scan_long(p, &v[3], &p) || !expect(&p, ']') || *skip_blanks(p) != '\0')
        return -1;
    *s = SECTION{v[0], v[1], v[2], v[3]};
    return 0;
}

int check_section(const SECTION *s, const long naxes[2])
{
    if (s->x1 > s->x2 || s->y1 > s->y2)
        return SECTION_REVERSED;
    if (s->x1 < 1 || s->x2 > naxes[0] || s->y1 < 1 || s->y2 > naxes[1])
        return SECTION_OUTSIDE;
    return SECTION_INSIDE;
}

std::string section_text(const SECTION *s)
{
    char text[96];
    snprintf(text, sizeof text, "[%ld:%ld,%ld:%ld]", s->x1, s->x2, s->y1, s->y2);
    return text;
}

int read_text_keyword(fitsfile *f, const char *key, std::string *text)
{
    QUIET_KEYS quiet;
    int status = 0;
    char value[FLEN_VALUE] = "";
    text->clear();
    if (ffgky(f, TSTRING, key, value, nullptr, &status) == 0) {
        *text = value;
        return 0;
    }
    return status == KEY_NO_EXIST ? 1 : status;
}

int find_frame_section(fitsfile *f, const char *name, const long naxes[2], const char *given,
                       const char *option, const char *const *keys, int nkeys, SECTION *s,
                       std::string *source, std::string *problem)
{
    std::string text, where;
    source->clear();
    if (given != nullptr) {
        text = given;
        *source = option;
        where = std::string("Section ") + option + " " + text + " for " + name;
    } else {
        for (int k = 0; k < nkeys && source->empty(); k++)
            if (read_text_keyword(f, keys[k], &text) == 0)
                *source = keys[k];
        if (source->empty())
            return 1;
        where = *source + " " + text + " of " + name;
    }
    if (parse_section(text.c_str(), s) != 0) {
        *problem = (given ? where : *source + " '" + text + "' of " + name) +
                   " is not a section [x1:x2,y1:y2]";
        return -1;
    }
    int check = check_section(s, naxes);
    if (check == SECTION_INSIDE)
        return 0;
    *problem = where + (check == SECTION_REVERSED
                            ? std::string(" is reversed")
                            : " lies outside the frame's " + std::to_string(naxes[0]) + " x " +
                                  std::to_string(naxes[1]) + " pixels");
    return -1;
}

int parse_overscan_mode(const char *text)
{
    if (strcmp(text, "median") == 0)
        return OVERSCAN_MEDIAN;
    char *end = nullptr;
    errno = 0;
    long degree = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || degree < 0 || degree > OVERSCAN_DEGREE_MAX)
        return -3;
    return (int)degree;
}

int overscan_by_row(const SECTION *strip)
{
    return strip->y2 - strip->y1 >= strip->x2 - strip->x1 ? 1 : 0;
}

int overscan_levels(const float *plane, const long naxes[2], const SECTION *strip, int degree,
                    double *levels)
{
    if (degree < OVERSCAN_MEDIAN || degree > OVERSCAN_DEGREE_MAX ||
        check_section(strip, naxes) != SECTION_INSIDE)
        return -1;
    bool by_row = overscan_by_row(strip) != 0;
    std::vector<double> med = line_medians(plane, naxes[0], strip, by_row);
    if (std::none_of(med.begin(), med.end(), [](double v) { return std::isfinite(v); }))
        return -2;
    if (degree >= 0 ? !fit_medians(med, degree) : !fill_from_nearest(med))
        return -3;
    long first = 0, last = 0, lines = by_row ? naxes[1] : naxes[0];
    strip_lines(strip, by_row, &first, &last);
    for (long line = 0; line < lines; line++)
        levels[line] = med[(size_t)(std::clamp(line, first, last) - first)];
    return 0;
}

int read_overscan_levels(fitsfile *f, const long naxes[2], const SECTION *strip, int degree,
                         double *levels, int *status)
{
    if (*status != 0)
        return -4;
    if (check_section(strip, naxes) != SECTION_INSIDE)
        return -1;
    long sw = strip->x2 - strip->x1 + 1, sh = strip->y2 - strip->y1 + 1;
    std::vector<float> pixels((size_t)(sw * sh));
    long first[2] = {strip->x1, strip->y1}, last[2] = {strip->x2, strip->y2}, step[2] = {1, 1};
    int anynul = 0;
    ffgsv(f, TFLOAT, first, last, step, nullptr, pixels.data(), &anynul, status);
    if (*status != 0)
        return -4;
    // The strip as a plane of its own gives the levels of its own lines;
    // the file's lines beyond it take those of its nearest line.
    long own[2] = {sw, sh};
    SECTION whole = {1, sw, 1, sh};
    bool by_row = overscan_by_row(strip) != 0;
    std::vector<double> inner((size_t)(by_row ? sh : sw));
    int result = overscan_levels(pixels.data(), own, &whole, degree, inner.data());
    if (result != 0)
        return result;
    long offset = by_row ? strip->y1 - 1 : strip->x1 - 1, lines = by_row ? naxes[1] : naxes[0];
    for (long line = 0; line < lines; line++)
        levels[line] = inner[(size_t)std::clamp(line - offset, 0L, (long)inner.size() - 1)];
    return 0;
}

void subtract_levels(float *rows, long width, long first_row, long nrows, const double *levels,
                     int by_row)
{
    for (long r = 0; r < nrows; r++) {
        float *row = rows + r * width;
        if (by_row) {
            double level = levels[first_row + r];
            for (long x = 0; x < width; x++)
                row[x] = (float)((double)row[x] - level);
        } else {
            for (long x = 0; x < width; x++)
                row[x] = (float)((double)row[x] - levels[x]);
        }
    }
}

void trim_plane(float *plane, long naxes[2], const SECTION *trim)
{
    long width = naxes[0];
    long tw = trim->x2 - trim->x1 + 1, th = trim->y2 - trim->y1 + 1;
    // Row r moves to r * tw from beyond it, so walking forwards never
    // overwrites a row still to be moved.
    for (long r = 0; r < th; r++)
        memmove(plane + r * tw, plane + (trim->y1 - 1 + r) * width + (trim->x1 - 1),
                (size_t)tw * sizeof(float));
    naxes[0] = tw;
    naxes[1] = th;
}

int update_trimmed_header(fitsfile *f, const SECTION *trim)
{
    QUIET_KEYS quiet;
    int result = 0;
    for (const char *key : {"TRIMSEC", "BIASSEC"}) {
        int status = 0;
        ffdkey(f, key, &status);
    }
    long dx = trim->x1 - 1, dy = trim->y1 - 1;
    long tw = trim->x2 - trim->x1 + 1, th = trim->y2 - trim->y1 + 1;
    std::string text;
    SECTION data{};
    if (read_text_keyword(f, "DATASEC", &text) == 0 && parse_section(text.c_str(), &data) == 0) {
        SECTION moved = {std::max(1L, data.x1 - dx), std::min(tw, data.x2 - dx),
                         std::max(1L, data.y1 - dy), std::min(th, data.y2 - dy)};
        int status = 0;
        if (moved.x1 > moved.x2 || moved.y1 > moved.y2)
            ffdkey(f, "DATASEC", &status);
        else
            ffmkys(f, "DATASEC", section_text(&moved).c_str(), "&", &status);
        result = status;
    }
    const struct {
        const char *key;
        long shift;
    } moves[] = {{"CRPIX1", dx}, {"CRPIX2", dy}, {"LTV1", -dx}, {"LTV2", -dy}};
    for (const auto &m : moves) {
        int status = 0;
        double v = 0.0;
        if (m.shift == 0 || ffgky(f, TDOUBLE, m.key, &v, nullptr, &status) != 0)
            continue;
        // CRPIX moves with the pixels; IRAF's LTV is the logical offset,
        // which grows the other way.
        v = m.key[0] == 'C' ? v - (double)m.shift : v + (double)m.shift;
        ffmkyd(f, m.key, v, -15, "&", &status);
        result = status;
    }
    return result;
}

int read_exposure(fitsfile *f, double *seconds)
{
    QUIET_KEYS quiet;
    int status = 0;
    double v = 0.0;
    *seconds = 0.0;
    if (ffgky(f, TDOUBLE, "EXPTIME", &v, nullptr, &status) != 0)
        return status == KEY_NO_EXIST ? EXPOSURE_MISSING : EXPOSURE_ABSURD;
    *seconds = v;
    return std::isfinite(v) && v >= 0.0 ? EXPOSURE_USABLE : EXPOSURE_ABSURD;
}

double frame_temperature(fitsfile *f)
{
    double t = get_sensor_temp(f);
    if (t != NO_TEMPERATURE)
        return t;
    QUIET_KEYS quiet;
    int status = 0;
    double set = 0.0;
    if (ffgky(f, TDOUBLE, "SET-TEMP", &set, nullptr, &status) == 0 && std::isfinite(set))
        return set;
    return NO_TEMPERATURE;
}

bool exposures_differ(double a, double b)
{
    return std::fabs(a - b) > 0.01 * std::max(std::fabs(a), std::fabs(b));
}

void subtract_scaled(float *a, const float *b, const long naxes[2], double factor)
{
    long n = plane_size(naxes);
    float k = (float)factor;
    for (long i = 0; i < n; i++)
        a[i] = a[i] - k * b[i];
}

typedef float FLOAT4 __attribute__((vector_size(16)));

static FLOAT4 load4(const float *p)
{
    FLOAT4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The steps for four pixels from i, with the operations of the loops of
// pixel_steps_block in the same order, so each lane gets the same float.
static FLOAT4 pixel_steps_four(FLOAT4 a, long i, const PIXEL_STEPS &s)
{
    const FLOAT4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    if (s.bias != nullptr)
        a = a - (load4(s.bias + i) - zero);
    if (s.dark != nullptr && s.dark_scaled)
        a = a - (float)s.dark_factor * load4(s.dark + i);
    else if (s.dark != nullptr)
        a = a - (load4(s.dark + i) - zero);
    if (s.flat != nullptr) {
        FLOAT4 f = load4(s.flat + i);
        a = f > zero ? a / f : zero;
    }
    if (s.sub != nullptr)
        a = a - (load4(s.sub + i) - s.sub_level);
    if (s.pedestal)
        a = a + s.pedestal_value;
    if (s.limit) {
        const FLOAT4 top = {65535.0f, 65535.0f, 65535.0f, 65535.0f};
        FLOAT4 v = a + zero;
        a = v < zero ? zero : (v > top ? top : v);
    }
    return a;
}

// The steps over pixels from .. to of the plane, one pixel at a time: the
// few that a block leaves over four at a time.
static void pixel_steps_one_by_one(float *a, long from, long to, const PIXEL_STEPS &s)
{
    if (s.bias != nullptr)
        for (long i = from; i < to; i++)
            a[i] = a[i] - (s.bias[i] - 0.0f);
    if (s.dark != nullptr && s.dark_scaled) {
        float k = (float)s.dark_factor;
        for (long i = from; i < to; i++)
            a[i] = a[i] - k * s.dark[i];
    } else if (s.dark != nullptr) {
        for (long i = from; i < to; i++)
            a[i] = a[i] - (s.dark[i] - 0.0f);
    }
    if (s.flat != nullptr)
        for (long i = from; i < to; i++)
            a[i] = s.flat[i] > 0.0f ? a[i] / s.flat[i] : 0.0f;
    if (s.sub != nullptr)
        for (long i = from; i < to; i++)
            a[i] = a[i] - (s.sub[i] - s.sub_level);
    if (s.pedestal)
        for (long i = from; i < to; i++)
            a[i] = a[i] + s.pedestal_value;
    if (s.limit) {
        const float top = 65535.0f;
        for (long i = from; i < to; i++) {
            float v = a[i] + 0.0f;
            // A NaN falls through both tests and stays NaN, as image_limit has it.
            a[i] = v < 0.0f ? 0.0f : (v > top ? top : v);
        }
    }
}

// The steps over pixels from .. to of the plane, every step for four pixels
// before the next four: each pixel is loaded and stored once, and the
// compiler, which vectorises neither the flat's division nor the limit's
// clamp by itself (it may not take for granted what they do to a NaN or a
// zero), gets them spelt out four lanes wide.
static void pixel_steps_block(float *a, long from, long to, const PIXEL_STEPS &steps)
{
    // A copy of its own, which the stores into the plane cannot change: the
    // compiler then tests the steps' flags without reading them again.
    const PIXEL_STEPS s = steps;
    long i = from;
    for (; i + 4 <= to; i += 4) {
        FLOAT4 v = pixel_steps_four(load4(a + i), i, s);
        memcpy(a + i, &v, sizeof v);
    }
    pixel_steps_one_by_one(a, i, to, s);
}

void apply_pixel_steps(float *plane, long n, const PIXEL_STEPS *steps)
{
    // 8192 pixels: 32 KiB of each plane, the frame and up to four masters
    // within a core's second-level cache.
    const long block = 8192;
    for (long from = 0; from < n; from += block)
        pixel_steps_block(plane, from, std::min(n, from + block), *steps);
}

// The step planes moved on to pixel first, for a block that starts there.
static PIXEL_STEPS steps_from(const PIXEL_STEPS &s, long first)
{
    PIXEL_STEPS moved = s;
    for (const float **plane : {&moved.bias, &moved.dark, &moved.flat, &moved.sub})
        if (*plane != nullptr)
            *plane += first;
    return moved;
}

int calibrate_blocks(fitsfile *in, fitsfile *out, long n, const PIXEL_STEPS *steps, int *status)
{
    if (*status)
        return BLOCKS_READ_FAILED;
    std::vector<float> block((size_t)std::min(n, CALIBRATION_BLOCK));
    for (long first = 0; first < n; first += CALIBRATION_BLOCK) {
        long count = std::min(n - first, CALIBRATION_BLOCK);
        if (read_image_pixels(in, first + 1, count, block.data(), status))
            return BLOCKS_READ_FAILED;
        PIXEL_STEPS here = steps_from(*steps, first);
        apply_pixel_steps(block.data(), count, &here);
        if (write_image_pixels(out, first + 1, count, block.data(), status))
            return BLOCKS_WRITE_FAILED;
    }
    return BLOCKS_DONE;
}

bool is_bias_subtracted(fitsfile *f)
{
    QUIET_KEYS quiet;
    int status = 0;
    char value[FLEN_VALUE];
    return ffgkey(f, "ZEROCOR", value, nullptr, &status) == 0;
}

int read_dark_library(const char *dir, std::vector<DARK_ENTRY> *entries,
                      std::vector<std::string> *skipped)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    std::vector<std::string> names;
    while (struct dirent *de = readdir(d))
        if (is_frame_name(de->d_name))
            names.push_back(de->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string prefix = dir;
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    for (const std::string &name : names) {
        std::string path = prefix + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        DARK_ENTRY e{};
        std::string why;
        if (read_library_entry(path, &e, &why))
            entries->push_back(e);
        else
            skipped->push_back(path + " " + why);
    }
    return 0;
}

int choose_dark(const DARK_ENTRY *entries, int n, double exptime, double temperature,
                double tolerance, DARK_CHOICE *c)
{
    *c = DARK_CHOICE{-1, false, false, 1.0};
    if (n < 1 || !(exptime > 0.0))
        return -1;
    // The best of three kinds: matched in both; of the temperature, to be
    // scaled; of neither, the nearest temperature.
    int best_match = -1, best_warm = -1, best_any = -1;
    for (int i = 0; i < n; i++) {
        const DARK_ENTRY &e = entries[i];
        bool in_tolerance = temperature_distance(e.temperature, temperature) <= tolerance;
        bool matches = in_tolerance && !exposures_differ(e.exptime, exptime);
        if (matches &&
            (best_match < 0 || nearer(e, entries[best_match], exptime, temperature, false)))
            best_match = i;
        if (in_tolerance &&
            (best_warm < 0 || nearer(e, entries[best_warm], exptime, temperature, true)))
            best_warm = i;
        if (best_any < 0 || nearer(e, entries[best_any], exptime, temperature, false))
            best_any = i;
    }
    c->matched = best_match >= 0;
    c->index = c->matched ? best_match : (best_warm >= 0 ? best_warm : best_any);
    c->scale = exptime / entries[c->index].exptime;
    c->scaled = exposures_differ(entries[c->index].exptime, exptime);
    return 0;
}

long find_hot_pixels(const float *dark, const long naxes[2], double sigmas, uint8_t *map)
{
    if (!(sigmas > 0.0))
        return -1;
    long n = plane_size(naxes);
    double level = 0.0, sigma = 0.0;
    try {
        if (!robust_level(dark, n, &level, &sigma))
            return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    double limit = level + sigmas * sigma;
    long flagged = 0;
    for (long i = 0; i < n; i++) {
        if (map[i] == DEFECT_GOOD && (double)dark[i] > limit) {
            map[i] = DEFECT_HOT;
            flagged++;
        }
    }
    return flagged;
}

long find_cold_pixels(const float *flat, const long naxes[2], double fraction, uint8_t *map)
{
    if (!(fraction > 0.0 && fraction < 1.0))
        return -1;
    long n = plane_size(naxes);
    long size[2] = {naxes[0], naxes[1]};
    // img_filt only reads its input.
    float *local = img_filt(const_cast<float *>(flat), size, COLD_WINDOW_RADIUS, FILT_MEDIAN);
    if (local == nullptr)
        return -1;
    long flagged = 0;
    for (long i = 0; i < n; i++) {
        if (map[i] != DEFECT_GOOD)
            continue;
        float f = flat[i];
        bool dead = !(std::isfinite(f) && f > 0.0f);
        if (dead || (double)f < fraction * (double)local[i]) {
            map[i] = DEFECT_COLD;
            flagged++;
        }
    }
    free(local);
    return flagged;
}

void map_from_plane(const float *mask, long n, uint8_t *map)
{
    for (long i = 0; i < n; i++) {
        float v = mask[i];
        map[i] = v == 0.0f ? DEFECT_GOOD : (v == 1.0f ? DEFECT_HOT : DEFECT_COLD);
    }
}

long count_flags(const uint8_t *map, long n, int flag)
{
    long count = 0;
    for (long i = 0; i < n; i++)
        count += flag < 0 ? map[i] != DEFECT_GOOD : map[i] == flag;
    return count;
}

long repair_defects(float *plane, const long naxes[2], const uint8_t *map, int step, long *left)
{
    if (step != 1 && step != 2)
        return -1;
    long n = plane_size(naxes), repaired = 0, kept = 0;
    std::vector<float> scratch;
    scratch.reserve(25);
    for (long i = 0; i < n; i++) {
        if (map[i] == DEFECT_GOOD)
            continue;
        long x = i % naxes[0], y = i / naxes[0];
        float v = 0.0f;
        if (good_median(plane, naxes, map, x, y, 1, step, scratch, &v) ||
            good_median(plane, naxes, map, x, y, 2, step, scratch, &v)) {
            plane[i] = v;
            repaired++;
        } else {
            kept++;
        }
    }
    if (left != nullptr)
        *left = kept;
    return repaired;
}
