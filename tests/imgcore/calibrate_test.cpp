// The calibration engine: sections, overscan levels and trim, exposures and
// temperatures, the dark library's choice, defect maps and their repair,
// and masterframe's clipped mean.
#include "imgcore/calibrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "imgcore/arith.h"
#include "imgcore/combine_bands.h"
#include "imgcore/fitsio.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;
using PLANE = std::vector<float>;
using FLAGS = std::vector<uint8_t>;

TEST(calibrate_test, sections_are_read_and_checked)
{
    // Each row has the text, what parse_section must return (0 for read, -1 for rejected), the
    // bounds it must give, and the reason.
    struct CASE {
        const char *text;
        int parsed;
        SECTION s;
        const char *why;
    } cases[] = {
        {"[1025:1056,1:1024]", 0, {1025, 1056, 1, 1024}, "as headers write it"},
        {" [ 1 : 2 , 3 : 4 ] ", 0, {1, 2, 3, 4}, "blanks anywhere between the parts"},
        {"[5:2,1:1]", 0, {5, 2, 1, 1}, "reversed still reads"},
        {"1:2,3:4", -1, {}, "no brackets"},
        {"[1:2,3]", -1, {}, "a bound missing"},
        {"[1:2,3:4]x", -1, {}, "text after it"},
        {"[1.5:2,3:4]", -1, {}, "not an integer"},
        {"[*,1:4]", -1, {}, "IRAF's whole axis is not taken"},
        {"[1:99999999999999999999,1:2]", -1, {}, "overflow"},
        {"", -1, {}, "empty"},
    };
    for (const CASE &c : cases) {
        // The -7 fill shows that a rejected text leaves the section as it was.
        SECTION s{-7, -7, -7, -7};
        EXPECT_EQ(parse_section(c.text, &s), c.parsed) << c.why;
        if (c.parsed == 0) {
            EXPECT_EQ(s.x1, c.s.x1) << c.why;
            EXPECT_EQ(s.x2, c.s.x2) << c.why;
            EXPECT_EQ(s.y1, c.s.y1) << c.why;
            EXPECT_EQ(s.y2, c.s.y2) << c.why;
        } else {
            EXPECT_EQ(s.x1, -7) << c.why << ": untouched";
        }
    }
    // Bounds are 1-based and inclusive against a 10 x 8 frame. x1 > x2 is reported as reversed,
    // not as outside. Column 11, column 0 and row 9 all lie outside.
    long naxes[2] = {10, 8};
    SECTION inside{1, 10, 1, 8}, reversed{3, 2, 1, 8}, right{1, 11, 1, 8}, zero{0, 4, 1, 8},
        low{1, 4, 2, 9};
    EXPECT_EQ(check_section(&inside, naxes), SECTION_INSIDE);
    EXPECT_EQ(check_section(&reversed, naxes), SECTION_REVERSED);
    EXPECT_EQ(check_section(&right, naxes), SECTION_OUTSIDE);
    EXPECT_EQ(check_section(&zero, naxes), SECTION_OUTSIDE);
    EXPECT_EQ(check_section(&low, naxes), SECTION_OUTSIDE);
    EXPECT_EQ(section_text(&inside), "[1:10,1:8]");
}

// A 6 x 4 frame whose last two columns are the overscan: row y reads
// 100 + 10 y there (and 100 + 10 y + 2 in the other column, so the even
// count's median is the mean of the two), the image 500 above its row.
PLANE ccd_rows(long w, long h)
{
    // For w = 6, row 1 reads 610 610 610 610 110 112.
    PLANE p((size_t)(w * h));
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++)
            p[x + y * w] = x == w - 1 ? 102.0f + 10.0f * y : 100.0f + 10.0f * y + (x < w - 2 ? 500 : 0);
    return p;
}

