/*
 * Builds an in-memory catalogue of deliberately malformed inputs for the FITS, SER, PGM, TIFF,
 * target-list, log and caption readers, and can write that catalogue to disk. Each add_ function
 * appends BROKENFILE entries holding format, name, description and bytes. FITS and text bytes are
 * assembled by hand, while SER and TIFF bytes come from the fixture helpers ser_bytes and
 * raw_tiff. broken_files builds the list once and returns the same vector afterwards, and
 * write_broken lays it out as dir/format/name.
 */
#include "broken/broken_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/ser_fixture.h"
#include "support/tiff_fixture.h"

namespace pktest {

namespace {

// ---- FITS: header records of 80 characters in blocks of 2880 bytes -------

std::string card(const std::string &text)
{
    // Text longer than 80 characters is cut and shorter text is padded with blanks, so every
    // record is exactly one 80-byte card.
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}

// A number or logical value, right-aligned in column 30 as FITS writes it.
std::string kv(const std::string &key, const std::string &value)
{
    char text[128];
    // The keyword takes columns 1 to 8 and "= " columns 9 and 10. A keyword longer than 8 shifts
    // the rest right instead of being cut.
    snprintf(text, sizeof text, "%-8s= %20s", key.c_str(), value.c_str());
    return card(text);
}

std::string ks(const std::string &key, const std::string &value)
{
    // The key is padded to eight columns. A longer key is kept whole because min caps the padding
    // at 0, and card then cuts the record at 80.
    return card(key + std::string(8 - std::min<size_t>(8, key.size()), ' ') + "= '" + value + "'");
}

std::string pad_block(std::string s, char fill)
{
    // Rounds up to a whole 2880-byte block. 1000 bytes become 2880, 2880 stays 2880, and an empty
    // string stays empty.
    s.resize((s.size() + 2879) / 2880 * 2880, fill);
    return s;
}

// The structural records of a primary image of the given axes.
std::string image(int bitpix, const std::vector<std::string> &axes)
{
    // SIMPLE, BITPIX, NAXIS and then NAXISn are the order FITS requires to open a header. Axis
    // lengths are passed as text so cases can use words or numbers too large for an int.
    std::string h = kv("SIMPLE", "T") + kv("BITPIX", std::to_string(bitpix)) +
                    kv("NAXIS", std::to_string(axes.size()));
    for (size_t k = 0; k < axes.size(); k++)
        h += kv("NAXIS" + std::to_string(k + 1), axes[k]);
    return h;
}

// What a capture program and a plate solver leave: a date, an exposure and
// a TAN solution centred on RA 150, Dec 30 degrees.
std::string capture()
{
    // These are thirteen records. The first two, DATE-OBS and EXPTIME, take 160 bytes, which the
    // open-string case relies on.
    return ks("DATE-OBS", "2022-01-17T21:30:00") + kv("EXPTIME", "30.0") + ks("OBJECT", "NGC 3227") +
           ks("CTYPE1", "RA---TAN") + ks("CTYPE2", "DEC--TAN") + kv("CRVAL1", "150.0") +
           kv("CRVAL2", "30.0") + kv("CRPIX1", "4.5") + kv("CRPIX2", "3.5") +
           kv("CD1_1", "-0.0005") + kv("CD1_2", "0.0") + kv("CD2_1", "0.0") + kv("CD2_2", "0.0005");
}

// A file of the header records (END added) and `data` bytes of data.
std::string fits(const std::string &records, const std::string &data, bool end = true)
{
    // Header blocks are padded with blanks and data blocks with NUL bytes. With end false no END
    // is added, and empty data adds no data block.
    std::string out = pad_block(records + (end ? card("END") : ""), ' ');
    if (!data.empty())
        out += pad_block(data, '\0');
    return out;
}

std::string zeros(size_t n)
{
    return std::string(n, '\0');
}

// Big-endian 32-bit floats.
std::string float_data(const std::vector<float> &values)
{
    std::string out;
    for (float v : values) {
        // memcpy takes the float's bit pattern without breaking aliasing rules. Shifting from 24
        // down writes the most significant byte first, whatever the host's byte order.
        uint32_t w;
        memcpy(&w, &v, 4);
        for (int s = 24; s >= 0; s -= 8)
            out.push_back((char)(w >> s & 0xff));
    }
    return out;
}

std::string good_ushort_header()
{
    // BITPIX 16 with BZERO 32768 is the FITS convention for unsigned 16-bit data. 8 x 6 pixels of
    // 2 bytes each make the 96 data bytes paired with this header.
    return image(16, {"8", "6"}) + kv("BZERO", "32768") + kv("BSCALE", "1") + capture();
}

void add_fits(std::vector<BROKENFILE> &r)
{
    const std::string good = fits(good_ushort_header(), zeros(96));
    // The builtins give infinity and a quiet NaN as float constants.
    const float inf = __builtin_inff(), nan = __builtin_nanf("");
    r.push_back({"fits", "empty", "no byte at all", ""});
    r.push_back({"fits", "wrong-magic", "a text file, not FITS",
                 pad_block("This is not a FITS file.\nIt has lines of text instead of records.\n", ' ')});
    // The first 1000 bytes end inside the first 2880-byte header block.
    r.push_back({"fits", "cut-header", "the file ends in the middle of its header", good.substr(0, 1000)});
    r.push_back({"fits", "no-end", "a header block without END and no more",
                 fits(good_ushort_header(), "", false)});
    r.push_back({"fits", "cut-data", "declares 100 x 100 pixels, holds one block",
                 fits(image(16, {"100", "100"}) + kv("BZERO", "32768") + capture(), zeros(2880))});
    r.push_back({"fits", "size-overflow", "2147483647 x 2147483647 float pixels in an empty file",
                 fits(image(-32, {"2147483647", "2147483647"}) + capture(), "")});
    r.push_back({"fits", "size-overflow-64", "an axis of 2^62: the data size overflows 64 bits",
                 fits(image(16, {"4611686018427387904", "4"}) + capture(), zeros(16))});
    r.push_back({"fits", "zero-size", "an axis of length 0", fits(image(16, {"0", "5"}) + capture(), "")});
    // The negative axis comes with 50 data bytes, so the data block exists even though the size
    // cannot.
    r.push_back({"fits", "negative-size", "an axis of length -5",
                 fits(image(16, {"-5", "5"}) + capture(), zeros(50))});
    // 10 pixels of 2 bytes make 20 bytes. The four-axis case has 2^4 one-byte pixels, 16 bytes.
    r.push_back({"fits", "one-axis", "a 1-D image", fits(image(16, {"10"}) + capture(), zeros(20))});
    r.push_back({"fits", "four-axes", "a 4-D image", fits(image(8, {"2", "2", "2", "2"}) + capture(), zeros(16))});
    r.push_back({"fits", "non-numeric-size", "NAXIS1 = 'abc'",
                 fits(kv("SIMPLE", "T") + kv("BITPIX", "16") + kv("NAXIS", "2") + ks("NAXIS1", "abc") +
                          kv("NAXIS2", "4") + capture(),
                      zeros(64))});
    // 7 is none of the BITPIX values FITS allows: 8, 16, 32, 64, -32 and -64.
    r.push_back({"fits", "bad-bitpix", "BITPIX = 7", fits(image(7, {"4", "4"}) + capture(), zeros(16))});
    r.push_back({"fits", "gzip-cut", "the start of a gzip stream and nothing more",
                 std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xed\xc1\x01\x0d", 14)});
    r.push_back({"fits", "nan-pixels", "float pixels NaN, +inf, -inf and 3e38",
                 fits(image(-32, {"4", "2"}) + capture(),
                      float_data({nan, inf, -inf, 3e38f, -3e38f, 0.0f, 1.0f, nan}))});
    r.push_back({"fits", "nan-wcs", "CRVAL1 = 1E999 (infinite) and CD2_2 = NAN",
                 fits(image(16, {"8", "6"}) + kv("BZERO", "32768") + ks("DATE-OBS", "2022-01-17T21:30:00") +
                          kv("EXPTIME", "30.0") + ks("CTYPE1", "RA---TAN") + ks("CTYPE2", "DEC--TAN") +
                          kv("CRVAL1", "1E999") + kv("CRVAL2", "30.0") + kv("CRPIX1", "4.5") +
                          kv("CRPIX2", "3.5") + kv("CD1_1", "-0.0005") + kv("CD1_2", "0.0") +
                          kv("CD2_1", "0.0") + kv("CD2_2", "NAN"),
                      zeros(96))});
    r.push_back({"fits", "bad-date", "DATE-OBS and EXPTIME are not a date and a number",
                 fits(image(16, {"8", "6"}) + kv("BZERO", "32768") + ks("DATE-OBS", "yesterday night") +
                          ks("EXPTIME", "long") + ks("CTYPE1", "RA---TAN") + ks("CTYPE2", "DEC--TAN") +
                          kv("CRVAL1", "150.0") + kv("CRVAL2", "30.0") + kv("CRPIX1", "4.5") +
                          kv("CRPIX2", "3.5") + kv("CDELT1", "-0.0005") + kv("CDELT2", "0.0005") +
                          kv("CROTA2", "0.0"),
                      zeros(96))});
    r.push_back({"fits", "no-date", "no DATE-OBS, EXPTIME or WCS",
                 fits(image(16, {"8", "6"}) + kv("BZERO", "32768") + ks("OBJECT", "x"), zeros(96))});
    r.push_back({"fits", "open-string", "DATE-OBS = ' with no closing quote before a record with quotes",
                 fits(image(16, {"8", "6"}) + kv("BZERO", "32768") + card("DATE-OBS= '2022-01-17T21:30:00") +
                          kv("EXPTIME", "30.0") + ks("TELESCOP", "C14") + capture().substr(160),
                      zeros(96))});
    r.push_back({"fits", "long-cards", "over-long keyword names, a long string, bytes above 127",
                 fits(good_ushort_header() + card("VERYLONGKEYWORDNAME = 1") +
                          ks("OBSERVER", std::string(67, 'o') + "&") + card("CONTINUE  '" + std::string(60, 'p') + "'") +
                          card("COMMENT \xff\xfe\x80 not ASCII") + card("HISTORY " + std::string(72, 'h')),
                      zeros(96))});
}

// ---- SER: a 178-byte header, the frames and the time stamp trailer --------

SERFIXTURE ser_frames(int width, int height, int depth, int frames)
{
    // Header fields not set here keep SERFIXTURE's defaults, including date_time, which the time
    // stamps count from.
    SERFIXTURE s;
    s.width = width;
    s.height = height;
    s.pixel_depth = depth;
    s.frame_count = frames;
    // The cast makes the product size_t before multiplying, so sizes such as 100000 x 100000 do
    // not overflow int. Each pixel of each frame gets the sample value 7.
    s.samples.assign((size_t)width * height * frames, 7);
    for (int k = 0; k < frames; k++)
        s.timestamps.push_back(s.date_time + k * 400000);
    return s;
}

void add_ser(std::vector<BROKENFILE> &r)
{
    // s is 4 x 3 pixels, 8 bits, 2 frames with time stamps. Each case below copies it and changes
    // a single field, so every other field stays valid.
    SERFIXTURE s = ser_frames(4, 3, 8, 2);
    r.push_back({"ser", "empty", "no byte at all", ""});
    // The first 100 bytes end inside the 178-byte header.
    r.push_back({"ser", "cut-header", "100 bytes of a 178-byte header", ser_bytes(s).substr(0, 100)});
    r.push_back({"ser", "not-ser", "text where the header should be",
                 "This is a text file, not a SER video. " + std::string(300, 'x')});
    SERFIXTURE zero = s;
    zero.width = 0;
    // Samples are cleared to match the zero width, so no frame bytes follow the header.
    zero.samples.clear();
    r.push_back({"ser", "zero-width", "a frame width of 0", ser_bytes(zero)});
    SERFIXTURE negative = s;
    // The samples are kept, so the data no longer matches the declared frame size.
    negative.height = -3;
    r.push_back({"ser", "negative-height", "a frame height of -3", ser_bytes(negative)});
    SERFIXTURE depth = s;
    depth.pixel_depth = 17;
    r.push_back({"ser", "depth-17", "17 bits per sample", ser_bytes(depth)});
    SERFIXTURE count = s;
    count.frame_count = -1;
    r.push_back({"ser", "negative-count", "a frame count of -1", ser_bytes(count)});
    SERFIXTURE overflow = ser_frames(1, 1, 16, 0);
    // The fixture is built with no frames, so no samples are stored. Only the header fields are
    // then raised to 2^31 - 1.
    overflow.width = overflow.height = overflow.frame_count = 2147483647;
    r.push_back({"ser", "size-overflow", "2^31 - 1 frames of 2^31 - 1 squared 16-bit pixels",
                 ser_bytes(overflow)});
    SERFIXTURE larger = ser_frames(1000, 1000, 8, 1);
    larger.frame_count = 5;
    r.push_back({"ser", "larger-than-file", "declares 5 frames of 1000 x 1000, holds one",
                 ser_bytes(larger).substr(0, 178 + 1000000)});
    SERFIXTURE no_trailer = s;
    no_trailer.timestamps.clear();
    r.push_back({"ser", "no-trailer", "frames without their time stamps", ser_bytes(no_trailer)});
    std::string cut = ser_bytes(s);
    r.push_back({"ser", "cut-trailer", "the time stamp trailer is 4 bytes short", cut.substr(0, cut.size() - 4)});
    SERFIXTURE no_start = s;
    no_start.date_time = 0;
    r.push_back({"ser", "zero-start-time", "a start time of 0 (no time stamps)", ser_bytes(no_start)});
    // With zero frames no samples are stored, though the header declares 10^10 pixels per frame.
    SERFIXTURE empty_huge = ser_frames(100000, 100000, 16, 0);
    r.push_back({"ser", "no-frames-huge-size", "0 frames of 100000 x 100000 pixels", ser_bytes(empty_huge)});
    SERFIXTURE wrong_id = s;
    wrong_id.file_id = "NOT-A-CAMERA!!";
    r.push_back({"ser", "wrong-file-id", "a file identifier other than LUCAM-RECORDER", ser_bytes(wrong_id)});
    SERFIXTURE odd_times = s;
    // Two stamps, one per frame, at the extremes of a signed 64-bit value.
    odd_times.timestamps = {-1, INT64_MAX};
    r.push_back({"ser", "odd-timestamps", "frame time stamps -1 and 2^63 - 1", ser_bytes(odd_times)});
}

// ---- PGM --------------------------------------------------------------------

void add_pgm(std::vector<BROKENFILE> &r)
{
    // A valid binary PGM: magic, 4 x 3, maxval 255 and 12 one-byte samples. Several cases are cut
    // from it or extend it.
    const std::string frame = std::string("P5\n4 3\n255\n") + std::string(12, '\x40');
    r.push_back({"pgm", "empty", "no byte at all", ""});
    r.push_back({"pgm", "wrong-magic", "P9 instead of P5", "P9\n4 3\n255\n" + std::string(12, 'a')});
    // Dropping the last 7 bytes leaves 5 of the 12 samples.
    r.push_back({"pgm", "cut-raster", "12 samples declared, 5 present", frame.substr(0, frame.size() - 7)});
    r.push_back({"pgm", "cut-header", "the file ends inside the header", "P5\n4 "});
    r.push_back({"pgm", "zero-size", "0 x 0 pixels", "P5\n0 0\n255\n"});
    // 99999999999 is beyond a 32-bit int, and a single data byte follows.
    r.push_back({"pgm", "size-overflow", "a width of 99999999999", "P5\n99999999999 1\n255\nx"});
    r.push_back({"pgm", "larger-than-file", "100000 x 100000 pixels in a few bytes",
                 "P5\n100000 100000\n255\n" + std::string(16, 'x')});
    // P2 is the plain-text form, with samples written as decimal numbers. The 70000 in the next
    // case exceeds the format's 65535 maxval limit.
    r.push_back({"pgm", "maxval-0", "a maxval of 0", "P2\n1 1\n0\n0\n"});
    r.push_back({"pgm", "maxval-overflow", "a maxval of 70000", "P2\n1 1\n70000\n5\n"});
    r.push_back({"pgm", "non-numeric-size", "a width of abc", "P5\nabc 3\n255\n" + std::string(12, 'a')});
    r.push_back({"pgm", "above-maxval", "a sample of 11 with maxval 10", "P2\n1 1\n10\n11\n"});
    r.push_back({"pgm", "colour-ppm", "a colour PPM", "P6\n1 1\n255\nabc"});
    r.push_back({"pgm", "garbage-after-frame", "a whole frame, then text", frame + "\nnot another frame\n"});
    r.push_back({"pgm", "long-comment", "a 100000-character comment line",
                 "P2\n#" + std::string(100000, 'c') + "\n2 1\n9\n7 3\n"});
}

// ---- TIFF -----------------------------------------------------------------

void add_tiff(std::vector<BROKENFILE> &r)
{
    std::string good = raw_tiff(4, 3, 8, 36);
    std::string wrong = good;
    // Overwrites the first two bytes, the TIFF byte-order mark, with XX.
    wrong[0] = wrong[1] = 'X';
    r.push_back({"tiff", "empty", "no byte at all", ""});
    r.push_back({"tiff", "wrong-magic", "XX instead of II", wrong});
    r.push_back({"tiff", "cut-header", "the file ends inside its directory", good.substr(0, 40)});
    r.push_back({"tiff", "zero-size", "0 x 0 pixels", raw_tiff(0, 0, 8, 0)});
    // 0xFFFFFFFF is the largest unsigned 32-bit value, used for both width and height.
    r.push_back({"tiff", "size-overflow", "4294967295 x 4294967295 pixels", raw_tiff(0xFFFFFFFFu, 0xFFFFFFFFu, 8, 16)});
    r.push_back({"tiff", "larger-than-file", "100000 x 100000 pixels in 16 bytes", raw_tiff(100000, 100000, 8, 16)});
    r.push_back({"tiff", "short-strip", "64 x 64 pixels with 100 bytes of strip", raw_tiff(64, 64, 8, 100)});
    r.push_back({"tiff", "depth-4", "4 bits per sample", raw_tiff(4, 3, 4, 18)});
}

// ---- Text files -------------------------------------------------------------

std::string lines(int n, const std::string &line)
{
    // Returns n copies of line, each keeping whatever newline it carries.
    std::string out;
    for (int k = 0; k < n; k++)
        out += line;
    return out;
}

void add_targets(std::vector<BROKENFILE> &r)
{
    // Strings with NUL bytes are built with an explicit length; without it they would end at the
    // first NUL.
    r.push_back({"targets", "binary", "bytes that are no text", std::string("\x01\xff\x00\x7f\x80 \n\x1b[2J\x00\n", 14)});
    r.push_back({"targets", "non-numeric", "RA and Dec that are words",
                 "T star one abc def 5 5 5 0\nT star two 150.0 north 5 5 5 0\n"});
    // nan and inf are words C's strtod would accept as non-finite numbers, and 1e999 overflows a
    // double.
    r.push_back({"targets", "non-finite", "RA nan, Dec inf, 1e999",
                 "T a b nan 30 5 5 5 0\nT a b 150 inf 5 5 5 0\nT a b 1e999 30 5 5 5 0\n"});
    r.push_back({"targets", "long-names", "a 5000-character name and label",
                 "T " + std::string(5000, 'n') + " " + std::string(5000, 'l') + " 150.0 30.0 3 0 0 0\n"});
    r.push_back({"targets", "long-line", "a line of 200000 characters",
                 "T a b 150.0 30.0 3 0 0 0" + std::string(200000, ' ') + "x\n"});
    // Three lines: a T line with radii of 1e300, an M line whose rates and accelerations are
    // 1e300, and an M line with an epoch of -1e300.
    r.push_back({"targets", "huge-values", "radii of 1e300 and a moving target whose rates are 1e300",
                 "T a b 150.0 30.0 1e300 1e300 1e300 0\n"
                 "M a b 150.0 30.0 5 0 0 0 2459597.0 1e300 1e300 1e300 1e300\n"
                 "M a b 150.0 30.0 5 0 0 0 -1e300 1 1 1 1\n"});
}

void add_logs(std::vector<BROKENFILE> &r)
{
    r.push_back({"log", "empty", "no line at all", ""});
    r.push_back({"log", "binary", "bytes that are no text", std::string("\x01\xff\x00\x7f\x80/\n\x1b[2J\n", 12)});
    r.push_back({"log", "non-numeric", "fields that are words", "today at noon ra dec\n17/1/2022 21:30:00 ten thirty\n"});
    r.push_back({"log", "non-finite", "positions nan, inf and 1e999",
                 "17/1/2022 21:30:00 nan 30.0\n17/1/2022 21:30:00 10.0 inf\n17/1/2022 21:30:00 1e999 30.0\n"});
    // Five lines: an 11-digit day, month 13, 25:61:61, every field -1, and a six-digit year.
    r.push_back({"log", "fields-out-of-range", "days, months and times beyond the calendar",
                 "99999999999/1/2022 21:30:00 10.0 30.0\n17/13/2022 21:30:00 10.0 30.0\n"
                 "17/1/2022 25:61:61 10.0 30.0\n-1/-1/-1 -1:-1:-1 10.0 30.0\n17/1/123456 21:30:00 10.0 30.0\n"});
    r.push_back({"log", "long-line", "a line of 200000 characters", std::string(200000, '7') + "\n"});
    // The length of 30 covers the whole line through its newline, including the NUL after 10.0.
    r.push_back({"log", "nul-byte", "a NUL byte inside the entry", std::string("17/1/2022 21:30:00 10.0\0 30.0\n", 30)});
}

void add_captions(std::vector<BROKENFILE> &r)
{
    r.push_back({"caption", "empty", "no line at all", ""});
    r.push_back({"caption", "binary", "bytes that are no text",
                 std::string("\x01\xff\x00\x7f\x80\n\x1b[2J\n\xfe\xfe\n", 13)});
    r.push_back({"caption", "no-newline", "a last line without its newline", "first\nlast without newline"});
    r.push_back({"caption", "cr-only", "lines ended by carriage returns", "one\rtwo\rthree\r"});
    r.push_back({"caption", "long-line", "a line of 100000 characters", std::string(100000, 'w') + "\n"});
    // lines repeats "line\n" 5000 times.
    r.push_back({"caption", "too-many-lines", "5000 lines: taller than a JPEG can be", lines(5000, "line\n")});
}

}  // namespace

const std::vector<BROKENFILE> &broken_files()
{
    // A function-local static is initialised once on first call, thread-safely since C++11, and
    // every caller then gets the same vector. The add_ calls fix the entry order: FITS, SER, PGM,
    // TIFF, targets, logs, captions.
    static const std::vector<BROKENFILE> registry = [] {
        std::vector<BROKENFILE> r;
        add_fits(r);
        add_ser(r);
        add_pgm(r);
        add_tiff(r);
        add_targets(r);
        add_logs(r);
        add_captions(r);
        return r;
    }();
    return registry;
}

int write_broken(const std::string &dir)
{
    // Returns the number of files written, or -1 at the first write that fails, leaving earlier
    // files on disk.
    int written = 0;
    for (const BROKENFILE &b : broken_files()) {
        std::string folder = dir + "/" + b.format;
        // mkdir runs for every entry, and its failure, such as when the directory already exists,
        // is ignored. A folder that cannot be made shows up as a failed stream below. The 0777
        // mode is reduced by the process umask.
        mkdir(dir.c_str(), 0777);
        mkdir(folder.c_str(), 0777);
        // Binary mode writes the bytes exactly, with no newline translation.
        std::ofstream out(folder + "/" + b.name, std::ios::binary);
        out << b.bytes;
        // good() after the write is false both when the open failed and when the write fell short.
        if (!out.good())
            return -1;
        written++;
    }
    return written;
}

}  // namespace pktest
