// masterframe run as a process: every method on a small stack with outliers,
// dark subtraction and normalisation, the header, bands of every size,
// refused inputs and outputs; clipping as astropy's users know it, the
// exposures of darks and biases, the bias, overscan and trim, defect maps.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::read_fits;
using pktest::run_tool;
using pktest::TempDir;
using pktest::write_fits;
using PLANE = std::vector<float>;
using NAMES = std::vector<std::string>;

const char *const usage_text =
    "Usage: masterframe [-m method] [-k kappa] [-d dark] [-n] [-o output] [-M megabytes] "
    "[-K] inputfiles\n"
    "-m method\tmedian (default), mean, sigma, robust, min or max\n"
    "-k kappa\tsigma: reject values more than kappa sigma above the mean (3)\n"
    "-d dark\tsubtract this dark from every frame first\n"
    "-n\tdivide every frame by its mean first, the result to mean 1 (flats)\n"
    "-o output\toutput file (master.fit); !name replaces an existing file\n"
    "-M megabytes\tmemory bound (1024)\n"
    "-K\tleave out an input that cannot be read or has another size\n"
    "All frames must be the same size\n";

// Writes frames f0.fit, f1.fit, ... from one value list per pixel:
// frame k holds lists[p][k] at pixel p. Returns their names.
NAMES write_stack(const TempDir &dir, long width, long height,
                  const std::vector<PLANE> &lists, int bitpix = FLOAT_IMG,
                  const std::vector<std::string> &cards = {})
{
    // The number of frames is the length of the first pixel's list, so every list must hold at
    // least that many values. For five_lists this writes five 3 x 2 frames, and frame 4 holds 100,
    // 5, 4, 60000, 0, -5 in pixel order.
    NAMES names;
    for (size_t k = 0; k < lists[0].size(); k++) {
        PLANE frame;
        for (const PLANE &list : lists)
            frame.push_back(list[k]);
        // The names are relative. Every run_tool call in this file gets the directory as its third
        // argument, and the tool resolves them against it.
        names.push_back("f" + std::to_string(k) + ".fit");
        write_fits(dir.file(names.back()), bitpix, width, height, frame, cards);
    }
    return names;
}

// The argument list is taken by value, so the caller's list is left alone. Nested calls such as
// with(with(options, {"-o", ...}), inputs) put the options first, the output next and the frame
// names last.
NAMES with(NAMES args, const NAMES &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Each case below must fail with status 1, and the loop afterwards checks that no case left an
// output file, not even the default master.fit.
TEST(masterframe_test, usage_errors_exit_1_and_write_nothing)
{
    TempDir dir;
    write_fits(dir.file("a.fit"), USHORT_IMG, 2, 2, {1, 2, 3, 4});
    struct CASE {
        NAMES args;
        bool usage;       // the usage text on standard output
        // For an unknown option the error text comes from getopt and is left unchecked. Only the
        // status and the standard output are compared.
        const char *err;  // null: getopt's own message
        const char *why;
    } cases[] = {
        {{}, true, "No input frames given\n", "no operands"},
        {{"-n", "-o", "x.fit"}, true, "No input frames given\n", "options only"},
        {{"-x", "a.fit"}, true, nullptr, "unknown option"},
        {{"-m", "average", "a.fit"}, false,
         "Unknown method average: use median, mean, sigma, robust, min or max\n", "method"},
        {{"-k", "0", "a.fit"}, false, "Kappa must be a number above 0\n", "kappa 0"},
        {{"-k", "2x", "a.fit"}, false, "Kappa must be a number above 0\n", "trailing text"},
        {{"-M", "-5", "a.fit"}, false, "Memory bound must be a number of megabytes above 0\n",
         "bound"},
        {{"-M", "nan", "a.fit"}, false, "Memory bound must be a number of megabytes above 0\n",
         "NaN"},
        {{"-o", "!", "a.fit"}, false, "Output name is empty\n", "empty output name"},
    };
    // Every case runs in the same directory, so a file written by any case would show up in the
    // final listing.
    for (const CASE &c : cases) {
        auto run = run_tool("masterframe", c.args, dir.path());
        EXPECT_EQ(run.status, 1) << c.why;
        // Cases without the usage flag must leave standard output empty. Their whole message goes
        // to standard error.
        EXPECT_EQ(run.out, c.usage ? usage_text : "") << c.why;
        if (c.err != nullptr) {
            EXPECT_EQ(run.err, c.err) << c.why;
        }
    }
    // Only the input survives. "-o x.fit" in the options-only case must not create x.fit before
    // the missing operands are noticed.
    EXPECT_EQ(pktest::list_files(dir.path()), NAMES{"a.fit"});
}

// Five frames of 3 x 2 pixels; frame 4 carries the outliers.
const std::vector<PLANE> five_lists = {
    {10, 12, 14, 16, 100},           // one high outlier
    {5, 5, 5, 5, 5},                 // all equal
    {-3, 7, 1, 2, 4},                // unordered, negative
    {1000, 1001, 999, 1002, 60000},  // a hot pixel
    {0.5f, 0.25f, 0.75f, 1.0f, 0.0f},
    {-1, -2, -3, -4, -5},
};

// Ascending copy of a pixel's list.
PLANE sorted(PLANE v)
{
    // The vector is taken by value, so sorting a copy leaves five_lists in its written order.
    std::sort(v.begin(), v.end());
    return v;
}

TEST(masterframe_test, each_method_gives_the_values_worked_out_here)
{
    TempDir dir;
    NAMES frames = write_stack(dir, 3, 2, five_lists);
    // Element r of each pixel's list sorted, of the first `count` frames.
    auto rank = [](int r, size_t count = 5) {
        PLANE v;
        for (const PLANE &list : five_lists)
            v.push_back(sorted(PLANE(list.begin(), list.begin() + count))[r]);
        return v;
    };
    // The reference mean sums in double and casts only the quotient to float. Pixel 0 gives 152 /
    // 5 = 30.4, and pixel 3 gives 63002 / 5 = 12600.4, where the hot pixel drags the mean far from
    // 1000.
    PLANE mean;
    for (const PLANE &list : five_lists) {
        double sum = 0;
        for (float x : list)
            sum += x;
        mean.push_back((float)(sum / 5));
    }
    struct CASE {
        NAMES options;
        PLANE expected;
        const char *why;
        // Defaults to all five frames. Only the median-of-four case sets it lower.
        size_t count = 5;  // frames combined, from f0.fit on
    } cases[] = {
        {{}, rank(2), "median by default: element 2 of the sorted five"},
        {{}, rank(2, 4), "median of four: element 2, the upper of the middle two", 4},
        {{"-m", "median"}, rank(2), "median"},
        {{"-m", "min"}, rank(0), "minimum"},
        {{"-m", "max"}, rank(4), "maximum"},
        {{"-m", "mean"}, mean, "mean, summed in double"},
        // With five values none lies 3 sigma above the mean (at most 1.79
        // sigma can), so kappa 3 keeps them all; at 1.5 the 100 goes in the
        // first round and 10 .. 16 average to 13, 60000 goes and 999 .. 1002
        // average to 1000.5.
        {{"-m", "sigma"}, mean, "sigma, kappa 3: nothing rejected"},
        {{"-m", "sigma", "-k", "1.5"}, {13, 5, mean[2], 1000.5f, mean[4], mean[5]},
         "sigma, kappa 1.5: outliers rejected"},
        // The winsorised mean pulls 100 and 60000 in to the centre plus
        // 1.5 spreads round after round.
        {{"-m", "robust"}, {14.629981f, 5, 2.2f, 1001.3161f, 0.5f, -3}, "robust"},
    };
    // The inputs are a prefix of f0.fit .. f4.fit, so a count of 4 drops f4.fit, the frame that
    // carries the outliers.
    for (const CASE &c : cases) {
        NAMES inputs(frames.begin(), frames.begin() + c.count);
        // The "!" in "!m.fit" lets each case replace the master written by the case before it.
        auto run = run_tool("masterframe", with(with(c.options, {"-o", "!m.fit"}), inputs),
                            dir.path());
        ASSERT_EQ(run.status, 0) << c.why << ": " << run.err;
        // A successful run off a terminal prints nothing on either stream, so any stray message
        // fails the case.
        EXPECT_EQ(run.out + run.err, "") << c.why;
        auto out = read_fits(dir.file("m.fit"));
        ASSERT_EQ(out.pixels.size(), 6u) << c.why;
        // EXPECT_FLOAT_EQ allows a few units in the last place, so float and double rounding paths
        // may differ slightly but no more.
        for (int p = 0; p < 6; p++)
            EXPECT_FLOAT_EQ(out.pixels[p], c.expected[p]) << c.why << ", pixel " << p;
        // Six valid files are expected: the five frames and m.fit.
        EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 6) << c.why;
    }
}

