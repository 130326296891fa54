// Every file of the broken-file registry through every tool that reads its
// format. A refused file ends the tool with a status that its man page
// documents and the message that goes with it on standard error, never a
// signal or a sanitizer report; the tool leaves no file behind, not even a
// half-written one, and changes none that was there (outputs of the same
// names included). A few files are sound enough for a tool to read (a
// caption is free text, bad lines of a target list are skipped): those runs
// end with 0, and every file they write is complete.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "broken/broken_files.h"
#include "support/fits_fixture.h"
#include "support/jpeg_readback.h"
#include "support/ser_fixture.h"
#include "support/tiff_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::BROKENFILE;

// A documented failure: the exit status and a text of its message. CFITSIO
// stands for the status of a failed CFITSIO call, which the tools exit with
// after CFITSIO's report and a context line.
constexpr int CFITSIO = -1;
struct FAILURE {
    int status;
    const char *message;
};

enum OUTCOME { REFUSED, READ };

struct TOOLSPEC {
    const char *label;   // tool and options, for test names
    const char *format;  // the registry format it reads
    const char *tool;
    const char *input;   // name the broken file gets; "" feeds it on standard input
    std::vector<std::string> args;  // "@" stands for the input's name
    OUTCOME usual;       // what every file of the format should give unless listed below
    std::vector<std::string> outputs;  // names the run would write
    std::vector<FAILURE> failures;
};

const std::vector<FAILURE> platemark_failures = {
    {1, "Could not open image"},         {1, "has no plane"},
    {1, "Read buffer"},                  {1, "Could not allocate image buffer"},
    {3, "Image exceeds maximum number of dimensions"},
    {4, "Picture too large for JPEG"},   {4, "Could not create JPEG file"},
    {4, "Could not allocate JPEG canvas"},
};

