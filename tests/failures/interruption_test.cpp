// Writing tools stopped in the middle of a long write: the write shim sends
// the tool SIGINT (what Ctrl-C sends) or SIGKILL once a quarter, a half or
// three quarters of the bytes of a complete run have gone out. Whatever the
// point, no final name holds a partial file: each output is absent, whole
// (byte for byte what a complete run writes) or, where the tool replaces an
// output, the earlier file unchanged; an input that is also the output is
// its old self or its whole new self, never lost. After SIGINT nothing else
// is left; SIGKILL cannot be caught and may leave the hidden temporary file
// of the output being written, and nothing else.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/full_disk.h"
#include "support/tool_runner.h"
#include "writers.h"

namespace {

using namespace pkfail;

struct CASE {
    const char *label;  // a writer of writers.h
    int signal;
    int quarters;  // the point of the interruption, in quarters of all bytes
};

void PrintTo(const CASE &c, std::ostream *os)
{
    *os << c.label << " " << (c.signal == SIGINT ? "SIGINT" : "SIGKILL") << " at "
        << c.quarters << "/4";
}

bool is_suite_temporary(const std::string &name)
{
    return name.size() > 1 && name[0] == '.' && name.find(".pktmp-") != std::string::npos;
}

class interruption_test : public testing::TestWithParam<CASE> {};

TEST_P(interruption_test, leaves_no_partial_file_under_a_final_name)
{
    const CASE &c = GetParam();
    const WRITER &w = writer(c.label);
    std::vector<std::string> complete = complete_outputs(w);
    ASSERT_EQ(complete.size(), w.outputs.size());
    long long total = 0;
    for (const std::string &bytes : complete)
        total += (long long)bytes.size();
    long long point = total * c.quarters / 4;

    TempDir dir;
    prepare(w, dir);
    std::map<std::string, std::string> before = snapshot(dir.path());
    pktest::TOOLRUN run =
        pktest::run_tool(w.tool, w.args, dir.path(), "", pktest::interrupt_env(point, c.signal));
    SCOPED_TRACE(std::string(w.label) + ", stopped after " + std::to_string(point) + " of " +
                 std::to_string(total) + " bytes");
    EXPECT_EQ(run.status, 128 + c.signal) << "the run ends by the signal\n" << run.err;

    std::map<std::string, std::string> after = snapshot(dir.path());
    int whole = 0;
    for (size_t k = 0; k < w.outputs.size(); k++) {
        const std::string &name = w.outputs[k];
        bool kept = before.count(name) != 0;
        if (after.count(name) == 0) {
            EXPECT_FALSE(kept) << name << ", there before, is gone";
        } else if (after[name] == complete[k]) {
            whole++;
        } else {
            EXPECT_TRUE(kept && after[name] == before[name]) << name << " holds a partial file";
        }
        after.erase(name);
        before.erase(name);
    }
    EXPECT_LT(whole, (int)w.outputs.size()) << "the run was not stopped before its end";
    for (const auto &[name, bytes] : after) {
        if (before.count(name) != 0) {
            EXPECT_EQ(bytes, before[name]) << name << " changed";
            continue;
        }
        EXPECT_TRUE(c.signal == SIGKILL && is_suite_temporary(name)) << name << " was left";
    }
}

std::vector<CASE> all_cases()
{
    std::vector<CASE> cases;
    for (const char *label : {"rawprep", "rawprep_in_place", "reelsplit", "masterframe",
                              "platemark", "framewatch_F", "tristim"})
        for (int signal : {SIGINT, SIGKILL})
            for (int quarters : {1, 2, 3})
                cases.push_back({label, signal, quarters});
    return cases;
}

std::string case_name(const testing::TestParamInfo<CASE> &info)
{
    return std::string(info.param.label) + (info.param.signal == SIGINT ? "_int_" : "_kill_") +
           std::to_string(info.param.quarters) + "q";
}

INSTANTIATE_TEST_SUITE_P(signals, interruption_test, testing::ValuesIn(all_cases()), case_name);

}  // namespace