TEST(calibrate_test, overscan_levels_per_row_median_and_fit)
{
    long naxes[2] = {6, 4};
    PLANE p = ccd_rows(6, 4);
    SECTION strip{5, 6, 1, 4};
    // The strip spans every row at the right edge, so there is one level per row.
    ASSERT_EQ(overscan_by_row(&strip), 1);
    std::vector<double> levels(4);
    // Degree -1 means no fit: each row's level is the median of its strip pixels. For row 0, 100
    // and 102 give 101.
    ASSERT_EQ(overscan_levels(p.data(), naxes, &strip, -1, levels.data()), 0);
    EXPECT_EQ(levels, (std::vector<double>{101, 111, 121, 131})) << "the two columns' mean";

    // A straight line through the medians is exact; a row without a finite
    // pixel takes the fitted value, and without a fit its neighbour's.
    p[4 + 6 * 2] = NAN;
    p[5 + 6 * 2] = NAN;
    // A line through 101, 111 and 131 at rows 0, 1 and 3 is exact, so row 2 gets 121.
    ASSERT_EQ(overscan_levels(p.data(), naxes, &strip, 1, levels.data()), 0);
    for (int y = 0; y < 4; y++)
        EXPECT_NEAR(levels[y], 101 + 10 * y, 1e-9) << "row " << y;
    ASSERT_EQ(overscan_levels(p.data(), naxes, &strip, -1, levels.data()), 0);
    // Without a fit, row 2 borrows a neighbour. Rows 1 and 3 are equally near, and row 1's 111 is
    // taken.
    EXPECT_EQ(levels[2], 111) << "the earlier of two neighbours at one distance";

    // Rows beyond the strip's take its nearest row's level.
    SECTION middle{5, 6, 2, 3};
    PLANE q = ccd_rows(6, 4);
    // The strip covers only rows 2 and 3 (1-based). Row 0 takes row 1's 111, and row 3 takes row
    // 2's 121.
    ASSERT_EQ(overscan_levels(q.data(), naxes, &middle, -1, levels.data()), 0);
    EXPECT_EQ(levels, (std::vector<double>{111, 111, 121, 121}));

    std::vector<float> rows(q);
    // Width 6, rows 0 to 4, with the last flag 1 for one level per row: each pixel loses its row's
    // level. Pixel 0 of row 0 gives 600 - 111.
    subtract_levels(rows.data(), 6, 0, 4, levels.data(), 1);
    EXPECT_EQ(rows[0], 100 + 500 - 111);
    EXPECT_EQ(rows[6 * 3 + 1], 130 + 500 - 121);

    // Degree 6 is rejected.
    EXPECT_EQ(overscan_levels(q.data(), naxes, &strip, 6, levels.data()), -1) << "degree";
    SECTION outside{5, 7, 1, 4};
    // Column 7 is past the width of 6, so the strip is rejected.
    EXPECT_EQ(overscan_levels(q.data(), naxes, &outside, -1, levels.data()), -1);
    PLANE blank(24, NAN);
    // A strip with no finite pixel has no level at all and gives -2.
    EXPECT_EQ(overscan_levels(blank.data(), naxes, &strip, -1, levels.data()), -2);
    SECTION one_row{6, 6, 1, 1};
    // A line cannot be fitted through one row, so this gives -3.
    EXPECT_EQ(overscan_levels(q.data(), naxes, &one_row, 1, levels.data()), -3)
        << "one row cannot give a line";
}

TEST(calibrate_test, a_strip_below_the_image_gives_a_level_per_column)
{
    // A 3 x 5 frame whose last two rows form the overscan strip, so there is one level per column.
    long naxes[2] = {3, 5};
    PLANE p(15, 0.0f);
    for (long x = 0; x < 3; x++)
        for (long y = 3; y < 5; y++)
            p[x + 3 * y] = 50.0f + (float)x + 2.0f * (float)(y - 3);  // 50+x and 52+x
    SECTION strip{1, 3, 4, 5};
    EXPECT_EQ(overscan_by_row(&strip), 0);
    std::vector<double> levels(3);
    ASSERT_EQ(overscan_levels(p.data(), naxes, &strip, -1, levels.data()), 0);
    // Each column's median of 50 + x and 52 + x is 51 + x.
    EXPECT_EQ(levels, (std::vector<double>{51, 52, 53}));
    subtract_levels(p.data(), 3, 0, 5, levels.data(), 0);
    // With the last flag 0 the levels go by column: p[2] is column 2 of row 0, so 0 - 53.
    EXPECT_EQ(p[2], -53.0f);
}

TEST(calibrate_test, overscan_read_from_a_file_equals_that_of_the_plane)
{
    TempDir dir;
    long naxes[2] = {9, 7};
    PLANE p(63);
    // Every value is a whole number from 1000 to 1054, so the 16-bit file stores them exactly.
    // Levels read from the file can then match the plane's exactly.
    for (size_t i = 0; i < p.size(); i++)
        p[i] = 1000.0f + (float)((i * 7919) % 37) + 3.0f * (float)(i / 9);
    pktest::write_fits(dir.file("f.fit"), USHORT_IMG, 9, 7, p);
    fitsfile *f = nullptr;
    int status = 0;
    ffopen(&f, dir.file("f.fit").c_str(), READONLY, &status);
    ASSERT_EQ(status, 0);
    for (SECTION strip : {SECTION{7, 9, 2, 6}, SECTION{1, 9, 6, 7}}) {
        for (int degree : {-1, 0, 2}) {
            std::vector<double> direct(9), read(9);
            ASSERT_EQ(overscan_levels(p.data(), naxes, &strip, degree, direct.data()), 0);
            ASSERT_EQ(read_overscan_levels(f, naxes, &strip, degree, read.data(), &status), 0);
            // A strip beside the image gives one level per row (7); a strip below it gives one per
            // column (9).
            size_t lines = overscan_by_row(&strip) ? 7 : 9;
            for (size_t k = 0; k < lines; k++)
                EXPECT_DOUBLE_EQ(read[k], direct[k]) << section_text(&strip) << " " << degree;
        }
    }
    ffclos(f, &status);
}

