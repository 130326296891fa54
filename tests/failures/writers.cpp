/*
 * Builds the table of file-writing tools that the full-disk test runs, with the code that lays out
 * each tool's inputs in a scratch directory. Every input is pseudo-random noise from a fixed seed.
 * The run with room in complete_outputs and the later failing run after prepare therefore see
 * byte-identical inputs, which lets the test compare finished outputs byte for byte. snapshot
 * records a directory before and after a run, and ends_with picks the failure entry that applies
 * to an output.
 */
#include "writers.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "support/fits_fixture.h"
#include "support/full_disk.h"
#include "support/jpeg_readback.h"
#include "support/pgm_fixture.h"
#include "support/ser_fixture.h"
#include "support/tiff_fixture.h"

namespace pkfail {

namespace {

// Noise compresses badly, so every picture is larger than the first 4 KB.
std::vector<uint32_t> noise(size_t n, uint32_t seed, uint32_t top)
{
    std::vector<uint32_t> v(n);
    // A linear congruential sequence. The seed is first spread by a multiply and add, then each
    // element takes the bits above the lowest eight, reduced to 0..top inclusive. The same seed
    // always yields the same vector.
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint32_t &e : v) {
        x = x * 1664525u + 1013904223u;
        e = (x >> 8) % (top + 1);
    }
    return v;
}

std::vector<float> noise_plane(long w, long h, uint32_t seed, uint32_t top)
{
    // Values up to 60000, the largest top used here, lie below 2^24, so they convert to float
    // exactly.
    std::vector<uint32_t> v = noise((size_t)(w * h), seed, top);
    return std::vector<float>(v.begin(), v.end());
}

void ushort_frames(const TempDir &dir, const std::vector<std::string> &names, long side)
{
    // Each file gets its own seed, so each input frame carries its own noise rather than a copy of
    // the first.
    for (size_t k = 0; k < names.size(); k++)
        pktest::write_fits(dir.file(names[k]), USHORT_IMG, side, side,
                           noise_plane(side, side, (uint32_t)k + 1, 60000));
}

void float_frames(const TempDir &dir, const std::vector<std::string> &names)
{
    for (size_t k = 0; k < names.size(); k++)
        pktest::write_fits(dir.file(names[k]), FLOAT_IMG, 64, 64,
                           noise_plane(64, 64, (uint32_t)k + 7, 1000));
}

void rgb_picture(const TempDir &dir, const std::string &name, int side, uint32_t seed)
{
    // One value per pixel, each at most 0xFFFFFF, so every value fits in 24 bits.
    pktest::write_rgb_tiff(dir.file(name), side, side,
                           noise((size_t)side * side, seed, 0xFFFFFF));
}

std::string pgm_frame(int side, uint32_t seed)
{
    std::vector<uint32_t> v = noise((size_t)side * side, seed, 255);
    return pktest::pgm_bytes(side, side, 255, std::vector<unsigned>(v.begin(), v.end()));
}

void ser_video(const TempDir &dir, int side, int frames)
{
    pktest::SERFIXTURE ser;
    ser.width = side;
    ser.height = side;
    ser.frame_count = frames;
    // Frames are appended one after another, so samples ends with frames * side * side values.
    // Frame f uses seed f + 3, and its timestamp is date_time plus f steps of 400000.
    for (int f = 0; f < frames; f++) {
        for (uint32_t s : noise((size_t)side * side, (uint32_t)f + 3, 255))
            ser.samples.push_back((uint16_t)s);
        ser.timestamps.push_back(ser.date_time + f * 400000LL);
    }
    pktest::write_ser(dir.file("in.ser"), ser);
}

void rawprep_inputs(const TempDir &dir) { ushort_frames(dir, {"a.fit", "b.fit"}, 64); }
void platemark_inputs(const TempDir &dir) { ushort_frames(dir, {"a.fit", "b.fit"}, 96); }
void grayingest_inputs(const TempDir &dir)
{
    pktest::write_bytes(dir.file("in.pgm"), pgm_frame(96, 1));
}
void reelsplit_inputs(const TempDir &dir) { ser_video(dir, 64, 3); }
// 18 frames give the pictures of frames 15, 16 and 17.
void reelview_inputs(const TempDir &dir) { ser_video(dir, 96, 18); }
void rasterin_inputs(const TempDir &dir) { rgb_picture(dir, "in.tif", 64, 1); }
void tristim_inputs(const TempDir &dir) { float_frames(dir, {"x.fit", "y.fit", "z.fit"}); }
void masterframe_inputs(const TempDir &dir) { float_frames(dir, {"a.fit", "b.fit", "c.fit"}); }

void runblend_inputs(const TempDir &dir)
{
    rgb_picture(dir, "a.tif", 64, 1);
    rgb_picture(dir, "b.tif", 64, 2);
}

void stampcap_inputs(const TempDir &dir)
{
    rgb_picture(dir, "in.tif", 96, 1);
    pktest::write_bytes(dir.file("cap.txt"), "A caption line\n");
}

// Seven frames: with -x and a window of 3 the frames 3 and 6 are dumped.
void framewatch_inputs(const TempDir &dir)
{
    // Names run from f00000001.pgm to f00000007.pgm, zero-padded to eight digits, well within the
    // 32 bytes.
    for (int i = 1; i <= 7; i++) {
        char name[32];
        snprintf(name, sizeof name, "f%08d.pgm", i);
        pktest::write_bytes(dir.file(name), pgm_frame(96, (uint32_t)i));
    }
}

std::vector<std::string> superpixel_outputs()
{
    // Eight names with the inputs outer and L, R, G, B inner: p__L_a.fit through p__B_a.fit, then
    // the same four for b.fit.
    std::vector<std::string> names;
    for (const char *input : {"a.fit", "b.fit"})
        for (const char *letter : {"L", "R", "G", "B"})
            names.push_back(std::string("p__") + letter + "_" + input);
    return names;
}

// CFITSIO's report of a failed write, through handle_status.
const std::vector<FAILURE> cfitsio_failure = {{"", WRITE_ERROR, "106: Error writing"}};

}  // namespace

