/*
 * Tests the output helpers: begin_output gives a descriptor, commit_output publishes it under the
 * target name, and abandon_output drops it. create_new_fits and close_new_fits do the same for
 * FITS. The checks cover leftovers in the directory, refusals that keep an existing file, cleanup
 * on exit and signals in a forked child, the sweep of day-old temporaries, and a name that appears
 * while the output is written.
 */
#include "imgcore/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "imgcore/fitsio.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using pktest::TempDir;

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Writes text through a begun output and commits it; the commit's result.
int write_output(const std::string &path, bool replace, const std::string &text)
{
    // Returns -2 if begin fails and -3 on a short write. The descriptor is closed before the
    // commit.
    OUTFILE out;
    int fd = begin_output(&out, path.c_str(), replace);
    if (fd < 0)
        return -2;
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    if (n != (ssize_t)text.size())
        return -3;
    return commit_output(&out);
}

TEST(output_test, plain_names_and_the_names_cfitsio_writes_itself)
{
    struct CASE {
        const char *name;
        bool plain;
    } cases[] = {
        {"frame.fit", true},      {"night/c_frame.fits", true}, {"a b.fit", true},
        {"", false},              {"-", false},                 {"stdout", false},
        {"mem://", false},        {"file://x.fit", false},      {"x.fit[compress]", false},
        {"x.fit.gz", false},
    };
    for (const CASE &c : cases)
        EXPECT_EQ(is_plain_output(c.name), c.plain) << c.name;
}

TEST(output_test, committed_file_takes_its_name_whole_and_leaves_nothing_beside_it)
{
    TempDir dir;
    std::string path = dir.file("out.txt");
    EXPECT_EQ(write_output(path, false, "first"), 0);
    EXPECT_EQ(contents(path), "first");
    EXPECT_EQ(write_output(path, true, "second"), 0) << "replace renames over the old file";
    EXPECT_EQ(contents(path), "second");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.txt"});
    // After the commit, no temporary is still registered.
    EXPECT_EQ(temporary_output_count(), 0);
}

