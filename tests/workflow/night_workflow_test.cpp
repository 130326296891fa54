// The whole-night workflows over the demo night: the Snakemake workflow
// (locally with two jobs, and through its Slurm profile against stand-ins
// for Slurm's commands) and the GNU parallel script write the same files as
// the tools run one after another, and a rerun remakes only what is
// missing or out of date.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell.h"
#include "support/fits_fixture.h"
#include "support/jpeg_readback.h"
#include "support/tool_runner.h"

namespace fs = std::filesystem;

namespace {

using pktest::lines_of;
using pktest::shell_quoted;
using pktest::TempDir;

// The tools come from PK_BIN_DIR when it is set. Otherwise they come from the directory compiled
// in as PK_TEST_BIN_DIR.
std::string bin_dir()
{
    const char *dir = getenv("PK_BIN_DIR");
    return dir != nullptr ? dir : PK_TEST_BIN_DIR;
}

// The modification time of every file a run wrote, by path below its
// output directory (cal/..., jpeg/..., pointing.dat).
using STAMPS = std::map<std::string, fs::file_time_type>;

// Only cal/, jpeg/ and pointing.dat are stamped. A rerun that rewrites only logs therefore counts
// as remaking nothing. A directory that does not exist adds no entries.
STAMPS stamps(const std::string &out)
{
    STAMPS s;
    // directory_iterator lists hidden files too. A .part- file left in cal/ after a rerun would
    // show up as new, and a case's expected set would then not match.
    for (const char *dir : {"cal", "jpeg"})
        if (fs::is_directory(out + "/" + dir))
            for (const auto &entry : fs::directory_iterator(out + "/" + dir))
                s[std::string(dir) + "/" + entry.path().filename().string()] = entry.last_write_time();
    if (fs::exists(out + "/pointing.dat"))
        s["pointing.dat"] = fs::last_write_time(out + "/pointing.dat");
    return s;
}

// The files that are new or were written again since before.
std::set<std::string> rewritten(const STAMPS &before, const STAMPS &after)
{
    // A file counts when it is absent before or its time differs in either direction. A file that
    // is deleted and not remade does not appear here. expect_sequential_outputs catches that.
    std::set<std::string> changed;
    for (const auto &[name, time] : after) {
        auto old = before.find(name);
        if (old == before.end() || old->second != time)
            changed.insert(name);
    }
    return changed;
}

void write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    // An ASSERT in a void helper returns only from the helper. The calling test carries on.
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Header records that differ from run to run: the time a file was written.
bool is_date_stamp(const std::string &card)
{
    // rfind from position 0 matches only at the start, so this is a prefix test on the card's
    // eight-character key followed by '='.
    return card.rfind("DATE    =", 0) == 0;
}

void expect_same_fits(const std::string &expected_path, const std::string &path)
{
    pktest::FITSIMAGE expected = pktest::read_fits(expected_path), got = pktest::read_fits(path);
    EXPECT_EQ(got.bitpix, expected.bitpix) << path;
    EXPECT_EQ(got.width, expected.width) << path;
    EXPECT_EQ(got.height, expected.height) << path;
    // Pixels are compared exactly, with no tolerance. The workflow's calibrated frames must be bit
    // for bit the same as the tools' own output.
    EXPECT_TRUE(got.pixels == expected.pixels) << path << ": pixels differ";
    // Header cards are compared in order, leaving out only the DATE card.
    std::vector<std::string> want, have;
    for (const std::string &c : expected.cards)
        if (!is_date_stamp(c))
            want.push_back(c);
    for (const std::string &c : got.cards)
        if (!is_date_stamp(c))
            have.push_back(c);
    EXPECT_EQ(have, want) << path << ": header records differ";
}

void expect_same_jpeg(const std::string &expected_path, const std::string &path)
{
    pktest::JPEGPIXELS expected = pktest::read_jpeg(expected_path), got = pktest::read_jpeg(path);
    // This guards against both pictures reading as width zero, in which case the checks below
    // would pass on nothing.
    ASSERT_GT(expected.width, 0) << expected_path;
    EXPECT_EQ(got.width, expected.width) << path;
    EXPECT_EQ(got.height, expected.height) << path;
    EXPECT_TRUE(got.colours == expected.colours) << path << ": pixels differ";
}

// No tool run by a workflow reported a sanitizer error into its log.
void expect_clean_logs(const std::string &out)
{
    // A run that writes no logs directory passes.
    if (!fs::is_directory(out + "/logs"))
        return;
    for (const auto &entry : fs::recursive_directory_iterator(out + "/logs")) {
        if (!entry.is_regular_file())
            continue;
        std::string log = pktest::read_file(entry.path().string());
        // These strings catch the reports of the address, leak and undefined-behaviour sanitizers.
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << entry.path() << ":\n" << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << entry.path() << ":\n" << log;
    }
}

// All tests of the fixture share one TempDir and one sequential reference run in seq/, which
// SetUpTestSuite builds once through static members. Each test writes into its own subdirectory
// (wf, cluster, np, wf-masters, mixed, np-mixed) and reads seq/ without changing it. The tests
// rely on frames and seq/ being filled before any of them runs.
class night_workflow_test : public testing::Test {
protected:
    // The demo night with its telescope log, and the sequential run over
    // it in seq/: rawprep over every raw frame, platemark -C with the
    // target list over every calibrated frame, mapper over them all.
    static void SetUpTestSuite()
    {
        work = new TempDir;
        // with_tools points HOME and XDG_CACHE_HOME at this directory, so snakemake and parallel
        // keep their caches inside the test tree.
        fs::create_directories(work->file("home"));
        ASSERT_EQ(pktest::run_tool("demo_gen_night", {"night"}, work->path()).status, 0);
        ASSERT_EQ(pktest::run_tool("demo_gen_tlog", {"night/telescope.log"}, work->path()).status, 0);
        // frames is static, so it is cleared to keep a repeated suite setup from adding the names
        // twice.
        frames.clear();
        // Only names that start with raw_ are kept. Their order, as list_files gives it, is also
        // the order the output listings are compared in.
        for (const std::string &name : pktest::list_files(night()))
            if (name.rfind("raw_", 0) == 0)
                frames.push_back(name);
        // Tests use frames[1] and frames[2], so at least three frames are needed.
        ASSERT_GE(frames.size(), 3u);
        fs::create_directories(seq() + "/cal");
        fs::create_directories(seq() + "/jpeg");
        // rawprep runs in night/, so dark.fit and flat.fit are resolved there. The calibrated
        // frames go to the absolute seq/cal/.
        std::vector<std::string> calibrate = {"-d", "dark.fit", "-f", "flat.fit", "-w", seq() + "/cal/"};
        std::vector<std::string> render = {"-C", "-t", night() + "/targets.txt"};
        std::vector<std::string> record = {night() + "/telescope.log"};
        for (const std::string &f : frames) {
            calibrate.push_back(f);
            // platemark runs in seq/jpeg, so ../cal/ reaches the calibrated frames and the
            // pictures land in seq/jpeg as name.jpg.
            render.push_back("../cal/" + f);
            // mapper runs in seq/, so each record names its frame as cal/name, which is how the
            // workflows' records must name it too.
            record.push_back("cal/" + f);
        }
        ASSERT_EQ(pktest::run_tool("rawprep", calibrate, night()).status, 0);
        ASSERT_EQ(pktest::run_tool("platemark", render, seq() + "/jpeg").status, 0);
        pktest::TOOLRUN records = pktest::run_tool("mapper", record, seq());
        ASSERT_EQ(records.status, 0) << records.err;
        // mapper's standard output becomes the pointing.dat that every workflow's pointing.dat is
        // compared with.
        write_text(seq() + "/pointing.dat", records.out);
    }

