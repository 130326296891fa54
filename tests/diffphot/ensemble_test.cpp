// The ensemble: a varying comparison and a drifting one left out, weights
// by inverse variance, a common extinction followed, too few to judge.
#include "diffphot/ensemble.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// mag and err are stored comparison by comparison, frame f of comparison i at i * nframes + f; the
// later test's n.mag[20 + 7] relies on this layout.
struct NIGHT {
    int ncomp, nframes;
    std::vector<double> mag, err, time;
};

// Comparisons of magnitude 12 + i with Gaussian noise of noise[i] and a
// common extinction of 0.2 mag x (airmass - 1); extra[i](t) added.
NIGHT make_night(const std::vector<double> &noise, int nframes,
                 const std::vector<double (*)(double)> &extra)
{
    NIGHT n{(int)noise.size(), nframes, {}, {}, {}};
    // A fixed seed draws the same noise on every run, so the expected counts and reasons do not
    // change from run to run.
    unsigned long s = 5;
    auto gauss = [&s] {
        auto u = [&s] {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            // The +0.5 keeps u strictly above zero, so log(a) below is always finite.
            return ((s >> 11) + 0.5) / 9007199254740992.0;
        };
        double a = u(), b = u();
        // The Box-Muller transform turns two uniform draws into one standard normal deviate.
        return std::sqrt(-2 * std::log(a)) * std::cos(2 * M_PI * b);
    };
    for (int f = 0; f < nframes; f++)
        n.time.push_back(2461000.3 + 0.25 * f / nframes);
    for (int i = 0; i < n.ncomp; i++)
        for (int f = 0; f < nframes; f++) {
            double t = (n.time[f] - n.time[0]) / 0.25;
            // The airmass is 1.2 at the start of the night and nearly 2.0 at its end, so the
            // shared extinction grows from 0.04 to nearly 0.2 mag; that is the 0.16 mag cited
            // below.
            double airmass = 1.2 + 0.8 * t * t;
            double m = 12 + i + 0.2 * (airmass - 1) + noise[i] * gauss();
            // extra may be shorter than noise, and a nullptr entry adds nothing.
            if ((size_t)i < extra.size() && extra[i] != nullptr)
                m += extra[i](t);
            n.mag.push_back(m);
            n.err.push_back(noise[i]);
        }
    return n;
}

// A 5% flux variation in two full cycles over the night, turned into magnitudes: about -0.053 mag
// at the peaks and +0.056 at the troughs.
double sinusoid(double t) { return -2.5 * std::log10(1 + 0.05 * std::sin(2 * M_PI * 2 * t)); }
// A steady 0.03 mag rise from the start of the night to its end, the trend the reason string
// reports.
double drift(double t) { return 0.03 * t; }

TEST(ensemble_test, leaves_out_the_varying_and_the_drifting_comparison)
{
    std::vector<double> noise(8, 0.003);
    noise[5] = 0.006;  // a fainter, noisier one
    NIGHT n = make_night(noise, 200, {nullptr, nullptr, sinusoid, nullptr, nullptr, nullptr, drift});
    std::vector<COMPSTAT> s(8);
    std::vector<double> ens(200), ens_err(200);
    int used = build_ensemble(n.mag.data(), n.err.data(), n.time.data(), 8, 200, 3.0, s.data(),
                              ens.data(), ens_err.data());
    // Only the varying comparison (2) and the drifting one (6) are left out, which leaves 6 of 8.
    EXPECT_EQ(used, 6);
    EXPECT_FALSE(s[2].used);
    EXPECT_EQ(s[2].reason.rfind("scatter ", 0), 0u) << s[2].reason;
    EXPECT_FALSE(s[6].used);
    EXPECT_EQ(s[6].reason.rfind("trend of +0.03", 0), 0u) << s[6].reason;
    double total = 0;
    for (int i = 0; i < 8; i++) {
        total += s[i].weight;
        // A weight above zero must mean the comparison was used, and zero that it was not.
        EXPECT_EQ(s[i].used, s[i].weight > 0) << i;
        EXPECT_EQ(s[i].frames, 200);
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_LT(s[5].weight, 0.5 * s[0].weight) << "twice the noise, a quarter of the weight";
    // Each used comparison is judged against the five other used ones, which raises its scatter
    // above its own noise by sqrt(1 + 1/5).
    EXPECT_NEAR(s[0].scatter, 0.003 * std::sqrt(1 + 1.0 / 5), 0.0006) << "against five others";

    // The ensemble follows the extinction the comparisons share: a
    // target with it and without noise comes out flat.
    double zero = 0;
    for (int i = 0; i < 8; i++)
        zero += s[i].weight * s[i].median_mag;
    double lo = 1e9, hi = -1e9;
    for (int f = 0; f < 200; f++) {
        double t = (n.time[f] - n.time[0]) / 0.25, airmass = 1.2 + 0.8 * t * t;
        // The difference between a noiseless target at magnitude 15 with the same extinction and
        // the ensemble must stay nearly constant over the night.
        double d = (15 + 0.2 * (airmass - 1)) - ens[f];
        lo = std::fmin(lo, d);
        hi = std::fmax(hi, d);
        EXPECT_NEAR(ens_err[f], 0.003 / std::sqrt(5.5), 0.0005);
    }
    EXPECT_LT(hi - lo, 0.01) << "against 0.16 mag of extinction over the night";
}

TEST(ensemble_test, frames_missing_and_too_few_comparisons_to_judge)
{
    // With only two comparisons and one varying, neither can be told apart from the other, so both
    // are kept.
    NIGHT n = make_night({0.003, 0.003}, 20, {nullptr, sinusoid});
    n.mag[5] = NAN;  // comparison 0 flagged in frame 5
    std::vector<COMPSTAT> s(2);
    std::vector<double> ens(20), ens_err(20);
    EXPECT_EQ(build_ensemble(n.mag.data(), n.err.data(), n.time.data(), 2, 20, 3.0, s.data(),
                             ens.data(), ens_err.data()),
              2)
        << "with two, which one varies cannot be told";
    // The NaN in frame 5 counts as a missing measurement, so comparison 0 has 19 of its 20 frames.
    EXPECT_EQ(s[0].frames, 19);
    EXPECT_TRUE(std::isfinite(ens[5])) << "the other comparison carries frame 5";

    // Comparison 0 keeps only frames 0 and 1, and comparison 1 loses frame 7, so comparison 1 is
    // the only one used and frame 7 has no comparison at all.
    for (int f = 0; f < 20; f++)
        if (f > 1)
            n.mag[f] = NAN;
    n.mag[20 + 7] = NAN;
    EXPECT_EQ(build_ensemble(n.mag.data(), n.err.data(), n.time.data(), 2, 20, 3.0, s.data(),
                             ens.data(), ens_err.data()),
              1);
    EXPECT_EQ(s[0].reason, "measured in only 2 frames");
    EXPECT_TRUE(std::isnan(ens[7])) << "no comparison used in frame 7";
}

}  // namespace
