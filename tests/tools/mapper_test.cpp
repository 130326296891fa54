/*
 * Runs the mapper tool on plate-solved FITS frames and a telescope position log and checks the
 * text records it prints to standard output. write_frame builds an 8 x 8 frame with a TAN WCS at a
 * chosen J2000 centre plus DATE-OBS, EXPTIME and object cards; write_log writes log lines of date,
 * time, mount RA in hours and declination in degrees. run_mapper runs the tool while checking that
 * it leaves the directory unchanged, and record_words splits one output record into words so
 * single fields can be compared by position. The tests cover pier-side flipping, time zones, the
 * log matching window, skipping rules, exit statuses and the -s site option.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;

// The two lines printed before any record: a fixed first line, then the site line of the built-in
// site, which -s replaces.
const std::string header_lines =
    "Celestron CGE\n51 44 42  2022 1 17 11.00 1023.00 44.70  0.65 0.5500 0.0065\n";

// A small plate-solved frame: a TAN WCS whose reference pixel is the image
// centre, so the plate centre is (ra, dec) J2000, in degrees.
struct FRAME {
    std::string date_obs;  // "" leaves DATE-OBS out
    std::string exptime;   // "" leaves EXPTIME out
    // Degrees, written as CRVAL1 and CRVAL2: the plate centre the tool reads back through the WCS.
    double ra = 250.0, dec = 30.0;
    bool wcs = true;
    // Object RA and Dec cards written by default; a frame without them still gives a record,
    // though a missing keyword is reported.
    std::vector<std::string> extra = {"OBJCTRA = '16 40 00'", "OBJCTDEC= '+30 00 00'"};
};

// Pads the key to 8 characters and prints 15 significant digits, enough for the centre to be read
// back at double precision.
std::string card(const char *key, double value)
{
    char text[80];
    snprintf(text, sizeof text, "%-8s= %.15g", key, value);
    return text;
}

void write_frame(const std::string &path, const FRAME &frame)
{
    std::vector<std::string> cards;
    if (frame.wcs)
        cards = {"CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'", "CRPIX1  = 4",
                 "CRPIX2  = 4",          "CDELT1  = -0.0003",   "CDELT2  = 0.0003",
                 card("CRVAL1", frame.ra), card("CRVAL2", frame.dec)};
    if (!frame.date_obs.empty())
        cards.push_back("DATE-OBS= '" + frame.date_obs + "'");
    if (!frame.exptime.empty())
        cards.push_back("EXPTIME = " + frame.exptime);
    cards.insert(cards.end(), frame.extra.begin(), frame.extra.end());
    // BITPIX -32 gives float pixels, all set to 100.
    pktest::write_fits(path, -32, 8, 8, std::vector<float>(64, 100.0f), cards);
}

// Every line ends with a newline; an empty vector gives an empty file. A failed ASSERT returns
// only from this helper.
void write_log(const std::string &path, const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Runs mapper in dir and checks that it wrote nothing there.
pktest::TOOLRUN run_mapper(const TempDir &dir, const std::vector<std::string> &args)
{
    // A snapshot of the directory taken before the run, so any file created or removed by it shows
    // up as a failure.
    std::vector<std::string> before = pktest::list_files(dir.path());
    pktest::TOOLRUN run = pktest::run_tool("mapper", args, dir.path());
    EXPECT_EQ(pktest::list_files(dir.path()), before) << "mapper wrote a file";
    return run;
}

// The whitespace-separated words of the n-th record (0-based) of an output.
std::vector<std::string> record_words(const std::string &out, int n)
{
    std::istringstream lines(out);
    std::string line;
    for (int k = 0; k < n + 3 && std::getline(lines, line); k++)
        ;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Word positions in a record.
enum { PLATE_DEC = 3, MOUNT_RA = 6, MOUNT_DEC = 9, LST_HOUR = 12, LST_MIN = 13, HOUR_ANGLE = 17 };

// Sets TZ for the scope, restoring what was there.
class ZONE {
public:
    explicit ZONE(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (tz != nullptr)
            setenv("TZ", tz, 1);
        else
            unsetenv("TZ");
    }
    ~ZONE()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
    }

private:
    // Tells an unset TZ apart from one that was set, even set to an empty value.
    bool had_ = false;
    std::string old_;
};

// A J2000 centre whose mean place at both exposures below is 83.8185,
// +22.0145; the exposures' mid-points have sidereal times 6.9012 h and
// 4.9012 h, and the log has the mount at 5.5850 h, +22.0310 for each.
const double m42_ra = 83.4867103690358, m42_dec = 22.0009304728692;
const FRAME west = {"2022-01-17T23:02:12", "61.5", m42_ra, m42_dec};
const FRAME east = {"2022-01-17T21:02:32", "60.8", m42_ra, m42_dec};
// Both entries carry the same mount position; each frame takes the entry logged at its own start
// time.
const std::vector<std::string> m42_log = {"17/1/2022 21:02:32 5.5850 22.0310",
                                          "17/1/2022 23:02:12 5.5850 22.0310"};

TEST(mapper_test, records_of_both_pier_sides_in_any_time_zone)
{
    // West frame: sidereal time 6.9012 h is past the mount RA, so RA and declination print as
    // logged, and word 17 is 5.5850 - 6.9012 = -1.3162. East frame, sidereal time 4.9012 h: RA
    // moves 12 h on to 17 35 06, declination becomes 180 - 22.0310 = +157 58 08.4, and word 17 is
    // 5.5850 - 4.9012 = 0.6838.
    const std::string unflipped =
        "05 35 16.44  +22 00 52.2  05 35 06.00  +022 01 51.6   06 54.07   0.000 0.000 ;  "
        "-1.3162    -2.42     0.99    m42_001.fits\n";
    const std::string flipped =
        "05 35 16.44  +22 00 52.2  17 35 06.00  +157 58 08.4   04 54.07   0.000 0.000 ;   "
        "0.6838    -2.42     0.99    m42_001.fits\n";
    // The exposure times are UTC: a local zone far from it changes nothing.
    for (const char *tz : {(const char *)nullptr, "ZZZ-14", "ZZZ+11"}) {
        // Each iteration runs under its own TZ, restored when zone goes out of scope.
        ZONE zone(tz);
        const char *label = tz != nullptr ? tz : "TZ unset";
        TempDir dir;
        write_log(dir.file("tpoint.log"), m42_log);
        write_frame(dir.file("m42_001.fits"), west);
        auto run = run_mapper(dir, {"tpoint.log", "m42_001.fits"});
        EXPECT_EQ(run.status, 0) << label << run.err;
        EXPECT_EQ(run.err, "") << label;
        EXPECT_EQ(run.out, header_lines + unflipped) << label;

        // Rewriting the same file name with the east exposure leaves the start time as the only
        // difference between the two runs.
        write_frame(dir.file("m42_001.fits"), east);
        run = run_mapper(dir, {"tpoint.log", "m42_001.fits"});
        EXPECT_EQ(run.status, 0) << label << run.err;
        EXPECT_EQ(run.out, header_lines + flipped) << label;
    }
}

TEST(mapper_test, first_entry_not_more_than_8_64_s_before_the_start_matches)
{
    // The mount RA keeps every record unflipped, so the declination printed
    // names the entry taken (+010, +020, ...). The declinations are not
    // whole degrees, which print as 59' 60.0" of the degree below.
    const char *start = "2022-01-17T09:00:20";
    struct CASE {
        const char *why;
        std::vector<std::string> log;
        const char *date_obs;
        const char *mount_dec;  // nullptr: no match, status 4
    } cases[] = {
        {"logged 5 s after the start", {"17/1/2022 9:00:25 15.0 10.5"}, start, "+010"},
        {"logged 8 s before", {"17/1/2022 9:00:12 15.0 10.5"}, start, "+010"},
        {"logged 9 s before", {"17/1/2022 9:00:11 15.0 10.5"}, start, nullptr},
        {"logged 10 s before", {"17/1/2022 9:00:10 15.0 10.5"}, start, nullptr},
        {"20 s before, then 10 s after: the later one",
         {"17/1/2022 9:00:00 15.0 10.5", "17/1/2022 9:00:30 15.0 20.5"}, start, "+020"},
        {"the first that qualifies, not the nearest",
         {"17/1/2022 9:00:30 15.0 20.5", "17/1/2022 9:00:20 15.0 10.5"}, start, "+020"},
        {"the fraction of DATE-OBS is ignored", {"17/1/2022 9:00:12 15.0 10.5"},
         "2022-01-17T09:00:20.9", "+010"},
        // 00:00:10 is stored as 0.00012 day (10.368 s): 8.632 s before 00:00:19.
        {"log times rounded to 1e-5 day", {"17/1/2022 0:00:10 6.0 10.5"},
         "2022-01-17T00:00:19", "+010"},
        // 23:59:59 is stored as 17.99999 (23:59:59.1), across midnight.
        {"23:59:59, 7.9 s before", {"17/1/2022 23:59:59 6.0 10.5"}, "2022-01-18T00:00:07",
         "+010"},
        {"23:59:59, 8.9 s before", {"17/1/2022 23:59:59 6.0 10.5"}, "2022-01-18T00:00:08",
         nullptr},
        {"an empty log", {}, start, nullptr},
    };
    // Any entry logged from 8.64 s before DATE-OBS onward qualifies, and the first such entry in
    // the file wins even when a later one is nearer. Log times are kept to 1e-5 day, so 9:00:12
    // ends up about 7.9 s before 9:00:20 and passes, while 9:00:11 ends up about 8.8 s before and
    // fails.
    for (const CASE &c : cases) {
        TempDir dir;
        write_log(dir.file("t.log"), c.log);
        // EXPTIME 0 for every case, with the DATE-OBS of the case.
        write_frame(dir.file("f.fits"), {c.date_obs, "0"});
        auto run = run_mapper(dir, {"t.log", "f.fits"});
        // With no match the header lines still print, no record follows and the status is 4.
        if (c.mount_dec == nullptr) {
            EXPECT_EQ(run.status, 4) << c.why;
            EXPECT_EQ(run.out, header_lines) << c.why;
            EXPECT_EQ(run.err.rfind("No matching position in telescope log for f.fits at ", 0), 0u)
                << c.why << ": " << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 0) << c.why << ": " << run.err;
        auto words = record_words(run.out, 0);
        ASSERT_EQ(words.size(), 21u) << c.why << ": " << run.out;
        EXPECT_EQ(words[MOUNT_DEC], c.mount_dec) << c.why;
    }
    // 9:00:10 is 10 s before the start, outside the window; the message gives the start as a
    // Julian date with five decimals.
    TempDir dir;
    write_log(dir.file("t.log"), {"17/1/2022 9:00:10 15.0 10.5"});
    write_frame(dir.file("f.fits"), {"2022-01-17T09:00:20", "0"});
    EXPECT_EQ(run_mapper(dir, {"t.log", "f.fits"}).err,
              "No matching position in telescope log for f.fits at 2459596.87523\n");
}

TEST(mapper_test, log_of_any_length_with_unreadable_lines)
{
    // A long first line, an incomplete entry that would match if it were
    // taken, a blank line, and the match only at line 1501.
    std::vector<std::string> log = {"17/1/2022 8:00:00 15.0 10.5" + std::string(3000, ' ') + "note",
                                    "17/1/2022 9:00:25 15.0", ""};
    while (log.size() < 1500)
        log.push_back("17/1/2022 8:00:00 15.0 10.5");
    log.push_back("17/1/2022 9:00:25 15.0 30.5");
    TempDir dir;
    write_log(dir.file("t.log"), log);
    write_frame(dir.file("f.fits"), {"2022-01-17T09:00:20", "0"});
    auto run = run_mapper(dir, {"t.log", "f.fits"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Telescope log line 2 skipped\nTelescope log line 3 skipped\n");
    EXPECT_EQ(record_words(run.out, 0)[MOUNT_DEC], "+030");
}

TEST(mapper_test, pier_side_signs_and_sidereal_hour_24)
{
    // Each case runs one frame against one log line and checks a single word of the only record.
    struct CASE {
        const char *why;
        FRAME frame;
        std::string log_line;
        int word;
        const char *expected;
    } cases[] = {
        // Mount RA 1 h above the sidereal time (6.9012 h): east, flipped.
        {"flipped RA", west, "17/1/2022 23:02:12 7.9012 45.0", MOUNT_RA, "19"},
        {"flipped declination of 45", west, "17/1/2022 23:02:12 7.9012 45.0", MOUNT_DEC, "+135"},
        {"flipped hour angle", west, "17/1/2022 23:02:12 7.9012 45.0", HOUR_ANGLE, "1.0000"},
        {"unflipped RA", west, "17/1/2022 23:02:12 5.9012 45.01", MOUNT_RA, "05"},
        {"unflipped declination", west, "17/1/2022 23:02:12 5.9012 45.01", MOUNT_DEC, "+045"},
        {"unflipped hour angle", west, "17/1/2022 23:02:12 5.9012 45.01", HOUR_ANGLE, "-1.0000"},
        // Mid-exposure at J2000.0 leaves the plate centre as it is.
        {"plate declination 0", {"2000-01-01T11:59:30", "60", 100.1, 0.0},
         "1/1/2000 11:59:30 17.0 30.0", PLATE_DEC, "-00"},
        {"plate declination below 0", {"2000-01-01T11:59:30", "60", 100.1, -0.51},
         "1/1/2000 11:59:30 17.0 30.0", PLATE_DEC, "-00"},
        // Greenwich sidereal time 23.985 h: the local one is not reduced.
        {"sidereal hour 24", {"2022-01-17T16:10:20", "60.8"}, "17/1/2022 16:10:20 23.0 30.0",
         LST_HOUR, "24"},
        {"sidereal minutes past 24", {"2022-01-17T16:10:20", "60.8"},
         "17/1/2022 16:10:20 23.0 30.0", LST_MIN, "1.07"},
        {"hour angle past 24", {"2022-01-17T16:10:20", "60.8"}, "17/1/2022 16:10:20 23.0 30.0",
         HOUR_ANGLE, "-1.0179"},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        write_log(dir.file("t.log"), {c.log_line});
        write_frame(dir.file("f.fits"), c.frame);
        auto run = run_mapper(dir, {"t.log", "f.fits"});
        EXPECT_EQ(run.status, 0) << c.why << ": " << run.err;
        auto words = record_words(run.out, 0);
        ASSERT_EQ(words.size(), 21u) << c.why << ": " << run.out;
        EXPECT_EQ(words[c.word], c.expected) << c.why << ": " << run.out;
    }
}

TEST(mapper_test, without_a_log_the_header_pointing_of_date_is_used)
{
    TempDir dir;
    FRAME frame = {"2000-01-01T11:59:30", "60", 100.1, 0.51};
    // The COMMENT card holds a mount RA and declination, which take the place of a log entry when
    // there is no log.
    frame.extra.push_back("COMMENT TPOINT 05 35 06.0 +22 01 51.6 06 54 04");
    write_frame(dir.file("a.fits"), frame);
    write_frame(dir.file("b.fits"), frame);
    // none.log does not exist: the tool reports it, carries on with the header positions and still
    // exits 0.
    auto run = run_mapper(dir, {"none.log", "a.fits", "b.fits"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Could not open telescope position file none.log\n");
    // Sidereal time 18.7302 h at J2000.0: the mount at 5.585 h is east, flipped.
    const std::string record =
        "06 40 24.00  +00 30 36.0  17 35 06.00  +157 58 08.4   18 43.81   0.000 0.000 ; "
        " 10.8548  -979.46  1291.26    ";
    // Both frames share the same header, so their records differ only in the file name.
    EXPECT_EQ(run.out, header_lines + record + "a.fits\n" + record + "b.fits\n");
}

TEST(mapper_test, frames_without_exposure_times_are_skipped_with_status_3)
{
    TempDir dir;
    write_log(dir.file("t.log"), {"17/1/2022 9:00:25 15.0 10.5"});
    FRAME good = {"2022-01-17T09:00:20", "0"};
    write_frame(dir.file("good.fits"), good);
    // Copies of the good frame, each missing one thing; date_only has a DATE-OBS holding only a
    // date, no time.
    FRAME no_date = good, no_exptime = good, date_only = good, no_object = good;
    no_date.date_obs = "";
    no_exptime.exptime = "";
    date_only.date_obs = "2022-01-17";
    no_object.extra.clear();
    write_frame(dir.file("nodate.fits"), no_date);
    write_frame(dir.file("noexp.fits"), no_exptime);
    write_frame(dir.file("dateonly.fits"), date_only);
    write_frame(dir.file("noobj.fits"), no_object);
    auto run = run_mapper(dir, {"t.log", "missing.fits", "nodate.fits", "good.fits", "noexp.fits",
                                "dateonly.fits", "noobj.fits"});
    // Status 3 when a frame is skipped; records still come out for good.fits and noobj.fits, in
    // command-line order.
    EXPECT_EQ(run.status, 3);
    auto first = record_words(run.out, 0), second = record_words(run.out, 1);
    ASSERT_EQ(first.size(), 21u) << run.out;
    ASSERT_EQ(second.size(), 21u) << run.out;
    EXPECT_EQ(first[20], "good.fits");
    EXPECT_EQ(second[20], "noobj.fits") << "an unused keyword missing still gives a record";
    EXPECT_EQ(record_words(run.out, 2).size(), 0u) << run.out;

    // Each text is searched for from where the previous one was found, so the messages must come
    // in this order, each 'keyword not found' before its own Skipping line.
    size_t at = 0;
    for (const char *text : {"could not open", "Skipping missing.fits\n", "keyword not found",
                             "Skipping nodate.fits\n", "keyword not found", "Skipping noexp.fits\n",
                             "DATE-OBS '2022-01-17' is not a date and time\n",
                             "Skipping dateonly.fits\n", "keyword not found"}) {
        size_t found = run.err.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n"
                                            << run.err;
        at = found;
    }
    // noobj.fits gets a keyword-not-found message but no Skipping line.
    EXPECT_EQ(run.err.find("Skipping noobj.fits"), std::string::npos);
}

TEST(mapper_test, plate_centre_or_log_failure_ends_the_run)
{
    TempDir dir;
    write_log(dir.file("t.log"), {"17/1/2022 9:00:25 15.0 10.5"});
    write_frame(dir.file("good.fits"), {"2022-01-17T09:00:20", "0"});
    write_frame(dir.file("late.fits"), {"2022-01-17T10:00:00", "0"});
    FRAME no_wcs = {"2022-01-17T09:00:20", "0"};
    no_wcs.wcs = false;
    write_frame(dir.file("nowcs.fits"), no_wcs);

    // A frame without WCS ends the run at once with status 2: the first good.fits gives a record,
    // the repeated one after it gives none.
    auto run = run_mapper(dir, {"t.log", "good.fits", "nowcs.fits", "good.fits"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "No WCS data in file.\nwcs_centre returned -104\n");
    EXPECT_EQ(record_words(run.out, 0).size(), 21u) << run.out;
    EXPECT_EQ(record_words(run.out, 1).size(), 0u) << run.out;

    // late.fits starts well after the only log entry, so it has no match; status 4 ends the run
    // and takes the place of the status 3 from the missing frame.
    run = run_mapper(dir, {"t.log", "good.fits", "missing.fits", "late.fits", "good.fits"});
    EXPECT_EQ(run.status, 4) << "a skipped frame before does not hide it";
    const std::string no_match =
        "No matching position in telescope log for late.fits at 2459596.91667\n";
    EXPECT_NE(run.err.find(no_match), std::string::npos) << run.err;
    EXPECT_EQ(record_words(run.out, 0).size(), 21u) << run.out;
    EXPECT_EQ(record_words(run.out, 1).size(), 0u) << run.out;
}

TEST(mapper_test, usage_and_options)
{
    TempDir dir;
    write_log(dir.file("t.log"), {});
    write_frame(dir.file("f.fits"), {"2022-01-17T09:00:20", "0"});
    struct CASE {
        const char *why;
        std::vector<std::string> args;
        // When true, an option error is expected on standard error, ending with the help hint;
        // when false, the usage line goes to standard output.
        bool option;
    } cases[] = {
        {"no operand", {}, false},
        {"the pointing file only", {"t.log"}, false},
        {"-H is no option either", {"-H"}, true},
        {"an option after the operands", {"t.log", "f.fits", "-x"}, true},
    };
    for (const CASE &c : cases) {
        auto run = run_mapper(dir, c.args);
        EXPECT_EQ(run.status, 1) << c.why;
        if (!c.option) {
            EXPECT_EQ(run.out, "mapper [pointingfile] fitsfiles\n") << c.why;
            EXPECT_EQ(run.err, "") << c.why;
            continue;
        }
        EXPECT_EQ(run.out, "") << c.why;
        EXPECT_NE(run.err.find("invalid option"), std::string::npos) << c.why << ": " << run.err;
        const std::string tail = "For full help type mapper -H\n";
        // The size test comes first, so size() - tail.size() cannot wrap before the suffix
        // compare.
        EXPECT_TRUE(run.err.size() > tail.size() &&
                    run.err.compare(run.err.size() - tail.size(), tail.size(), tail) == 0)
            << c.why << ": " << run.err;
    }
}

TEST(mapper_test, site_option_sets_the_site_line_and_the_sidereal_time)
{
    // The west frame at the built-in site has sidereal time 06 54.07.
    struct CASE {
        const char *why;
        const char *site;
        const char *site_line;
        const char *lst_hour, *lst_minutes;
    } cases[] = {
        {"the built-in site given as it is", "51:44:42,0.493,44.7",
         "51 44 42  2022 1 17 11.00 1023.00 44.70  0.65 0.5500 0.0065", "06", "54.07"},
        // 3 degrees further west: 12 minutes of sidereal time earlier.
        {"decimal degrees, west of Greenwich", "51.745,-2.507,44.7",
         "51 44 42  2022 1 17 11.00 1023.00 44.70  0.65 0.5500 0.0065", "06", "42.07"},
        {"a southern site", "-33:52:04,0.493,1100",
         "-33 52 04  2022 1 17 11.00 1023.00 1100.00  0.65 0.5500 0.0065", "06", "54.07"},
        {"just south of the equator", "-0:30:00,0.493,0",
         "-00 30 00  2022 1 17 11.00 1023.00 0.00  0.65 0.5500 0.0065", "06", "54.07"},
        // 18 h further east: the sidereal time is reduced to the day.
        {"far east, reduced", "51.745,270.493,44.7",
         "51 44 42  2022 1 17 11.00 1023.00 44.70  0.65 0.5500 0.0065", "00", "54.07"},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        write_log(dir.file("tpoint.log"), m42_log);
        write_frame(dir.file("m42_001.fits"), west);
        auto run = run_mapper(dir, {"-s", c.site, "tpoint.log", "m42_001.fits"});
        EXPECT_EQ(run.status, 0) << c.why << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.why;
        // Only the start of the output is compared: the fixed first line, then the site line built
        // from -s, with the latitude's sign kept even for 0 degrees, as in -00 30 00, and the
        // height printed with two decimals.
        EXPECT_EQ(run.out.rfind(std::string("Celestron CGE\n") + c.site_line + "\n", 0), 0u)
            << c.why << ": " << run.out;
        auto words = record_words(run.out, 0);
        ASSERT_EQ(words.size(), 21u) << c.why << ": " << run.out;
        EXPECT_EQ(words[LST_HOUR], c.lst_hour) << c.why;
        EXPECT_EQ(words[LST_MIN], c.lst_minutes) << c.why;
    }
    // Two or four fields, latitude over 90, 61 minutes, words and an empty field; each exits 1
    // before any file is read, since t.log and f.fits do not exist in this fresh directory.
    for (const char *bad : {"51.7,0.5", "51.7,0.5,10,4", "91,0,0", "51:61:00,0,0", "x,0,0",
                            "51.7,0.5,high", "51.7,,0"}) {
        TempDir dir;
        auto run = run_mapper(dir, {"-s", bad, "t.log", "f.fits"});
        EXPECT_EQ(run.status, 1) << bad;
        EXPECT_EQ(run.out, "") << bad;
        EXPECT_EQ(run.err, std::string("mapper: -s needs latitude,longitude,height (degrees north, "
                                       "degrees east, metres), not '") +
                               bad + "'\nFor full help type mapper -H\n")
            << bad;
    }
}

TEST(mapper_test, a_site_in_the_header_is_noted_once_and_not_used)
{
    TempDir dir;
    write_log(dir.file("tpoint.log"), m42_log);
    FRAME sited = west;
    sited.extra.push_back("SITELAT = 40.0");
    sited.extra.push_back("SITELONG= -3.7");
    FRAME lat_only = west;
    lat_only.extra.push_back("SITELAT = 40.0");
    write_frame(dir.file("plain.fits"), west);
    write_frame(dir.file("half.fits"), lat_only);
    write_frame(dir.file("a.fits"), sited);
    write_frame(dir.file("b.fits"), sited);
    // half.fits has SITELAT without SITELONG, which is not taken as a site, so nothing is noted.
    auto plain = run_mapper(dir, {"tpoint.log", "plain.fits", "half.fits"});
    EXPECT_EQ(plain.err, "") << "SITELAT alone is no site";
    // Two frames with a site give a single note, which names only the first frame.
    auto run = run_mapper(dir, {"tpoint.log", "a.fits", "b.fits"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "mapper: a.fits has SITELAT and SITELONG; they are not used: the records are of the "
              "built-in site (latitude 51 44 42, longitude 0.0329 h east) unless -s gives the "
              "site\n");
    // The records are those of the built-in site, byte for byte.
    const std::string record = record_words(plain.out, 0)[LST_MIN];
    EXPECT_EQ(record_words(run.out, 0)[LST_MIN], record);
    EXPECT_EQ(run.out.substr(0, header_lines.size()), header_lines);
    // Once -s gives a site, the header site is not noted.
    run = run_mapper(dir, {"-s", "40,-3.7,600", "tpoint.log", "a.fits"});
    EXPECT_EQ(run.err, "") << "a site given: nothing to note";
}

}  // namespace