TEST(calibrate_test, trim_keeps_the_section_and_moves_the_header_with_it)
{
    long naxes[2] = {6, 4};
    PLANE p(24);
    for (int i = 0; i < 24; i++)
        p[i] = (float)i;
    SECTION trim{2, 4, 2, 3};
    // The section keeps 1-based columns 2 to 4 and rows 2 to 3, which is 0-based indices 7, 8, 9
    // and 13, 14, 15. These are packed to the front, and naxes shrinks to 3 x 2.
    trim_plane(p.data(), naxes, &trim);
    EXPECT_EQ(naxes[0], 3);
    EXPECT_EQ(naxes[1], 2);
    EXPECT_EQ(PLANE(p.begin(), p.begin() + 6), (PLANE{7, 8, 9, 13, 14, 15}));

    TempDir dir;
    struct CASE {
        std::vector<std::string> cards;
        const char *key;
        // Each row writes one card, trims with [2:4,2:3], and reads the key back. Reference pixels
        // and LTV1 shift by the one column and one row cut away: 10.5 becomes 9.5, and -2 becomes
        // -3.
        std::string value;  // "" for deleted
        const char *why;
    } cases[] = {
        {{"DATASEC = '[2:4,2:3]'"}, "DATASEC", "'[1:3,1:2]'", "the data section moves"},
        {{"DATASEC = '[1:6,1:4]'"}, "DATASEC", "'[1:3,1:2]'", "and is cut to the image"},
        {{"DATASEC = '[5:6,1:4]'"}, "DATASEC", "", "nothing of it left"},
        {{"TRIMSEC = '[2:4,2:3]'"}, "TRIMSEC", "", "the trim is done"},
        {{"BIASSEC = '[5:6,1:4]'"}, "BIASSEC", "", "the overscan is gone"},
        {{"CRPIX1  = 10.5"}, "CRPIX1", "9.5", "the reference pixel moves"},
        {{"CRPIX2  = 10.5"}, "CRPIX2", "9.5", ""},
        {{"LTV1    = -2.0"}, "LTV1", "-3.", "IRAF's offset grows the other way"},
        {{"OBJECT  = 'M42'"}, "CRPIX1", "", "keywords the header lacks stay absent"},
    };
    for (const CASE &c : cases) {
        // A fresh one-pixel file per case, so cards from earlier cases cannot carry over.
        pktest::write_fits(dir.file("h.fit"), FLOAT_IMG, 1, 1, {0}, c.cards);
        fitsfile *f = nullptr;
        int status = 0;
        ffopen(&f, dir.file("h.fit").c_str(), READWRITE, &status);
        EXPECT_EQ(update_trimmed_header(f, &trim), 0) << c.why;
        ffclos(f, &status);
        auto h = pktest::read_fits(dir.file("h.fit"));
        EXPECT_EQ(h.value(c.key), c.value) << c.why;
        // An empty expected value means the key must be absent, whether deleted or never there.
        EXPECT_EQ(h.count(c.key), c.value.empty() ? 0 : 1) << c.why;
    }
}

// Opens a one-pixel file with the given cards.
struct HEADER {
    TempDir dir;
    fitsfile *f = nullptr;
    // The struct owns the directory, so the file lasts as long as f. The open status is not
    // checked here.
    explicit HEADER(const std::vector<std::string> &cards)
    {
        pktest::write_fits(dir.file("h.fit"), FLOAT_IMG, 1, 1, {0}, cards);
        int status = 0;
        ffopen(&f, dir.file("h.fit").c_str(), READONLY, &status);
    }
    // Closes f before dir is destroyed, because members are destroyed after the destructor body
    // runs.
    ~HEADER()
    {
        int status = 0;
        ffclos(f, &status);
    }
};

TEST(calibrate_test, exposures_and_temperatures_of_a_header)
{
    struct EXPOSURE {
        std::vector<std::string> cards;
        int verdict;
        double seconds;
    } exposures[] = {
        {{"EXPTIME = 60.0"}, EXPOSURE_USABLE, 60},
        {{"EXPTIME = 0.0"}, EXPOSURE_USABLE, 0},
        {{}, EXPOSURE_MISSING, 0},
        {{"EXPTIME = -1.0"}, EXPOSURE_ABSURD, -1},
        {{"EXPTIME = 'long'"}, EXPOSURE_ABSURD, 0},
    };
    for (const EXPOSURE &e : exposures) {
        HEADER h(e.cards);
        // Starting at 99 shows that read_exposure writes seconds in every case: 0 when the card is
        // missing or not a number, and the negative value as read.
        double seconds = 99;
        EXPECT_EQ(read_exposure(h.f, &seconds), e.verdict) << e.cards.size();
        EXPECT_EQ(seconds, e.seconds);
    }
    struct TEMPERATURE {
        std::vector<std::string> cards;
        double degrees;
    } temperatures[] = {
        {{"CCD-TEMP= -10.2", "TEMPERAT= -9.0", "SET-TEMP= -10.0"}, -10.2},
        {{"TEMPERAT= -9.0", "SET-TEMP= -10.0"}, -9.0},
        {{"SET-TEMP= -10.0"}, -10.0},
        {{}, NO_TEMPERATURE},
    };
    for (const TEMPERATURE &t : temperatures) {
        HEADER h(t.cards);
        EXPECT_EQ(frame_temperature(h.f), t.degrees);
    }
    // The tolerance is 1 % of the larger exposure. 60.6 is within 0.606 of 60, but 60.7 is not
    // within 0.607. Against 0.001, 0 differs, because the tolerance is then only 0.00001.
    EXPECT_FALSE(exposures_differ(60.0, 60.6)) << "1 % of the larger, 0.606";
    EXPECT_TRUE(exposures_differ(60.0, 60.7));
    EXPECT_TRUE(exposures_differ(0.0, 0.001));
    EXPECT_FALSE(exposures_differ(0.0, 0.0));
    // Only the ZEROCOR card marks a frame as bias-subtracted.
    HEADER zerocor({"ZEROCOR = 'bias.fit'"}), plain({});
    EXPECT_TRUE(is_bias_subtracted(zerocor.f));
    EXPECT_FALSE(is_bias_subtracted(plain.f));
}

