#include "imgcore/combine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/select.h"

using namespace imgcore_detail;

float combine_minpix(int n, float *values)
{
    if (n < 1)
        return NAN;
    sort_floats(values, values + n);
    return values[0];
}

float combine_maxpix(int n, float *values)
{
    if (n < 1)
        return NAN;
    sort_floats(values, values + n);
    return values[n - 1];
}

// A value counts when nothing is clipped yet (s <= 0) or when it lies no more
// than kappa * s above the mean.
static bool within_clip(float v, double mean, double s, double kappa)
{
    return s <= 0 || (double)v - mean <= kappa * s;
}

float sigma_clip(int n, double kappa, float *values)
{
    double mean = 0.0, s = -1.0;
    for (int round = 0; round < 3; round++) {
        double sum = 0.0;
        int count = 0;
        for (int i = 0; i < n; i++) {
            if (within_clip(values[i], mean, s, kappa)) {
                sum += values[i];
                count++;
            }
        }
        if (count > 0)
            mean = sum / count;
        double squares = 0.0;
        int taken = 0;
        for (int i = 0; i < n; i++) {
            if (within_clip(values[i], mean, s, kappa)) {
                double d = (double)values[i] - mean;
                squares += d * d;
                taken++;
            }
        }
        if (taken > 0)
            s = std::sqrt(squares / taken);
        if (round > 0 && taken == n)
            break;
    }
    return (float)mean;
}

static void print_list(const char *tag, double level, const float *values, int n)
{
    printf("%s %7.2f ", tag, level);
    for (int i = 0; i < n; i++)
        printf("%5.0f ", (double)values[i]);
}

// Root mean square of the values about c, in double.
static double spread_about(const float *values, int n, double c)
{
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        double d = (double)values[i] - c;
        sum += d * d;
    }
    return std::sqrt(sum / n);
}

float mean_removeoutliers(int n, float *values, int plain, int verbosity)
{
    if (n < 1)
        return NAN;
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += values[i];
    double mean = sum / n;
    if (plain)
        return (float)mean;
    if (verbosity > 2) {
        print_list("A", mean, values, n);
        printf("\n");
    }
    sort_floats(values, values + n);
    double c = values[n / 2];
    if (verbosity > 2) {
        print_list("B", c, values, n);
        printf("\n");
    }
    double s = spread_about(values, n, c);
    for (;;) {
        double e = 1.5 * s;
        float lo = (float)(c - e), hi = (float)(c + e);
        for (int i = 0; i < n; i++) {
            if (values[i] < c - e)
                values[i] = lo;
            else if (values[i] > c + e)
                values[i] = hi;
        }
        double clipped = 0.0;
        for (int i = 0; i < n; i++)
            clipped += values[i];
        c = clipped / n;
        double s2 = 1.134 * spread_about(values, n, c);
        // A zero spread gives 0/0 here, which ends the loop as well.
        if (!(std::fabs(s2 - s) / s > 0.002))
            break;
        s = s2;
    }
    if (verbosity > 2) {
        print_list("C", c, values, n);
        printf("\n=====\n");
    }
    return (float)c;
}

float mean_substack(int n, int k, float *values, int verbosity)
{
    if (k < 1)
        return NAN;
    if (k >= n)
        return 0.0f;
    std::vector<float> run(k);
    float sum = 0.0f;
    for (int p = 0; p < n - k; p++) {
        std::copy(values + p, values + p + k, run.begin());
        sum = sum + mean_removeoutliers(k, run.data(), 0, verbosity);
    }
    return sum / (float)(n - k);
}

static float plain_mean(int n, const float *values)
{
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += values[i];
    return (float)(sum / n);
}

float combine_values(COMBINE_TYPE type, int n, float *values, int verbosity)
{
    switch (type) {
    case COMBINE_ROBUST:
        return mean_removeoutliers(n, values, 0, verbosity);
    case COMBINE_MAX:
        return combine_maxpix(n, values);
    case COMBINE_MIN:
        return combine_minpix(n, values);
    case COMBINE_MEDIAN:
        return median(values, n);
    case COMBINE_MEAN:
        return n < 1 ? NAN : plain_mean(n, values);
    case COMBINE_SUBSTACK:
        return mean_substack(n, 10, values, verbosity);
    case COMBINE_SIGMACLIP:
        return sigma_clip(n, 2.0, values);
    }
    return 0.0f;
}