// The vector paths only hold for lists whose ranks have one bit pattern
// each; NaNs (below every number in the library's order) and zeros of both
// signs take the library's own path.
TEST(masterframe_test, blank_pixels_and_signed_zeros_follow_the_library_order)
{
    TempDir dir;
    // Pixel 0 holds 1 NaN 3 4 2 across the five frames, and pixel 1 holds 0 -0 1 2 3.
    NAMES frames = write_stack(dir, 2, 1, {{1, NAN, 3, 4, 2}, {0.0f, -0.0f, 1, 2, 3}});
    struct CASE {
        const char *method;
        float blank, zeros;
    } cases[] = {
        {"median", 2, 1},  // NaN ranks first: element 2 of NaN 1 2 3 4
        {"min", NAN, 0},
        {"max", 4, 3},
    };
    for (const CASE &c : cases) {
        auto run = run_tool("masterframe", with({"-m", c.method, "-o", "!m.fit"}, frames),
                            dir.path());
        ASSERT_EQ(run.status, 0) << c.method << ": " << run.err;
        auto out = read_fits(dir.file("m.fit"));
        // A NaN never compares equal, even to itself, so the blank minimum is checked with isnan
        // rather than EXPECT_EQ.
        if (std::isnan(c.blank)) {
            EXPECT_TRUE(std::isnan(out.pixels[0])) << c.method;
        } else {
            EXPECT_EQ(out.pixels[0], c.blank) << c.method;
        }
        // 0.0 and -0.0 compare equal, so this check does not pin which zero the minimum keeps.
        // Median 1 and maximum 3 are unaffected by the sign.
        EXPECT_EQ(out.pixels[1], c.zeros) << c.method;
    }
}

// Beyond the frame count of the selection network the median is selected
// pixel by pixel.
TEST(masterframe_test, median_of_many_frames)
{
    TempDir dir;
    std::vector<PLANE> lists(2);
    for (int k = 0; k < 300; k++) {
        // 37 and 300 share no factor, so k * 37 % 300 runs through every value 0 .. 299 once, in a
        // scrambled order. Element 150 of the sorted 300 is therefore 150.
        lists[0].push_back((float)(k * 37 % 300));  // 0 .. 299 out of order
        // These values fall from 149.5 to 0 in steps of 0.5. Element 150 of them sorted is 0.5 x
        // 150 = 75.
        lists[1].push_back(0.5f * (float)(299 - k));
    }
    NAMES frames = write_stack(dir, 2, 1, lists);
    // No -o is given, so the master goes to the default name master.fit.
    auto run = run_tool("masterframe", frames, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_fits(dir.file("master.fit")).pixels, (PLANE{150, 75}));
}

