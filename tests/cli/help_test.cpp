// --help and --version, which every tool answers the same way wherever they
// are typed: the usage or the version on standard output, status 0, and
// nothing read or written.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::TempDir;

std::vector<std::string> tools()
{
    std::vector<std::string> names;
    std::stringstream list(PK_TOOL_NAMES);
    for (std::string name; std::getline(list, name, ',');)
        names.push_back(name);
    return names;
}

TEST(cli_test, every_tool_answers_help_and_version)
{
    ASSERT_GE(tools().size(), 13u);
    for (const std::string &tool : tools()) {
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"--help"}, {"in.fit", "--help"}}) {
            TempDir dir;
            auto run = run_tool(tool, args, dir.path());
            EXPECT_EQ(run.status, 0) << tool << " " << args.back() << "\n" << run.err;
            EXPECT_FALSE(run.out.empty()) << tool << ": no usage on standard output";
            EXPECT_EQ(run.err, "") << tool;
            EXPECT_TRUE(pktest::list_files(dir.path()).empty()) << tool << " wrote a file";
        }
        TempDir dir;
        auto run = run_tool(tool, {"--version"}, dir.path());
        EXPECT_EQ(run.status, 0) << tool;
        EXPECT_EQ(run.out, tool + " (platekit) " PK_VERSION "\n");
        EXPECT_EQ(run.err, "") << tool;
    }
}

// After "--" the words are operands, whatever they look like.
TEST(cli_test, help_after_the_end_of_options_is_an_operand)
{
    TempDir dir;
    auto run = run_tool("cardlist", {"--", "--help"}, dir.path());
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
}

}  // namespace
