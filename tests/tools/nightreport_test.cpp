// nightreport run as a process: a small night with a defocused frame, its
// page, table and pictures; the CSV; the limits given; mapper's records and
// framewatch's dumps brought onto the page; unreadable frames, and the
// refusals with their statuses. The page in a browser: tests/report.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/jpeg_readback.h"
#include "support/tool_runner.h"

namespace fs = std::filesystem;

namespace {

using pktest::lines_of;
using pktest::run_tool;
using pktest::TempDir;

// A 200 x 150 float frame: 24 Gaussian stars of the given sigma on a sky
// of 600 with a little fixed noise, at 22:<minute>:00 for 60 s.
void write_frame(const std::string &path, int minute, double sigma)
{
    const long w = 200, h = 150;
    std::vector<float> v((size_t)(w * h));
    // (i * 7919) % 13 runs 0..12, so the sky lies between 594 and 606 and is the same on every
    // run, which keeps the CSV byte-identical across nights.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = 600.0f + (float)((i * 7919) % 13) - 6.0f;
    for (int k = 0; k < 24; k++) {
        // A 6 x 4 grid: x at 20, 52 .. 180 and y at 20, 56, 92, 128, each moved by a fraction of a
        // pixel so no centre sits on a pixel centre.
        double x0 = 20 + 32 * (k % 6) + 0.3, y0 = 20 + 36 * (k / 6) + 0.2;
        // The peak scales as 1/sigma^2 so each star keeps the same total flux: 2000 at sigma 1.5
        // and about 367 at sigma 3.5.
        double a = 2000.0 * (1.5 / sigma) * (1.5 / sigma);
        for (long y = 0; y < h; y++)
            for (long x = 0; x < w; x++) {
                double r2 = (x - x0) * (x - x0) + (y - y0) * (y - y0);
                // Each star is cut at a radius of 20 pixels; the outer stars reach x = 200 and y =
                // 148 at most.
                if (r2 < 400)
                    v[(size_t)(x + y * w)] += (float)(a * std::exp(-r2 / (2 * sigma * sigma)));
            }
    }
    char date[64];
    snprintf(date, sizeof date, "DATE-OBS= '2026-12-14T22:%02d:00'", minute);
    pktest::write_fits(path, FLOAT_IMG, w, h, v, {date, "EXPTIME = 60.0", "FILTER  = 'V'"});
}

// cal/n_1.fit .. n_5.fit, the fourth defocused.
std::string make_night(const TempDir &dir)
{
    std::string night = dir.file("night");
    fs::create_directories(night + "/cal");
    for (int k = 1; k <= 5; k++)
        write_frame(night + "/cal/n_" + std::to_string(k) + ".fit", 2 * k, k == 4 ? 3.5 : 1.5);
    return night;
}

TEST(nightreport_test, writes_the_page_the_table_and_the_pictures)
{
    TempDir dir;
    std::string night = make_night(dir);
    // The tool runs in dir and is given the relative name, so every path it prints starts with
    // night/.
    auto run = run_tool("nightreport", {"night"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Standard output has one line for each bad frame, then the path of the page.
    EXPECT_EQ(run.out, "night/cal/n_4.fit: bad (FWHM)\nnight/report/index.html\n");
    EXPECT_EQ(run.err, "");

    std::vector<std::string> csv = lines_of(pktest::read_file(night + "/report/frames.csv"));
    // One header line and one row for each of the five frames.
    ASSERT_EQ(csv.size(), 6u);
    EXPECT_EQ(csv[0], "file,date_obs,exptime,filter,sky,noise,stars,measured,fwhm,elongation,solved,"
                      "offset_arcmin,offset_ra_arcmin,offset_dec_arcmin,verdict");
    EXPECT_EQ(csv[1].rfind("night/cal/n_1.fit,2026-12-14T22:02:00,60.000,V,", 0), 0u) << csv[1];
    EXPECT_NE(csv[1].find(",24,24,3.53"), std::string::npos) << "24 stars, all fitted, FWHM 2.3548 x 1.5: " << csv[1];
    // The frame is not solved, so the three offset columns stay empty.
    EXPECT_EQ(csv[1].substr(csv[1].size() - 11), ",no,,,,good");
    // csv[4] is the row of n_4, the defocused frame.
    EXPECT_EQ(csv[4].substr(csv[4].size() - 10), ",bad: FWHM");

    std::string page = pktest::read_file(night + "/report/index.html");
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(page.find("http://"), std::string::npos) << "nothing from the network";
    EXPECT_EQ(page.find("https://"), std::string::npos) << "nothing from the network";
    EXPECT_NE(page.find("5 frames, 1 marked bad."), std::string::npos);
    // 1.5 x 3.53 = 5.295, printed as 5.30.
    EXPECT_NE(page.find("FWHM at most 5.30 pixels"), std::string::npos) << "1.5 x the median 3.53";
    // Every frame has a thumbnail and a full picture the tool made.
    for (int k = 1; k <= 5; k++) {
        // For example 0001_n_1.fit.jpg: the index is padded to four digits, then the base name.
        // Adding "000" is enough only for k up to 9.
        std::string name = "000" + std::to_string(k) + "_n_" + std::to_string(k) + ".fit.jpg";
        pktest::JPEGPIXELS thumb = pktest::read_jpeg(night + "/report/thumbs/" + name);
        EXPECT_EQ(thumb.width, 200) << name << ": a frame narrower than a thumbnail is not scaled";
        EXPECT_NE(page.find("src=\"thumbs/" + name + "\""), std::string::npos) << name;
        EXPECT_NE(page.find("href=\"pictures/" + name + "\""), std::string::npos) << name;
    }

    // The CSV alone: the same table on standard output, no page.
    TempDir other;
    make_night(other);
    // The frames are made the same way each time, so this standard output must match the first
    // night's frames.csv byte for byte.
    auto csvrun = run_tool("nightreport", {"--csv", "night"}, other.path());
    ASSERT_EQ(csvrun.status, 0) << csvrun.err;
    EXPECT_EQ(csvrun.out, pktest::read_file(night + "/report/frames.csv"));
    // --csv writes no report directory.
    EXPECT_FALSE(fs::exists(other.file("night/report")));
}

TEST(nightreport_test, limits_given_replace_the_nights)
{
    TempDir dir;
    make_night(dir);
    struct CASE {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"-F", "10"}, ""},
        {{"-F", "0", "-E", "0"}, ""},
        {{"-F", "3.0"}, "night/cal/n_1.fit: bad (FWHM)\nnight/cal/n_2.fit: bad (FWHM)\n"
                        "night/cal/n_3.fit: bad (FWHM)\nnight/cal/n_4.fit: bad (FWHM)\n"
                        "night/cal/n_5.fit: bad (FWHM)\n"},
        {{"-F", "10", "-N", "25"}, "night/cal/n_1.fit: bad (stars)\nnight/cal/n_2.fit: bad (stars)\n"
                                   "night/cal/n_3.fit: bad (stars)\nnight/cal/n_4.fit: bad (stars)\n"
                                   "night/cal/n_5.fit: bad (stars)\n"},
    };
    for (const CASE &c : cases) {
        std::vector<std::string> args = c.args;
        // -o web moves the report, so the last line printed is web/index.html.
        args.push_back("-o");
        args.push_back("web");
        args.push_back("night");
        auto run = run_tool("nightreport", args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, std::string(c.out) + "web/index.html\n") << c.args[1];
    }
}

TEST(nightreport_test, brings_the_other_tools_outputs_onto_the_page)
{
    TempDir dir;
    std::string night = make_night(dir);
    fs::create_directories(night + "/jpeg");
    fs::create_directories(night + "/framewatch");
    // platemark's picture of one frame and a framewatch dump: any JPEG will
    // do, the tool only copies them; a first run makes one.
    ASSERT_EQ(run_tool("nightreport", {"-o", "first", "night"}, dir.path()).status, 0);
    // The name n_2.fit.jpg ties this picture to frame 2, so it lands as pictures/0002_n_2.fit.jpg.
    fs::copy_file(dir.file("first/thumbs/0001_n_1.fit.jpg"), night + "/jpeg/n_2.fit.jpg");
    fs::copy_file(dir.file("first/thumbs/0001_n_1.fit.jpg"), night + "/framewatch/out_00000000.jpg");
    FILE *f = fopen((night + "/framewatch/run.txt").c_str(), "w");
    fputs("Dump Frame: 00031 00:00:01/06, Window 31, Time: Not available, Stats 1.0 2.0 3.0\n", f);
    fclose(f);
    f = fopen((night + "/pointing.dat").c_str(), "w");
    // The last fields of the record become the plotted point: -1.3162 is shown as -1.32 h, -2.42
    // and 0.99 are shown with &#39;, and the frame is named cal/n_1.fit.
    fputs("Celestron CGE\n51 44 42  2022 1 17 11.00 1023.00 44.70  0.65 0.5500 0.0065\n"
          "05 35 16.44  +22 00 52.2  05 35 06.00  +022 01 51.6   06 54.07   0.000 0.000 ;  -1.3162    -2.42     0.99    cal/n_1.fit\n",
          f);
    fclose(f);
    auto run = run_tool("nightreport", {"night"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::string page = pktest::read_file(night + "/report/index.html");
    EXPECT_NE(page.find("href=\"pictures/0002_n_2.fit.jpg\""), std::string::npos) << "platemark's picture";
    EXPECT_TRUE(fs::exists(night + "/report/pictures/0002_n_2.fit.jpg"));
    EXPECT_NE(page.find("src=\"framewatch/out_00000000.jpg\""), std::string::npos);
    EXPECT_NE(page.find("<figcaption>Frame: 00031 00:00:01/06, Window 31"), std::string::npos);
    EXPECT_TRUE(fs::exists(night + "/report/framewatch/out_00000000.jpg"));
    EXPECT_NE(page.find("cal/n_1.fit: hour angle -1.32 h, -2.42&#39; 0.99&#39;"), std::string::npos)
        << "mapper's record as a point of the pointing plot";
}

TEST(nightreport_test, unreadable_frames_and_refusals)
{
    TempDir dir;
    std::string night = make_night(dir);
    FILE *f = fopen((night + "/cal/n_9.fit").c_str(), "w");
    fputs("not a FITS file", f);
    fclose(f);
    auto run = run_tool("nightreport", {"night"}, dir.path());
    // An unreadable frame ends the run with status 3, yet the report is still written.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err.rfind("nightreport: night/cal/n_9.fit cannot be opened: ", 0), 0u) << run.err;
    // The unreadable frame keeps its row: every measured field is empty, solved is no and the
    // verdict is unreadable.
    EXPECT_NE(pktest::read_file(night + "/report/frames.csv").find("night/cal/n_9.fit,,,,,,,,,,no,,,,unreadable"),
              std::string::npos);

    fs::create_directories(dir.file("empty"));
    fs::create_directories(dir.file("junk/cal"));
    // junk holds only the unreadable file, so the run stops with status 2 and the same message.
    fs::copy_file(night + "/cal/n_9.fit", dir.file("junk/cal/x.fits"));
    struct CASE {
        std::vector<std::string> args;
        int status;
        const char *err;  // the start of standard error
    } cases[] = {
        {{}, 1, "nightreport: no night directory given\nUsage: nightreport"},
        {{"night", "night"}, 1, "nightreport: one night directory only\n"},
        {{"-E", "0.5", "night"}, 1, "nightreport: -E takes an elongation of 1 or more, or 0\n"},
        {{"-N", "2.5", "night"}, 1, "nightreport: -N takes a whole number of stars, 0 or more\n"},
        {{"-F", "x", "night"}, 1, "nightreport: -F takes a FWHM in pixels, 0 or more\n"},
        {{"nowhere"}, 2, "nightreport: nowhere is not a directory\n"},
        {{"empty"}, 2, "nightreport: no FITS frames in empty/cal or empty\n"},
        {{"junk"}, 2, "nightreport: junk/cal/x.fits cannot be opened: "},
        {{"-o", "night/cal/n_1.fit/x", "night"}, 4, "nightreport: cannot create night/cal/n_1.fit/x: "},
    };
    // Bad arguments exit with 1, an unusable night directory with 2, and an output path under a
    // plain file with 4.
    for (const CASE &c : cases) {
        auto r = run_tool("nightreport", c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.err;
        // Only the start of standard error is compared, because the system's error text follows
        // the colon.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    // Asked for, the usage goes to standard output with status 0, while the run with no arguments
    // exits with 1.
    auto help = run_tool("nightreport", {"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: nightreport", 0), 0u);
}

}  // namespace
