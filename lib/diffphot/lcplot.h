// The light curve as a picture a person reads at a glance: the target's
// differential magnitude against time with its error bars, brighter up,
// and below it each comparison's curve against the ensemble, offset.
//
//   LCCURVE              one curve of the plot
//   LCPLOT               what the plot shows
//   render_lightcurve    the plot as PNG bytes (libgd)
#pragma once

#include <string>
#include <vector>

struct LCCURVE {
    std::string name;
    std::vector<double> mag;  // per frame, about 0; NaN where there is no point
    std::vector<double> err;  // per frame; empty: no error bars
    bool used = true;         // false: drawn grey and marked "left out"
};

struct LCPLOT {
    std::string title;
    double t0 = 0;            // the time axis shows t - t0
    std::string time_label;   // e.g. "BJD_TDB - 2461024"
    std::vector<double> t;    // per frame, days
    LCCURVE target;
    std::vector<LCCURVE> comparisons;
};

// A width x height PNG of the plot; empty when libgd fails or the size is
// below 320 x 240.
std::vector<unsigned char> render_lightcurve(const LCPLOT &plot, int width, int height);
