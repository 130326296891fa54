// Keep-going runs (rawprep -k, platemark -k, masterframe -K): a file that
// fails among good ones is reported and gets no output, every good file
// gets exactly the output a run over the good files alone writes, and the
// run ends with the first failure's status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;
using PLANE = std::vector<float>;

// Two good frames, one of another size, one missing, one that is no FITS
// file; in the order a batch meets them.
struct NIGHT {
    // Every file of the night sits in this one directory. Each test runs its tools here, or in a
    // subdirectory of it, so the names in mixed and good are relative to it.
    TempDir dir;
    // The order is the one a batch meets: small.fit fails first, so its status (1) is the one a
    // keep-going run must end with, and the good frames lie on both sides of the failures.
    std::vector<std::string> mixed = {"good_1.fit", "small.fit", "gone.fit", "text.fit", "good_2.fit"};
    std::vector<std::string> good = {"good_1.fit", "good_2.fit"};

    // Writes the good frames as 4 x 3 planes, small.fit as 3 x 1 so it cannot match the 4 x 3
    // dark.fit, and text.fit as plain text; gone.fit is never created, so it is a missing input.
    NIGHT()
    {
        PLANE a(12), b(12);
        for (int i = 0; i < 12; i++) {
            // The two ramps run in opposite directions (a[11] is 1407, b[11] is 4879), so an
            // output taken from the wrong input shows in the pixel comparisons.
            a[i] = 1000.0f + 37.0f * (float)i;
            b[i] = 5000.0f - 11.0f * (float)i;
        }
        pktest::write_fits(dir.file("good_1.fit"), 20, 4, 3, a, {"EXPTIME = 30.0", "DATE-OBS= '2026-12-16T01:00:00'"});
        pktest::write_fits(dir.file("good_2.fit"), 20, 4, 3, b, {"EXPTIME = 30.0", "DATE-OBS= '2026-12-16T01:01:00'"});
        pktest::write_fits(dir.file("small.fit"), 20, 3, 1, PLANE(3, 500.0f));
        // dark.fit is only the dark frame passed with -d; it is not in mixed or good, so it is
        // never an input.
        pktest::write_fits(dir.file("dark.fit"), 20, 4, 3, PLANE(12, 100.0f));
        FILE *f = fopen(dir.file("text.fit").c_str(), "w");
        fputs("not a FITS file\n", f);
        fclose(f);
    }

    // args is taken by value, so the caller's list is not changed; for example, with({"-k"}, good)
    // gives {"-k", "good_1.fit", "good_2.fit"}.
    std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &files)
    {
        args.insert(args.end(), files.begin(), files.end());
        return args;
    }
};

// Each expected text must end a line somewhere in err; neither the order of the lines nor any
// other lines in err are checked.
void expect_lines(const std::string &err, const std::vector<std::string> &lines, const char *tool)
{
    for (const std::string &line : lines)
        EXPECT_NE(err.find(line + "\n"), std::string::npos) << tool << " lacks \"" << line << "\" in:\n" << err;
}

TEST(keep_going_test, rawprep_calibrates_every_good_frame)
{
    NIGHT night;
    // The keep-going run writes into all/ and the run over the good files alone writes into good/,
    // so the two sets of outputs can be compared file by file.
    std::filesystem::create_directories(night.dir.file("all"));
    std::filesystem::create_directories(night.dir.file("good"));
    auto run = pktest::run_tool("rawprep", night.with({"-k", "-d", "dark.fit", "-w", "all/"}, night.mixed),
                                night.dir.path());
    EXPECT_EQ(run.status, 1) << "the status of small.fit, the first failure:\n" << run.err;
    expect_lines(run.err,
                 {"Incorrect dimensions of dark frame", "small.fit is 3 x 1, dark frame dark.fit is 4 x 3",
                  "rawprep: small.fit not calibrated (status 1)", "rawprep: gone.fit not calibrated (status 104)",
                  "rawprep: text.fit not calibrated (status 108)", "rawprep: 3 of 5 files not calibrated"},
                 "rawprep");
    // Only the two good frames get an output; none of the three failures leaves anything in all/.
    EXPECT_EQ(pktest::list_files(night.dir.file("all")), night.good);

    // The reference run has no -k and only good inputs, so it must succeed outright before its
    // outputs count as the expected ones.
    auto alone = pktest::run_tool("rawprep", night.with({"-d", "dark.fit", "-w", "good/"}, night.good),
                                  night.dir.path());
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const std::string &f : night.good)
        EXPECT_EQ(pktest::read_fits(night.dir.file("all/" + f)).pixels,
                  pktest::read_fits(night.dir.file("good/" + f)).pixels)
            << f;

    // A keep-going run with no failures must end with status 0 and say nothing at all on standard
    // error.
    auto whole = pktest::run_tool("rawprep", night.with({"-k", "-d", "dark.fit", "-w", "all/"}, night.good),
                                  night.dir.path());
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "") << "nothing to report when every frame is done";
}

