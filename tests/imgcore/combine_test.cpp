/*
 * Pins the one-list reductions (sigma_clip, mean_removeoutliers, mean_substack, combine_minpix,
 * combine_maxpix) with worked cases. It then uses combine_values, which picks among them by type,
 * as the reference that the faster routines must match bit for bit: combine_band with a COMBINER
 * from init_combiner, and combine_lanes with a LANE_PLAN. The pair lists from median_network and
 * sorting_network are run as compare-exchanges on every 0-1 list up to 16 values and on noise
 * beyond that. Band planning is exercised in the order a caller uses it: plan_bands, band_rows for
 * each band, then alloc_band_buffers and free_band_buffers.
 */
#include "imgcore/combine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imgcore/combine_bands.h"
#include "imgcore/robust_lanes.h"
#include "imgcore/vectors.h"

namespace {

using LIST = std::vector<float>;

// The spread is the population standard deviation, and only values more than kappa times it above
// the mean go. In the first case the mean is 28 and the spread 36, so 100 lies exactly 2 x 36
// above and stays. In the third case 0 lies 37.5 below a mean of 37.5 with a spread near 21.7, and
// still stays.
TEST(combine_test, sigma_clip_rejects_only_high_values)
{
    struct CASE {
        LIST values;
        double kappa;
        float expected;
        const char *why;
    } cases[] = {
        {{10, 10, 10, 10, 100}, 2, 28, "72 is not more than 2 x 36: nothing rejected"},
        {{10, 11, 9, 10, 200}, 1, 29.0f / 3, "200 goes in round 2, 11 in round 3"},
        {{0, 50, 50, 50}, 1, 37.5f, "a low value is never rejected"},
        {{5}, 2, 5, "single value"},
        {{}, 2, 0, "no values"},
    };
    // Each list is compared after the call, so sigma_clip must leave its input as given.
    for (auto &c : cases) {
        LIST before = c.values;
        EXPECT_FLOAT_EQ(sigma_clip((int)c.values.size(), c.kappa, c.values.data()), c.expected) << c.why;
        EXPECT_EQ(c.values, before) << "only read: " << c.why;
    }
}

TEST(combine_test, mean_removeoutliers_winsorises)
{
    struct CASE {
        LIST values;
        float expected;
        const char *why;
    } cases[] = {
        {{1, 2, 3, 4, 100}, 3.316f, "100 clipped to about 6.58"},
        {{1, 2, 3, 4}, 2.541f, "even count starts from the upper middle value"},
        {{7, 7, 7}, 7, "zero spread ends the loop at once"},
        {{42}, 42, "single value"},
    };
    // A third argument of 0 asks for the robust mean and a fourth of 0 for no trace. These lists
    // are sorted in place, which does not matter because each case is used once.
    for (auto &c : cases)
        EXPECT_NEAR(mean_removeoutliers((int)c.values.size(), c.values.data(), 0, 0), c.expected, 1e-3)
            << c.why;

    LIST v = {1, 2, 3, 4, 100};
    LIST before = v;
    // With a third argument of 1 the result is the plain mean, 110 / 5 = 22, and the list keeps
    // its order. That is why this check comes before the robust call below, which sorts and clips
    // v.
    EXPECT_FLOAT_EQ(mean_removeoutliers(5, v.data(), 1, 0), 22.0f) << "plain mean";
    EXPECT_EQ(v, before) << "plain leaves the list alone";
    mean_removeoutliers(5, v.data(), 0, 0);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "sorted and clipped in place";
    // The largest value, 100, has been replaced by the clip bound of about 6.58 rather than
    // dropped.
    EXPECT_NEAR(v[4], 6.58, 0.01);
    // No values give NaN, where sigma_clip gives 0.
    EXPECT_TRUE(std::isnan(mean_removeoutliers(0, v.data(), 0, 0))) << "no values";
}

TEST(combine_test, mean_removeoutliers_traces_its_stages)
{
    LIST v = {3, 1, 2};
    // Trace level 3 prints three stages: A with the list as given, B sorted, and C after clipping.
    // Each line is led by a value printed to two decimals, and a line of equals signs follows. {3,
    // 1, 2} has no outlier, so B and C agree.
    testing::internal::CaptureStdout();
    mean_removeoutliers(3, v.data(), 0, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "A    2.00     3     1     2 \n"
              "B    2.00     1     2     3 \n"
              "C    2.00     1     2     3 \n=====\n");
    // Level 2 prints nothing, so this trace needs a level above 2.
    testing::internal::CaptureStdout();
    mean_removeoutliers(3, v.data(), 0, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(combine_test, mean_substack_counts_runs)
{
    LIST v = {5, 1, 9, 2, 8, 3, 7, 4, 6, 50, 0, 11};
    LIST before = v;
    // The runs are copied out because mean_removeoutliers sorts its input, and v must keep its
    // first order for mean_substack.
    LIST run0(v.begin(), v.begin() + 10), run1(v.begin() + 1, v.begin() + 11);
    float expected = (mean_removeoutliers(10, run0.data(), 0, 0) + mean_removeoutliers(10, run1.data(), 0, 0)) / 2;
    // With n 12 and k 10 there are n - k = 2 runs, starting at 0 and 1. The result is the average
    // of their robust means.
    EXPECT_EQ(mean_substack(12, 10, v.data(), 0), expected) << "n 12, k 10: the runs at 0 and 1";
    EXPECT_EQ(v, before) << "the list is not changed";
    // n - k = 0 runs give 0, not NaN.
    EXPECT_EQ(mean_substack(10, 10, v.data(), 0), 0.0f) << "k >= n";
    // 12 - 11 = 1 run, so the result is just the robust mean of values 0 to 10.
    EXPECT_EQ(mean_substack(12, 11, v.data(), 0), mean_removeoutliers(11, before.data(), 0, 0))
        << "one run, starting at 0";
}

TEST(combine_test, minpix_maxpix_sort_the_list)
{
    LIST v = {4, -1, 9, 3};
    // combine_minpix sorts the list in place, so v is ascending afterwards.
    EXPECT_EQ(combine_minpix(4, v.data()), -1.0f);
    EXPECT_EQ(v, (LIST{-1, 3, 4, 9}));
    EXPECT_EQ(combine_maxpix(4, v.data()), 9.0f);
    LIST with_nan = {2, NAN, 1};
    // NaN sorts first, so combine_maxpix takes the last element, 2, while combine_minpix returns
    // the NaN.
    EXPECT_EQ(combine_maxpix(3, with_nan.data()), 2.0f) << "NaN sorts below every number";
    EXPECT_TRUE(std::isnan(combine_minpix(3, with_nan.data())));
    EXPECT_TRUE(std::isnan(combine_minpix(0, v.data())));
    EXPECT_TRUE(std::isnan(combine_maxpix(0, v.data())));
}

TEST(combine_test, combine_values_by_type)
{
    const LIST pixel = {4, 1, 3, 2, 100};
    // Expected values come from separate copies because mean_removeoutliers sorts the list it is
    // given while the table is being built.
    LIST robust = pixel;
    LIST clip = pixel;
    LIST eleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    LIST first_ten(eleven.begin(), eleven.begin() + 10);
    struct CASE {
        int type;
        LIST values;
        float expected;
        const char *why;
    } cases[] = {
        {COMBINE_ROBUST, pixel, mean_removeoutliers(5, robust.data(), 0, 0), "robust mean"},
        {COMBINE_MAX, pixel, 100, "largest"},
        {COMBINE_MIN, pixel, 1, "smallest"},
        {COMBINE_MEDIAN, pixel, 3, "median"},
        {COMBINE_MEAN, pixel, 22, "mean"},
        {5, pixel, 0, "no method"},
        {COMBINE_SUBSTACK, LIST(10, 3.0f), 0, "exactly 10 frames give 0"},
        {COMBINE_SUBSTACK, eleven, mean_removeoutliers(10, first_ten.data(), 0, 0), "11 frames: one run"},
        {COMBINE_SIGMACLIP, pixel, sigma_clip(5, 2.0, clip.data()), "kappa 2"},
        {99, pixel, 0, "unknown"},
    };
    // Through combine_values, COMBINE_SUBSTACK uses runs of 10: 11 frames give one run of the
    // first ten, and exactly 10 give 0. COMBINE_SIGMACLIP uses kappa 2, and types 5 and 99 give 0.
    for (auto &c : cases)
        EXPECT_FLOAT_EQ(combine_values((COMBINE_TYPE)c.type, (int)c.values.size(), c.values.data(), 0),
                        c.expected)
            << c.why;

    // Empty lists give NaN for these five types but 0 for sigma clipping, the same as sigma_clip's
    // own empty case.
    for (int type : {COMBINE_ROBUST, COMBINE_MAX, COMBINE_MIN, COMBINE_MEDIAN, COMBINE_MEAN})
        EXPECT_TRUE(std::isnan(combine_values((COMBINE_TYPE)type, 0, nullptr, 0))) << "type " << type;
    EXPECT_EQ(combine_values(COMBINE_SIGMACLIP, 0, nullptr, 0), 0.0f);
}

// ---- bands -----------------------------------------------------------------

std::vector<int> network_of(int n)
{
    // The first call, with no room, learns the pair count. The second has room for exactly that
    // many and must report the same count.
    std::vector<int> pairs(2 * (size_t)median_network(n, nullptr, 0));
    EXPECT_EQ(median_network(n, pairs.data(), (int)pairs.size() / 2), (int)pairs.size() / 2);
    return pairs;
}

void run_network(const std::vector<int> &pairs, float *v)
{
    // Each pair (i, j) is a compare-exchange that leaves the smaller value at i.
    for (size_t p = 0; p < pairs.size(); p += 2)
        if (v[pairs[p + 1]] < v[pairs[p]])
            std::swap(v[pairs[p]], v[pairs[p + 1]]);
}

// By the 0-1 principle a network that selects the middle element of every
// list of zeros and ones selects it from every list of numbers; up to 16
// values every such list is tried, beyond that lists of noise against a
// sorted copy.
TEST(combine_test, median_network_selects_element_n_over_2)
{
    for (int n = 1; n <= 16; n++) {
        std::vector<int> pairs = network_of(n);
        for (size_t p = 0; p < pairs.size(); p += 2) {
            // Every pair has its lower index first and both indexes below n. run_network relies on
            // this to put the smaller value in the lower place.
            EXPECT_LT(pairs[p], pairs[p + 1]) << "n " << n;
            EXPECT_LT(pairs[p + 1], n) << "n " << n;
        }
        // All 2^n lists of zeros and ones are tried, 65536 of them at n 16.
        for (uint32_t bits = 0; bits < (1u << n); bits++) {
            std::vector<float> v(n);
            for (int i = 0; i < n; i++)
                v[i] = (float)((bits >> i) & 1);
            int zeros = n - __builtin_popcount(bits);
            run_network(pairs, v.data());
            // With z zeros, sorted element n/2 is 0 exactly when n/2 < z. For n 5 with two zeros,
            // element 2 of 0 0 1 1 1 is 1.
            ASSERT_EQ(v[n / 2], n / 2 >= zeros ? 1.0f : 0.0f) << "n " << n << ", bits " << bits;
        }
    }
    uint64_t s = 7;
    // Past 16 values, random lists are checked instead, at sizes on both sides of 32, 64 and 256.
    for (int n : {17, 31, 32, 33, 50, 64, 100, 255, 256, 257, 300}) {
        std::vector<int> pairs = network_of(n);
        for (int round = 0; round < 20; round++) {
            std::vector<float> v(n);
            for (float &x : v) {
                s = s * 6364136223846793005ULL + 1442695040888963407ULL;
                x = (float)(s >> 54);  // 0 .. 1023, with repeats
            }
            std::vector<float> sorted_copy = v;
            std::sort(sorted_copy.begin(), sorted_copy.end());
            run_network(pairs, v.data());
            ASSERT_EQ(v[n / 2], sorted_copy[n / 2]) << "n " << n << ", round " << round;
        }
    }
    EXPECT_EQ(network_of(1).size(), 0u) << "one value is its own median";
    EXPECT_EQ(network_of(2), (std::vector<int>{0, 1}));
    int first[2] = {-1, -1};
    // With room for only one pair, the call still returns the full count and writes just the first
    // pair.
    EXPECT_EQ(median_network(5, first, 1), (int)network_of(5).size() / 2) << "room for one pair";
    EXPECT_EQ(first[0], network_of(5)[0]);
    // Zero values and 65537 values are both refused with -1.
    EXPECT_EQ(median_network(0, nullptr, 0), -1);
    EXPECT_EQ(median_network(65537, nullptr, 0), -1);
}

// Comparing bit patterns makes NaN equal NaN and tells 0 from -0, which a float comparison would
// not.
uint32_t bits_of(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// Frame-major values of npix pixels of n frames: noise with repeats, and
// pixels whose lists hold a NaN, only NaNs, zeros of both signs, infinities
// or one value throughout.
std::vector<float> band_values(int n, long npix)
{
    std::vector<float> v((size_t)n * npix);
    // The seed depends on n, so each frame count gets its own lists, and they are the same on
    // every run.
    uint64_t s = 20240611 + n;
    auto next = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t)(s >> 33);
    };
    for (long p = 0; p < npix; p++) {
        // Kinds 0 and 7 leave plain noise: values from -4 to 11.75 in steps of 0.25.
        uint32_t kind = next() % 8;
        for (int k = 0; k < n; k++) {
            float x = (float)(next() % 64) * 0.25f - 4.0f;
            uint32_t r = next() % 5;
            switch (kind) {
            case 1: x = r == 0 ? NAN : x; break;
            case 2: x = NAN; break;
            case 3: x = r < 2 ? 0.0f : r < 4 ? -0.0f : x; break;
            case 4: x = r == 0 ? INFINITY : r == 1 ? -INFINITY : x; break;
            case 5: x = 3.0f; break;
            case 6: x = r == 0 ? -0.0f : x; break;  // one sign of zero: plain
            default: break;
            }
            // The layout is frame-major: frame k's value for pixel p sits at k * npix + p, and
            // combine_band reads it through one pointer per frame.
            v[(size_t)k * npix + p] = x;
        }
    }
    return v;
}

// The fast paths (the median network, the vector minimum, maximum and
// mean, the robust and substack lanes) and the gathered ones give what the
// obvious reduction of each pixel's list gives, bit for bit, and leave the
// frames alone.
TEST(combine_test, combine_band_equals_combine_values_bit_for_bit)
{
    // Sigma clipping gets kappa 1.5 here, which combine_values cannot pass because it fixes kappa
    // 2. Its reference below therefore calls sigma_clip directly.
    struct METHOD {
        COMBINE_TYPE type;
        double kappa;
    } methods[] = {
        {COMBINE_MEDIAN, 0}, {COMBINE_MIN, 0},    {COMBINE_MAX, 0},
        {COMBINE_MEAN, 0},   {COMBINE_ROBUST, 0}, {COMBINE_SIGMACLIP, 1.5},
        {COMBINE_SUBSTACK, 0},
    };
    // 1 and 2 frames, odd and even counts, the network's limit of 256 and
    // past it; two runs of pixels and a part of one.
    for (int n : {1, 2, 3, 4, 5, 10, 11, 20, 49, 50, 256, 257}) {
        // chunk is 16384 / n kept between 16 and 4096, so n 1 gives 4096 and n 257 gives 63. npix
        // = 2 * chunk + 5 adds a partial run after two full ones.
        long chunk = std::clamp(16384L / n, 16L, 4096L);
        long npix = 2 * chunk + 5;
        const std::vector<float> values = band_values(n, npix);
        std::vector<const float *> frames;
        for (int k = 0; k < n; k++)
            frames.push_back(values.data() + (size_t)k * npix);
        for (const METHOD &m : methods) {
            if (m.type == COMBINE_SUBSTACK && n > 50)
                continue;  // hundreds of runs a pixel: the lanes test has long lists
            COMBINER *w = init_combiner(m.type, m.kappa, n);
            ASSERT_NE(w, nullptr);
            // copy is taken before combining, so the check below can show that combine_band only
            // read the frames.
            std::vector<float> out(npix), copy = values;
            ASSERT_EQ(combine_band(w, frames.data(), npix, out.data()), 0);
            free_combiner(w);
            EXPECT_EQ(memcmp(copy.data(), values.data(), values.size() * sizeof(float)), 0)
                << "frames are only read: n " << n << ", type " << m.type;
            long wrong = 0;
            for (long p = 0; p < npix; p++) {
                std::vector<float> list;
                for (int k = 0; k < n; k++)
                    list.push_back(frames[k][p]);
                float want = m.type == COMBINE_SIGMACLIP
                                 ? sigma_clip(n, m.kappa, list.data())
                                 : combine_values(m.type, n, list.data(), 0);
                wrong += bits_of(out[p]) != bits_of(want);
            }
            EXPECT_EQ(wrong, 0) << "n " << n << ", type " << m.type;
        }
    }
    // A frame count of zero gives no combiner, a null combiner is refused with -1, and freeing
    // null does nothing.
    EXPECT_EQ(init_combiner(COMBINE_MEDIAN, 0, 0), nullptr);
    EXPECT_EQ(combine_band(nullptr, nullptr, 0, nullptr), -1);
    free_combiner(nullptr);
}

TEST(combine_test, band_plan_keeps_to_the_bound_and_covers_every_row)
{
    const double mib = 1048576.0;
    struct CASE {
        long nframes, width, height;
        double megabytes;
        const char *why;
    } cases[] = {
        {20, 4096, 4096, 1024, "the default bound: the 2 Mpix cap, 512 rows"},
        {20, 4096, 4096, 64, "a tight bound"},
        {1, 10, 7, 1024, "one band of the whole frame"},
        {5, 7, 5, 16.8753, "room for one row and a half"},
        {300, 6000, 4000, 200, "many wide frames"},
        {2, 3000000, 3, 1024, "a row wider than the cap"},
    };
    for (const CASE &c : cases) {
        BAND_PLAN plan{};
        ASSERT_EQ(plan_bands(c.nframes, c.width, c.height, c.megabytes, &plan), 0) << c.why;
        double bound = c.megabytes * mib;
        EXPECT_GE(plan.rows, 1) << c.why;
        EXPECT_LE(plan.rows, c.height) << c.why;
        // The reserve plus one row_bytes for each row of the band must fit in the bound.
        EXPECT_LE(plan.reserve_bytes + plan.rows * plan.row_bytes, bound) << c.why;
        // A row costs one float per frame plus two more floats per pixel. For 20 frames 4096 wide
        // that is 22 * 4096 * 4 = 360448 bytes.
        EXPECT_EQ(plan.row_bytes, (c.nframes + 2) * c.width * 4.0) << c.why;
        // A band holds at most 2097152 pixels, unless a single row is wider, as in the
        // 3000000-wide case.
        EXPECT_TRUE(plan.rows * c.width <= 2 * 1024 * 1024 || plan.rows == 1) << c.why;
        // The band must be the largest allowed: one more row would pass the height, the bound or
        // the pixel cap.
        bool highest = plan.rows == c.height ||
                       plan.reserve_bytes + (plan.rows + 1) * plan.row_bytes > bound ||
                       (plan.rows + 1) * c.width > 2 * 1024 * 1024;
        EXPECT_TRUE(highest) << "no higher band would do: " << c.why;
        // The bands must tile the frame: the first starts at row 0, each starts where the last
        // ended, and the last ends at the height.
        long next = 0;
        for (long band = 0; band < plan.count; band++) {
            long row0 = -1, rows = band_rows(&plan, band, &row0);
            EXPECT_EQ(row0, next) << c.why << ", band " << band;
            EXPECT_TRUE(rows >= 1 && rows <= plan.rows) << c.why << ", band " << band;
            next = row0 + rows;
        }
        EXPECT_EQ(next, c.height) << "every row in one band: " << c.why;
        long row0 = 0;
        EXPECT_EQ(band_rows(&plan, plan.count, &row0), 0) << c.why;
    }
    BAND_PLAN plan{};
    EXPECT_EQ(plan_bands(20, 4096, 4096, 1024, &plan), 0);
    // At the default bound the pixel cap decides. 2097152 / 4096 = 512 rows need 512 * 360448
    // bytes, which is 176 MiB of the 1024, and 4096 / 512 = 8 bands.
    EXPECT_EQ(plan.rows, 512);
    EXPECT_EQ(plan.count, 8);
}

TEST(combine_test, band_plan_refuses_a_bound_below_one_row)
{
    struct CASE {
        long nframes, width;
        double megabytes;
        const char *need;  // MB, as masterframe reports it
    } cases[] = {
        {5, 3, 16.5, "16.88"},
        {20, 4096, 16, "19.09"},
        {1, 1, 0.001, "16.38"},
    };
    for (const CASE &c : cases) {
        BAND_PLAN plan{};
        // A return of 1 means the arguments were fine but one row does not fit. rows and count
        // stay 0, while reserve_bytes and row_bytes are still filled in so the need can be
        // reported.
        EXPECT_EQ(plan_bands(c.nframes, c.width, 10, c.megabytes, &plan), 1) << c.need;
        EXPECT_EQ(plan.rows, 0);
        EXPECT_EQ(plan.count, 0);
        char need[32];
        // The need is the reserve plus one row, in MiB. With 5 frames 3 wide a row is 7 * 3 * 4 =
        // 84 bytes, and the total prints as 16.88, above the bound of 16.5.
        snprintf(need, sizeof need, "%.2f", (plan.reserve_bytes + plan.row_bytes) / 1048576.0);
        EXPECT_STREQ(need, c.need);
    }
    BAND_PLAN plan{};
    // A bound that is zero, negative, NaN or infinite is a bad argument and gives -1, as do zero
    // frames, zero width or zero height.
    for (double mb : {0.0, -1.0, (double)NAN, (double)INFINITY})
        EXPECT_EQ(plan_bands(5, 10, 10, mb, &plan), -1) << mb;
    EXPECT_EQ(plan_bands(0, 10, 10, 1024, &plan), -1);
    EXPECT_EQ(plan_bands(5, 0, 10, 1024, &plan), -1);
    EXPECT_EQ(plan_bands(5, 10, 0, 1024, &plan), -1);
    EXPECT_EQ(plan.rows, 0);
}

TEST(combine_test, band_buffers_hold_a_block_per_frame)
{
    BAND_PLAN plan{};
    // 3 frames of 7 by 5 fit one band of all 35 pixels.
    ASSERT_EQ(plan_bands(3, 7, 5, 1024, &plan), 0);
    for (int with_dark : {0, 1}) {
        BAND_BUFFERS b{};
        ASSERT_EQ(alloc_band_buffers(&plan, 3, with_dark, &b), 0);
        EXPECT_EQ(b.block, 35);
        EXPECT_EQ(b.nframes, 3);
        for (long k = 0; k < 3; k++)
            EXPECT_EQ(b.frame[k], b.pixels + k * 35);
        EXPECT_EQ(b.dark != nullptr, with_dark == 1);
        ASSERT_NE(b.out, nullptr);
        std::fill_n(b.pixels, 3 * 35, 1.0f);  // every byte is there
        std::fill_n(b.out, 35, 1.0f);
        // Freeing sets pixels to null, and a second free of the same buffers must do nothing.
        free_band_buffers(&b);
        EXPECT_EQ(b.pixels, nullptr);
        free_band_buffers(&b);  // a released one again is harmless
    }
    BAND_BUFFERS b{};
    BAND_PLAN huge = plan;
    // rows times width is 2^80 pixels, more than any size type holds. The allocation is refused
    // with -1 and frame stays null.
    huge.rows = huge.width = 1L << 40;
    EXPECT_EQ(alloc_band_buffers(&huge, 3, 0, &b), -1) << "the size overflows";
    EXPECT_EQ(b.frame, nullptr);
    // Zero frames, or a plan with no rows, are refused as well.
    EXPECT_EQ(alloc_band_buffers(&plan, 0, 0, &b), -1);
    BAND_PLAN empty{};
    EXPECT_EQ(alloc_band_buffers(&empty, 3, 0, &b), -1);
}

}  // namespace

// Lists of every shape the clipping rounds can meet: noise with repeats and
// outliers, values near the float limits (bounds that round to infinity),
// subnormals, lists across zero, infinities, one value throughout. The
// lanes must give what the one-list routines give, bit for bit, in every
// width of vector, for runs of pixels that fill the lanes and for those
// that end part way.
TEST(combine_test, lanes_equal_the_robust_and_substack_means_bit_for_bit)
{
    uint64_t s = 77;
    auto next = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t)(s >> 33);
    };
    auto value = [&next](int kind) {
        float u = (float)(next() % 100000) / 100000.0f;
        switch (kind) {
        case 0: return (float)(next() % 16);
        case 1: return next() % 9 == 0 ? 60000.0f : 1000.0f + 40.0f * u;
        case 2: return (next() % 2 ? 1.0f : -1.0f) * 3.0e38f * (0.9f + 0.1f * u);
        case 3: return (float)(next() % 50) * 1.0e-45f;
        case 4: return u - 0.5f;
        case 5: return next() % 11 == 0 ? (next() % 2 ? INFINITY : -INFINITY) : u;
        default: return 7.25f;
        }
    };
    // set_vector_bits returns the width it accepted, so a different answer means that width is not
    // available here.
    for (int bits : {128, 256, 512}) {
        if (set_vector_bits(bits) != bits)
            continue;  // the processor has no vectors this wide
        for (COMBINE_TYPE method : {COMBINE_ROBUST, COMBINE_SUBSTACK}) {
            for (int n : {1, 2, 3, 10, 11, 12, 16, 33, 50, 65}) {
                LANE_PLAN plan;
                // init_lane_plan refuses COMBINE_SUBSTACK for 10 or fewer values, the case where
                // runs of 10 give none. Every other method and count must get a plan.
                if (!init_lane_plan(method, n, &plan)) {
                    EXPECT_TRUE(method == COMBINE_SUBSTACK && n <= 10) << n;
                    continue;
                }
                // npix is a whole number of lane runs plus 5, so the last run ends part way. p % 7
                // mixes the seven kinds within each run.
                const long npix = 7 * 3 * LANE_PIXELS + 5;
                std::vector<float> values((size_t)n * npix);
                for (long p = 0; p < npix; p++)
                    for (int k = 0; k < n; k++)
                        values[(size_t)k * npix + p] = value((int)(p % 7));
                std::vector<const float *> rows;
                for (int k = 0; k < n; k++)
                    rows.push_back(values.data() + (size_t)k * npix);
                std::vector<float> out(npix);
                combine_lanes(&plan, rows.data(), npix, out.data());
                long wrong = 0;
                for (long p = 0; p < npix; p++) {
                    std::vector<float> list;
                    for (int k = 0; k < n; k++)
                        list.push_back(rows[k][p]);
                    // The reference is combine_values on the same pixel's list, compared by bit
                    // pattern.
                    wrong += bits_of(out[p]) != bits_of(combine_values(method, n, list.data(), 0));
                }
                EXPECT_EQ(wrong, 0)
                    << "method " << method << ", n " << n << ", vector bits " << bits;
            }
        }
    }
    set_vector_bits(0);
}

// The full network sorts every list of its size; median_network keeps the
// part of it that reaches element n/2.
TEST(combine_test, sorting_network_sorts)
{
    for (int n : {1, 2, 3, 7, 10, 16, 33, 50}) {
        // The same two calls as for median_network: first learn the pair count, then fill exactly
        // that many.
        std::vector<int> pairs(2 * (size_t)sorting_network(n, nullptr, 0));
        sorting_network(n, pairs.data(), (int)pairs.size() / 2);
        uint32_t s = 5;
        for (int round = 0; round < 50; round++) {
            std::vector<float> v(n);
            for (float &x : v) {
                s = s * 1664525u + 1013904223u;
                // s >> 28 keeps the top 4 bits, values 0 to 15, so repeats are common.
                x = (float)(s >> 28);
            }
            std::vector<float> want = v;
            std::sort(want.begin(), want.end());
            for (size_t p = 0; p < pairs.size(); p += 2)
                if (v[pairs[p + 1]] < v[pairs[p]])
                    std::swap(v[pairs[p]], v[pairs[p + 1]]);
            ASSERT_EQ(v, want) << "n " << n;
        }
    }
    // A list of no values is refused with -1.
    EXPECT_EQ(sorting_network(0, nullptr, 0), -1);
}
