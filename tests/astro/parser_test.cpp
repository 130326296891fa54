/*
 * Drives the target-list reader through text held in temporary files and checks the fields it
 * fills, the lines it skips and the messages it prints. parse_text writes the text to a tmpfile,
 * rewinds it, captures standard error around one parse_objectfile call and hands the returned
 * array to PARSED, which releases it with free. Each line is read as a kind letter followed by
 * white-space separated words, and the order of those words depends on the kind. A P line has no
 * name word, so its first word is the label.
 */
#include "astro/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The entries of a target list held in text, with what the reader printed
// on standard error.
struct PARSED {
    // Released with free, as the last test also does, so the reader's array has to come from
    // malloc, calloc or realloc.
    std::unique_ptr<OBJECT, decltype(&free)> entries{nullptr, &free};
    // Starts at -1 so that a reader which never writes the count fails every count check.
    int count = -1;
    std::string err;

    // No bounds check is made here, so each test asserts the count before indexing.
    const OBJECT &operator[](int k) const { return entries.get()[k]; }
};

PARSED parse_text(const std::string &text)
{
    PARSED p;
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    // The reader starts at the file's current position, as the last test shows. Without the rewind
    // it would start at the end of the written text and read nothing.
    rewind(f);
    testing::internal::CaptureStderr();
    p.entries.reset(parse_objectfile(f, &p.count));
    // Only what is printed during this one parse is kept.
    p.err = testing::internal::GetCapturedStderr();
    fclose(f);
    return p;
}

TEST(parser_test, one_line_of_each_kind)
{
    // Word order by kind, as checked below: M has name, label, RA, Dec, three radii, extra, epoch,
    // RA rate and acceleration, then Dec rate and acceleration. T and X stop after extra, and P
    // drops the name. Colon forms are read as sexagesimal and plain numbers as degrees, so 153.06
    // becomes 153.06 * DEG2RAD.
    PARSED p = parse_text(
        "M 2023AB t1 10:12:13.5 +20:30:00 8 0 0 0 2459949.5 12.5 0.01 -3.2 0\n"
        "P comp 153.06 20.5 0 6 0 0\n"
        "T V1405 nova 23:24:48.7 +61:11:14 10 15 20 0\n"
        "X star1 mark 180 -10 5 0 0 0\n"
        "P lbl 12:00:00 +45:00:00 99 4 0 0\n");
    ASSERT_EQ(p.count, 5);
    EXPECT_EQ(p.err, "");

    const OBJECT &m = p[0];
    EXPECT_EQ(m.kind, 'M');
    EXPECT_STREQ(m.name, "2023AB");
    EXPECT_STREQ(m.label, "t1");
    EXPECT_EQ(m.ra, hms2r("10:12:13.5"));
    EXPECT_EQ(m.dec, dms2r("+20:30:00"));
    EXPECT_EQ(m.radius1, 8);
    EXPECT_EQ(m.epoch, 2459949.5);
    EXPECT_EQ(m.ra_rate, 12.5);
    EXPECT_EQ(m.ra_accel, 0.01);
    EXPECT_EQ(m.dec_rate, -3.2);
    EXPECT_EQ(m.dec_accel, 0);

    const OBJECT &comp = p[1];
    EXPECT_EQ(comp.kind, 'P');
    // P has no name word, so name stays empty and "comp" is the label.
    EXPECT_STREQ(comp.name, "");
    EXPECT_STREQ(comp.label, "comp");
    EXPECT_EQ(comp.ra, 153.06 * DEG2RAD);
    EXPECT_EQ(comp.dec, 20.5 * DEG2RAD);
    EXPECT_EQ(comp.extra, 0);
    EXPECT_EQ(comp.radius1, 6);

    const OBJECT &t = p[2];
    EXPECT_EQ(t.kind, 'T');
    EXPECT_STREQ(t.name, "V1405");
    EXPECT_EQ(t.radius1, 10);
    EXPECT_EQ(t.radius2, 15);
    EXPECT_EQ(t.radius3, 20);
    EXPECT_EQ(t.dec, dms2r("+61:11:14"));

    const OBJECT &x = p[3];
    EXPECT_EQ(x.kind, 'X');
    // 180 plain degrees is read as pi radians, equal to within rounding.
    EXPECT_NEAR(x.ra, M_PI, 1e-10);
    EXPECT_NEAR(x.dec, -10 * DEG2RAD, 1e-15);
    EXPECT_EQ(x.radius1, 5);
    EXPECT_EQ(x.epoch, 0);
    // With epoch 0 the apparent position is the catalogue position for any date, whether 2459949.5
    // or 0.
    EXPECT_EQ(ap_ra(2459949.5, &x), x.ra);
    EXPECT_EQ(ap_dec(0, &x), x.dec);

    const OBJECT &lbl = p[4];
    // On a P line the word after the position is extra (99) and the next word is radius1 (4). On a
    // T line extra comes last instead.
    EXPECT_EQ(lbl.extra, 99);
    EXPECT_EQ(lbl.radius1, 4);
    EXPECT_STREQ(lbl.name, "");
    EXPECT_EQ(lbl.ra_rate, 0);
    EXPECT_NEAR(lbl.dec, 45 * DEG2RAD, 1e-15);
}