TEST(calibrate_test, the_library_dark_of_a_light)
{
    const std::vector<DARK_ENTRY> lib = {
        {"d60_m10", 60, -10.0, true},  {"d300_m10", 300, -10.0, true},
        {"d60_m5", 60, -5.0, true},    {"d60_m10b", 60, -10.4, true},
        {"d120_x", 120, NO_TEMPERATURE, true},
    };
    // matched means exposure and temperature both fit. scaled means no exposure fits, so the dark
    // is scaled by the ratio of exposures. For 90 s, the -10 darks are 60 s and 300 s: 90/60 = 1.5
    // is nearer 1 than 300/90, so 60 s wins with scale 1.5.
    struct CASE {
        double exptime, temperature, tolerance;
        const char *chosen;
        bool matched, scaled;
        double scale;
        const char *why;
    } cases[] = {
        {60, -10.0, 1, "d60_m10", true, false, 1, "exposure and temperature"},
        {60.5, -10.3, 1, "d60_m10b", true, false, 60.5 / 60, "the nearer temperature of two within tolerance"},
        {300, -9.2, 1, "d300_m10", true, false, 1, "within the tolerance"},
        {300, -8.5, 1, "d300_m10", false, false, 1, "beyond it: nearest temperature, same exposure"},
        {90, -10.0, 1, "d60_m10", false, true, 1.5, "no exposure: nearest temperature, nearest ratio"},
        {200, -10.0, 1, "d300_m10", false, true, 200.0 / 300, "300 s is nearer 200 s by ratio than 60 s"},
        {60, -5.5, 1, "d60_m5", true, false, 1, ""},
        {60, -5.5, 0.1, "d60_m5", false, false, 1, "a tighter tolerance"},
        {120, NO_TEMPERATURE, 1, "d120_x", true, false, 1, "both without a temperature"},
        {60, NO_TEMPERATURE, 1, "d120_x", false, true, 0.5, "an unknown temperature is nearest the unknown"},
    };
    for (const CASE &c : cases) {
        DARK_CHOICE choice{};
        ASSERT_EQ(choose_dark(lib.data(), (int)lib.size(), c.exptime, c.temperature, c.tolerance,
                              &choice),
                  0)
            << c.why;
        // index points into lib, so the chosen entry is checked by its path.
        EXPECT_EQ(lib[(size_t)choice.index].path, c.chosen) << c.why;
        EXPECT_EQ(choice.matched, c.matched) << c.why;
        EXPECT_EQ(choice.scaled, c.scaled) << c.why;
        EXPECT_DOUBLE_EQ(choice.scale, c.scale) << c.why;
    }
    DARK_CHOICE none{};
    // An empty library and a zero exposure both fail, and index is set to -1.
    EXPECT_EQ(choose_dark(lib.data(), 0, 60, -10, 1, &none), -1);
    EXPECT_EQ(choose_dark(lib.data(), (int)lib.size(), 0, -10, 1, &none), -1);
    EXPECT_EQ(none.index, -1);
}

TEST(calibrate_test, a_library_directory_is_read_in_name_order)
{
    TempDir dir;
    // Names are chosen so that name order differs from the order of writing.
    pktest::write_fits(dir.file("b_300.fit"), FLOAT_IMG, 2, 1, {1, 2},
                       {"EXPTIME = 300.0", "SET-TEMP= -15.0"});
    pktest::write_fits(dir.file("a_60.fits.fz"), FLOAT_IMG, 2, 1, {1, 2},
                       {"EXPTIME = 60.0", "CCD-TEMP= -10.0", "ZEROCOR = 'bias.fit'"});
    pktest::write_fits(dir.file("c_none.fit"), FLOAT_IMG, 2, 1, {1, 2});
    pktest::write_fits(dir.file("d_zero.fit"), FLOAT_IMG, 2, 1, {1, 2}, {"EXPTIME = 0.0"});
    pktest::write_fits(dir.file("notes.txt"), FLOAT_IMG, 2, 1, {1, 2}, {"EXPTIME = 1.0"});
    std::ofstream(dir.file("e_text.fit")) << "not a FITS file\n";
    std::filesystem::create_directory(dir.file("f_dir.fit"));
    std::vector<DARK_ENTRY> lib;
    std::vector<std::string> skipped;
    // notes.txt and the directory named f_dir.fit are passed over without a note in skipped. The
    // other three files that give no entry are each listed.
    ASSERT_EQ(read_dark_library(dir.path().c_str(), &lib, &skipped), 0);
    ASSERT_EQ(lib.size(), 2u);
    EXPECT_EQ(lib[0].path, dir.file("a_60.fits.fz"));
    EXPECT_EQ(lib[0].exptime, 60);
    EXPECT_EQ(lib[0].temperature, -10);
    EXPECT_TRUE(lib[0].bias_subtracted);
    // b_300 has only SET-TEMP.
    EXPECT_EQ(lib[1].temperature, -15) << "the set point when nothing was measured";
    EXPECT_FALSE(lib[1].bias_subtracted);
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0], dir.file("c_none.fit") + " has no EXPTIME above 0");
    EXPECT_EQ(skipped[1], dir.file("d_zero.fit") + " has no EXPTIME above 0");
    // Only the prefix is compared, because CFITSIO's status number follows it.
    EXPECT_EQ(skipped[2].rfind(dir.file("e_text.fit") + " cannot be opened (status ", 0), 0u);
    // A directory that cannot be read gives -1.
    EXPECT_EQ(read_dark_library(dir.file("missing").c_str(), &lib, &skipped), -1);
}

