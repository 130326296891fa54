// What nightreport gathers from a night's directory: the frames with their
// header facts and quality, and what the other tools left beside them.
//
//   FRAME            one frame of the night
//   POINTRECORD      one of mapper's pointing records
//   DUMP             one of framewatch's dumped pictures with its frame line
//   NIGHT            all of it
//   find_frames      the night's FITS frames, by name
//   read_side_files  pictures, pointing records, framewatch dumps, light curves
//   frame_hours      a frame's mid-exposure time, hours from 0h UTC of the night's first date
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "quality/quality.h"

struct FRAME {
    std::string path;      // as found, below the night directory
    std::string name;      // the file name
    std::string date_obs;  // DATE-OBS as written, "" when missing
    double jd = NAN;       // mid-exposure Julian Date, NaN when unknown
    double exptime = NAN;  // seconds, NaN when unknown
    std::string filter;    // FILTER, "" when missing
    bool read = false;     // the plane could be read and measured
    std::string why;       // why not, when not
    FRAMEQUALITY q{};
    int flags = 0;         // QUALITYFLAG bits of the limits exceeded
    std::string picture;   // platemark's picture of the frame, "" when none
    std::string thumb;     // the report's thumbnail, relative to the page
    std::string full;      // the full picture the thumbnail links to, relative to the page
};

struct POINTRECORD {
    double hour_angle, dra, ddec;  // hours; arcminutes on the sky
    std::string frame;
};

struct DUMP {
    std::string picture;  // path of out_NNNNNNNN.jpg
    std::string line;     // framewatch's frame line, "" when not found
};

struct NIGHT {
    std::string dir;
    std::vector<FRAME> frames;
    std::vector<POINTRECORD> pointing;
    std::vector<DUMP> dumps;
    std::vector<std::string> lightcurve_plots, lightcurve_tables;
};

// The FITS frames (*.fit, *.fits, *.fts) of dir/cal when it exists, else of
// dir itself, sorted by name. false with *why set when dir cannot be read.
bool find_frames(const std::string &dir, std::vector<FRAME> *frames, std::string *why);

// Fills picture of every frame (jpeg/<name>.jpg or pictures/<stem>.jpg),
// the records of pointing.dat, framewatch/'s dumps and lightcurve/'s plots
// and tables.
void read_side_files(NIGHT *night);

// Hours since 0h UTC of the date of the earliest frame; NaN without a time.
double frame_hours(const NIGHT &night, const FRAME &f);
