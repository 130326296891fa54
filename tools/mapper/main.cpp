// mapper: the observations of a pointing-model run, one per plate-solved
// frame: where the mount believed it pointed (from the telescope position
// log, or from the frame's header when there is no log) beside where the
// frame really points (its WCS centre), both of the exposure's date, with
// the local sidereal time of mid-exposure. Everything goes to standard
// output; nothing is written.
#include <fitsio.h>
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "astro/astro.h"
#include "fits/wcs.h"
#include "imgcore/cli.h"
#include "imgcore/fitsio.h"
#include "imgcore/keywords.h"
#include "telescope_log.h"

// Settings. The mount and the site are built in and written as they stand
// at the head of every record list, unless -s gives the observer's site.
// The site line holds the latitude (degrees, minutes, seconds), a date
// (year, month, day), temperature (C), pressure (mbar), height (m),
// relative humidity, wavelength (micrometres) and tropospheric lapse rate
// (K/m).
static const char *mount_name = "Celestron CGE";
static std::string site_line = "51 44 42  2022 1 17 11.00 1023.00 44.70  0.65 0.5500 0.0065";
static double site_longitude = 0.03286666666666667;  // east, hours
static bool site_given = false;                       // -s

// Julian Date of 1970-01-01T00:00:00 UTC, and seconds per day.
static const double unix_epoch_jd = 2440587.5;
static const double seconds_per_day = 86400;

enum {
    EXIT_USAGE = 1,
    EXIT_NO_PLATE_CENTRE = 2,
    EXIT_FRAME_SKIPPED = 3,
    EXIT_NO_LOG_POSITION = 4,
};

void print_usage(FILE *to)
{
    fprintf(to, "mapper [pointingfile] fitsfiles\n");
}

// The --help text: the usage line and the one option.
static void print_help(FILE *to)
{
    print_usage(to);
    fprintf(to, "-s lat,lon,height\tthe observer's site: latitude and east longitude in degrees\n"
                "\t(decimal or d:m:s), height in metres (default: the built-in site)\n");
}

// Prints CFITSIO's report of status and ends the program with it (as an
// exit status that cannot read as success).
[[noreturn]] void fatal_error(int status)
{
    ffrprt(stderr, status);
    exit(exit_status_for(status));
}

// "h m s" (any of them fractional) as hours; missing fields count as 0.
double stringhms(const char *text)
{
    double hours = 0, minutes = 0, seconds = 0;
    sscanf(text, "%lf %lf %lf", &hours, &minutes, &seconds);
    return hours + minutes / 60 + seconds / 3600;
}

// An angle in degrees, decimal ("51.745", "-0.5") or "d:m:s" ("51:44:42",
// "-0:30:00"), within +-limit. False for anything else.
static bool parse_angle(const std::string &text, double limit, double *degrees)
{
    double part[3] = {0, 0, 0};
    size_t at = 0;
    int n = 0;
    for (; n < 3; n++) {
        size_t end = text.find(':', at);
        std::string field = text.substr(at, end == std::string::npos ? end : end - at);
        char *stop = nullptr;
        errno = 0;
        part[n] = strtod(field.c_str(), &stop);
        if (field.empty() || *stop != '\0' || errno != 0 || !std::isfinite(part[n]) ||
            (n > 0 && (part[n] < 0 || part[n] >= 60 || field[0] == '-' || field[0] == '+')))
            return false;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    if (n == 3)
        return false;
    bool negative = text[0] == '-';
    double v = fabs(part[0]) + part[1] / 60 + part[2] / 3600;
    *degrees = negative ? -v : v;
    return fabs(*degrees) <= limit;
}

// -s "latitude,longitude,height": the site line and longitude to use.
static bool parse_site(const char *text)
{
    std::string s = text, field[3];
    size_t a = s.find(','), b = a == std::string::npos ? a : s.find(',', a + 1);
    if (b == std::string::npos || s.find(',', b + 1) != std::string::npos)
        return false;
    field[0] = s.substr(0, a);
    field[1] = s.substr(a + 1, b - a - 1);
    field[2] = s.substr(b + 1);
    double lat, lon;
    char *stop = nullptr;
    errno = 0;
    double height = strtod(field[2].c_str(), &stop);
    if (!parse_angle(field[0], 90, &lat) || !parse_angle(field[1], 360, &lon) ||
        field[2].empty() || *stop != '\0' || errno != 0 || !std::isfinite(height) ||
        height < -1000 || height > 100000)
        return false;
    long sec = lround(fabs(lat) * 3600);
    char line[160];
    snprintf(line, sizeof line, "%s%02ld %02ld %02ld  2022 1 17 11.00 1023.00 %.2f  0.65 0.5500 0.0065",
             lat < 0 && sec > 0 ? "-" : "", sec / 3600, sec / 60 % 60, sec % 60, height);
    site_line = line;
    site_longitude = lon / 15;
    site_given = true;
    return true;
}

// Walks the options; returns the index of the pointing file.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "mapper", print_help))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "s:")) != -1) {
        if (c == 's' && parse_site(optarg))
            continue;
        if (c == 's')
            fprintf(stderr, "mapper: -s needs latitude,longitude,height (degrees north, degrees "
                            "east, metres), not '%s'\n", optarg);
        fprintf(stderr, "For full help type mapper -H\n");
        exit(EXIT_USAGE);
    }
    if (argc - optind < 2) {
        print_usage(stdout);
        exit(EXIT_USAGE);
    }
    return optind;
}