std::vector<FAILURE> with(std::vector<FAILURE> list, const std::vector<FAILURE> &more)
{
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

const std::vector<FAILURE> mapper_failures = {
    {2, "wcs_centre returned"}, {3, "Skipping"}, {4, "No matching position in telescope log"}};
const std::vector<FAILURE> ser_failures = {
    {1, "Could not open input filename"}, {2, "No timestamps in file!"}, {2, "Invalid SER header in"}};
const std::vector<FAILURE> framewatch_failures = {
    {2, "Could not read frame"}, {2, "Images not the same size"}, {3, "Could not"}};
const std::vector<FAILURE> stampcap_failures = {
    {1, "Could not open caption file"}, {1, "Picture too large for JPEG"},
    {1, "Could not open output file"},  {1, "Could not write output file"},
    {5, "Could not open TIFF image"},   {6, "Cannot allocate image buffer"}};

const std::vector<TOOLSPEC> &tools()
{
    static const std::vector<TOOLSPEC> list = {
        {"rawprep", "fits", "rawprep", "in.fit", {"-w", "p_", "@"}, REFUSED, {"p_in.fit"},
         {{1, "Incorrect dimensions"}, {5, "Cannot allocate"}, {CFITSIO, "File access"},
          {CFITSIO, "Read buffer"}, {CFITSIO, "Image frame"}, {CFITSIO, "Output image close"}}},
        {"platemark", "fits", "platemark", "in.fit", {"@"}, REFUSED, {"in.fit.jpg"}, platemark_failures},
        {"platemark_C", "fits", "platemark", "in.fit", {"-C", "@"}, REFUSED, {"in.fit.jpg"},
         with(platemark_failures, {{CFITSIO, "DATE-OBS tag missing"}, {CFITSIO, "Image size"}})},
        {"mapper", "fits", "mapper", "in.fit", {"good.log", "@"}, REFUSED, {}, mapper_failures},
        {"cardlist", "fits", "cardlist", "in.fit", {"@"}, REFUSED, {}, {{CFITSIO, "FITSIO status ="}}},
        {"tristim", "fits", "tristim", "in.fit", {"@", "@", "@"}, REFUSED,
         {"R.fit", "G.fit", "B.fit"},
         {{1, "Input images are not the same size"}, {6, "Cannot allocate image buffer"},
          {CFITSIO, "File access"}, {CFITSIO, "Read buffer"}, {CFITSIO, "Image frame"},
          {CFITSIO, "Output image close"}}},
        {"reelsplit", "ser", "reelsplit", "in.ser", {"@"}, REFUSED,
         {"rootname_00000.fit", "rootname_00001.fit"},
         with(ser_failures, {{CFITSIO, "File access"}, {CFITSIO, "Image frame"},
                             {CFITSIO, "Output image close"}})},
        {"reelview", "ser", "reelview", "in.ser", {"@"}, REFUSED, {"out_00000000.jpg"},
         with(ser_failures, {{3, "Could not allocate"}})},
        {"grayingest", "pgm", "grayingest", "in.pgm", {"@", "out.fit"}, REFUSED, {"out.fit"},
         {{2, "Could not open in.pgm"}, {3, "Could not open image file"}, {4, "FITSIO status ="}}},
        {"framewatch", "pgm", "framewatch", "f00000001.pgm", {"f"}, REFUSED, {"out_00000000.jpg"},
         framewatch_failures},
        {"framewatch_I", "pgm", "framewatch", "", {"-I"}, REFUSED, {"out_00000000.jpg"},
         framewatch_failures},
        {"rasterin", "tiff", "rasterin", "in.tif", {"@"}, REFUSED,
         {"R_in.tif.fit", "G_in.tif.fit", "B_in.tif.fit"},
         {{3, "Could not open FITS file"}, {5, "Cannot open TIFF input"},
          {6, "Cannot allocate image buffer"}}},
        {"runblend", "tiff", "runblend", "in.tif", {"@"}, REFUSED, {"W0012_in.tif"},
         {{2, "Images not the same size"}, {5, "Cannot open TIFF input in.tif"},
          {6, "Cannot allocate image buffer"}, {8, "Could not"}}},
        {"stampcap", "tiff", "stampcap", "in.tif", {"@", "good.txt", "out.jpg"}, REFUSED, {"out.jpg"},
         stampcap_failures},
        {"platemark_t", "targets", "platemark", "in.txt", {"-t", "@", "good.fit"}, READ,
         {"good.fit.jpg"}, platemark_failures},
        {"mapper_log", "log", "mapper", "in.log", {"@", "good.fit"}, REFUSED, {}, mapper_failures},
        {"platemark_c", "caption", "platemark", "in.txt", {"-c", "@", "good.fit"}, READ,
         {"good.fit.jpg"}, platemark_failures},
        {"stampcap_caption", "caption", "stampcap", "in.txt", {"good.tif", "@", "out.jpg"}, READ,
         {"out.jpg"}, stampcap_failures},
    };
    return list;
}

// The runs whose outcome differs from their format's usual one, each with
// its reason. A reason starting with "FAULT" names a fault not mended yet:
// the run is checked as it should behave, but skipped.
struct EXCEPTION {
    OUTCOME outcome;
    const char *reason;
};

const std::map<std::string, EXCEPTION> &exceptions()
{
    static const std::map<std::string, EXCEPTION> list = {
        // Only the header is listed, so damaged or odd pixels do not matter.
        {"fits/cut-data cardlist", {READ, "cardlist reads no pixels"}},
        {"fits/four-axes cardlist", {READ, "any header can be listed"}},
        {"fits/nan-pixels cardlist", {READ, "any header can be listed"}},
        {"fits/nan-wcs cardlist", {READ, "any header can be listed"}},
        {"fits/bad-date cardlist", {READ, "any header can be listed"}},
        {"fits/no-date cardlist", {READ, "any header can be listed"}},
        {"fits/long-cards cardlist", {READ, "any header can be listed"}},
        {"fits/one-axis cardlist", {READ, "any header can be listed"}},
        {"fits/zero-size cardlist", {READ, "any header can be listed"}},
        {"fits/size-overflow cardlist", {READ, "cardlist reads no pixels"}},
        {"fits/size-overflow-64 cardlist", {READ, "cardlist reads no pixels"}},
        {"fits/cut-data mapper", {READ, "mapper reads no pixels"}},
        {"fits/size-overflow mapper", {READ, "mapper reads no pixels"}},
        {"fits/size-overflow-64 mapper", {READ, "mapper reads no pixels"}},
        {"fits/zero-size mapper", {READ, "mapper reads no pixels"}},
        {"fits/one-axis mapper", {READ, "mapper reads no pixels"}},
        {"fits/nan-pixels mapper", {READ, "mapper reads no pixels"}},
        // Pixels that are NaN or infinite are values like any other.
        {"fits/nan-pixels rawprep", {READ, "NaN and infinite pixels are calibrated as values"}},
        {"fits/nan-pixels platemark", {READ, "NaN and infinite pixels are rendered as values"}},
        {"fits/nan-pixels platemark_C", {READ, "NaN and infinite pixels are rendered as values"}},
        {"fits/nan-pixels tristim", {READ, "NaN and infinite pixels are converted as values"}},
        // A header that only the WCS, date or caption tools read.
        {"fits/nan-wcs rawprep", {READ, "rawprep uses no WCS"}},
        {"fits/nan-wcs platemark", {READ, "platemark without -t, -p or -C uses no WCS"}},
        {"fits/nan-wcs platemark_C", {READ, "an unusable WCS gives the caption \"Centre: unknown\""}},
        {"fits/nan-wcs tristim", {READ, "tristim uses no WCS"}},
        {"fits/bad-date rawprep", {READ, "rawprep uses no date"}},
        {"fits/bad-date platemark", {READ, "platemark without -C, -F or -t uses no date"}},
        {"fits/bad-date platemark_C", {READ, "the caption shows DATE-OBS as it stands"}},
        {"fits/bad-date tristim", {READ, "tristim uses no date"}},
        {"fits/no-date rawprep", {READ, "rawprep uses no date"}},
        {"fits/no-date platemark", {READ, "platemark without -C, -F or -t uses no date"}},
        {"fits/no-date tristim", {READ, "tristim uses no date"}},
        {"fits/long-cards rawprep", {READ, "odd records are copied or passed over"}},
        {"fits/long-cards platemark", {READ, "odd records are passed over"}},
        {"fits/long-cards platemark_C", {READ, "odd records are passed over"}},
        {"fits/long-cards mapper", {READ, "odd records are passed over"}},
        {"fits/long-cards tristim", {READ, "odd records are copied or passed over"}},
        {"fits/open-string rawprep", {READ, "CFITSIO reads the open string to the record's end"}},
        {"fits/open-string platemark", {READ, "CFITSIO reads the open string to the record's end"}},
        {"fits/open-string platemark_C", {READ, "CFITSIO reads the open string to the record's end"}},
        {"fits/open-string mapper", {READ, "CFITSIO reads the open string; WCSLIB never sees it"}},
        {"fits/open-string cardlist", {READ, "any header can be listed"}},
        {"fits/four-axes rawprep", {READ, "the first plane of a 4-D image is an image"}},
        {"fits/four-axes tristim", {READ, "the first plane of a 4-D image is an image"}},
        // A SER file is checked by its sizes, never by its identifier; an
        // empty video has nothing to do.
        {"ser/wrong-file-id reelsplit", {READ, "the file identifier is never checked"}},
        {"ser/wrong-file-id reelview", {READ, "the file identifier is never checked"}},
        {"ser/odd-timestamps reelsplit", {READ, "any time stamp gives a DATE-OBS text"}},
        {"ser/odd-timestamps reelview", {READ, "time stamps are not used"}},
        {"ser/no-frames-huge-size reelsplit", {READ, "a video of no frames has nothing to split"}},
        {"ser/no-frames-huge-size reelview", {READ, "a video of no frames has nothing to render"}},
        // One image is read from a PGM file, and an empty stream is a stream
        // that ended.
        {"pgm/garbage-after-frame grayingest", {READ, "only the first image is read"}},
        {"pgm/garbage-after-frame framewatch", {READ, "each numbered file holds one frame"}},
        {"pgm/long-comment grayingest", {READ, "a comment of any length is passed over"}},
        {"pgm/long-comment framewatch", {READ, "a comment of any length is passed over"}},
        {"pgm/long-comment framewatch_I", {READ, "a comment of any length is passed over"}},
        {"pgm/empty framewatch_I", {READ, "an empty stream holds no frame"}},
        // A caption too tall for any JPEG.
        {"caption/too-many-lines platemark_c", {REFUSED, "5000 lines are taller than a JPEG can be"}},
        {"caption/too-many-lines stampcap_caption", {REFUSED, "5000 lines are taller than a JPEG can be"}},
    };
    return list;
}

struct CASE {
    const BROKENFILE *file;
    const TOOLSPEC *tool;
};

std::string key_of(const CASE &c)
{
    return c.file->format + "/" + c.file->name + " " + c.tool->label;
}

std::vector<CASE> all_cases()
{
    std::vector<CASE> cases;
    for (const TOOLSPEC &t : tools())
        for (const BROKENFILE &f : pktest::broken_files())
            if (f.format == t.format)
                cases.push_back({&f, &t});
    return cases;
}

// Sound files beside the broken one: a 16-bit frame with a date, an exposure
// and a plate solution, a log entry of that exposure, a picture and a
// caption. Every tool that needs a second input gets one of these.
void write_companions(const pktest::TempDir &dir)
{
    pktest::write_fits(dir.file("good.fit"), 20, 8, 6, std::vector<float>(48, 1000.0f),
                       {"DATE-OBS = '2022-01-17T21:30:00'", "EXPTIME = 30.0",
                        "CTYPE1 = 'RA---TAN'", "CTYPE2 = 'DEC--TAN'", "CRVAL1 = 150.0",
                        "CRVAL2 = 30.0", "CRPIX1 = 4.5", "CRPIX2 = 3.5", "CD1_1 = -0.0005",
                        "CD1_2 = 0.0", "CD2_1 = 0.0", "CD2_2 = 0.0005"});
    pktest::write_bytes(dir.file("good.log"), "17/1/2022 21:30:00 10.0 30.0\n");
    pktest::write_rgb_tiff(dir.file("good.tif"), 4, 3, std::vector<uint32_t>(12, 0x336699));
    pktest::write_bytes(dir.file("good.txt"), "A caption line\n");
}

std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : pktest::list_files(dir))
        files[name] = pktest::read_file(dir + "/" + name);
    return files;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool small_code(const TOOLSPEC &t, int status)
{
    for (const FAILURE &f : t.failures)
        if (f.status == status)
            return true;
    return false;
}

