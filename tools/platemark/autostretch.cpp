#include "autostretch.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "imgcore/arith.h"

namespace {

// The median absolute deviation of a normal distribution is 0.6745 of its
// sigma: 1.4826 x MAD estimates the sigma.
const double mad_to_sigma = 1.4826;
const double shadows_clip = -2.8;   // normalised MADs from the median
const double sky_target = 0.25;     // of full scale

// Element n/2 of the values in ascending order: the library's median,
// which selects through a histogram without sorting, for any count it takes.
double middle_value(std::vector<float> &values)
{
    if (values.size() <= (size_t)INT_MAX)
        return median(values.data(), (int)values.size());
    auto mid = values.begin() + (long)(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

}  // namespace

double mtf(double m, double x)
{
    if (!(x > 0.0))
        return 0.0;
    if (x >= 1.0)
        return 1.0;
    return (m - 1.0) * x / ((2.0 * m - 1.0) * x - m);
}

bool auto_stretch_of(const float *plane, long n, AUTOSTRETCH *stretch)
{
    *stretch = {0.0, 0.5, 1.0};
    std::vector<float> values;
    values.reserve((size_t)n);
    for (long k = 0; k < n; k++)
        if (std::isfinite(plane[k]))
            values.push_back(plane[k]);
    if (values.empty())
        return false;
    auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    double low = *lowest, high = *highest;
    double med = middle_value(values);
    for (float &v : values)
        v = (float)std::fabs(v - med);
    double madn = mad_to_sigma * middle_value(values);
    stretch->shadows = std::max(low, med + shadows_clip * madn);
    stretch->highlights = high;
    if (high > stretch->shadows) {
        double sky = (med - stretch->shadows) / (high - stretch->shadows);
        if (sky > 0.0)
            stretch->midtones = mtf(sky_target, sky);
    }
    return true;
}

void apply_auto_stretch(float *plane, long n, const AUTOSTRETCH &stretch)
{
    double range = stretch.highlights - stretch.shadows;
    for (long k = 0; k < n; k++) {
        if (std::isnan(plane[k]))
            continue;
        double x = range > 0.0 ? (plane[k] - stretch.shadows) / range : 0.0;
        plane[k] = (float)mtf(stretch.midtones, x);
    }
}