    static void TearDownTestSuite()
    {
        delete work;
        // Resetting the pointer keeps a later setup from finding the freed TempDir.
        work = nullptr;
    }

    static std::string night() { return work->file("night"); }
    static std::string seq() { return work->file("seq"); }

    // The sequential run's pointing records of the first n frames.
    static std::string sequential_records(size_t n)
    {
        // pointing.dat starts with two lines and then has one record per frame, so n frames take n
        // + 2 lines. For n = 2 that is the first 4 lines.
        std::vector<std::string> lines = lines_of(pktest::read_file(seq() + "/pointing.dat"));
        std::string text;
        for (size_t i = 0; i < lines.size() && i < n + 2; i++)
            text += lines[i] + "\n";
        return text;
    }

    // Every calibrated frame and picture of the given frames in out equals
    // the sequential run's, and cal/ and jpeg/ hold nothing else.
    static void expect_sequential_outputs(const std::string &out, const std::vector<std::string> &which)
    {
        // list_files results are compared as ordered vectors, so which must be in list_files
        // order. frames and its first two entries are.
        std::vector<std::string> cal, jpeg;
        for (const std::string &f : which) {
            cal.push_back(f);
            jpeg.push_back(f + ".jpg");
            expect_same_fits(seq() + "/cal/" + f, out + "/cal/" + f);
            expect_same_jpeg(seq() + "/jpeg/" + f + ".jpg", out + "/jpeg/" + f + ".jpg");
        }
        // Exact listings make any extra or leftover file in cal/ or jpeg/ fail the test.
        EXPECT_EQ(pktest::list_files(out + "/cal"), cal);
        EXPECT_EQ(pktest::list_files(out + "/jpeg"), jpeg);
        expect_clean_logs(out);
    }