// A master dark of 1000 pixels: 100 plus a spread of +-4 (a median
// absolute deviation of 2), and three hot pixels.
PLANE dark_with_hot_pixels()
{
    PLANE d(1000);
    // i % 9 cycles the values through 96 to 104.
    for (size_t i = 0; i < d.size(); i++)
        d[i] = 100.0f + (float)((long)(i % 9) - 4);
    d[10] = 200;   // far above
    d[20] = 115;   // 15 above: 15 > 5 x 1.4826 x 2 = 14.8
    d[30] = 114;   // just below the limit
    d[40] = NAN;   // not a number is not hot
    return d;
}

TEST(calibrate_test, hot_pixels_lie_robust_sigmas_above_the_median)
{
    PLANE d = dark_with_hot_pixels();
    long naxes[2] = {100, 10};
    // Pixel 10 is flagged cold beforehand. It keeps that flag and is not counted, so only pixel 20
    // counts as new.
    FLAGS map(1000, DEFECT_GOOD);
    map[10] = DEFECT_COLD;  // flagged before: kept as it was
    EXPECT_EQ(find_hot_pixels(d.data(), naxes, 5.0, map.data()), 1);
    EXPECT_EQ(map[10], DEFECT_COLD);
    EXPECT_EQ(map[20], DEFECT_HOT);
    EXPECT_EQ(map[30], DEFECT_GOOD);
    // -1 counts every flag that is not DEFECT_GOOD.
    EXPECT_EQ(count_flags(map.data(), 1000, -1), 2);
    EXPECT_EQ(count_flags(map.data(), 1000, DEFECT_HOT), 1);

    // More than half the pixels on the median: the mean deviation decides.
    PLANE flat(100, 50.0f);
    // The median absolute deviation is 0 here. The mean deviation is (10 + 10 + 950) / 100 = 9.7,
    // which gives sigma 12.16 and a limit 60.8 above 50. Only 1000 lies past it.
    flat[0] = 60;
    flat[1] = 40;
    flat[2] = 1000;
    long small[2] = {10, 10};
    FLAGS m2(100, DEFECT_GOOD);
    EXPECT_EQ(find_hot_pixels(flat.data(), small, 5.0, m2.data()), 1) << "sigma 1.2533 x 9.7";
    EXPECT_EQ(m2[2], DEFECT_HOT);
    PLANE even(100, 50.0f);
    // The same map is reused, and a plane with no spread adds no flags.
    EXPECT_EQ(find_hot_pixels(even.data(), small, 5.0, m2.data()), 0) << "no spread, no defect";
    // A kappa of 0 is rejected.
    EXPECT_EQ(find_hot_pixels(even.data(), small, 0.0, m2.data()), -1);
}

TEST(calibrate_test, cold_and_dead_pixels_lie_below_their_surroundings)
{
    // A flat that falls from 1.2 to 0.6 across the frame.
    long naxes[2] = {40, 30};
    PLANE f(1200);
    for (long y = 0; y < 30; y++)
        for (long x = 0; x < 40; x++)
            f[x + 40 * y] = 1.2f - 0.015f * (float)x;
    f[5 + 40 * 5] *= 0.4f;    // cold on the bright side
    f[35 + 40 * 20] *= 0.45f; // cold on the faint side, above half of the bright side
    f[20 + 40 * 10] *= 0.6f;  // weak, not cold
    f[0] = 0.0f;              // dead
    f[39 + 40 * 29] = NAN;    // dead
    FLAGS map(1200, DEFECT_GOOD);
    // Pixels at 0.4 and 0.45 of their surroundings fall below 0.5, while 0.6 does not. Zero and
    // NaN count as dead. That makes four new flags.
    EXPECT_EQ(find_cold_pixels(f.data(), naxes, 0.5, map.data()), 4);
    for (long i : {5L + 40 * 5, 35L + 40 * 20, 0L, 39L + 40 * 29})
        EXPECT_EQ(map[i], DEFECT_COLD) << i;
    EXPECT_EQ(map[20 + 40 * 10], DEFECT_GOOD);
    // With the same map, only the 0.6 pixel is newly flagged at 0.7.
    EXPECT_EQ(find_cold_pixels(f.data(), naxes, 0.7, map.data()), 1) << "the weak one, now";
    // A ratio of 1.0 is rejected.
    EXPECT_EQ(find_cold_pixels(f.data(), naxes, 1.0, map.data()), -1);
}