TEST(keep_going_test, platemark_renders_every_good_frame)
{
    NIGHT night;
    std::filesystem::create_directories(night.dir.file("all"));
    std::filesystem::create_directories(night.dir.file("good"));
    // Runs inside all/, so the pictures land there; the inputs are named through ../, and each
    // picture takes the input's base name plus .jpg, as pictures shows. small.fit is not among
    // these inputs.
    auto run = pktest::run_tool("platemark", night.with({"-k", "-C"}, {"../good_1.fit", "../gone.fit", "../text.fit",
                                                                        "../good_2.fit"}),
                                night.dir.file("all"));
    EXPECT_EQ(run.status, 1) << run.err;
    // Here text.fit reports status 1, where rawprep reported 108 for the same file, so each tool
    // has its own failure statuses.
    expect_lines(run.err,
                 {"Could not open image ../gone.fit", "platemark: ../gone.fit not rendered (status 1)",
                  "platemark: ../text.fit not rendered (status 1)", "platemark: 2 of 4 files not rendered"},
                 "platemark");
    std::vector<std::string> pictures = {"good_1.fit.jpg", "good_2.fit.jpg"};
    EXPECT_EQ(pktest::list_files(night.dir.file("all")), pictures);
    auto alone = pktest::run_tool("platemark", {"-C", "../good_1.fit", "../good_2.fit"}, night.dir.file("good"));
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const std::string &p : pictures)
        EXPECT_EQ(pktest::read_file(night.dir.file("all/" + p)), pktest::read_file(night.dir.file("good/" + p))) << p;
}

TEST(keep_going_test, masterframe_combines_the_good_frames_and_says_which_were_left_out)
{
    NIGHT night;
    // -K is masterframe's keep-going option; the combined frame is still written, from the good
    // frames only.
    auto run = pktest::run_tool("masterframe", night.with({"-K", "-o", "all.fit"}, night.mixed), night.dir.path());
    EXPECT_EQ(run.status, 1) << run.err;
    expect_lines(run.err,
                 {"Frame small.fit is 3 x 1 pixels, but good_1.fit is 4 x 3",
                  "masterframe: small.fit left out (status 1)", "masterframe: gone.fit left out (status 104)",
                  "masterframe: text.fit left out (status 108)", "masterframe: all.fit combined from 2 of 5 frames"},
                 "masterframe");
    auto alone = pktest::run_tool("masterframe", night.with({"-o", "good.fit"}, night.good), night.dir.path());
    ASSERT_EQ(alone.status, 0) << alone.err;
    pktest::FITSIMAGE all = pktest::read_fits(night.dir.file("all.fit"));
    EXPECT_EQ(all.pixels, pktest::read_fits(night.dir.file("good.fit")).pixels);
    // NCOMBINE counts only the frames actually combined, 2 of the 5 named.
    EXPECT_EQ(all.value("NCOMBINE"), "2");
    EXPECT_EQ(all.count("HISTORY"), 5 + 2) << "the settings and the two frames combined";

    // When every input fails there is nothing to combine, so the run fails and no output file is
    // created.
    auto none = pktest::run_tool("masterframe", {"-K", "-o", "none.fit", "gone.fit", "text.fit"}, night.dir.path());
    EXPECT_EQ(none.status, 1);
    expect_lines(none.err, {"No usable input frames"}, "masterframe");
    EXPECT_FALSE(std::filesystem::exists(night.dir.file("none.fit")));

    // Without -K the first bad frame stops the run before anything is written, and its message is
    // the only output on standard error.
    auto strict = pktest::run_tool("masterframe", night.with({"-o", "strict.fit"}, night.mixed), night.dir.path());
    EXPECT_EQ(strict.status, 1) << "without -K the first bad frame ends the run";
    EXPECT_EQ(strict.err, "Frame small.fit is 3 x 1 pixels, but good_1.fit is 4 x 3\n");
    EXPECT_FALSE(std::filesystem::exists(night.dir.file("strict.fit")));
}

}  // namespace

// A keep-going run that is stopped stops its file's work with it: the
// child working on a frame when the run is sent SIGTERM removes its
// unfinished output and does not go on alone.
TEST(keep_going_test, a_stopped_run_leaves_no_work_going_on)
{
    // This test is outside the anonymous namespace but still uses its TempDir and PLANE aliases.
    TempDir dir;
    // A 1024 x 1024 frame makes the work long enough for its temporary file to be seen before the
    // run is stopped.
    PLANE big(1024 * 1024);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (float)((i * 7919) % 60000);
    pktest::write_fits(dir.file("a.fit"), 20, 1024, 1024, big);
    // a.fit is named twice, so the run has more than one file of work. The script waits, up to
    // 1000 checks 0.01 s apart, for a name containing pktmp to appear. It then sends SIGTERM and
    // waits for rawprep, waits again for every pktmp name to go, and sleeps 0.5 s so that a child
    // still running alone would have time to write.
    std::string script = "cd " + dir.path() + " && { " + pktest::tool_path("rawprep") +
                         " -k -m 12 -w p_ a.fit a.fit & pid=$!; "
                         "for i in $(seq 1000); do ls -a | grep -q pktmp && break; sleep 0.01; done; "
                         "kill -TERM $pid; wait $pid; "
                         "for i in $(seq 1000); do ls -a | grep -q pktmp || break; sleep 0.01; done; "
                         "sleep 0.5; } > /dev/null 2>&1";
    // All output of the script is discarded. Its status is that of the final sleep, so this checks
    // only that the script ran; the file list below is the real check.
    ASSERT_EQ(std::system(script.c_str()), 0);
    EXPECT_EQ(pktest::list_files(dir.path()), std::vector<std::string>{"a.fit"})
        << "no output and no temporary file";
}
