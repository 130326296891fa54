/*
 * Runs the cardlist tool as a process on small FITS files and checks its listing of header cards.
 * It checks one trimmed line per card with END left out, and commentary and keyword cards kept in
 * file order. Bracketed extension syntax must select another header. A missing file or a missing
 * operand must produce the expected exit statuses.
 */
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

using pktest::TempDir;

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        l.erase(l.find_last_not_of(' ') + 1);
        lines.push_back(l);
    }
    return lines;
}

std::string card(const std::string &text)
{
    // Pads the text to the 80-character card width; longer text would be cut.
    std::string c = text;
    c.resize(80, ' ');
    return c;
}

}  // namespace

TEST(cardlist_test, minimal_header_gives_five_lines)
{
    TempDir dir;
    // Five keyword cards and END, padded to one 2880-byte header block, then one block of zero
    // data, since FITS pads the 4 data bytes to a full block.
    std::string header = card("SIMPLE  =                    T") + card("BITPIX  =                    8") +
                         card("NAXIS   =                    2") + card("NAXIS1  =                    2") +
                         card("NAXIS2  =                    2") + card("END");
    header.resize(2880, ' ');
    std::string data(2880, '\0');
    std::ofstream(dir.file("min.fits"), std::ios::binary) << header << data;

    pktest::TOOLRUN run = pktest::run_tool("cardlist", {"min.fits"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = lines_of(run.out);
    // Five lines for six cards: END is not listed.
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], "SIMPLE  =                    T");
    EXPECT_EQ(lines[4], "NAXIS2  =                    2");
}

TEST(cardlist_test, commentary_records_are_listed_in_file_order)
{
    TempDir dir;
    pktest::write_fits(dir.file("c.fits"), 16, 1, 1, {0},
                       {"COMMENT first note", "HISTORY second note", "OBJECT = 'M 42'", "COMMENT third note"});
    pktest::TOOLRUN run = pktest::run_tool("cardlist", {"c.fits"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    // Only the last four lines are compared, so the cards write_fits puts first are not pinned
    // down. The OBJECT value comes back padded to eight characters inside the quotes.
    std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"COMMENT first note", "HISTORY second note",
                                              "OBJECT  = 'M 42    '", "COMMENT third note"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "END"), 0);
}

TEST(cardlist_test, missing_file_prints_nothing_and_exits_with_the_status)
{
    TempDir dir;
    pktest::TOOLRUN run = pktest::run_tool("cardlist", {"nothere.fits"}, dir.path());
    // CFITSIO's status 104, file not opened, becomes the exit status and appears in the error
    // text.
    EXPECT_EQ(run.status, 104);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("104"), std::string::npos) << run.err;

    // With no operand at all the tool exits with 1.
    run = pktest::run_tool("cardlist", {}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
}

TEST(cardlist_test, extension_syntax_selects_another_header)
{
    TempDir dir;
    std::string path = dir.file("two.fits");
    pktest::write_fits(path, 16, 1, 1, {0}, {"OBJECT = 'primary'"});
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {3, 2};
    // Appends a 3 x 2 float image extension named SECOND. CFITSIO calls do nothing once status is
    // non-zero, so the single check after ffclos covers all four calls.
    ffopen(&f, path.c_str(), READWRITE, &status);
    ffcrim(f, FLOAT_IMG, 2, naxes, &status);
    ffpkys(f, "EXTNAME", "SECOND", nullptr, &status);
    ffclos(f, &status);
    ASSERT_EQ(status, 0);

    pktest::TOOLRUN run = pktest::run_tool("cardlist", {"two.fits[SECOND]"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    // The listing starts at the extension's XTENSION card and ends with its EXTNAME, and nothing
    // from the primary header appears.
    EXPECT_EQ(lines[0].substr(0, 8), "XTENSION");
    EXPECT_EQ(lines.back(), "EXTNAME = 'SECOND  '");
    EXPECT_EQ(run.out.find("primary"), std::string::npos);
}
