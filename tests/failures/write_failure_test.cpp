// Every tool that writes files, run on a disk that fills up: the ENOSPC shim
// fails the tool's writes once 4 KB have gone out, and once the first output
// is complete and the second half written. Each run must end at the failed
// output with its documented status and message; the file being written is
// gone, the outputs finished before it stay whole (byte for byte what a run
// with room writes), no temporary file is left, and no file that was there
// before is changed (an output that a tool replaces only through a complete
// new file included).
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/full_disk.h"
#include "support/tool_runner.h"
#include "writers.h"

namespace {

using namespace pkfail;

// Where the disk fills up: after 4 KB, inside every first output; or in
// the middle of the second output, or for a single result just before its
// last byte.
enum LIMIT { AFTER_4K, AFTER_FIRST };

struct CASE {
    const WRITER *writer;
    LIMIT limit;
};

void PrintTo(const CASE &c, std::ostream *os)
{
    *os << c.writer->label << (c.limit == AFTER_4K ? " after 4 KB" : " after the first output");
}

long long byte_limit(const CASE &c, const std::vector<std::string> &complete)
{
    if (c.limit == AFTER_4K)
        return 4096;
    if (complete.size() > 1 && !c.writer->one_result)
        return (long long)(complete[0].size() + complete[1].size() / 2);
    long long total = 0;
    for (const std::string &bytes : complete)
        total += (long long)bytes.size();
    return total - 1;
}

// How many outputs the failed run finishes: the first one when the disk
// fills up in the second.
size_t finished(const CASE &c)
{
    return c.limit == AFTER_FIRST && c.writer->outputs.size() > 1 && !c.writer->one_result ? 1 : 0;
}

const FAILURE &expected_failure(const WRITER &w, const std::string &output)
{
    for (const FAILURE &f : w.failures)
        if (ends_with(output, f.suffix))
            return f;
    return w.failures.back();
}

class write_failure_test : public testing::TestWithParam<CASE> {};

TEST_P(write_failure_test, stops_reports_and_leaves_only_whole_files)
{
    const CASE &c = GetParam();
    const WRITER &w = *c.writer;
    std::vector<std::string> complete = complete_outputs(w);
    ASSERT_EQ(complete.size(), w.outputs.size());
    long long limit = byte_limit(c, complete);

    TempDir dir;
    prepare(w, dir);
    std::map<std::string, std::string> before = snapshot(dir.path());
    pktest::TOOLRUN run =
        pktest::run_tool(w.tool, w.args, dir.path(), "", pktest::full_disk_env(limit));
    SCOPED_TRACE(std::string(w.label) + ", writes failing after " + std::to_string(limit) +
                 " bytes");

    size_t done = finished(c);
    const FAILURE &failure = expected_failure(w, w.outputs[done]);
    EXPECT_EQ(run.status, failure.status) << run.err;
    EXPECT_NE(run.err.find(failure.message), std::string::npos) << run.err;
    // The report names the file being written and no other: the run ended
    // there. (Which of a single result's files fails first is CFITSIO's
    // affair.)
    int named = 0;
    for (size_t k = 0; k < w.outputs.size(); k++) {
        bool in_report = run.err.find(w.outputs[k]) != std::string::npos;
        named += in_report;
        if (!w.one_result) {
            EXPECT_EQ(in_report, k == done) << w.outputs[k] << " in the report:\n" << run.err;
        }
    }
    EXPECT_EQ(named, 1) << run.err;

    std::map<std::string, std::string> after = snapshot(dir.path());
    for (size_t k = 0; k < w.outputs.size(); k++) {
        const std::string &name = w.outputs[k];
        if (k < done) {
            EXPECT_TRUE(after.count(name) && after[name] == complete[k]) << name << " not whole";
        } else if (w.replaces) {
            EXPECT_EQ(after[name], before[name]) << name << " was changed";
        } else {
            EXPECT_EQ(after.count(name), 0u) << name << " was left";
        }
        after.erase(name);
        before.erase(name);
    }
    EXPECT_EQ(after, before) << "an input changed or a temporary file was left";
}

std::vector<CASE> all_cases()
{
    std::vector<CASE> cases;
    for (const WRITER &w : writers())
        for (LIMIT limit : {AFTER_4K, AFTER_FIRST})
            cases.push_back({&w, limit});
    return cases;
}

std::string case_name(const testing::TestParamInfo<CASE> &info)
{
    return std::string(info.param.writer->label) +
           (info.param.limit == AFTER_4K ? "_after_4k" : "_after_first");
}

INSTANTIATE_TEST_SUITE_P(full_disk, write_failure_test, testing::ValuesIn(all_cases()), case_name);

}  // namespace