// The documented failure the run matches: its status, and its message on
// standard error.
bool documented(const TOOLSPEC &t, const pktest::TOOLRUN &run)
{
    for (const FAILURE &f : t.failures) {
        bool status_fits = f.status == CFITSIO ? run.status != 0 && !small_code(t, run.status)
                                               : run.status == f.status;
        if (status_fits && has(run.err, f.message))
            return true;
    }
    return false;
}

std::string shown(const pktest::TOOLRUN &run)
{
    return "status " + std::to_string(run.status) + "\nstderr:\n" + run.err.substr(0, 2000);
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every new file of a successful run is whole: JPEGs decode, FITS files
// read back with all their pixels, and no temporary file is left. (Not
// fitsverify: a derived file inherits its source's records, and a damaged
// source's bad values with them.)
void expect_complete(const std::string &dir, const std::map<std::string, std::string> &before)
{
    for (const std::string &name : pktest::list_files(dir)) {
        if (before.count(name) != 0)
            continue;
        SCOPED_TRACE("written: " + name);
        EXPECT_NE(name[0], '.') << "temporary file left";
        if (ends_with(name, ".jpg")) {
            EXPECT_GT(pktest::read_jpeg(dir + "/" + name).width, 0) << "does not decode";
        } else if (ends_with(name, ".fit")) {
            pktest::FITSIMAGE img = pktest::read_fits(dir + "/" + name);
            EXPECT_EQ(img.pixels.size(), (size_t)(img.width * img.height));
        }
    }
}

// Failure messages name the run, not the bytes of the parameter.
void PrintTo(const CASE &c, std::ostream *os)
{
    *os << key_of(c);
}

class broken_inputs_test : public testing::TestWithParam<CASE> {};

TEST_P(broken_inputs_test, refused_cleanly_or_read_whole)
{
    const CASE &c = GetParam();
    const TOOLSPEC &t = *c.tool;
    OUTCOME expected = t.usual;
    auto exception = exceptions().find(key_of(c));
    if (exception != exceptions().end()) {
        if (std::string(exception->second.reason).rfind("FAULT", 0) == 0)
            GTEST_SKIP() << exception->second.reason;
        expected = exception->second.outcome;
    }

    pktest::TempDir dir;
    write_companions(dir);
    std::string input = t.input;
    if (!input.empty())
        pktest::write_bytes(dir.file(input), c.file->bytes);
    // A refused file must not touch outputs that exist already.
    if (expected == REFUSED) {
        for (const std::string &name : t.outputs)
            pktest::write_bytes(dir.file(name), "an earlier result\n");
    }
    std::map<std::string, std::string> before = snapshot(dir.path());

    std::vector<std::string> args;
    for (const std::string &a : t.args)
        args.push_back(a == "@" ? input : a);
    pktest::TOOLRUN run =
        pktest::run_tool(t.tool, args, dir.path(), input.empty() ? c.file->bytes : "");

    SCOPED_TRACE(key_of(c) + ": " + c.file->fault);
    if (expected == REFUSED) {
        EXPECT_TRUE(run.status != 0 && documented(t, run))
            << "not a documented refusal: " << shown(run);
        EXPECT_EQ(snapshot(dir.path()), before) << "files were written or changed";
    } else {
        EXPECT_EQ(run.status, 0) << shown(run);
        for (const auto &[name, bytes] : before)
            EXPECT_EQ(pktest::read_file(dir.file(name)), bytes) << name << " changed";
        expect_complete(dir.path(), before);
    }
}

std::string case_name(const testing::TestParamInfo<CASE> &info)
{
    std::string name = info.param.file->format + "_" + info.param.file->name + "__" +
                       info.param.tool->label;
    for (char &ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(registry, broken_inputs_test, testing::ValuesIn(all_cases()), case_name);

// Test names come from file names, and every exception must name a run
// (a misspelt one would silently check nothing).
TEST(broken_registry_test, names_unique_and_exceptions_used)
{
    std::set<std::string> seen;
    for (const BROKENFILE &f : pktest::broken_files())
        EXPECT_TRUE(seen.insert(f.format + "/" + f.name).second) << "twice: " << f.name;
    for (const auto &[key, exception] : exceptions()) {
        bool known = false;
        for (const CASE &c : all_cases())
            known = known || key_of(c) == key;
        EXPECT_TRUE(known) << "exception for no run: " << key;
    }
}

}  // namespace