// A message that follows libgd's report of the failed write starts a line
// of its own.
const std::vector<WRITER> &writers()
{
    // Built once on the first call and kept for the life of the program, so the CASE pointers the
    // test takes into it stay valid. Fields run: label, tool, args, inputs, outputs, one_result,
    // replaces, in_place, failures. Labels become gtest parameter names, so each must be unique
    // and use only letters, digits and underscores. In a failures list, the first entry whose
    // suffix ends the output wins. framewatch_F's .jpg entry must therefore precede the CFITSIO
    // entry, whose empty suffix matches anything.
    static const std::vector<WRITER> list = {
        {"rawprep", "rawprep", {"-w", "p_", "a.fit", "b.fit"}, rawprep_inputs,
         {"p_a.fit", "p_b.fit"}, false, true, false, cfitsio_failure},
        {"rawprep_in_place", "rawprep", {"-w", "", "a.fit", "b.fit"}, rawprep_inputs,
         {"a.fit", "b.fit"}, false, true, true, cfitsio_failure},
        {"rawprep_C", "rawprep", {"-C", "RGGB", "-w", "p_", "a.fit", "b.fit"}, rawprep_inputs,
         superpixel_outputs(), false, true, false, cfitsio_failure},
        {"grayingest", "grayingest", {"in.pgm", "out.fit"}, grayingest_inputs, {"out.fit"},
         false, false, false, {{"", 4, "FITSIO status = 106"}}},
        {"reelsplit", "reelsplit", {"in.ser"}, reelsplit_inputs,
         {"rootname_00000.fit", "rootname_00001.fit", "rootname_00002.fit"}, false, false, false,
         cfitsio_failure},
        {"reelview", "reelview", {"in.ser"}, reelview_inputs,
         {"out_00000015.jpg", "out_00000016.jpg", "out_00000017.jpg"}, false, true, false,
         {{"", 4, "\nCould not create JPEG file out_000000"}}},
        {"rasterin", "rasterin", {"in.tif"}, rasterin_inputs,
         {"R_in.tif.fit", "G_in.tif.fit", "B_in.tif.fit"}, false, false, false,
         {{"", 4, "FITSIO status = 106"}}},
        {"tristim", "tristim", {"x.fit", "y.fit", "z.fit"}, tristim_inputs,
         {"R.fit", "G.fit", "B.fit"}, true, false, false, cfitsio_failure},
        {"runblend", "runblend", {"a.tif", "b.tif"}, runblend_inputs,
         {"W0012_a.tif", "W0012_b.tif"}, false, true, false, {{"", 8, "Could not write TIFF W0012_"}}},
        {"stampcap", "stampcap", {"in.tif", "cap.txt", "out.jpg"}, stampcap_inputs,
         {"out.jpg"}, false, true, false, {{"", 1, "\nCould not write output file out.jpg"}}},
        {"platemark", "platemark", {"a.fit", "b.fit"}, platemark_inputs,
         {"a.fit.jpg", "b.fit.jpg"}, false, true, false, {{"", 4, "\nCould not create JPEG file "}}},
        {"framewatch", "framewatch", {"-x", "-n", "1", "f"}, framewatch_inputs,
         {"out_00000000.jpg", "out_00000001.jpg"}, false, true, false,
         {{"", 3, "\nCould not create JPEG file out_0000000"}}},
        {"framewatch_F", "framewatch", {"-x", "-F", "-n", "1", "f"}, framewatch_inputs,
         {"out_00000000.jpg", "max_00000003.fit", "sum_00000003.fit", "out_00000001.jpg",
          "max_00000006.fit", "sum_00000006.fit"},
         false, false, false,
         {{".jpg", 3, "\nCould not create JPEG file out_0000000"}, cfitsio_failure[0]}},
        {"masterframe", "masterframe", {"a.fit", "b.fit", "c.fit"}, masterframe_inputs,
         {"master.fit"}, false, false, false, cfitsio_failure},
        {"masterframe_replace", "masterframe", {"-o", "!master.fit", "a.fit", "b.fit", "c.fit"},
         masterframe_inputs, {"master.fit"}, false, true, false, cfitsio_failure},
    };
    return list;
}

