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

// The robust mean of values already in the library's sorted order (NaNs
// first), which it clips in place: the centre c = element n/2, s = rms
// about c, then the clipping rounds. verbosity above 2 prints the stages.
static float robust_mean_of_sorted(int n, float *values, int verbosity)
{
    double c = values[n / 2];
    if (verbosity > 2) {
        print_list("B", c, values, n);
        printf("\n");
    }
    double s = spread_about(values, n, c);
    for (;;) {
        double e = 1.5 * s;
        double low = c - e, high = c + e;
        float lo = (float)low, hi = (float)high;
        // Clipped and summed in one pass, in index order as two passes sum.
        double clipped = 0.0;
        for (int i = 0; i < n; i++) {
            if (values[i] < low)
                values[i] = lo;
            else if (values[i] > high)
                values[i] = hi;
            clipped += values[i];
        }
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

float mean_removeoutliers(int n, float *values, int plain, int verbosity)
{
    if (n < 1)
        return NAN;
    // The plain mean is only returned or printed.
    if (plain || verbosity > 2) {
        double sum = 0.0;
        for (int i = 0; i < n; i++)
            sum += values[i];
        double mean = sum / n;
        if (plain)
            return (float)mean;
        print_list("A", mean, values, n);
        printf("\n");
    }
    sort_floats(values, values + n);
    return robust_mean_of_sorted(n, values, verbosity);
}

namespace {

// A run of k values kept in sorted order as it slides along a list: one
// value leaves and one enters at each step instead of a sort of the run.
// Runs holding a NaN or a negative zero are sorted afresh instead, since
// where those land among their equals is the sort's own choice.
class SLIDING_RUN {
public:
    explicit SLIDING_RUN(int k) : sorted_(k), work_(k) {}

    // The robust mean of values[p .. p + k - 1], the run before p having
    // been values[p - 1 .. p + k - 2] (or p == 0).
    float robust_mean(const float *values, int p, int verbosity)
    {
        int k = (int)sorted_.size();
        if (p == 0 || awkward_ > 0 || awkward(values[p + k - 1]) || verbosity > 2)
            resort(values + p);
        else
            slide(values[p - 1], values[p + k - 1]);
        std::copy(sorted_.begin(), sorted_.end(), work_.begin());
        if (verbosity > 2) {
            // The same lines mean_removeoutliers prints for a copy of the run.
            std::copy(values + p, values + p + k, work_.begin());
            return mean_removeoutliers(k, work_.data(), 0, verbosity);
        }
        return robust_mean_of_sorted(k, work_.data(), verbosity);
    }

private:
    static bool awkward(float v) { return std::isnan(v) || (v == 0.0f && std::signbit(v)); }

    void resort(const float *run)
    {
        std::copy(run, run + sorted_.size(), sorted_.begin());
        awkward_ = (int)std::count_if(sorted_.begin(), sorted_.end(), awkward);
        sort_floats(sorted_.data(), sorted_.data() + sorted_.size());
    }

    // Takes out one copy of leaving and puts entering in its place in order.
    void slide(float leaving, float entering)
    {
        auto at = std::lower_bound(sorted_.begin(), sorted_.end(), leaving);
        sorted_.erase(at);
        sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), entering), entering);
    }

    std::vector<float> sorted_, work_;
    int awkward_ = 0;  // NaNs and negative zeros in the run
};

}  // namespace

float mean_substack(int n, int k, float *values, int verbosity)
{
    if (k < 1)
        return NAN;
    if (k >= n)
        return 0.0f;
    SLIDING_RUN run(k);
    float sum = 0.0f;
    for (int p = 0; p < n - k; p++)
        sum = sum + run.robust_mean(values, p, verbosity);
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