    // command with the tools of this build first on PATH, then extra, and
    // a home of its own for the caches of snakemake and parallel.
    static std::string with_tools(const std::string &command, const std::string &extra = "")
    {
        // This build's tools come first, then extra, then the inherited PATH. The build's programs
        // therefore win over any installed copies.
        std::string path = shell_quoted(bin_dir()) + (extra.empty() ? "" : ":" + shell_quoted(extra));
        std::string home = work->file("home");
        // $PATH is left in double quotes, outside shell_quoted, so the shell running the command
        // expands it.
        return "HOME=" + shell_quoted(home) + " XDG_CACHE_HOME=" + shell_quoted(home + "/.cache") + " PATH=" + path +
               ":\"$PATH\" " + command;
    }

    // The workflow over the demo night into out, for the raw frames that
    // match pattern.
    static std::string snakemake_command(const std::string &options, const std::string &out,
                                         const std::string &pattern)
    {
        // out and raw are paths relative to work->path(), where every command runs. The pattern is
        // quoted because it may hold a glob or two names separated by a space. solve=no is passed
        // to the workflow.
        return "snakemake -s " + shell_quoted(PK_SOURCE_DIR "/workflows/night.smk") + " " + options +
               " --config raw=night dark=night/dark.fit flat=night/flat.fit out=" + out + " " +
               shell_quoted("pattern=" + pattern) + " targets=night/targets.txt telescope_log=night/telescope.log solve=no";
    }