const WRITER &writer(const std::string &label)
{
    for (const WRITER &w : writers())
        if (label == w.label)
            return w;
    // An unknown label records a non-fatal failure but still returns a valid reference, the first
    // writer, so the caller can go on.
    ADD_FAILURE() << "no writer " << label;
    return writers().front();
}

std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    // Keyed by bare file name, rejoined with a slash for reading. Comparing two snapshots
    // therefore compares names and contents together.
    for (const std::string &name : pktest::list_files(dir))
        files[name] = pktest::read_file(dir + "/" + name);
    return files;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    // An empty tail always matches, which is how a FAILURE suffix of "" stands for any output.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The outputs of a run with room on the disk (the shim loaded, no limit),
// each checked as a whole file.
std::vector<std::string> complete_outputs(const WRITER &w)
{
    TempDir dir;
    w.inputs(dir);
    pktest::TOOLRUN run =
        pktest::run_tool(w.tool, w.args, dir.path(), "", pktest::full_disk_env(-1));
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> bytes;
    // One entry is pushed per output name, in w.outputs order, so index k pairs with w.outputs[k].
    // byte_limit and the whole-file check in the test rely on that pairing.
    for (const std::string &name : w.outputs) {
        bytes.push_back(pktest::read_file(dir.file(name)));
        EXPECT_FALSE(bytes.back().empty()) << name << " not written";
        // Only .jpg outputs are decoded here; FITS outputs are checked together by
        // expect_fits_valid over the whole directory.
        bool decodes = !ends_with(name, ".jpg") || pktest::read_jpeg(dir.file(name)).width > 0;
        EXPECT_TRUE(decodes) << name << " does not decode";
    }
    pktest::expect_fits_valid(dir.path());
    return bytes;
}

const char earlier[] = "an earlier result\n";

void prepare(const WRITER &w, const TempDir &dir)
{
    w.inputs(dir);
    // In-place outputs already exist as the inputs. Other replacing tools get the earlier marker
    // under each output name, so the test can see that a failed run left the old file untouched.
    if (w.replaces && !w.in_place)
        for (const std::string &name : w.outputs)
            pktest::write_bytes(dir.file(name), earlier);
}

}  // namespace pkfail
