// Installing the suite: make install puts every tool, its man page, the
// README and the night workflows under a prefix and make uninstall takes
// exactly those away again; the Debian package that cpack builds installs
// with dpkg into a scratch root, whose dpkg database knows only the
// packages it depends on (copied from this system's), runs from there and
// is removed without a trace. Nothing here needs root or touches the system.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace fs = std::filesystem;

namespace {

using pktest::shell_quoted;
using pktest::TempDir;

// Every installation from the build tree rewrites its list of installed
// files there (cpack's too), and make install reads that list: one at a
// time.
class INSTALL_LOCK {
public:
    INSTALL_LOCK() : fd_(open(PK_TEST_BUILD_DIR "/.pk-install-lock", O_CREAT | O_RDWR, 0644))
    {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~INSTALL_LOCK()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    INSTALL_LOCK(const INSTALL_LOCK &) = delete;
    INSTALL_LOCK &operator=(const INSTALL_LOCK &) = delete;

private:
    int fd_;
};

std::vector<std::string> tool_names()
{
    std::vector<std::string> names;
    std::stringstream list(PK_TOOL_NAMES);
    std::string name;
    while (std::getline(list, name, ','))
        names.push_back(name);
    return names;
}

// The regular files below dir, as paths relative to it.
std::set<std::string> files_below(const std::string &dir)
{
    std::set<std::string> files;
    if (fs::is_directory(dir))
        for (const auto &entry : fs::recursive_directory_iterator(dir))
            if (!entry.is_directory())
                files.insert(fs::relative(entry.path(), dir).string());
    return files;
}

// Every tool with its man page, the README and the night workflows under
// prefix, and one of the tools runs from there.
void expect_installed(const std::string &prefix)
{
    for (const std::string &tool : tool_names()) {
        EXPECT_EQ(access((prefix + "/bin/" + tool).c_str(), X_OK), 0) << tool;
        EXPECT_TRUE(fs::exists(prefix + "/share/man/man1/" + tool + ".1.gz")) << tool << "'s man page";
    }
    for (const char *file : {"share/doc/platekit/README.md", "share/doc/platekit/copyright", "share/platekit/workflows/night.smk",
                             "share/platekit/workflows/profiles/slurm/config.yaml"})
        EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
    EXPECT_EQ(access((prefix + "/bin/night-parallel").c_str(), X_OK), 0);

    TempDir dir;
    pktest::write_fits(dir.file("a.fit"), 20, 3, 2, std::vector<float>(6, 7.0f), {"OBJECT  = 'M42'"});
    pktest::SHELLRUN run = pktest::run_shell(shell_quoted(prefix + "/bin/cardlist") + " a.fit", dir.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("OBJECT  = 'M42 "), std::string::npos) << run.output;
}

// make in the source tree, as a user would run it, with the build tree of
// these tests standing in for the release build (which is not rebuilt).
pktest::SHELLRUN make(const std::string &arguments)
{
    return pktest::run_shell("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C " + shell_quoted(PK_SOURCE_DIR) +
                                 " -o release RELEASE_BUILD=" + shell_quoted(PK_TEST_BUILD_DIR) + " " + arguments,
                             "/");
}

TEST(package_test, make_uninstall_removes_exactly_what_make_install_wrote)
{
    if (!pktest::on_path("make"))
        GTEST_SKIP() << "make is not installed (Debian package make)";
    INSTALL_LOCK lock;
    TempDir prefix;
    fs::create_directories(prefix.file("bin"));
    pktest::write_fits(prefix.file("bin/not-ours.fit"), 20, 1, 1, {1.0f});
    std::string where = "PREFIX=" + shell_quoted(prefix.path());

    pktest::SHELLRUN run = make("install " + where);
    ASSERT_EQ(run.status, 0) << run.output;
    expect_installed(prefix.path());

    run = make("uninstall " + where);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(files_below(prefix.path()), std::set<std::string>{"bin/not-ours.fit"});
    EXPECT_FALSE(fs::exists(prefix.file("share/platekit")));
    EXPECT_FALSE(fs::exists(prefix.file("share/doc/platekit")));

    run = make("uninstall " + where);
    EXPECT_NE(run.status, 0) << "a second uninstall has nothing to remove";
    EXPECT_NE(run.output.find("nothing was installed there"), std::string::npos) << run.output;
}

// The package names of a Depends field, without versions.
std::vector<std::string> depended_packages(const std::string &depends)
{
    std::vector<std::string> names;
    std::regex name(R"((^|[,|])\s*([a-z0-9][a-z0-9+.-]+))");
    for (std::sregex_iterator it(depends.begin(), depends.end(), name), end; it != end; ++it)
        names.push_back((*it)[2]);
    return names;
}

// A dpkg database under root that knows the given packages as this system
// has them installed. False when one of them is not installed here.
bool seed_dpkg_database(const std::string &root, const std::vector<std::string> &packages)
{
    std::string admin = root + "/var/lib/dpkg";
    for (const char *dir : {"info", "updates", "triggers"})
        fs::create_directories(admin + "/" + dir);
    std::string status;
    for (const std::string &p : packages) {
        pktest::SHELLRUN entry = pktest::run_shell("dpkg-query -s " + shell_quoted(p) + " 2>/dev/null", "/");
        pktest::SHELLRUN arch = pktest::run_shell("dpkg-query -W -f='${binary:Package}' " + shell_quoted(p), "/");
        if (entry.status != 0 || arch.status != 0) {
            ADD_FAILURE() << "the package depends on " << p << ", which is not installed here";
            return false;
        }
        status += entry.output + (entry.output.ends_with("\n\n") ? "" : "\n");
        std::ofstream(admin + "/info/" + arch.output + ".list").close();
    }
    std::ofstream(admin + "/status") << status;
    std::ofstream(admin + "/available").close();
    return true;
}

TEST(package_test, deb_installs_into_a_scratch_root_runs_and_is_removed_cleanly)
{
    for (const char *program : {"cpack", "dpkg", "dpkg-deb", "dpkg-query"})
        if (!pktest::on_path(program))
            GTEST_SKIP() << program << " is not installed (Debian packages cmake and dpkg)";
    TempDir scratch;
    {
        INSTALL_LOCK lock;
        std::string config = shell_quoted(PK_TEST_BUILD_DIR "/CPackConfig.cmake");
        pktest::SHELLRUN run = pktest::run_shell("cpack -G DEB --config " + config + " -B pkg", scratch.path());
        ASSERT_EQ(run.status, 0) << run.output;
    }
    std::string deb = scratch.file("pkg/platekit_" PK_VERSION "_amd64.deb");
    for (const auto &entry : fs::directory_iterator(scratch.file("pkg")))
        if (entry.path().extension() == ".deb")
            deb = entry.path().string();
    ASSERT_TRUE(fs::exists(deb));
    // Debian's own check of the package: no error (and, today, no warning).
    if (pktest::on_path("lintian")) {
        pktest::SHELLRUN lint = pktest::run_shell("lintian --fail-on error,warning " + shell_quoted(deb) +
                                                      " 2>&1 | grep -v 'running with root privileges'",
                                                  "/");
        EXPECT_EQ(lint.output, "") << "lintian's findings";
    }

    pktest::SHELLRUN fields = pktest::run_shell("dpkg-deb -f " + shell_quoted(deb) + " Package Version", "/");
    EXPECT_EQ(fields.output, "Package: platekit\nVersion: " PK_VERSION "\n");
    pktest::SHELLRUN depends = pktest::run_shell("dpkg-deb -f " + shell_quoted(deb) + " Depends", "/");
    ASSERT_EQ(depends.status, 0) << depends.output;
    std::vector<std::string> packages = depended_packages(depends.output);
    for (const char *library : {"libcfitsio", "libwcs", "libgd", "libnetpbm", "libgsl", "libtiff"}) {
        bool found = false;
        for (const std::string &p : packages)
            found |= std::regex_match(p, std::regex(std::string(library) + "[0-9.-]*"));
        EXPECT_TRUE(found) << "no dependency on the runtime library package of " << library << " in "
                           << depends.output;
    }

    // dpkg checks the dependencies against the seeded database: no force.
    std::string root = scratch.file("root");
    ASSERT_TRUE(seed_dpkg_database(root, packages));
    std::string dpkg = "PATH=\"$PATH:/usr/sbin:/sbin\" dpkg --root=" + shell_quoted(root) +
                       " --log=" + shell_quoted(scratch.file("dpkg.log")) + " --force-not-root ";
    pktest::SHELLRUN run = pktest::run_shell(dpkg + "-i " + shell_quoted(deb), scratch.path());
    ASSERT_EQ(run.status, 0) << run.output;
    run = pktest::run_shell(dpkg + "-s platekit", scratch.path());
    EXPECT_NE(run.output.find("Status: install ok installed"), std::string::npos) << run.output;
    expect_installed(root + "/usr");

    run = pktest::run_shell(dpkg + "-r platekit", scratch.path());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(files_below(root + "/usr"), std::set<std::string>{});
}

}  // namespace