    static TempDir *work;
    static std::vector<std::string> frames;
};

// These are the definitions of the fixture's static members.
TempDir *night_workflow_test::work = nullptr;
std::vector<std::string> night_workflow_test::frames;

TEST_F(night_workflow_test, snakemake_matches_sequential_run_and_remakes_only_what_is_missing)
{
    // A missing snakemake skips the test instead of failing it.
    if (!pktest::on_path("snakemake"))
        GTEST_SKIP() << "snakemake is not installed (Debian package snakemake)";
    // out is the absolute path used for checking. The command itself names the relative wf.
    std::string out = work->file("wf"), command = with_tools(snakemake_command(
                               "--profile " + shell_quoted(PK_SOURCE_DIR "/workflows/profiles/local") + " -j 2",
                               "wf", "raw_*.fit"));
    pktest::SHELLRUN run = pktest::run_shell(command, work->path());
    ASSERT_EQ(run.status, 0) << run.output;
    expect_sequential_outputs(out, frames);
    EXPECT_EQ(pktest::read_file(out + "/pointing.dat"), pktest::read_file(seq() + "/pointing.dat"));

    struct CASE {
        std::string removed;
        std::set<std::string> remade;
        const char *why;
    };
    const std::string &f = frames[2];
    // Each case removes one output and runs again. remade is the exact set of stamped files that
    // must be new or rewritten afterwards.
    const CASE cases[] = {
        {"jpeg/" + f + ".jpg", {"jpeg/" + f + ".jpg"}, "a picture depends on nothing else"},
        {"cal/" + f, {"cal/" + f, "jpeg/" + f + ".jpg"},
         "a calibrated frame feeds its picture, no other frame; its record comes out the same, so "
         "pointing.dat stays as it was"},
        {"pointing.dat", {"pointing.dat"}, "the records are made again at the end of every run"},
    };
    for (const CASE &c : cases) {
        // The stamps are taken before the removal, so the remade file shows up as new.
        STAMPS before = stamps(out);
        fs::remove(out + "/" + c.removed);
        run = pktest::run_shell(command, work->path());
        ASSERT_EQ(run.status, 0) << run.output;
        // The cases run in order, each starting from the outputs left by the one before.
        EXPECT_EQ(rewritten(before, stamps(out)), c.remade) << c.why;
    }
    expect_sequential_outputs(out, frames);
    EXPECT_EQ(pktest::read_file(out + "/pointing.dat"), pktest::read_file(seq() + "/pointing.dat"));
}

TEST_F(night_workflow_test, slurm_profile_submits_one_batch_job_per_frame_and_step)
{
    if (!pktest::on_path("snakemake"))
        GTEST_SKIP() << "snakemake is not installed (Debian package snakemake)";
    // Two frames keep the round trips through the batch queue few.
    std::vector<std::string> two(frames.begin(), frames.begin() + 2);
    // Each sbatch call is read back from the sbatch-calls file in this state directory.
    std::string state = work->file("slurm");
    std::string profile = shell_quoted(PK_SOURCE_DIR "/workflows/profiles/slurm");
    // ${USER:-platekit} is expanded by the shell and supplies a user name when USER is unset. The
    // extra directory on PATH comes after the build's tools.
    std::string command = with_tools(
        "FAKE_SLURM_STATE=" + shell_quoted(state) + " USER=${USER:-platekit} " +
            snakemake_command("--profile " + profile, "cluster", two[0] + " " + two[1]),
        PK_SOURCE_DIR "/tests/workflow/fake-slurm");
    pktest::SHELLRUN run = pktest::run_shell(command, work->path());
    ASSERT_EQ(run.status, 0) << run.output;
    std::string out = work->file("cluster");
    expect_sequential_outputs(out, two);
    // Two frames give the first two lines plus two records.
    EXPECT_EQ(pktest::read_file(out + "/pointing.dat"), sequential_records(2));

    // The records are gathered on the submitting host; each calibration and
    // rendering was its own batch job with the memory and time it asks for.
    std::vector<std::string> calls = lines_of(pktest::read_file(state + "/sbatch-calls"));
    // 2 frames times a calibration and a rendering each gives 4 calls. The records are gathered
    // without any batch job.
    ASSERT_EQ(calls.size(), 4u) << run.output;
    int calibrations = 0, renderings = 0;
    for (const std::string &call : calls) {
        // Each bool adds 0 or 1 to its count.
        calibrations += call.find("-J snakejob_calibrate_") != std::string::npos;
        renderings += call.find("-J snakejob_render_") != std::string::npos;
        EXPECT_NE(call.find(" --mem "), std::string::npos) << call;
        EXPECT_NE(call.find(" -t 10"), std::string::npos) << call;
        EXPECT_NE(call.find(" -p debug"), std::string::npos) << call;
    }
    EXPECT_EQ(calibrations, 2);
    EXPECT_EQ(renderings, 2);
}

TEST_F(night_workflow_test, parallel_script_matches_sequential_run_and_remakes_only_what_is_stale)
{
    if (!pktest::on_path("parallel"))
        GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    std::string out = work->file("np");
    // The lambda captures nothing and calls the static with_tools. Only the options that choose
    // how jobs run differ between the first run and the reruns.
    auto command = [](const std::string &options) {
        return with_tools(shell_quoted(PK_SOURCE_DIR "/scripts/night-parallel") + " " + options +
                          " -n -d night/dark.fit -f night/flat.fit -t night/targets.txt -o np night 'raw_*.fit'");
    };
    pktest::SHELLRUN run = pktest::run_shell(command("-j 2"), work->path());
    ASSERT_EQ(run.status, 0) << run.output;
    expect_sequential_outputs(out, frames);

    // A newer flat has to remake every frame's calibrated frame and picture.
    std::set<std::string> everything;
    for (const std::string &f : frames)
        everything.insert({"cal/" + f, "jpeg/" + f + ".jpg"});
    // f and g are different frames, so the cases touch different outputs.
    const std::string &f = frames[2], &g = frames[1];
    struct CASE {
        std::function<void()> change;
        std::set<std::string> remade;
        const char *why;
    };
    const CASE cases[] = {
        {[&] { fs::remove(out + "/jpeg/" + f + ".jpg"); }, {"jpeg/" + f + ".jpg"}, "a missing picture"},
        {[&] {
             // A missing calibrated frame plus a half-written .part- file must remake both the
             // frame and its picture. Because stamps lists cal/, the .part- file also has to be
             // gone after the rerun.
             fs::remove(out + "/cal/" + g);
             write_text(out + "/cal/.part-" + g, "half a frame");
         },
         {"cal/" + g, "jpeg/" + g + ".jpg"},
         "a calibration that was cut off: its picture is out of date too"},
        {[&] { fs::last_write_time(night() + "/flat.fit", fs::file_time_type::clock::now()); },
         everything,
         "a newer flat: every frame again"},
    };
    // The third case runs after the first two repairs and stamps the flat with the current time.
    // That makes the flat newer than every output.
    for (const CASE &c : cases) {
        STAMPS before = stamps(out);
        c.change();
        // Through the remote-host path, with this machine as the one host.
        run = pktest::run_shell(command("-S 2/:"), work->path());
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(rewritten(before, stamps(out)), c.remade) << c.why;
        expect_sequential_outputs(out, frames);
    }
}

// With the night's raw darks and flats in place of masters, the workflow
// (and night-parallel) makes the masters with masterframe first (a dark of another size left
// out and named), and calibrates with them exactly as the tools run by
// hand do.
TEST_F(night_workflow_test, masters_are_made_from_raw_darks_and_flats)
{
    if (!pktest::on_path("snakemake"))
        GTEST_SKIP() << "snakemake is not installed (Debian package snakemake)";
    // This is a reference built by hand: masterframe makes the masters, then rawprep calibrates
    // with them.
    std::string calib = work->file("calib");
    fs::create_directories(calib);
    std::vector<std::string> darks = {"-o", calib + "/dark.fit"}, flats = {"-n", "-o", calib + "/flat.fit"};
    for (const std::string &name : pktest::list_files(night())) {
        if (name.rfind("dark_", 0) == 0)
            darks.push_back(name);
        if (name.rfind("flat_", 0) == 0)
            flats.push_back(name);
    }
    // darks starts with two entries, so more than 4 means at least three raw darks.
    ASSERT_GT(darks.size(), 4u);
    ASSERT_EQ(pktest::run_tool("masterframe", darks, night()).status, 0);
    ASSERT_EQ(pktest::run_tool("masterframe", flats, night()).status, 0);
    fs::create_directories(calib + "/cal");
    std::vector<std::string> calibrate = {"-d", calib + "/dark.fit", "-f", calib + "/flat.fit", "-w", calib + "/cal/"};
    calibrate.insert(calibrate.end(), frames.begin(), frames.end());
    ASSERT_EQ(pktest::run_tool("rawprep", calibrate, night()).status, 0);

    fs::create_directories(work->file("odd"));
    // A dark of nine pixels, sized unlike the night's darks, is added to the darks setting. The
    // masters step must leave it out and say so in its log.
    pktest::write_fits(work->file("odd/dark_small.fit"), 20, 3, 3, std::vector<float>(9, 100.0f));
    // No dark= or flat= is passed, so the workflow must build its masters from darks= and flats=.
    std::string command = with_tools(
        "snakemake -s " + shell_quoted(PK_SOURCE_DIR "/workflows/night.smk") + " --profile " +
        shell_quoted(PK_SOURCE_DIR "/workflows/profiles/local") +
        " -j 2 --config raw=night out=wf-masters 'pattern=raw_*.fit' 'darks=night/dark_*.fit odd/dark_small.fit'"
        " 'flats=night/flat_*.fit' targets=night/targets.txt telescope_log=night/telescope.log solve=no");
    pktest::SHELLRUN run = pktest::run_shell(command, work->path());
    ASSERT_EQ(run.status, 0) << run.output;
    std::string out = work->file("wf-masters");
    // Only the calibrated frames are compared here, because they are what the masters affect.
    for (const std::string &f : frames)
        expect_same_fits(calib + "/cal/" + f, out + "/cal/" + f);
    std::string log = pktest::read_file(out + "/logs/masters/dark.log");
    EXPECT_NE(log.find("dark_small.fit left out (status 1)"), std::string::npos) << log;
    // pointing.dat must still equal the sequential run's.
    EXPECT_EQ(pktest::read_file(out + "/pointing.dat"), pktest::read_file(seq() + "/pointing.dat"));

    // Skipping here still reports any failure from the snakemake part above.
    if (!pktest::on_path("parallel"))
        GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    run = pktest::run_shell(with_tools(shell_quoted(PK_SOURCE_DIR "/scripts/night-parallel") +
                                       " -n -j 2 -D 'night/dark_*.fit odd/dark_small.fit' -F 'night/flat_*.fit'"
                                       " -o np-masters night 'raw_*.fit'"),
                            work->path());
    ASSERT_EQ(run.status, 0) << run.output;
    for (const std::string &f : frames)
        expect_same_fits(calib + "/cal/" + f, work->file("np-masters/cal/" + f));
    log = pktest::read_file(work->file("np-masters/logs/masters/dark.log"));
    EXPECT_NE(log.find("dark_small.fit left out (status 1)"), std::string::npos) << log;
}

// One bad frame among the night's (a frame of another size than the dark,
// sorted first) costs its own outputs and record and nothing else: the
// others are calibrated and rendered as by the tools alone, pointing.dat
// holds every other frame's record, and the run ends with a failure status.
TEST_F(night_workflow_test, a_bad_frame_costs_only_its_own_outputs_and_record)
{
    std::string mixed = work->file("mixed");
    fs::create_directories(mixed);
    // Symbolic links give the night's frames another directory without copying them.
    for (const std::string &f : frames)
        fs::create_symlink(night() + "/" + f, mixed + "/" + f);
    // raw_0.fit has nine pixels, a size the night's dark does not match, so rawprep refuses it.
    pktest::write_fits(mixed + "/raw_0.fit", 20, 3, 3, std::vector<float>(9, 1000.0f));
    std::string night_files =
        " dark=night/dark.fit flat=night/flat.fit targets=night/targets.txt telescope_log=night/telescope.log solve=no";

    struct RUN {
        const char *how;
        const char *program;
        std::string command;
        std::string out;
        const char *frame_log;
    };
    // Each run names the program it needs on PATH and where the bad frame's calibration log goes.
    const RUN runs[] = {
        {"snakemake", "snakemake",
         "snakemake -s " + shell_quoted(PK_SOURCE_DIR "/workflows/night.smk") + " --profile " +
             shell_quoted(PK_SOURCE_DIR "/workflows/profiles/local") + " -j 2 --config raw=mixed out=wf-mixed" +
             night_files,
         work->file("wf-mixed"), "/logs/calibrate/raw_0.fit.log"},
        {"night-parallel", "parallel",
         shell_quoted(PK_SOURCE_DIR "/scripts/night-parallel") +
             " -n -j 2 -d night/dark.fit -f night/flat.fit -t night/targets.txt -l night/telescope.log -o np-mixed mixed",
         work->file("np-mixed"), "/logs/calibrate/raw_0.fit.log"},
    };
    for (const RUN &r : runs) {
        // Unlike the other tests, a missing program here is a failure, not a skip.
        if (!pktest::on_path(r.program)) {
            ADD_FAILURE() << r.program << " is not installed";
            continue;
        }
        pktest::SHELLRUN run = pktest::run_shell(with_tools(r.command), work->path());
        // The run must report failure even though every other frame succeeds.
        EXPECT_NE(run.status, 0) << r.how << ":\n" << run.output;
        // frames does not include raw_0.fit, so these exact listings also prove it has no
        // calibrated frame or picture.
        expect_sequential_outputs(r.out, frames);
        // raw_0.fit was never part of the sequential run, so the records must match it exactly.
        EXPECT_EQ(pktest::read_file(r.out + "/pointing.dat"), pktest::read_file(seq() + "/pointing.dat")) << r.how;
        std::string log = pktest::read_file(r.out + r.frame_log);
        EXPECT_NE(log.find("Incorrect dimensions of dark frame"), std::string::npos) << r.how << ": " << log;
        EXPECT_NE(log.find("rawprep: raw_0.fit not calibrated (status 1)"), std::string::npos) << r.how << ": " << log;
        EXPECT_NE(pktest::read_file(r.out + "/logs/pointing.log").find("no record for cal/raw_0.fit"),
                  std::string::npos)
            << r.how;
    }
}

// A night of the real sky (frames rendered from the index stars, the mount
// a few arcminutes off) from raw darks and flats: both runners calibrate,
// plate solve in place, render and record every frame, and the solutions
// agree with where the frames were rendered.
TEST(night_solve_test, both_runners_solve_every_frame_of_a_real_sky_night)
{
    // The test needs solve-field and the index directory.
    if (!pktest::on_path("solve-field") || !fs::exists("/usr/share/astrometry"))
        GTEST_SKIP() << "astrometry.net and its Tycho-2 index files are not installed";
    TempDir work;
    ASSERT_EQ(pktest::run_tool("demo_gen_sky", {"sky", "2"}, work.path()).status, 0);
    // Unlike with_tools, only HOME and PATH are set, and HOME is this test's own directory.
    std::string tools = "HOME=" + shell_quoted(work.path()) + " PATH=" + shell_quoted(bin_dir()) + ":\"$PATH\" ";
    struct RUN {
        const char *how, *program;
        std::string command, out;
    } runs[] = {
        {"snakemake", "snakemake",
         "snakemake -s " + shell_quoted(PK_SOURCE_DIR "/workflows/night.smk") + " --profile " +
             shell_quoted(PK_SOURCE_DIR "/workflows/profiles/local") +
             " -j 2 --config raw=sky out=wf 'pattern=sky_*.fit' 'darks=sky/dark_*.fit' 'flats=sky/flat_*.fit'"
             " targets=sky/targets.txt",
         work.file("wf")},
        {"night-parallel", "parallel",
         shell_quoted(PK_SOURCE_DIR "/scripts/night-parallel") +
             " -j 2 -D 'sky/dark_*.fit' -F 'sky/flat_*.fit' -t sky/targets.txt -l /dev/null/none -o np sky 'sky_*.fit'",
         work.file("np")},
    };
    std::vector<std::string> truth = lines_of(pktest::read_file(work.file("sky/truth.txt")));
    ASSERT_EQ(truth.size(), 3u);
    for (const RUN &r : runs) {
        if (!pktest::on_path(r.program)) {
            ADD_FAILURE() << r.program << " is not installed";
            continue;
        }
        pktest::SHELLRUN run = pktest::run_shell(tools + r.command, work.path());
        ASSERT_EQ(run.status, 0) << r.how << ":\n" << run.output;
        std::vector<std::string> records = lines_of(pktest::read_file(r.out + "/pointing.dat"));
        // Two leading lines plus a record for each of the two frames make 4.
        EXPECT_EQ(records.size(), 4u) << r.how << ": two records under mapper's two lines";
        for (int k = 1; k <= 2; k++) {
            std::string frame = "sky_0" + std::to_string(k) + ".fit";
            std::string line = pktest::read_file(r.out + "/solve/" + frame + ".txt");
            EXPECT_NE(line.find("cal/" + frame + "\tsolved\t"), std::string::npos) << r.how << ": " << line;
            pktest::FITSIMAGE cal = pktest::read_fits(r.out + "/cal/" + frame);
            EXPECT_EQ(cal.value("PLTSOLVD"), "T") << r.how << " " << frame;
            double ra = 0, dec = 0, want_ra = 0, want_dec = 0;
            // The offset of 8 skips "\tsolved\t", which is a tab, six letters and a tab. The two
            // numbers read are RA and Dec, in that order.
            ASSERT_EQ(sscanf(line.c_str() + line.find("\tsolved\t") + 8, "%lf %lf", &ra, &dec), 2) << line;
            // %*s skips the first field of the truth line.
            ASSERT_EQ(sscanf(truth[k].c_str(), "%*s %lf %lf", &want_ra, &want_dec), 2) << truth[k];
            // The tolerance is 1/3600, about 0.00028.
            EXPECT_NEAR(ra, want_ra, 1.0 / 3600) << r.how << " " << frame;
            EXPECT_NEAR(dec, want_dec, 1.0 / 3600) << r.how << " " << frame;
            EXPECT_TRUE(fs::exists(r.out + "/jpeg/" + frame + ".jpg")) << r.how << " " << frame;
        }
        expect_clean_logs(r.out);
    }
}

// Without the demo night: a dark and flat of 4 x 4 pixels and a raw frame
// of another size, which rawprep refuses.
TEST(night_parallel_test, fails_when_a_frame_fails)
{
    if (!pktest::on_path("parallel"))
        GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    TempDir work;
    fs::create_directories(work.file("raw"));
    pktest::write_fits(work.file("dark.fit"), 20, 4, 4, std::vector<float>(16, 300.0f));
    pktest::write_fits(work.file("flat.fit"), 20, 4, 4, std::vector<float>(16, 20000.0f));
    pktest::write_fits(work.file("raw/small.fit"), 20, 3, 3, std::vector<float>(9, 1000.0f));
    std::string command = "HOME=" + shell_quoted(work.path()) + " PATH=" + shell_quoted(bin_dir()) + ":\"$PATH\" " +
                          shell_quoted(PK_SOURCE_DIR "/scripts/night-parallel") + " -n -d dark.fit -f flat.fit -o out raw";
    pktest::SHELLRUN run = pktest::run_shell(command, work.path());
    // The status must be exactly 1, not just nonzero.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("small.fit: rawprep failed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("night-parallel: 1 of 1 frames failed"), std::string::npos) << run.output;
    // The listing must be empty: neither cal/small.fit nor a partial file may be left behind.
    EXPECT_EQ(pktest::list_files(work.file("out/cal")), std::vector<std::string>{})
        << "no calibrated frame, whole or part";
}

}  // namespace