// The log as read, or none when it could not be opened (header positions).
struct POINTLOG {
    bool present = false;
    std::vector<TELEPOINT> table;
};

static POINTLOG load_log(const char *name)
{
    POINTLOG log;
    std::ifstream file(name);
    if (!file.is_open()) {
        fprintf(stderr, "Could not open telescope position file %s\n", name);
        return log;
    }
    log.present = true;
    read_pointinfo(file, log.table);
    return log;
}

// What one frame's header gives.
struct EXPOSURE {
    double plate_ra, plate_dec;  // WCS centre, J2000, radians
    time_t start;                // exposure start, seconds since 1970 UTC
    double mid_jd;               // Julian Date of mid-exposure
};

// DATE-OBS "YYYY-MM-DDThh:mm:ss" (a fraction of the second ignored) as
// seconds since 1970. The text is UTC whatever the local zone is.
static bool parse_date_obs(const char *text, time_t *start)
{
    struct tm cal {};
    if (strptime(text, "%FT%T", &cal) == nullptr)
        return false;
    *start = timegm(&cal);
    return true;
}

// Reads the times of the exposure under status (left set when EXPTIME or
// DATE-OBS is missing); false when they cannot be had.
static bool read_exposure_times(fitsfile *f, EXPOSURE *exp, int *status)
{
    double exptime = 0;
    char date_obs[FLEN_VALUE] = "";
    ffgky(f, TDOUBLE, "EXPTIME", &exptime, nullptr, status);
    ffgky(f, TSTRING, "DATE-OBS", date_obs, nullptr, status);
    if (*status != 0)
        return false;
    if (!parse_date_obs(date_obs, &exp->start)) {
        fprintf(stderr, "DATE-OBS '%s' is not a date and time\n", date_obs);
        return false;
    }
    exp->mid_jd = unix_epoch_jd + (0.5 * exptime + (double)exp->start) / seconds_per_day;
    return true;
}

// The mount position of date for the exposure, radians: the first log
// entry that matches its start, as logged, or the header's J2000 pointing
// brought to the date. False when the log holds no match.
static bool mount_position(fitsfile *f, const POINTLOG &log, const EXPOSURE &exp, double *ra,
                           double *dec)
{
    if (!log.present) {
        double ra0 = 0, dec0 = 0;
        (void)get_mountpointing(f, &ra0, &dec0);  // 0, 0 when the header has none
        precess_J2000_to_date(exp.mid_jd, ra0, dec0, ra, dec);
        return true;
    }
    double start_jd = unix_epoch_jd + (double)exp.start / seconds_per_day;
    return search_telescope_log(log.table.data(), (long)log.table.size(), start_jd, ra, dec) == 0;
}

// Splits x into its whole part, whole minutes and seconds; the parts are
// truncated, so seconds can print rounded up to 60.
static void sexagesimal(double x, double *whole, double *minutes, double *seconds)
{
    *whole = floor(x);
    double rest = (x - *whole) * 60;
    *minutes = floor(rest);
    *seconds = (rest - *minutes) * 60;
}

// One record. Degrees and hours as named; plate_dec_rad for the cos term.
struct RECORD {
    double plate_ra_deg, plate_dec_deg, plate_dec_rad;
    double mount_ra_hours, mount_dec_deg;  // on the pier side the mount reports
    double lst;                            // hours, may exceed 24
    double hour_angle;                     // hours, (-12, 12]
    double delta_ra, delta_dec;            // degrees, before the flip
};

static void print_record(const RECORD &r, const char *name)
{
    double h, m, s;
    sexagesimal(r.plate_ra_deg / 15, &h, &m, &s);
    printf("%02.0f %02.0f %05.2f  ", h, m, s);
    sexagesimal(fabs(r.plate_dec_deg), &h, &m, &s);
    printf("%c%02.0f %02.0f %04.1f  ", r.plate_dec_deg > 0 ? '+' : '-', h, m, s);
    sexagesimal(r.mount_ra_hours, &h, &m, &s);
    printf("%02.0f %02.0f %05.2f  ", h, m, s);
    sexagesimal(fabs(r.mount_dec_deg), &h, &m, &s);
    printf("%c%03.0f %02.0f %04.1f   ", r.mount_dec_deg > 0 ? '+' : '-', h, m, s);
    double lst_hours = floor(r.lst);
    printf("%02.0f %5.2f ", lst_hours, (r.lst - lst_hours) * 60);
    printf("  %5.3f %5.3f ; %8.4f %8.2f %8.2f    %s\n", 0.0, 0.0, r.hour_angle,
           r.delta_ra * 60 * cos(r.plate_dec_rad), r.delta_dec * 60, name);
}