TEST(output_test, refused_or_abandoned_output_leaves_the_existing_file_as_it_was)
{
    TempDir dir;
    std::string path = dir.file("out.txt");
    put(path, "kept");
    errno = 0;
    // Without replace, an existing target makes the commit return -1 with errno EEXIST, and the
    // file is kept.
    EXPECT_EQ(write_output(path, false, "new"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(contents(path), "kept");

    OUTFILE out;
    int fd = begin_output(&out, path.c_str(), true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "half", 4), 4);
    close(fd);
    abandon_output(&out);
    EXPECT_EQ(contents(path), "kept");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.txt"});

    // When the directory does not exist, begin fails and records no temporary name.
    EXPECT_EQ(begin_output(&out, dir.file("no/such/dir/x").c_str(), true), -1);
    EXPECT_TRUE(out.temp.empty());
}

// The outcome of a child process that begins an output in dir and then
// ends as `how` says, and what it left in dir.
struct ENDING {
    int wait_status;
    std::set<std::string> left;
};

ENDING child_that_stops(const std::string &dir, void (*how)())
{
    // The child leaves with 99 if it could not begin or write, and with 98 if how returns. Either
    // code tells the parent the intended ending never happened.
    pid_t pid = fork();
    if (pid == 0) {
        OUTFILE out;
        int fd = begin_output(&out, (dir + "/out.txt").c_str(), true);
        if (fd < 0 || write(fd, "part", 4) != 4)
            _exit(99);
        how();
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, names_in(dir)};
}

TEST(output_test, exit_and_signals_remove_the_temporary_file)
{
    struct CASE {
        const char *why;
        void (*how)();
        int signal;  // 0: ends by exit
    } cases[] = {
        {"exit (a fatal status)", [] { exit(3); }, 0},
        {"SIGINT", [] { raise(SIGINT); }, SIGINT},
        {"SIGTERM", [] { raise(SIGTERM); }, SIGTERM},
        {"SIGHUP", [] { raise(SIGHUP); }, SIGHUP},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        put(dir.file("out.txt"), "earlier");
        ENDING end = child_that_stops(dir.path(), c.how);
        if (c.signal == 0) {
            ASSERT_TRUE(WIFEXITED(end.wait_status)) << c.why;
            EXPECT_EQ(WEXITSTATUS(end.wait_status), 3) << c.why;
        } else {
            // Cleanup must not swallow the signal: the child must still die by it.
            ASSERT_TRUE(WIFSIGNALED(end.wait_status)) << c.why << ": the run ends by the signal";
            EXPECT_EQ(WTERMSIG(end.wait_status), c.signal) << c.why;
        }
        // After each ending, only the earlier file is left, with its old contents.
        EXPECT_EQ(end.left, std::set<std::string>{"out.txt"}) << c.why;
        EXPECT_EQ(contents(dir.file("out.txt")), "earlier") << c.why;
    }
}

void age(const std::string &path, time_t seconds)
{
    struct utimbuf t;
    // Sets both the access and modification times that many seconds into the past.
    t.actime = t.modtime = time(nullptr) - seconds;
    ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
}

TEST(output_test, day_old_temporaries_of_the_suite_are_removed_and_reported)
{
    TempDir dir;
    // Only the stale name carries the ".pktmp-" marker with a 6-character suffix and is over a day
    // old. other lacks the marker, short_mark has a 2-character suffix, and fresh is an hour old.
    const char *stale = ".old.fit.pktmp-AbC123", *fresh = ".new.fit.pktmp-XyZ789",
               *other = ".old.fit.XyZ789", *short_mark = ".x.pktmp-ab";
    for (const char *name : {stale, fresh, other, short_mark})
        put(dir.file(name), "x");
    age(dir.file(stale), 2 * 86400);
    age(dir.file(other), 2 * 86400);
    age(dir.file(short_mark), 2 * 86400);
    age(dir.file(fresh), 3600);

    testing::internal::CaptureStderr();
    // Making a new output in the directory triggers the sweep, which reports each file it removes
    // on stderr.
    EXPECT_EQ(write_output(dir.file("out.fit"), true, "x"), 0);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Removed stale temporary file " + dir.file(stale) + "\n");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{fresh, other, short_mark, "out.fit"}))
        << "a fresh one may be another run's, the others are not the suite's";
}

// A FITS output whose name appears while it is written is refused at the
// end, and the file that appeared is not touched.
TEST(output_test, fits_output_refuses_a_file_that_appeared_meanwhile)
{
    TempDir dir;
    std::string path = dir.file("new.fit");
    int status = 0;
    fitsfile *f = nullptr;
    ASSERT_EQ(create_new_fits(&f, path.c_str(), &status), 0);
    long naxes[2] = {2, 1};
    ffcrim(f, FLOAT_IMG, 2, naxes, &status);
    float v[2] = {1, 2};
    write_image_plane(f, v, naxes, &status);
    // The target name must not exist until close_new_fits commits it.
    EXPECT_FALSE(fs::exists(path)) << "the name appears only when the file is whole";
    put(path, "someone else's");
    EXPECT_EQ(close_new_fits(f, &status), FILE_NOT_CREATED);
    char msg[FLEN_ERRMSG];
    ASSERT_GT(ffgmsg(msg), 0);
    // The refusal leaves this message on cfitsio's error stack, and ffcmsg clears it for later
    // tests.
    EXPECT_EQ(std::string(msg), "cannot create " + path + ": a file of that name exists");
    ffcmsg();
    EXPECT_EQ(contents(path), "someone else's");
    // The temporary is gone as well, so only the other party's file remains.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"new.fit"});
}

// "!" onto the file that was read: the input is replaced only by the
// final rename, so it is whole until then and the output whole after.
TEST(output_test, fits_output_over_its_own_input_replaces_it_only_when_whole)
{
    TempDir dir;
    std::string path = dir.file("frame.fit");
    pktest::write_fits(path, FLOAT_IMG, 2, 1, {5, 6});
    std::string before = contents(path);
    int status = 0;
    fitsfile *in = open_fits_readonly(path.c_str(), &status), *out = nullptr;
    long naxes[2] = {0, 0};
    // The whole plane is read into memory before the output is created over the same name.
    float *plane = read_first_plane(in, path.c_str(), naxes, &status);
    ASSERT_EQ(create_new_fits(&out, ("!" + path).c_str(), &status), 0);
    create_new_img_from_src(out, in, naxes, FLOAT_IMG);
    plane[0] = 50;
    write_image_plane(out, plane, naxes, &status);
    EXPECT_EQ(contents(path), before) << "the input is untouched while the output is written";
    // The input handle is still open at the commit. Under POSIX, the rename replaces the name
    // while the open file lives on.
    EXPECT_EQ(close_new_fits(out, &status), 0);
    ffclos(in, &status);
    free(plane);
    EXPECT_EQ(pktest::read_fits(path).pixels, (std::vector<float>{50, 6}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"frame.fit"});
}

}  // namespace