TEST(masterframe_test, header_is_the_first_frames_with_the_settings_recorded)
{
    TempDir dir;
    // The first frame brings cards that the master must copy (EXPTIME, OBJECT), correct (NCOMBINE)
    // or drop (DATASUM).
    write_fits(dir.file("a.fit"), USHORT_IMG, 2, 1, {100, 200},
               {"EXPTIME = 60.0", "OBJECT = 'dark'", "NCOMBINE= 7", "DATASUM = '1234'"});
    write_fits(dir.file("b.fit"), USHORT_IMG, 2, 1, {300, 400}, {"EXPTIME = 30.0"});
    write_fits(dir.file("d.fit"), USHORT_IMG, 2, 1, {10, 10});
    auto run = run_tool("masterframe", {"-m", "sigma", "-k", "2.5", "-d", "d.fit", "-o", "m.fit",
                                        "a.fit", "b.fit"},
                        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = read_fits(dir.file("m.fit"));
    // The inputs are unsigned 16-bit, but the master is always 32-bit float, because subtraction
    // and averaging leave fractions.
    EXPECT_EQ(out.bitpix, -32);
    // Less the dark of 10, the frames are 90 190 and 290 390. With two values sigma clipping at
    // 2.5 rejects nothing, so the means are 190 and 290.
    EXPECT_EQ(out.pixels, (PLANE{190, 290}));
    // Unsigned 16-bit FITS images carry BZERO, which must not be copied into a float master.
    EXPECT_EQ(out.count("BZERO") + out.count("BSCALE"), 0);
    EXPECT_EQ(out.count("DATASUM"), 0) << "the frame's checksum does not fit the master";
    EXPECT_EQ(out.value("EXPTIME"), "60.0");
    // FITS pads fixed-format string values to at least eight characters, so 'dark' is read back
    // with four trailing blanks.
    EXPECT_EQ(out.value("OBJECT"), "'dark    '");
    EXPECT_EQ(out.count("NCOMBINE"), 1);
    // The first frame's NCOMBINE of 7 is replaced, not duplicated, by the count of frames actually
    // combined.
    EXPECT_EQ(out.value("NCOMBINE"), "2");
    NAMES history;
    for (const std::string &card : out.cards)
        if (card.rfind("HISTORY", 0) == 0)
            history.push_back(card);
    // The HISTORY cards come in this fixed order: the tool, then method, kappa, dark and
    // normalisation, then one card per input in command-line order.
    EXPECT_EQ(history, (NAMES{
                           "HISTORY Generated by masterframe",
                           "HISTORY masterframe method: sigma",
                           "HISTORY masterframe kappa: 2.5",
                           "HISTORY masterframe dark: d.fit",
                           "HISTORY masterframe normalised: no",
                           "HISTORY masterframe input: a.fit",
                           "HISTORY masterframe input: b.fit",
                       }));
    // Four valid files: a.fit, b.fit, d.fit and m.fit.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 4);
}

TEST(masterframe_test, dark_is_subtracted_and_flats_are_normalised)
{
    TempDir dir;
    const PLANE dark = {100, 100, 300, 100};
    const std::vector<PLANE> raw = {{1100, 2100, 1300, 4100},
                                    {2100, 4100, 2300, 4100},
                                    {4100, 2100, 4300, 8100}};
    for (size_t k = 0; k < raw.size(); k++)
        write_fits(dir.file("f" + std::to_string(k) + ".fit"), USHORT_IMG, 2, 2, raw[k]);
    write_fits(dir.file("dark.fit"), FLOAT_IMG, 2, 2, dark);
    NAMES frames = {"f0.fit", "f1.fit", "f2.fit"};

    // Each frame less the dark, divided by its own mean; the maximum of
    // those, divided by its own mean: every step as the tool takes it.
    std::vector<PLANE> flat(3);
    // Frame 0 less the dark is 1000 2000 1000 4000, with mean 2000, giving 0.5 1 0.5 2. Frame 1
    // gives 2000 4000 2000 4000 over 3000, and frame 2 gives 4000 2000 4000 8000 over 4500.
    for (int k = 0; k < 3; k++) {
        double sum = 0;
        for (int p = 0; p < 4; p++)
            sum += raw[k][p] - dark[p];
        // The mean is summed in double but used as a float, as the tool takes it, so
        // EXPECT_FLOAT_EQ holds.
        float m = (float)(sum / 4);
        for (int p = 0; p < 4; p++)
            flat[k].push_back((raw[k][p] - dark[p]) / m);
    }
    PLANE maximum(4), normalised;
    double sum = 0;
    for (int p = 0; p < 4; p++) {
        // The pixel-wise maxima come to about 0.889 1.333 0.889 2, with a mean near 1.278. The
        // final master is those maxima divided by that mean, roughly 0.696 1.043 0.696 1.565.
        maximum[p] = std::max({flat[0][p], flat[1][p], flat[2][p]});
        sum += maximum[p];
    }
    for (float v : maximum)
        normalised.push_back(v / (float)(sum / 4));

    // First run: the mean of the dark-subtracted frames with no -n, which checks the subtraction
    // on its own.
    ASSERT_EQ(run_tool("masterframe", with({"-m", "mean", "-d", "dark.fit", "-o", "dark_m.fit"},
                                           frames),
                       dir.path())
                  .status,
              0);
    PLANE dark_mean = read_fits(dir.file("dark_m.fit")).pixels;
    const float sums[4] = {7000, 8000, 7000, 16000};  // of the three frames less the dark
    ASSERT_EQ(dark_mean.size(), 4u);
    for (int p = 0; p < 4; p++)
        EXPECT_FLOAT_EQ(dark_mean[p], sums[p] / 3) << "pixel " << p;

    // Second run: the same frames with -n and -m max, so every frame is normalised before
    // combining and the combined result after it.
    auto run = run_tool("masterframe",
                        with({"-m", "max", "-n", "-d", "dark.fit", "-o", "flat_m.fit"}, frames),
                        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = read_fits(dir.file("flat_m.fit"));
    ASSERT_EQ(out.pixels.size(), 4u);
    for (int p = 0; p < 4; p++)
        EXPECT_FLOAT_EQ(out.pixels[p], normalised[p]) << "pixel " << p;
    // find returns a negative value when the card is absent, so a result of 0 or more means the
    // HISTORY card is present.
    EXPECT_GE(out.find("HISTORY masterframe normalised: yes"), 0);
    // Six valid files: three frames, dark.fit, dark_m.fit and flat_m.fit.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 6);
}

// The -M value that leaves room for `rows` and a half rows of a band of n
// frames of the given width, by the reserve the man page states: 16 MB and
// 128 kB for each of n + 2 files (frames, dark, output), besides n + 2 rows
// of floats (frames, dark, result) per row of the band.
std::string bound_for_rows(int n, long width, double rows)
{
    // For n = 4 this is 16 MB plus 6 x 128 kB, which is exactly 16.75 MB.
    double reserve = 16 * 1048576.0 + 128 * 1024.0 * (n + 2);
    // Four bytes per float. For n = 4 and width 7 a row of the band costs 6 x 7 x 4 = 168 bytes.
    double per_row = (n + 2.0) * width * 4;
    char text[64];
    // Nine decimals keep the few hundred bytes of rows visible. For n = 4, width 7 and two rows,
    // the extra 2.5 x 168 = 420 bytes is only about 0.0004 MB. The half row keeps the bound clear
    // of the step between rows and rows + 1.
    snprintf(text, sizeof text, "%.9f", (reserve + (rows + 0.5) * per_row) / 1048576.0);
    return text;
}

TEST(masterframe_test, bands_of_any_height_give_the_result_of_one_band)
{
    TempDir dir;
    const long width = 7, height = 5;
    std::vector<PLANE> lists;
    // Four frames whose values differ per pixel. Frame 3 puts 60000 at every ninth pixel (0, 9,
    // 18, 27), so each band height cuts through rows with outliers.
    for (long p = 0; p < width * height; p++)
        lists.push_back({(float)(1000 + p), (float)(1003 + p % 5), (float)(990 + p * p % 17),
                         (float)(p % 9 == 0 ? 60000 : 1001)});
    NAMES frames = write_stack(dir, width, height, lists, USHORT_IMG);
    // A dark of 100.5 makes every dark-subtracted value fractional, so the bands must agree in
    // float arithmetic and not just in integers.
    write_fits(dir.file("dark.fit"), FLOAT_IMG, width, height, PLANE(width * height, 100.5f));
    int n = (int)frames.size();
    struct BOUND {
        std::string megabytes;
        const char *bands;  // shown on a terminal without -n
    } bounds[] = {
        {"1024", "\rband 1 of 1\r\n"},
        {bound_for_rows(n, width, 2), "\rband 1 of 3\rband 2 of 3\rband 3 of 3\r\n"},
        {bound_for_rows(n, width, 1),
         "\rband 1 of 5\rband 2 of 5\rband 3 of 5\rband 4 of 5\rband 5 of 5\r\n"},
    };
    // Each method runs with and without -n at all three bounds.
    for (const char *method : {"median", "sigma", "robust", "mean", "max"}) {
        for (bool flats : {false, true}) {
            NAMES options = {"-m", method, "-d", "dark.fit"};
            if (flats)
                options.push_back("-n");
            PLANE first;
            for (const BOUND &b : bounds) {
                auto run = run_tool(
                    "masterframe", with(with(options, {"-M", b.megabytes, "-o", "!m.fit"}), frames),
                    dir.path());
                ASSERT_EQ(run.status, 0) << method << " -M " << b.megabytes << ": " << run.err;
                EXPECT_EQ(run.out + run.err, "") << "nothing but on a terminal";
                PLANE pixels = read_fits(dir.file("m.fit")).pixels;
                // The 1024 MB run comes first and holds everything in one band. Its pixels are the
                // reference for the narrower bands.
                if (first.empty())
                    first = pixels;
                // EXPECT_EQ on float vectors demands bit-identical results, so banding must not
                // change the order of any arithmetic.
                EXPECT_EQ(pixels, first) << method << (flats ? " -n" : "") << " -M " << b.megabytes;
            }
        }
    }
    // Band progress is written only when the output is a terminal. Each message starts with a
    // carriage return, and a final "\r\n" follows the last band.
    for (const BOUND &b : bounds)
        EXPECT_EQ(pktest::run_on_terminal(
                      "masterframe", dir.path(),
                      with({"-d", "dark.fit", "-M", b.megabytes, "-o", "!m.fit"}, frames)),
                  b.bands);
    // Here -n is used without a dark, at the two-row bound. The three bands are each read twice,
    // giving six messages.
    std::string twice = pktest::run_on_terminal(
        "masterframe", dir.path(), with({"-n", "-M", bounds[1].megabytes, "-o", "!m.fit"}, frames));
    EXPECT_EQ(twice, "\rband 1 of 6\rband 2 of 6\rband 3 of 6\rband 4 of 6\rband 5 of 6"
                     "\rband 6 of 6\r\n")
        << "-n reads every band twice";
    // Six valid files: four frames, dark.fit and m.fit.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 6);
}

TEST(masterframe_test, a_bound_below_one_row_is_refused)
{
    TempDir dir;
    NAMES frames = write_stack(dir, 3, 2, five_lists);
    // For 5 frames the reserve is 16 MB plus 7 x 128 kB, which is 16.875 MB. One row of width 3
    // adds only 7 x 3 x 4 = 84 bytes, so the tool reports 16.88 MB, above the 16.5 given.
    auto run = run_tool("masterframe", with({"-M", "16.5"}, frames), dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "A memory bound of 16.5 MB is too small for 5 frames of width 3: one row "
                       "needs 16.88 MB\n");
    // Only the frames remain: the default master.fit is not created when the bound is refused.
    EXPECT_EQ(pktest::list_files(dir.path()).size(), frames.size());
}

TEST(masterframe_test, refused_inputs_leave_nothing_behind)
{
    TempDir dir;
    write_fits(dir.file("a.fit"), USHORT_IMG, 3, 2, PLANE(6, 100));
    write_fits(dir.file("b.fit"), USHORT_IMG, 3, 2, PLANE(6, 200));
    // wide.fit has the same six pixels as a.fit in another shape, so only a size check by width
    // and height catches it.
    write_fits(dir.file("wide.fit"), USHORT_IMG, 2, 3, PLANE(6, 300));
    // The values sum to 0, so this frame alone cannot be normalised.
    write_fits(dir.file("zero.fit"), FLOAT_IMG, 3, 2, {1, -1, 2, -2, 3, -3});
    // Each of left.fit and right.fit has mean 1 and can be normalised on its own. Their pixel-wise
    // minimum is 0 0, so the failure appears only for the combined frame.
    write_fits(dir.file("left.fit"), FLOAT_IMG, 2, 1, {2, 0});
    write_fits(dir.file("right.fit"), FLOAT_IMG, 2, 1, {0, 2});
    write_fits(dir.file("cut.fit"), USHORT_IMG, 100, 100, PLANE(10000, 1));
    // Only three 2880-byte blocks are kept, far short of the 20000 bytes that 100 x 100 pixels of
    // 16-bit data need.
    std::filesystem::resize_file(dir.file("cut.fit"), 2880 + 5760);
    // This listing is taken before any run, so each case must leave exactly these files.
    const NAMES inputs = pktest::list_files(dir.path());
    struct CASE {
        NAMES args;
        int status;
        const char *err;  // null: only the exit status is checked
        const char *why;
    } cases[] = {
        {{"a.fit", "wide.fit"}, 1, "Frame wide.fit is 2 x 3 pixels, but a.fit is 3 x 2\n",
         "frames of different sizes"},
        {{"-d", "wide.fit", "a.fit", "b.fit"}, 1,
         "Dark frame wide.fit is 2 x 3 pixels, but the frames are 3 x 2\n", "dark of another size"},
        {{"a.fit", "missing.fit"}, 104, nullptr, "missing frame"},
        {{"-d", "missing.fit", "a.fit"}, 104, nullptr, "missing dark"},
        {{"a.fit", "cut.fit"}, 107, nullptr, "truncated frame"},
        {{"-n", "a.fit", "zero.fit"}, 1,
         "Frame zero.fit has a mean of 0 and cannot be normalised\n", "flat of mean 0"},
        {{"-n", "-m", "min", "left.fit", "right.fit"}, 1,
         "The combined frame has a mean of 0 and cannot be normalised\n",
         "failure once the output is being written"},
    };
    for (const CASE &c : cases) {
        auto run = run_tool("masterframe", c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.why << ": " << run.err;
        if (c.err != nullptr) {
            EXPECT_EQ(run.err, c.err) << c.why;
        }
        // This also covers the last case, which fails after writing has begun and must still leave
        // no partial output.
        EXPECT_EQ(pktest::list_files(dir.path()), inputs) << c.why;
    }
    // The truncated frame is run again so its message can be matched as a substring of standard
    // error.
    auto cut = run_tool("masterframe", {"a.fit", "cut.fit"}, dir.path());
    EXPECT_NE(cut.err.find("cut.fit declares 100 x 100 pixels but the file ends before them"),
              std::string::npos)
        << cut.err;
}

TEST(masterframe_test, existing_output_is_refused_unless_named_with_bang)
{
    TempDir dir;
    NAMES frames = write_stack(dir, 3, 2, five_lists);
    // A one-pixel master.fit stands in the way of the default output.
    write_fits(dir.file("master.fit"), USHORT_IMG, 1, 1, {7});
    auto run = run_tool("masterframe", frames, dir.path());
    EXPECT_EQ(run.status, 105);
    EXPECT_EQ(run.err, "105: master.fit exists; name it !master.fit to replace it\nFile access\n");
    // The refused run must leave the existing file's single pixel of 7 untouched.
    EXPECT_EQ(read_fits(dir.file("master.fit")).pixels, PLANE{7});

    // Naming it "!master.fit" replaces it with the six-pixel master.
    ASSERT_EQ(run_tool("masterframe", with({"-o", "!master.fit"}, frames), dir.path()).status, 0);
    EXPECT_EQ(read_fits(dir.file("master.fit")).pixels.size(), 6u);

    std::filesystem::create_directory(dir.file("sub"));
    // An output path into an existing subdirectory is accepted.
    ASSERT_EQ(run_tool("masterframe", with({"-o", "sub/m.fit"}, frames), dir.path()).status, 0);
    EXPECT_EQ(pktest::list_files(dir.file("sub")), NAMES{"m.fit"});
    // A directory is refused even with "!", with the same status 105 as a refused file.
    auto into_dir = run_tool("masterframe", with({"-o", "!sub"}, frames), dir.path());
    EXPECT_EQ(into_dir.status, 105);
    EXPECT_EQ(into_dir.err, "105: sub is a directory\nFile access\n");
    // Six valid files at the top level: five frames and master.fit.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 6);
    EXPECT_EQ(pktest::expect_fits_valid(dir.file("sub")), 1);
}


// ---- clipping as users expect it -----------------------------------------------

// The stack: nine frames near 1000, one of them hit by a cosmic
// ray at pixel 0; at pixel 1 a low value and a high one.
const std::vector<PLANE> hit_lists = {
    {998, 1001, 1003, 999, 60000, 1000, 1002, 997, 1000},
    {500, 20, 502, 498, 501, 499, 5000, 500, 500},
};

TEST(masterframe_test, clip_takes_outliers_out_on_both_sides)
{
    TempDir dir;
    NAMES frames = write_stack(dir, 2, 1, hit_lists);
    // "c.fit" has no "!" because this directory starts empty.
    auto run = run_tool("masterframe", with({"-m", "clip", "-o", "c.fit"}, frames), dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    // Both pixels come back at the plain level, so each outlier has been rejected before the mean
    // is taken.
    auto out = read_fits(dir.file("c.fit"));
    // Pixel 0: the hit is 59000 from the median, more than 3 x 18542.
    // Pixel 1: 5000 goes in the first round (median 500, sigma 1441), 20
    // in the second (sigma 159), and the seven left average 500.
    EXPECT_FLOAT_EQ(out.pixels[0], 1000.0f);
    EXPECT_FLOAT_EQ(out.pixels[1], 500.0f);
    EXPECT_GE(out.find("HISTORY masterframe method: clip"), 0);

    // The library's clipper, which -m sigma keeps, leaves the hit in.
    ASSERT_EQ(run_tool("masterframe", with({"-m", "sigma", "-o", "s.fit"}, frames), dir.path()).status, 0);
    EXPECT_NEAR(read_fits(dir.file("s.fit")).pixels[0], 7555.56f, 0.01f);
}

// PK_SOURCE_DIR is joined to the literal at compile time, so the script is found in the source
// tree wherever the test runs.
const std::string peers = PK_SOURCE_DIR "/tests/tools/calibration_peers.py";

bool python_has(const char *module)
{
    // The module counts as present only if python3 exits with status 0 after importing it. All
    // output is discarded.
    std::string cmd = std::string("/usr/bin/python3 -c 'import ") + module + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST(masterframe_test, clip_agrees_with_astropy_sigma_clip)
{
    if (!python_has("astropy.stats"))
        GTEST_SKIP() << "python3-astropy is not installed";
    TempDir dir;
    // A fixed seed makes the stack the same on every run, so any disagreement can be reproduced.
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 8.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const long w = 60, h = 40;
    std::vector<PLANE> lists(w * h);
    for (PLANE &list : lists)
        for (int k = 0; k < 15; k++) {
            double v = 1000.0 + noise(rng);
            double r = u(rng);
            // About 5 % of the values get up to +30000, like cosmic rays, and about 3 % get up to
            // -400. The rest are plain noise around 1000 with sigma 8.
            v += r < 0.05 ? 30000.0 * u(rng) : (r < 0.08 ? -400.0 * u(rng) : 0.0);
            list.push_back((float)v);
        }
    // 60 x 40 pixels of 15 frames each, 2400 pixel lists in all, written as f0.fit .. f14.fit.
    NAMES frames = write_stack(dir, w, h, lists);
    for (const char *kappa : {"3", "2.5", "1.8"}) {
        // The script is asked to sigma-clip the same frames with the same kappa and write
        // peer.fit, which is then compared with c.fit.
        std::string cmd = "cd " + dir.path() + " && /usr/bin/python3 " + peers + " sigma-clip " +
                          kappa + " peer.fit";
        for (const std::string &f : frames)
            cmd += " " + f;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto run = run_tool("masterframe", with({"-m", "clip", "-k", kappa, "-o", "!c.fit"}, frames),
                            dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        PLANE ours = read_fits(dir.file("c.fit")).pixels, theirs = read_fits(dir.file("peer.fit")).pixels;
        ASSERT_EQ(ours.size(), theirs.size());
        double worst = 0;
        for (size_t i = 0; i < ours.size(); i++)
            worst = std::max(worst, std::fabs((double)ours[i] - theirs[i]) / std::fabs(theirs[i]));
        printf("masterframe -m clip -k %s against astropy's sigma_clip: largest relative "
               "difference %.2g\n",
               kappa, worst);
        // A relative tolerance of 1e-4 allows about 0.1 on values near 1000.
        EXPECT_LE(worst, 1e-4) << "kappa " << kappa;
    }
}

// ---- exposures ---------------------------------------------------------------

TEST(masterframe_test, darks_and_biases_of_another_exposure)
{
    TempDir dir;
    auto frame = [&](const char *name, float v, const std::vector<std::string> &cards) {
        // Every frame has two pixels, v and v + 1, so the master's second pixel is always one more
        // than its first.
        write_fits(dir.file(name), FLOAT_IMG, 2, 1, {v, v + 1}, cards);
    };
    frame("a.fit", 100, {"EXPTIME = 60.0", "CCD-TEMP= -10.0"});
    frame("b.fit", 110, {"EXPTIME = 60.3", "CCD-TEMP= -10.2"});
    frame("c.fit", 120, {"EXPTIME = 30.0", "CCD-TEMP= -10.0"});
    frame("d.fit", 130, {"EXPTIME = 60.0", "CCD-TEMP= -10.4"});
    frame("e.fit", 140, {"EXPTIME = 10.0"});
    frame("none.fit", 150, {});
    // The exposure comparison allows 1 %. 60.3 s is within 1 % of 60 s, while 30 s is not.
    const std::string odd_c = "Frame c.fit has EXPTIME 30 s, but the frames 60 s: darks and biases "
                              "are combined from one exposure (within 1 %)\n";
    struct CASE {
        NAMES args;
        int status;
        std::string err;
        PLANE master;  // empty: nothing written
        const char *why;
    } cases[] = {
        {{"a.fit", "b.fit", "c.fit", "d.fit"}, 0,
         "masterframe: warning: c.fit has EXPTIME 30 s, the frames 60 s (more than 1 % apart; -E "
         "refuses such frames)\n",
         {115, 116}, "without -E: one line of warning"},
        {{"a.fit", "b.fit", "c.fit", "e.fit", "d.fit"}, 0,
         "masterframe: warning: c.fit has EXPTIME 30 s, the frames 60 s and 1 more (more than 1 % "
         "apart; -E refuses such frames)\n",
         {120, 121}, "two of them"},
        {{"-E", "a.fit", "b.fit", "c.fit", "d.fit"}, 1, odd_c, {}, "-E refuses"},
        {{"-E", "-K", "a.fit", "b.fit", "c.fit", "d.fit"}, 1,
         odd_c + "masterframe: c.fit left out (status 1)\nmasterframe: m.fit combined from 3 of "
                 "4 frames\n",
         {340.0f / 3, 343.0f / 3}, "-K leaves it out"},
        {{"-E", "a.fit", "none.fit"}, 1, "Frame none.fit has no EXPTIME, which -E needs\n", {},
         "no exposure"},
        {{"-n", "-E", "a.fit", "c.fit"}, 0, "", {1, 1}, "flats may differ"},
        {{"a.fit", "b.fit", "none.fit"}, 0, "", {120, 121}, "an unknown exposure without -E"},
    };
    // The listing is taken before any m.fit exists. Failing cases must match it exactly.
    const NAMES inputs = pktest::list_files(dir.path());
    for (const CASE &c : cases) {
        // Removing m.fit lets every case write "m.fit" without "!".
        std::filesystem::remove(dir.file("m.fit"));
        // Every case combines with -m mean, so the expected masters are plain averages.
        auto run = run_tool("masterframe", with({"-m", "mean", "-o", "m.fit"}, c.args), dir.path());
        EXPECT_EQ(run.status, c.status) << c.why;
        EXPECT_EQ(run.err, c.err) << c.why;
        if (c.master.empty()) {
            EXPECT_EQ(pktest::list_files(dir.path()), inputs) << c.why;
            continue;
        }
        PLANE pixels = read_fits(dir.file("m.fit")).pixels;
        ASSERT_EQ(pixels.size(), 2u) << c.why;
        // With -n the master's pixel values are not compared, only its size.
        if (c.args[0] == "-n")
            continue;  // each frame normalised: values checked elsewhere
        EXPECT_FLOAT_EQ(pixels[0], c.master[0]) << c.why;
        EXPECT_FLOAT_EQ(pixels[1], c.master[1]) << c.why;
    }

    // -E makes the master describe its frames.
    auto run = run_tool("masterframe", {"-E", "-o", "!m.fit", "a.fit", "b.fit", "d.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = read_fits(dir.file("m.fit"));
    EXPECT_EQ(out.value("EXPTIME"), "60.1");
    EXPECT_EQ(out.value("CCD-TEMP"), "-10.2");
    EXPECT_EQ(out.value("NCOMBINE"), "3");
    EXPECT_GE(out.find("HISTORY masterframe exposure: EXPTIME 60.1 s, -10.2 C, means of 3 frames"), 0);
}

// ---- bias, overscan and trim ---------------------------------------------------

TEST(masterframe_test, bias_is_taken_from_every_frame_and_from_a_dark_that_holds_it)
{
    TempDir dir;
    const PLANE bias = {300, 302, 304, 306};
    const std::vector<PLANE> raw = {{1300, 2302, 1304, 4306}, {1500, 2502, 1504, 4506}};
    write_fits(dir.file("bias.fit"), FLOAT_IMG, 2, 2, bias);
    write_fits(dir.file("f0.fit"), USHORT_IMG, 2, 2, raw[0]);
    write_fits(dir.file("f1.fit"), USHORT_IMG, 2, 2, raw[1]);
    // This dark is the bias plus 100.
    write_fits(dir.file("dark.fit"), FLOAT_IMG, 2, 2, {400, 402, 404, 406});  // holds the bias
    // ZEROCOR marks this dark as already free of bias, so the tool must not subtract the bias from
    // it again.
    write_fits(dir.file("darkz.fit"), FLOAT_IMG, 2, 2, {100, 100, 100, 100}, {"ZEROCOR = 'bias'"});
    write_fits(dir.file("small.fit"), FLOAT_IMG, 3, 1, {1, 2, 3});
    auto run = run_tool("masterframe", {"-m", "mean", "-z", "bias.fit", "-o", "d.fit", "f0.fit", "f1.fit"},
                        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = read_fits(dir.file("d.fit"));
    // Less the bias, the frames are 1000 2000 1000 4000 and 1200 2200 1200 4200. Their mean is
    // 1100 2100 1100 4100.
    EXPECT_EQ(out.pixels, (PLANE{1100, 2100, 1100, 4100}));
    // The name is eight characters long, so the FITS string needs no padding.
    EXPECT_EQ(out.value("ZEROCOR"), "'bias.fit'");
    EXPECT_GE(out.find("HISTORY masterframe bias: bias.fit"), 0);
    // Either dark leaves 1000 less than the bias-free frames.
    for (const char *dark : {"dark.fit", "darkz.fit"}) {
        // dark.fit less the bias and darkz.fit as it stands both come to 100, which takes another
        // 100 off the 1100 of the mean above.
        run = run_tool("masterframe", {"-m", "mean", "-z", "bias.fit", "-d", dark, "-o", "!d.fit",
                                       "f0.fit", "f1.fit"},
                       dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_fits(dir.file("d.fit")).pixels, (PLANE{1000, 2000, 1000, 4000})) << dark;
    }
    run = run_tool("masterframe", {"-z", "small.fit", "-o", "x.fit", "f0.fit", "f1.fit"}, dir.path());
    EXPECT_EQ(run.status, 1);
    // The bias is checked against the frames' size before anything is written, so x.fit is never
    // created.
    EXPECT_EQ(run.err, "Bias frame small.fit is 3 x 1 pixels, but the frames are 2 x 2\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.fit")));
}

// Three 8 x 6 CCD frames: image columns 1 .. 6 of 1000 + 10 x + 100 y + 7 k,
// overscan columns 7 and 8 at 200 + 5 y + k and 202 + 5 y + k.
NAMES write_ccd_frames(const TempDir &dir, const std::vector<std::string> &cards)
{
    NAMES names;
    for (int k = 0; k < 3; k++) {
        PLANE p(48);
        for (long y = 0; y < 6; y++)
            for (long x = 0; x < 8; x++)
                p[x + 8 * y] = x < 6 ? 1000.0f + 10.0f * x + 100.0f * y + 7.0f * k
                                     : 200.0f + 5.0f * y + k + (x == 7 ? 2.0f : 0.0f);
        names.push_back("ccd" + std::to_string(k) + ".fit");
        // The frames are unsigned 16-bit, as raw CCD frames usually are, and share the given
        // cards.
        write_fits(dir.file(names.back()), USHORT_IMG, 8, 6, p, cards);
    }
    return names;
}

TEST(masterframe_test, overscan_and_trim_of_raw_frames_band_by_band)
{
    TempDir dir;
    NAMES frames = write_ccd_frames(
        dir, {"BIASSEC = '[7:8,1:6]'", "TRIMSEC = '[2:6,2:5]'", "DATASEC = '[1:6,1:6]'"});
    // Frame k less its row level 201 + 5 y + k is 799 + 10 x + 95 y + 6 k;
    // their mean at k = 1, over columns 2 .. 6 and rows 2 .. 5.
    PLANE expected;
    // TRIMSEC [2:6,2:5] is 1-based and inclusive. It keeps 0-based columns 1 .. 5 and rows 1 .. 4,
    // a 5 x 4 master.
    for (long y = 1; y < 5; y++)
        for (long x = 1; x < 6; x++)
            expected.push_back(799.0f + 10.0f * x + 95.0f * y + 6.0f);
    // The bounds use width 8 and 3 frames, because banding reads the untrimmed raw rows.
    const std::string one_row = bound_for_rows(3, 8, 1), two_rows = bound_for_rows(3, 8, 2);
    // The overscan level is exactly linear in y. A per-row median of the two columns and a
    // degree-1 fit both recover 201 + 5 y + k, so both modes must give the same master.
    for (const char *mode : {"median", "1"}) {
        for (const std::string &bound : {std::string("1024"), two_rows, one_row}) {
            auto run = run_tool("masterframe",
                                with({"-m", "mean", "-O", mode, "-M", bound, "-o", "!m.fit"}, frames),
                                dir.path());
            ASSERT_EQ(run.status, 0) << mode << " -M " << bound << ": " << run.err;
            auto out = read_fits(dir.file("m.fit"));
            ASSERT_EQ(out.width, 5);
            ASSERT_EQ(out.height, 4);
            for (size_t i = 0; i < expected.size(); i++)
                EXPECT_NEAR(out.pixels[i], expected[i], 1e-3) << mode << " -M " << bound << " " << i;
        }
    }
    auto out = read_fits(dir.file("m.fit"));
    // DATASEC is rewritten to the trimmed size, and the sections that no longer fit the master are
    // dropped.
    EXPECT_EQ(out.value("DATASEC"), "'[1:5,1:4]'");
    EXPECT_EQ(out.count("TRIMSEC") + out.count("BIASSEC"), 0);
    EXPECT_GE(out.find("HISTORY masterframe overscan: BIASSEC, degree 1 fit per row"), 0);
    EXPECT_GE(out.find("HISTORY masterframe trim: TRIMSEC or DATASEC [2:6,2:5]"), 0);

    // The sections given on the command line, and a master of the trimmed size.
    TempDir plain;
    NAMES bare = write_ccd_frames(plain, {});
    // The bias is 6 x 6, the size after trimming with -t [1:6,1:6]. This shows that the bias is
    // subtracted after the trim.
    write_fits(plain.file("bias.fit"), FLOAT_IMG, 6, 6, PLANE(36, 6.0f));
    auto run = run_tool("masterframe",
                        with({"-m", "mean", "-V", "[7:8,1:6]", "-t", "[1:6,1:6]", "-z", "bias.fit", "-o", "m.fit"},
                             bare),
                        plain.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Pixel 0 is x = 0, y = 0: 799 + 10 x + 95 y plus 6 from the frame mean, less the bias of 6.
    EXPECT_NEAR(read_fits(plain.file("m.fit")).pixels[0], 799.0f + 6.0f - 6.0f, 1e-3);
    // Four valid files: ccd0 .. ccd2 and m.fit.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 4);
}

TEST(masterframe_test, frames_whose_sections_do_not_fit_are_refused_or_left_out)
{
    TempDir dir;
    NAMES frames = write_ccd_frames(dir, {"BIASSEC = '[7:8,1:6]'", "TRIMSEC = '[1:6,1:6]'"});
    write_fits(dir.file("other.fit"), USHORT_IMG, 8, 6, PLANE(48, 500),
               {"BIASSEC = '[7:8,1:6]'", "TRIMSEC = '[1:5,1:6]'"});
    write_fits(dir.file("nosec.fit"), USHORT_IMG, 8, 6, PLANE(48, 500));
    // The column range 8:7 runs backwards.
    write_fits(dir.file("rev.fit"), USHORT_IMG, 8, 6, PLANE(48, 500), {"BIASSEC = '[8:7,1:6]'"});
    struct CASE {
        NAMES args;
        int status;
        const char *err;
    } cases[] = {
        {{"ccd0.fit", "other.fit"}, 1, "Frame other.fit is 5 x 6 pixels, but ccd0.fit is 6 x 6\n"},
        {{"ccd0.fit", "nosec.fit"}, 1,
         "Frame nosec.fit has no BIASSEC, and no overscan section was given (-V)\n"},
        {{"ccd0.fit", "rev.fit"}, 1, "BIASSEC [8:7,1:6] of rev.fit is reversed\n"},
        {{"-K", "ccd0.fit", "rev.fit", "ccd1.fit"}, 1,
         "BIASSEC [8:7,1:6] of rev.fit is reversed\nmasterframe: rev.fit left out (status 1)\n"
         "masterframe: m.fit combined from 2 of 3 frames\n"},
    };
    for (const CASE &c : cases) {
        std::filesystem::remove(dir.file("m.fit"));
        // "-O median" asks for overscan correction on every case, so each frame needs a usable
        // BIASSEC.
        auto run = run_tool("masterframe", with({"-O", "median", "-o", "m.fit"}, c.args), dir.path());
        EXPECT_EQ(run.status, c.status) << c.err;
        EXPECT_EQ(run.err, c.err);
        // m.fit exists only after the -K case, where the reversed frame is left out and the other
        // two are combined.
        EXPECT_EQ(std::filesystem::exists(dir.file("m.fit")), c.args[0] == "-K") << c.err;
    }
    // A polynomial degree of 7 is outside the accepted range of 0 to 5.
    auto run = run_tool("masterframe", {"-O", "7", "ccd0.fit"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Overscan mode must be median or a polynomial degree of 0 to 5\n");
}

// ---- defect maps ---------------------------------------------------------------

TEST(masterframe_test, defect_map_from_a_dark_then_from_a_flat)
{
    TempDir dir;
    // Darks of 100 with a spread of +-2 and two hot pixels; flats of 1000
    // falling to the right, with a dead and a cold pixel.
    std::vector<PLANE> darks(3, PLANE(100)), flats(3, PLANE(100));
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 100; i++) {
            // (i * 7 + k) % 5 - 2 runs from -2 to +2, so the dark pixels lie between 98 and 102.
            darks[k][i] = 100.0f + (float)((i * 7 + k) % 5) - 2.0f;
            // The flats fall by 20 per column and are scaled by 1.0, 1.1 and 1.2 per frame.
            // Normalisation with -n removes the scale, and the map's cold test compares against a
            // local level.
            flats[k][i] = (1000.0f - 20.0f * (float)(i % 10)) * (1.0f + 0.1f * (float)k);
        }
    for (int k = 0; k < 3; k++) {
        // Pixel 23 is far above the dark level. Pixel 57 is only 30 above it, a warm pixel that
        // the default threshold counts as hot.
        darks[k][23] = 900;
        darks[k][57] = 130;
        // Pixel 44 is dead at 0, and pixel 81 drops to 0.3 of its level, below the default cold
        // fraction.
        flats[k][44] = 0;
        flats[k][81] *= 0.3f;
        write_fits(dir.file("d" + std::to_string(k) + ".fit"), FLOAT_IMG, 10, 10, darks[k]);
        write_fits(dir.file("f" + std::to_string(k) + ".fit"), FLOAT_IMG, 10, 10, flats[k]);
    }
    write_fits(dir.file("small.fit"), BYTE_IMG, 2, 2, PLANE(4, 0));
    // The first run creates map.fit from the dark master.
    auto run = run_tool("masterframe", {"-r", "map.fit", "-o", "dark.fit", "d0.fit", "d1.fit", "d2.fit"},
                        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "masterframe: defect map map.fit: 2 hot, 0 cold or dead pixels (2 new)\n");
    // The second run adds to the existing map.fit. Its two cold pixels are new, and the two hot
    // pixels from the first run are kept.
    run = run_tool("masterframe", {"-n", "-r", "map.fit", "-o", "flat.fit", "f0.fit", "f1.fit", "f2.fit"},
                   dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "masterframe: defect map map.fit: 2 hot, 2 cold or dead pixels (2 new)\n");
    auto map = read_fits(dir.file("map.fit"));
    // The map is 8-bit, with 1 marking hot pixels and 2 marking cold or dead ones.
    EXPECT_EQ(map.bitpix, 8);
    PLANE expected(100, 0);
    expected[23] = expected[57] = 1;
    expected[44] = expected[81] = 2;
    EXPECT_EQ(map.pixels, expected);
    EXPECT_EQ(map.value("NHOT"), "2");
    EXPECT_EQ(map.value("NCOLD"), "2");
    EXPECT_GE(map.find("HISTORY masterframe defects: 2 hot (5 robust sigmas) in dark.fit"), 0)
        << "kept from the first run";
    EXPECT_GE(map.find("HISTORY masterframe defects: 2 cold or dead (below 0.5 of the local"), 0)
        << "the line goes on in the next card";

    // "!" starts afresh; -H raises the bar past the warm pixel.
    run = run_tool("masterframe", {"-H", "25", "-r", "!map.fit", "-o", "!dark.fit", "d0.fit", "d1.fit", "d2.fit"},
                   dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "masterframe: defect map map.fit: 1 hot, 0 cold or dead pixels (1 new)\n");

    // This listing is taken after the successful runs. Each refused case below must leave it
    // unchanged.
    const NAMES files = pktest::list_files(dir.path());
    struct CASE {
        NAMES args;
        int status;
        const char *err;
    } cases[] = {
        {{"-r", "small.fit", "-o", "x.fit"}, 1, "Defect map small.fit is 2 x 2 pixels, but the master is 10 x 10\n"},
        {{"-H", "3", "-o", "x.fit"}, 1, "The defect thresholds (-H, -C) are for a defect map (-r)\n"},
        {{"-C", "1.5", "-r", "m.fit", "-o", "x.fit"}, 1, "Cold fraction must be a number above 0 and below 1\n"},
        {{"-C", "0", "-r", "m.fit", "-o", "x.fit"}, 1, "Cold fraction must be a number above 0 and below 1\n"},
        {{"-r", "!", "-o", "x.fit"}, 1, "Defect map name is empty\n"},
    };
    for (const CASE &c : cases) {
        // Every case combines d0.fit and d1.fit, so the master is 10 x 10 and small.fit's 2 x 2
        // cannot match it.
        run = run_tool("masterframe", with(c.args, {"d0.fit", "d1.fit"}), dir.path());
        EXPECT_EQ(run.status, c.status) << c.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(pktest::list_files(dir.path()), files) << c.err;
    }
    std::filesystem::create_directory(dir.file("sub"));
    // A defect map path that names a directory fails with the same status and message as an output
    // path that does.
    run = run_tool("masterframe", {"-r", "sub", "-o", "x.fit", "d0.fit"}, dir.path());
    EXPECT_EQ(run.status, 105);
    EXPECT_EQ(run.err, "105: sub is a directory\nFile access\n");
    // Ten valid files: three darks, three flats, small.fit, map.fit, dark.fit and flat.fit.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 10);
}

}  // namespace