// The record of an exposure whose mount position of date is (ra, dec),
// radians. East of the meridian (positive hour angle) a German mount sits
// on the other side of the pier and reports its axes flipped.
static RECORD make_record(const EXPOSURE &exp, double mount_ra, double mount_dec)
{
    RECORD r;
    r.lst = getgmst(exp.mid_jd) + site_longitude;  // not reduced again: up to 24.0329
    // A site of one's own may be anywhere: its sidereal time is reduced.
    if (site_given)
        r.lst -= 24 * floor(r.lst / 24);
    double ra, dec;
    precess_J2000_to_date(exp.mid_jd, exp.plate_ra, exp.plate_dec, &ra, &dec);
    r.plate_ra_deg = ra * RAD2DEG;
    r.plate_dec_deg = dec * RAD2DEG;
    r.plate_dec_rad = dec;
    double ra_hours = mount_ra * RAD2HOUR, dec_deg = mount_dec * RAD2DEG;
    r.hour_angle = fmod(ra_hours + 24 - r.lst, 24);
    if (r.hour_angle > 12)
        r.hour_angle -= 24;
    r.delta_ra = 15 * ra_hours - r.plate_ra_deg;
    r.delta_dec = dec_deg - r.plate_dec_deg;
    bool flipped = r.hour_angle > 0;
    r.mount_dec_deg = flipped ? 180 - dec_deg : dec_deg;
    r.mount_ra_hours = flipped ? fmod(12 + ra_hours, 24) : ra_hours;
    return r;
}

// The record of one open frame. Returns 0 with the record printed;
// EXIT_FRAME_SKIPPED when it has no usable exposure times; EXIT_NO_PLATE_CENTRE
// or EXIT_NO_LOG_POSITION after their messages. status is left with what
// the reads of the unused OBJCTRA and OBJCTDEC gave.
static int frame_record(fitsfile *f, const char *name, const POINTLOG &log, int *status)
{
    EXPOSURE exp;
    int code = wcs_centre(f, &exp.plate_ra, &exp.plate_dec);
    if (code != 0) {
        fprintf(stderr, "wcs_centre returned %d\n", code);
        return EXIT_NO_PLATE_CENTRE;
    }
    if (!read_exposure_times(f, &exp, status)) {
        if (*status != 0)
            ffrprt(stderr, *status);
        *status = 0;
        return EXIT_FRAME_SKIPPED;
    }
    // A capture header names the target too; the record does not use it,
    // but a frame without it is reported once the file is closed.
    char objctra[FLEN_VALUE], objctdec[FLEN_VALUE];
    ffgky(f, TSTRING, "OBJCTRA", objctra, nullptr, status);
    ffgky(f, TSTRING, "OBJCTDEC", objctdec, nullptr, status);

    double mount_ra, mount_dec;
    if (!mount_position(f, log, exp, &mount_ra, &mount_dec)) {
        fprintf(stderr, "No matching position in telescope log for %s at %.5f\n", name,
                unix_epoch_jd + (double)exp.start / seconds_per_day);
        return EXIT_NO_LOG_POSITION;
    }
    print_record(make_record(exp, mount_ra, mount_dec), name);
    return 0;
}

// A frame that names its site while the built-in one is used: said once,
// the frame's site is not taken (the records stay those of the built-in
// site until -s names the observer's).
static void note_header_site(fitsfile *f, const char *name)
{
    static bool noted = false;
    if (site_given || noted)
        return;
    char card[FLEN_CARD];
    int lat_status = 0, lon_status = 0;
    ffgcrd(f, "SITELAT", card, &lat_status);
    ffgcrd(f, "SITELONG", card, &lon_status);
    if (lat_status != 0 || lon_status != 0)
        return;
    noted = true;
    fprintf(stderr, "mapper: %s has SITELAT and SITELONG; they are not used: the records are of "
                    "the built-in site (latitude 51 44 42, longitude 0.0329 h east) unless -s "
                    "gives the site\n", name);
}

// Opens, records and closes one frame. Returns frame_record's result, or
// EXIT_FRAME_SKIPPED when the file cannot be opened. A skipped frame is
// named on standard error.
static int process_frame(const char *name, const POINTLOG &log)
{
    int status = 0;
    fitsfile *f = open_image_readonly(name, &status);
    if (f == nullptr) {
        ffrprt(stderr, status);
        fprintf(stderr, "Skipping %s\n", name);
        return EXIT_FRAME_SKIPPED;
    }
    note_header_site(f, name);
    int code = frame_record(f, name, log, &status);
    ffclos(f, &status);
    if (status != 0 && code == 0)
        ffrprt(stderr, status);
    if (code == EXIT_FRAME_SKIPPED)
        fprintf(stderr, "Skipping %s\n", name);
    return code;
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    POINTLOG log = load_log(argv[first]);
    printf("%s\n%s\n", mount_name, site_line.c_str());
    int result = 0;
    for (int i = first + 1; i < argc; i++) {
        int code = process_frame(argv[i], log);
        if (code == EXIT_NO_PLATE_CENTRE || code == EXIT_NO_LOG_POSITION)
            return code;
        if (code != 0)
            result = code;
    }
    return result;
}
