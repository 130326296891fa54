// Writes the telescope position log of the synthetic night (demo_gen_night):
// the mount, sent to 05 35 17.3, -05 23 28 (J2000) and tracking it, logs
// the position it believes in every 15 seconds from 20:58 to 21:14 UTC on
// 14 December 2026, while the frames start at 21:02, 21:04, ... 21:10.
// Its positions are of the equinox of date, as a mount reports them, with
// the small wander of its encoders.
// Usage: demo_gen_tlog <output file>
#include <cmath>
#include <cstdio>

#include "astro/astro.h"

namespace {

const int year = 2026, month = 12, day = 14;
const int first_second = 20 * 3600 + 58 * 60, last_second = 21 * 3600 + 14 * 60, step = 15;

// The target, J2000: 05 35 17.3, -05 23 28.
const double target_ra_hours = 5 + 35 / 60.0 + 17.3 / 3600;
const double target_dec_degrees = -(5 + 23 / 60.0 + 28 / 3600.0);

}  // namespace

int main(int argc, char **argv)
{
    const char *name = argc > 1 ? argv[1] : "telescope.log";
    FILE *log = fopen(name, "w");
    if (log == nullptr) {
        fprintf(stderr, "cannot write %s\n", name);
        return 1;
    }
    double ra, dec;
    precess_J2000_to_date(jd_from_YMD(year, month, day + 21 / 24.0), target_ra_hours * HOUR2RAD,
                          target_dec_degrees * DEG2RAD, &ra, &dec);
    int lines = 0;
    for (int s = first_second; s <= last_second; s += step, lines++) {
        // A wander of about an arcsecond, the same on every run.
        double wander = std::sin(s / 97.0);
        fprintf(log, "%d/%d/%d %d:%02d:%02d %.6f %.5f\n", day, month, year, s / 3600, s / 60 % 60,
                s % 60, ra * RAD2HOUR + wander * 0.00002, dec * RAD2DEG + wander * 0.0003);
    }
    if (fclose(log) != 0) {
        fprintf(stderr, "cannot write %s\n", name);
        return 1;
    }
    printf("  %s: %d positions, 20:58:00 to 21:14:00 UTC every %d s\n", name, lines, step);
    return 0;
}
