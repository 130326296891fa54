/*
 * Runs pointfit as a process, on records that demo_gen_mount and mapper produce for a known site
 * and known mount errors, and on records built by hand with record(). night_records must run first
 * in a test's TempDir: it leaves the frames and log under m/ and mapper's output in rec.dat, which
 * the later pointfit runs read by relative name. terms_of and sky_rms pull the fitted terms and
 * the before and after sky RMS out of pointfit's standard output. The tests compare those figures
 * with known, decode the PNG plot with libgd, and check each refusal's exit status, message and
 * the directory's file list.
 */
#include <gd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/tool_runner.h"

namespace {

using pktest::TempDir;

// demo_gen_mount's site and the errors it gives its mount, arcseconds.
const char *site = "37:13:25,-2:32:46,2168";
// Seven entries, and the first test expects pointfit's report to hold exactly as many term lines
// as this map has, each within 2" of its value.
const std::map<std::string, double> known = {{"IH", -180}, {"ID", 95},  {"CH", 60}, {"NP", -25},
                                             {"MA", 140},  {"ME", -75}, {"TF", 30}};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A mount-test night of n frames with the given noise (arcsec RMS on the
// sky), through mapper at the generator's site: its records in rec.dat.
std::string night_records(const TempDir &dir, int n, double noise)
{
    // The generator's first argument, m, is the directory the mount log and frames go into, which
    // is why mapper's operands below start with m/.
    EXPECT_EQ(pktest::run_tool("demo_gen_mount", {"m", std::to_string(n), std::to_string(noise)},
                               dir.path())
                  .status,
              0);
    // Frames are named with two digits, mount_01.fit to mount_60.fit in the first test, matching
    // the m/mount_60.fit that the -a run must list.
    std::vector<std::string> args = {"-s", site, "m/mount.log"};
    for (int i = 1; i <= n; i++) {
        char name[32];
        snprintf(name, sizeof name, "m/mount_%02d.fit", i);
        args.push_back(name);
    }
    // rec.dat becomes mapper's standard output verbatim, so pointfit reads exactly what mapper
    // printed.
    pktest::TOOLRUN run = pktest::run_tool("mapper", args, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    write_file(dir.file("rec.dat"), run.out);
    return run.out;
}

// The value and error of each term line of pointfit's report.
std::map<std::string, std::pair<double, double>> terms_of(const std::string &out)
{
    std::map<std::string, std::pair<double, double>> terms;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        std::string name;
        double value, error;
        // A term line is a name of at most three characters followed by two numbers, e.g. "IH
        // -180.4 0.7" gives terms["IH"] = {-180.4, 0.7}. A line such as "sky RMS 312.5 before, 5.1
        // after" fails because RMS is no number, and "records" and "points" are too long.
        if (w >> name >> value >> error && name.size() <= 3)
            terms[name] = {value, error};
    }
    return terms;
}

// The "before" and "after" figures of the line starting with "sky RMS".
void sky_rms(const std::string &out, double *before, double *after)
{
    size_t at = out.find("sky RMS");
    ASSERT_NE(at, std::string::npos) << out;
    // Both figures must be parsed; anything else fails the calling test through the ASSERT.
    ASSERT_EQ(sscanf(out.c_str() + at, "sky RMS %lf before, %lf after", before, after), 2) << out;
}

TEST(pointfit_test, recovers_the_mount_errors_from_mappers_records)
{
    TempDir dir;
    // Noise of 5" RMS on 60 frames, so a good fit should leave a sky RMS near 5 while the
    // uncorrected errors of up to 180" give well over 100.
    night_records(dir, 60, 5);
    auto run = pktest::run_tool("pointfit", {"-m", "model.txt", "-p", "fit.png", "rec.dat"},
                                dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto terms = terms_of(run.out);
    ASSERT_EQ(terms.size(), known.size()) << run.out;
    for (const auto &[name, value] : known) {
        EXPECT_NEAR(terms[name].first, value, 2) << name << "\n" << run.out;
        EXPECT_LT(terms[name].second, 1.5) << name;
    }
    double before, after;
    sky_rms(run.out, &before, &after);
    EXPECT_NEAR(after, 5, 0.5) << "within 10 % of the noise put in";
    EXPECT_GT(before, 100);
    EXPECT_NE(run.out.find("records  rec.dat: 60 points, latitude +37 13 25\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("points   60 used, 0 rejected beyond 3 sigma\n"), std::string::npos);
    EXPECT_EQ(run.out.find("not significant"), std::string::npos);

    std::string model = read_file(dir.file("model.txt"));
    EXPECT_EQ(model.rfind("pointfit model\nlatitude +37.223611\nIH ", 0), 0u) << model;
    // A PNG of 1200 x 640: the signature, then IHDR's width and height.
    std::string png = read_file(dir.file("fit.png"));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads four bytes big-endian, as PNG stores integers. After the 8-byte signature come IHDR's
    // length and type (bytes 8 to 15), so the width starts at byte 16 and the height at 20.
    auto be32 = [&](size_t at) {
        return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 |
               (unsigned char)png[at + 2] << 8 | (unsigned char)png[at + 3];
    };
    EXPECT_EQ(be32(16), 1200u);
    EXPECT_EQ(be32(20), 640u);
    // Decoded: the vectors before (red) and after (blue) are drawn, and
    // the residual panels hold the blue and green points.
    gdImagePtr im = gdImageCreateFromPngPtr((int)png.size(), png.data());
    ASSERT_NE(im, nullptr);
    long red = 0, blue_left = 0, blue_right = 0, green = 0;
    for (int y = 0; y < gdImageSY(im); y++)
        for (int x = 0; x < gdImageSX(im); x++) {
            int c = gdImageGetTrueColorPixel(im, x, y);
            int r = gdTrueColorGetRed(c), g = gdTrueColorGetGreen(c), b = gdTrueColorGetBlue(c);
            red += r == 220 && g == 40 && b == 40;
            (x < 640 ? blue_left : blue_right) += r == 30 && g == 60 && b == 220;
            green += r == 20 && g == 150 && b == 60;
        }
    gdImageDestroy(im);
    // Lower bounds: vectors overlap their after-fit ones and points overlap
    // each other, but each kind must be there for most points.
    EXPECT_GT(red, 60 * 8) << "60 error vectors before, the largest 40 pixels";
    EXPECT_GT(blue_left, 60 * 5);
    EXPECT_GT(blue_right, 60 * 9) << "each point's hour-angle residual in both panels";
    EXPECT_GT(green, 60 * 9);

    // The model applied to the same records gives the fit's figures back.
    auto check = pktest::run_tool("pointfit", {"-a", "model.txt", "rec.dat"}, dir.path());
    // Applying the saved model must reproduce the fit's RMS figures to about one hundredth of an
    // arcsecond.
    ASSERT_EQ(check.status, 0) << check.err;
    double check_before, check_after;
    sky_rms(check.out, &check_before, &check_after);
    EXPECT_NEAR(check_before, before, 0.011);
    EXPECT_NEAR(check_after, after, 0.011);
    EXPECT_NE(check.out.find("\nm/mount_60.fit  "), std::string::npos) << check.out;
}

TEST(pointfit_test, a_point_far_off_is_rejected_and_named)
{
    TempDir dir;
    std::string records = night_records(dir, 40, 3);
    // Three arcminutes more in the 7th record's mount declination (its
    // minutes stand in columns 45 and 46).
    std::istringstream lines(records);
    std::string line, text;
    for (int n = 1; std::getline(lines, line); n++) {
        if (n == 9) {
            int minutes = std::stoi(line.substr(44, 2));
            // Minutes of 57 or more have 3 taken away instead, so the field never reaches 60. For
            // example 58 becomes 55, and 2 becomes 5, which the next line pads to "05".
            std::string two = std::to_string(minutes < 57 ? minutes + 3 : minutes - 3);
            line.replace(44, 2, std::string(2 - two.size(), '0') + two);
        }
        text += line + "\n";
    }
    write_file(dir.file("rec.dat"), text);
    auto run = pktest::run_tool("pointfit", {"rec.dat"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("points   39 used, 1 rejected beyond 3 sigma\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\nrejected m/mount_07.fit  residual "), std::string::npos) << run.out;
    // With -k 0 nothing is rejected, even though every residual lies beyond 0 sigma.
    run = pktest::run_tool("pointfit", {"-k", "0", "rec.dat"}, dir.path());
    EXPECT_NE(run.out.find("points   40 used, 0 rejected beyond 0 sigma\n"), std::string::npos)
        << run.out;
}

// One record as mapper prints it, for a mount that reads the sky exactly,
// at sidereal time 6 h; flipped east of the meridian as mapper flips it.
std::string record(double ha_hours, double dec_deg, const std::string &name)
{
    auto split = [](double x, double *a, double *b, double *c) {
        *a = floor(x);
        *b = floor((x - *a) * 60);
        *c = ((x - *a) * 60 - *b) * 60;
    };
    // With sidereal time 6 h, RA = 6 - hour angle, kept in 0 to 24 h; hterm holds the hour angle's
    // negative.
    double ra = fmod(6 - ha_hours + 24, 24), hterm = -ha_hours;
    bool flipped = hterm > 0;
    // A flipped pointing reads 12 h away in RA and 180 - dec in declination. For example, hour
    // angle -4 h and dec 0 give RA 10 h, mount RA 22 h and mount dec 180, which %03.0f prints as
    // +180.
    double mra = flipped ? fmod(ra + 12, 24) : ra, mdec = flipped ? 180 - dec_deg : dec_deg;
    double a, b, c, d, e, f, g, h, i, j, k, l;
    split(ra, &a, &b, &c);
    split(fabs(dec_deg), &d, &e, &f);
    split(mra, &g, &h, &i);
    split(fabs(mdec), &j, &k, &l);
    char text[512];
    // After the semicolon come hterm, two zero fields and the frame name.
    snprintf(text, sizeof text,
             "%02.0f %02.0f %05.2f  %c%02.0f %02.0f %04.1f  %02.0f %02.0f %05.2f  "
             "%c%03.0f %02.0f %04.1f   06  0.00   0.000 0.000 ; %8.4f %8.2f %8.2f    %s\n",
             a, b, c, dec_deg > 0 ? '+' : '-', d, e, f, g, h, i, mdec > 0 ? '+' : '-', j, k, l,
             hterm, 0.0, 0.0, name.c_str());
    return text;
}

// The mount line and then the site line. pointfit reports a file holding only the mount line with
// status 2.
const std::string header = "Celestron CGE\n51 44 42  2022 1 17 11.00 1023.00 44.70  0.65 0.5500 0.0065\n";

TEST(pointfit_test, refusals_with_their_messages_and_statuses)
{
    TempDir dir;
    std::string one_hour_angle = header, five = header;
    // Twelve points at one hour angle, +1.5 h, at declinations -20 to +68 in steps of 8, which
    // cannot separate the terms. five.dat has hour angles -4 to +4 h and declinations 0 to 40.
    for (int i = 0; i < 12; i++)
        one_hour_angle += record(1.5, -20 + 8 * i, "f" + std::to_string(i) + ".fits");
    for (int i = 0; i < 5; i++)
        five += record(-4 + 2 * i, 10 * i, "f" + std::to_string(i) + ".fits");
    write_file(dir.file("one.dat"), one_hour_angle);
    write_file(dir.file("five.dat"), five);
    write_file(dir.file("bad.dat"), header + record(2, 30, "a.fits") + "Skipping b.fits\n");
    write_file(dir.file("nosite.dat"), "Celestron CGE\n");
    write_file(dir.file("model.txt"), "pointfit model\nlatitude 51.7\nXX 1 1\n");
    struct CASE {
        const char *why;
        std::vector<std::string> args;
        int status;
        const char *message;  // what standard error holds
    } cases[] = {
        {"fewer points than terms", {"five.dat"}, 3,
         "pointfit: five.dat: 5 points for 7 terms: at least as many points as terms are needed\n"},
        {"as many points as terms are enough", {"-t", "IH,ID,CH,NP,MA", "five.dat"}, 0, ""},
        {"every point at one hour angle", {"one.dat"}, 4,
         "pointfit: one.dat: degenerate set of points: they cannot separate the terms "},
        {"a line that is no record", {"bad.dat"}, 2,
         "pointfit: bad.dat: line 4: not a record of mapper\n"},
        {"no site line", {"nosite.dat"}, 2,
         "pointfit: nosite.dat: no site line after the mount line\n"},
        {"no such file", {"none.dat"}, 2,
         "pointfit: none.dat: cannot open: No such file or directory\n"},
        {"an unknown term", {"-t", "IH,XY", "five.dat"}, 1,
         "pointfit: unknown term 'XY' (terms: IH ID CH NP MA ME TF FO DAF)\n"},
        {"a term twice", {"-t", "IH,IH", "five.dat"}, 1, "pointfit: the term IH is named twice\n"},
        {"a negative sigma", {"-k", "-1", "five.dat"}, 1, "pointfit: -k needs a number"},
        {"no operand", {}, 1, "pointfit: no records given\n"},
        {"a model that is none", {"-a", "model.txt", "five.dat"}, 2,
         "pointfit: model.txt: line 3: not \"<term> <value> <error>\" of a known term\n"},
        {"a model file that cannot be written", {"-m", "no/dir/m.txt", "-p", "p.png", "five.dat",
          "-t", "IH,ID"}, 5, "pointfit: cannot write the model no/dir/m.txt: "},
    };
    // Each case must write no file, even one whose run succeeds, and a refusal must also print
    // nothing on standard output. Messages are compared as prefixes, so text after them, such as a
    // system error, may vary.
    for (const CASE &c : cases) {
        std::vector<std::string> before = pktest::list_files(dir.path());
        auto run = pktest::run_tool("pointfit", c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.why << ": " << run.err;
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << c.why << ": " << run.err;
        EXPECT_EQ(pktest::list_files(dir.path()), before) << c.why << ": a file was written";
        if (c.status != 0) {
            EXPECT_EQ(run.out, "") << c.why;
        }
    }
    // The degenerate message ends with the range of the points, here one hour angle and
    // declinations -20 to +68.
    auto run = pktest::run_tool("pointfit", {"one.dat"}, dir.path());
    EXPECT_NE(run.err.find("(hour angles +1.50 to +1.50 h, declinations -20.0 to +68.0 deg); "
                           "nothing fitted\n"),
              std::string::npos)
        << run.err;
}

TEST(pointfit_test, a_model_applied_to_positions_gives_where_to_send_the_mount)
{
    TempDir dir;
    // IH alone: the telescope points 36" (2.4 s) of hour angle short of
    // what the mount reads, on both sides of the pier.
    write_file(dir.file("ih.txt"), "pointfit model\nlatitude +51.745\nIH 36 1\n");
    // The comment line and the blank line are skipped, so two targets are printed. An IH of 36" is
    // 2.4 s of time, 0.00067 h, added to each hour angle, and the offsets column shows -36.
    write_file(dir.file("targets.txt"), "# hour angle, dec\n2.0 10.0\n\n-3.0 45.0\n");
    auto run = pktest::run_tool("pointfit", {"-a", "ih.txt", "targets.txt"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "# hour angle, dec; the mount's hour angle, dec; the model's offsets (arcsec)\n"
              "   2.00000  +10.0000     2.00067  +10.0000     -36.00     +0.00\n"
              "  -3.00000  +45.0000    -2.99933  +45.0000     -36.00     +0.00\n");
    write_file(dir.file("bad.txt"), "2.0 10.0\n2.0 north\n");
    run = pktest::run_tool("pointfit", {"-a", "ih.txt", "bad.txt"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "pointfit: bad.txt: line 2: not \"<hour angle, hours> <declination, degrees>\"\n");
}

}  // namespace