TEST(calibrate_test, defects_take_the_median_of_their_good_neighbours)
{
    // 5 x 5, values 10 * index; flags placed to exercise each rule.
    long naxes[2] = {5, 5};
    PLANE p(25);
    for (int i = 0; i < 25; i++)
        p[i] = 10.0f * (float)i;
    FLAGS map(25, DEFECT_GOOD);
    map[12] = DEFECT_HOT;   // centre: 8 good neighbours 60 70 80 110 130 160 170 180
    map[0] = DEFECT_COLD;   // corner: 3 neighbours 10 50 60, one of them flagged
    map[1] = DEFECT_HOT;
    PLANE before = p;
    long left = -1;
    // Step 1 uses the eight neighbours. The 3 is the count repaired, and left counts the flagged
    // pixels that had no good neighbour.
    EXPECT_EQ(repair_defects(p.data(), naxes, map.data(), 1, &left), 3);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(p[12], 120.0f) << "mean of the middle two, 110 and 130";
    // Pixel 0's neighbours are pixels 1, 5 and 6. Pixel 1 is flagged, so 50 and 60 remain, and an
    // even count takes the mean of the middle two.
    EXPECT_EQ(p[0], 55.0f) << "50 and 60, the flagged 10 left out";
    EXPECT_EQ(p[1], 55.0f) << "0 flagged too: 20 50 60 70";
    for (int i = 0; i < 25; i++) {
        if (map[i] == DEFECT_GOOD) {
            EXPECT_EQ(p[i], before[i]) << "pixel " << i << " is not flagged";
        }
    }

    // A 3 x 3 of defects: its centre takes the 5 x 5's good ring.
    PLANE q(25, 7.0f);
    FLAGS block(25, DEFECT_GOOD);
    for (int y = 1; y <= 3; y++)
        for (int x = 1; x <= 3; x++)
            block[x + 5 * y] = DEFECT_HOT;
    q[12] = 1000;
    // The centre has no good neighbour within one pixel, so it takes the ring two pixels out,
    // which is all 7s.
    EXPECT_EQ(repair_defects(q.data(), naxes, block.data(), 1, &left), 9);
    EXPECT_EQ(q[12], 7.0f);
    FLAGS all(25, DEFECT_COLD);
    // With every pixel flagged nothing can be repaired, and all 25 are left.
    EXPECT_EQ(repair_defects(q.data(), naxes, all.data(), 1, &left), 0);
    EXPECT_EQ(left, 25);

    // Step 2: only the pixels behind the same colour filter.
    PLANE bayer(25);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++)
            bayer[x + 5 * y] = (x % 2 == 0 && y % 2 == 0) ? 100.0f : 3000.0f;
    FLAGS one(25, DEFECT_GOOD);
    one[12] = DEFECT_HOT;
    bayer[12] = 60000;
    // left may be null when the count of unrepaired pixels is not wanted.
    EXPECT_EQ(repair_defects(bayer.data(), naxes, one.data(), 2, nullptr), 1);
    EXPECT_EQ(bayer[12], 100.0f);
    // A step of 3 is rejected.
    EXPECT_EQ(repair_defects(bayer.data(), naxes, one.data(), 3, nullptr), -1);

    PLANE mask = {0, 1, 2, 7, NAN, -1};
    FLAGS flags(6);
    // 0 is good and 1 is hot; every other value, NaN and negatives included, is cold.
    map_from_plane(mask.data(), 6, flags.data());
    EXPECT_EQ(flags, (FLAGS{DEFECT_GOOD, DEFECT_HOT, DEFECT_COLD, DEFECT_COLD, DEFECT_COLD,
                            DEFECT_COLD}));
}

TEST(calibrate_test, clipped_mean_clips_both_sides_until_nothing_changes)
{
    // The stack: nine frames near 1000, one cosmic-ray hit. The
    // library's one-sided clipper keeps it (7555); clipping about the median
    // takes it out in the first round.
    PLANE hit = {998, 1001, 1003, 999, 60000, 1000, 1002, 997, 1000};
    PLANE copy = hit;
    // sigma_clip works in place, so it gets a copy, and hit stays intact for clipped_mean.
    EXPECT_NEAR(sigma_clip(9, 3.0, copy.data()), 7555.56f, 0.01f);
    EXPECT_FLOAT_EQ(clipped_mean(9, 3.0, hit.data()), 1000.0f);

    // Each row has a list, a kappa, the clipped mean it must give, and the reason.
    struct CASE {
        PLANE values;
        double kappa;
        float expected;
        const char *why;
    } cases[] = {
        {{10, 12, 14, 16, 100}, 3.0, 30.4f, "86 from the median is 2.47 sigma: kept"},
        {{10, 12, 14, 16, 100}, 1.5, 13.0f, "100 goes; then 10 and 16 stay (3 < 1.5 x 2.236)"},
        {{-3, 7, 1, 2, 4}, 1.5, 1.5f, "a low value goes too, round after round"},
        {{5, 5, 5, 5, 5}, 3.0, 5.0f, "no spread"},
        {{NAN, 4, 6}, 3.0, 5.0f, "NaN counts as missing"},
        {{NAN, NAN}, 3.0, NAN, "nothing left"},
        {{0, 0, 10, 10}, 0.5, NAN, "a kappa below 1 can take out everything"},
    };
    for (CASE c : cases) {
        float v = clipped_mean((int)c.values.size(), c.kappa, c.values.data());
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(v)) << c.why;
        } else {
            EXPECT_FLOAT_EQ(v, c.expected) << c.why;
        }
    }

    // The band combiner reduces every pixel as the list function does.
    const int n = 7;
    const long npix = 5000;
    std::vector<PLANE> frames(n, PLANE(npix));
    for (int k = 0; k < n; k++)
        for (long p = 0; p < npix; p++)
            frames[k][p] = 1000.0f + (float)((p * 31 + k * 17) % 23) +
                           ((p + k) % 97 == 0 ? 50000.0f : 0.0f) - ((p * k) % 89 == 5 ? 700.0f : 0.0f);
    std::vector<const float *> rows;
    for (const PLANE &f : frames)
        rows.push_back(f.data());
    // The combiner is made for n frames with kappa 2.5 and must be released with free_combiner.
    COMBINER *w = init_clipping_combiner(2.5, n);
    ASSERT_NE(w, nullptr);
    PLANE out(npix);
    ASSERT_EQ(combine_band(w, rows.data(), npix, out.data()), 0);
    free_combiner(w);
    for (long p = 0; p < npix; p++) {
        PLANE list;
        for (int k = 0; k < n; k++)
            list.push_back(frames[k][p]);
        // Exact equality: the combiner must reduce each pixel as clipped_mean reduces the same
        // list.
        ASSERT_EQ(out[p], clipped_mean(n, 2.5, list.data())) << "pixel " << p;
    }
}

}  // namespace

