#include "telescope_log.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "astro/astro.h"

// A log entry counts for an exposure unless it was logged more than this
// many days (8.64 s) before the exposure started.
static const double match_window = 0.0001;

static const double seconds_per_day = 86400;

// Fields a calendar date and clock time can have; the year must fit the four
// columns of the compact date text, or its other fields would shift.
static bool calendar_fields(int day, int month, int year, int hour, int minute, int second)
{
    return day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 0 && year <= 9999 &&
           hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

// One log line "d/m/y h:m:s <RA hours> <Dec degrees>". The time goes through
// the compact date text, which rounds it to 1e-5 day, so that a log and the
// pointing tools reading it agree on every entry's time. A date outside the
// calendar, or a position or time that is not a finite number ("nan", "inf",
// 1e999), is no entry: it would match exposures it has nothing to do with,
// or print as a record of NaNs.
static bool scan_log_line(const std::string &line, TELEPOINT *entry)
{
    int day, month, year, hour, minute, second;
    double ra_hours, dec_degrees;
    if (sscanf(line.c_str(), "%d/%d/%d %d:%d:%d %lf %lf", &day, &month, &year, &hour, &minute,
               &second, &ra_hours, &dec_degrees) != 8)
        return false;
    if (!calendar_fields(day, month, year, hour, minute, second) || !std::isfinite(ra_hours) ||
        !std::isfinite(dec_degrees))
        return false;
    // In double, so that no field value can overflow the sum.
    double day_fraction = day + (hour * 3600.0 + minute * 60.0 + second) / seconds_per_day;
    char compact[96];
    snprintf(compact, sizeof compact, "%04d%02d%08.5f", year, month, day_fraction);
    entry->jd = jd_from_datestring(compact);
    entry->ra = ra_hours * HOUR2RAD;
    entry->dec = dec_degrees * DEG2RAD;
    return std::isfinite(entry->jd);
}

long read_pointinfo(std::istream &file, std::vector<TELEPOINT> &table)
{
    std::string line;
    long number = 0;
    while (std::getline(file, line)) {
        number++;
        TELEPOINT entry;
        if (scan_log_line(line, &entry))
            table.push_back(entry);
        else
            fprintf(stderr, "Telescope log line %ld skipped\n", number);
    }
    return (long)table.size();
}

int search_telescope_log(const TELEPOINT *table, long n, double jd, double *ra, double *dec)
{
    for (long i = 0; i < n; i++)
        if (jd - table[i].jd < match_window) {
            *ra = table[i].ra;
            *dec = table[i].dec;
            return 0;
        }
    return -1;
}