// A setting the night cannot run without ends the run with one line.
TEST(night_workflow_settings_test, missing_setting_stops_with_one_line)
{
    if (!pktest::on_path("snakemake"))
        GTEST_SKIP() << "snakemake is not installed (Debian package snakemake)";
    TempDir work;
    struct CASE {
        const char *config;
        const char *line;
    } cases[] = {
        {"raw=night", "night.smk: set dark with --config dark=...\n"},
        {"raw=nothing dark=d.fit flat=f.fit",
         "night.smk: raw frame directory NOTHING does not exist\n"},
    };
    for (const CASE &c : cases) {
        std::string expected = c.line;
        // NOTHING in the expected line becomes the absolute path of the missing directory, which
        // is what the message reports.
        size_t at = expected.find("NOTHING");
        if (at != std::string::npos)
            expected.replace(at, 7, work.file("nothing"));
        // This runs snakemake with the inherited PATH and HOME, as no tool should be reached.
        pktest::SHELLRUN run = pktest::run_shell(
            "snakemake -s " + shell_quoted(PK_SOURCE_DIR "/workflows/night.smk") + " -j 1 --config " + c.config,
            work.path());
        EXPECT_EQ(run.status, 1) << run.output;
        // The whole output must be the one line, so any traceback or extra message fails the test.
        EXPECT_EQ(run.output, expected) << "no traceback";
    }
}