// One pass of the pixel steps gives, bit for bit, what the whole-plane
// routines give one after the other: NaNs, a flat at or below 0, values
// beyond the limit, and a plane longer than one block with a tail.
TEST(calibrate_test, pixel_steps_in_one_pass_equal_the_plane_routines)
{
    // Two blocks of 8192 plus a tail of 37 that does not divide by four.
    const long n = 8192 * 2 + 37;
    long naxes[2] = {n, 1};
    std::vector<float> light(n), bias(n), dark(n), flat(n), sub(n);
    for (long i = 0; i < n; i++) {
        light[i] = (float)((i * 7919) % 70001) - 300.0f;
        bias[i] = 100.0f + (float)(i % 13) * 0.37f;
        dark[i] = 20.0f + (float)(i % 29) * 0.11f;
        flat[i] = 0.5f + (float)(i % 101) / 67.0f;
        sub[i] = (float)(i % 17) - 3.0f;
    }
    // Each in another lane of the four that are taken together.
    light[5] = NAN;
    dark[6] = NAN;
    flat[7] = 0.0f;
    flat[8] = -2.0f;
    flat[9] = NAN;
    light[10] = -0.0f;
    light[11] = INFINITY;
    light[12] = -INFINITY;
    flat[13] = -0.0f;
    dark[14] = INFINITY;
    flat[n - 1] = 0.0f;  // in the tail that is left over four at a time
    struct CASE {
        bool bias, dark, scaled, flat, sub, pedestal, limit;
    } cases[] = {
        {true, true, false, true, false, false, true},
        {true, true, true, true, true, true, true},
        {false, true, false, false, true, true, false},
        {false, false, false, true, false, false, false},
        {false, false, false, false, false, false, true},
    };
    for (const CASE &c : cases) {
        // want gets the whole-plane routines in a fixed order: bias, dark, flat, sub, pedestal,
        // limit. steps is filled with the same choices for apply_pixel_steps.
        std::vector<float> want = light, got = light;
        PIXEL_STEPS steps;
        const double factor = 2.0 / 3.0;
        if (c.bias) {
            image_sub(want.data(), bias.data(), naxes, 0);
            steps.bias = bias.data();
        }
        if (c.dark && c.scaled)
            subtract_scaled(want.data(), dark.data(), naxes, factor);
        else if (c.dark)
            image_sub(want.data(), dark.data(), naxes, 0);
        if (c.dark) {
            steps.dark = dark.data();
            steps.dark_scaled = c.scaled;
            steps.dark_factor = factor;
        }
        if (c.flat) {
            image_div(want.data(), flat.data(), naxes);
            steps.flat = flat.data();
        }
        if (c.sub) {
            image_sub(want.data(), sub.data(), naxes, 1);
            steps.sub = sub.data();
            // image_sub with the median flag removes sub's median, so the one-pass step is given
            // that median.
            steps.sub_level = median(sub.data(), (int)n);
        }
        if (c.pedestal) {
            image_ped(want.data(), 250, naxes);
            steps.pedestal = true;
            steps.pedestal_value = 250.0f;
        }
        if (c.limit) {
            image_limit(want.data(), 0.0f, 65535.0f, naxes);
            steps.limit = true;
        }
        apply_pixel_steps(got.data(), n, &steps);
        // memcmp compares bits, so NaNs and signed zeros must come out exactly as the routines
        // leave them.
        EXPECT_EQ(memcmp(want.data(), got.data(), n * sizeof(float)), 0);
    }
}

