// mapper's telescope position log: the one file of outside text the tool
// reads besides the frames, shared by the tool, its tests and its fuzz
// harness.
//
//   TELEPOINT             one telescope-log entry
//   read_pointinfo        every whole entry of a log, in file order
//   search_telescope_log  the entry that counts for an exposure start
#pragma once

#include <istream>
#include <vector>

struct TELEPOINT {
    double jd;   // Julian Date (UTC) of the logged position
    double ra;   // mount right ascension, radians, as logged (equinox of date)
    double dec;  // mount declination, radians
};

// Reads the log to its end, one entry per line "d/m/y h:m:s <RA hours>
// <Dec degrees>" in file order; a line that does not hold a whole entry is
// reported ("Telescope log line <n> skipped" on standard error) and left
// out. Returns the number of entries in table.
long read_pointinfo(std::istream &file, std::vector<TELEPOINT> &table);

// The first of the n entries logged no more than 0.0001 day (8.64 s) before
// jd: its position into ra and dec (radians) and 0, or -1 when there is
// none. The test is one-sided on purpose: in a log kept in time order it
// finds the position logged at, or just before, the exposure start.
int search_telescope_log(const TELEPOINT *table, long n, double jd, double *ra, double *dec);