TEST(parser_test, only_comments_and_empty_lines_give_no_entries)
{
    // The text mixes a comment header, a commented-out entry, empty lines, lines holding only
    // spaces or only a tab, and a final X with no newline. None of them becomes an entry or a
    // message.
    PARSED p = parse_text("# targets\n\n#M x y 1 2\n   \n\t\n\nX");
    // When nothing is read the result is a null pointer rather than an empty array, and the count
    // is 0.
    EXPECT_EQ(p.entries.get(), nullptr);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.err, "") << "blank lines and a one-character last line are skipped quietly";

    // A null file also returns null and sets the count to 0.
    EXPECT_EQ(parse_objectfile(nullptr, &p.count), nullptr);
    EXPECT_EQ(p.count, 0);
}

TEST(parser_test, lines_without_a_readable_position_are_skipped_and_named)
{
    PARSED p = parse_text(
        "T good one 10 20 1 2 3 4\n"
        "X\n"
        "T onlyname\n"
        "T a b 10:00:00\n"
        "P lbl 10\n"
        "T a b 1x2 +10:00:00\n"
        "T a b 10:00 +10:00:00\n"
        "T a b 10 12:30:00\n"
        "T a b 10 north\n"
        "T a b nan 10\n"
        "# done\n"
        "T short one 30 40\n");
    ASSERT_EQ(p.count, 2);
    EXPECT_STREQ(p[0].name, "good");
    EXPECT_EQ(p[0].extra, 4);
    EXPECT_STREQ(p[1].name, "short");
    EXPECT_EQ(p[1].radius1, 0) << "missing radii are 0";
    EXPECT_EQ(p[1].extra, 0);
    EXPECT_EQ(p.err,
              "Target list line 2 skipped: no right ascension\n"
              "Target list line 3 skipped: no right ascension\n"
              "Target list line 4 skipped: no declination\n"
              "Target list line 5 skipped: no declination\n"
              "Target list line 6 skipped: right ascension does not read\n"
              "Target list line 7 skipped: right ascension does not read\n"
              "Target list line 8 skipped: declination does not read\n"
              "Target list line 9 skipped: declination does not read\n"
              "Target list line 10 skipped: right ascension does not read\n");
}

TEST(parser_test, unreadable_marker_values_are_zero)
{
    // The unreadable words, x in the second radius and bad in the RA rate, become 0 while later
    // words keep their places. The Dec rate and acceleration are absent and so stay 0.
    PARSED p = parse_text("M m l 10 20 3 x 5 6 2459949.5 bad 0.5\r\n");
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p[0].radius1, 3);
    EXPECT_EQ(p[0].radius2, 0);
    EXPECT_EQ(p[0].radius3, 5);
    EXPECT_EQ(p[0].epoch, 2459949.5);
    EXPECT_EQ(p[0].ra_rate, 0);
    EXPECT_EQ(p[0].ra_accel, 0.5) << "a carriage return is white space";
    EXPECT_EQ(p[0].dec_accel, 0);
}

TEST(parser_test, long_words_are_cut_and_long_lines_stay_one_entry)
{
    std::string name(5000, 'n'), label(3000, 'l');
    // A 5000-character name and a 3000-character label are cut to OBJECT_TEXT_LEN - 1 characters.
    // The words after them are still read, and the following L line becomes the second entry, not
    // part of the first.
    PARSED p = parse_text("T " + name + " " + label + " 10 20 1 2 3 4\nL x y 1 2 7\n");
    ASSERT_EQ(p.count, 2);
    EXPECT_EQ(strlen(p[0].name), (size_t)OBJECT_TEXT_LEN - 1);
    EXPECT_EQ(std::string(p[0].name), name.substr(0, OBJECT_TEXT_LEN - 1));
    EXPECT_EQ(strlen(p[0].label), (size_t)OBJECT_TEXT_LEN - 1);
    EXPECT_EQ(p[0].ra, 10 * DEG2RAD);
    EXPECT_EQ(p[0].extra, 4);
    EXPECT_EQ(p[1].kind, 'L');
    EXPECT_EQ(p[1].radius1, 7);
    EXPECT_EQ(p.err, "");
}

TEST(parser_test, reads_many_lines_in_order)
{
    // Builds 5000 entries. The checks sample k = 0, 977, 1954, 2931, 3908 and 4885, then the last
    // entry, confirming both the order and radius1 = k.
    const int n = 5000;
    std::string text;
    for (int k = 0; k < n; k++)
        text += "T n" + std::to_string(k) + " l " + std::to_string(k % 360) + " -5 " +
                std::to_string(k) + " 0 0 0\n";
    PARSED p = parse_text(text);
    ASSERT_EQ(p.count, n);
    for (int k = 0; k < n; k += 977) {
        EXPECT_EQ(std::string(p[k].name), "n" + std::to_string(k));
        EXPECT_EQ(p[k].radius1, k);
    }
    EXPECT_EQ(p[n - 1].radius1, n - 1);
}

TEST(parser_test, reads_from_the_current_position)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("T first a 1 2\nT second b 3 4\n", f);
    // "T first a 1 2" plus its newline is 14 bytes, so offset 14 is the start of the second line.
    // Only that line is read.
    fseek(f, 14, SEEK_SET);
    int count = 0;
    OBJECT *o = parse_objectfile(f, &count);
    fclose(f);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(o[0].name, "second");
    free(o);
}

}  // namespace