namespace {

// The bytes of a file.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file, headers included, for a byte-for-byte comparison.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fitsfile *new_image(const std::string &path, int bitpix, long naxes[2])
{
    fitsfile *f = nullptr;
    int status = 0;
    // The leading "!" makes CFITSIO overwrite any existing file.
    ffinit(&f, ("!" + path).c_str(), &status);
    // Creates an empty two-axis image of the given type. The caller closes the file.
    ffcrim(f, bitpix, 2, naxes, &status);
    EXPECT_EQ(status, 0) << path;
    return f;
}

}  // namespace

// The frame calibrated block by block on its way to the output gives the
// very bytes that the whole plane calibrated and written gives: 16-bit and
// float frames into 16-bit and float outputs, over more than one block and
// a remainder, every step taken.
TEST(calibrate_test, calibration_in_blocks_writes_what_the_whole_plane_writes)
{
    TempDir dir;
    long naxes[2] = {600, 500};
    const long n = naxes[0] * naxes[1];
    // The frame must span more than one block and end in a partial block.
    ASSERT_GT(n, CALIBRATION_BLOCK);
    ASSERT_NE(n % CALIBRATION_BLOCK, 0);
    std::vector<float> light(n), bias(n), dark(n), flat(n), sub(n);
    for (long i = 0; i < n; i++) {
        light[i] = (float)((i * 7919) % 65001);
        bias[i] = 100.0f + (float)(i % 13) * 0.37f;
        dark[i] = 20.0f + (float)(i % 29) * 0.11f;
        flat[i] = 0.5f + (float)(i % 101) / 67.0f;
        sub[i] = (float)(i % 17) - 3.0f;
    }
    // Special values sit beside the block boundary, at the first pixel and at the last.
    dark[CALIBRATION_BLOCK + 1] = NAN;
    flat[7] = 0.0f;
    flat[CALIBRATION_BLOCK - 1] = -2.0f;
    flat[n - 1] = NAN;
    PIXEL_STEPS steps;
    steps.bias = bias.data();
    steps.dark = dark.data();
    steps.dark_scaled = true;
    steps.dark_factor = 0.75;
    steps.flat = flat.data();
    steps.sub = sub.data();
    steps.sub_level = 1.5f;
    steps.pedestal = true;
    steps.pedestal_value = 100.0f;
    for (int inbits : {USHORT_IMG, FLOAT_IMG})
        for (int outbits : {USHORT_IMG, FLOAT_IMG}) {
            SCOPED_TRACE("BITPIX " + std::to_string(inbits) + " into " + std::to_string(outbits));
            // The 0 to 65535 clamp is used only for 16-bit output, as a 16-bit writer would need.
            steps.limit = outbits == USHORT_IMG;
            pktest::write_fits(dir.file("in.fit"), inbits, naxes[0], naxes[1], light);
            int status = 0;
            fitsfile *in = open_fits_readonly(dir.file("in.fit").c_str(), &status);
            // read_first_plane gives a malloc'd plane, freed below once it has been written.
            float *plane = read_first_plane(in, "in.fit", naxes, &status);
            apply_pixel_steps(plane, n, &steps);
            fitsfile *whole = new_image(dir.file("whole.fit"), outbits, naxes);
            write_image_plane(whole, plane, naxes, &status);
            ffclos(whole, &status);
            free(plane);
            fitsfile *blocks = new_image(dir.file("blocks.fit"), outbits, naxes);
            // Reads, calibrates and writes one block at a time from in to blocks.
            EXPECT_EQ(calibrate_blocks(in, blocks, n, &steps, &status), BLOCKS_DONE);
            ffclos(blocks, &status);
            ffclos(in, &status);
            ASSERT_EQ(status, 0);
            // Headers and pixels must match byte for byte.
            EXPECT_TRUE(file_bytes(dir.file("whole.fit")) == file_bytes(dir.file("blocks.fit")));
        }
}

// A transfer that fails says which one it was, with CFITSIO's status.
TEST(calibrate_test, calibration_in_blocks_names_the_transfer_that_failed)
{
    TempDir dir;
    long naxes[2] = {600, 500};
    const long n = naxes[0] * naxes[1];
    pktest::write_fits(dir.file("in.fit"), USHORT_IMG, naxes[0], naxes[1], PLANE(n, 7.0f));
    PIXEL_STEPS steps;
    int status = 0;
    fitsfile *in = open_fits_readonly(dir.file("in.fit").c_str(), &status);
    fitsfile *out = new_image(dir.file("out.fit"), USHORT_IMG, naxes);
    // One pixel more than the frame holds: the last block cannot be read.
    EXPECT_EQ(calibrate_blocks(in, out, n + 1, &steps, &status), BLOCKS_READ_FAILED);
    EXPECT_NE(status, 0);
    // Clears CFITSIO's error message stack so the next call starts clean.
    ffcmsg();
    // A nonzero status on entry stops the call before any transfer.
    EXPECT_EQ(calibrate_blocks(in, out, n, &steps, &status), BLOCKS_READ_FAILED)
        << "nothing is done once the status is set";
    status = 0;
    ffclos(out, &status);
    // An output opened read-only takes no pixels.
    ffopen(&out, dir.file("out.fit").c_str(), READONLY, &status);
    EXPECT_EQ(calibrate_blocks(in, out, n, &steps, &status), BLOCKS_WRITE_FAILED);
    EXPECT_NE(status, 0);
    ffcmsg();
    status = 0;
    ffclos(out, &status);
    ffclos(in, &status);
}
