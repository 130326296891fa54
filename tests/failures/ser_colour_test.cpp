// SER videos of three-plane colour frames (RGB and BGR) are refused by both
// SER tools before anything is written; the mosaic and mono identifiers
// still read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ser_fixture.h"
#include "support/tool_runner.h"

namespace {

// 16 frames of 2 x 2, enough for one reelview picture; a 3-plane file
// holds as many bytes as 48 one-plane frames, so its bytes are there too.
pktest::SERFIXTURE colour_video(int colour_id)
{
    pktest::SERFIXTURE ser;
    ser.colour_id = colour_id;
    ser.frame_count = 16;
    ser.samples.assign(16 * 4 * 3, 100);
    for (int f = 0; f < 16; f++)
        ser.timestamps.push_back(ser.date_time + f * 400000LL);
    return ser;
}

TEST(ser_colour_test, three_plane_frames_refused_before_any_output)
{
    for (const char *tool : {"reelsplit", "reelview"}) {
        for (int colour_id : {100, 101}) {
            SCOPED_TRACE(std::string(tool) + " colour " + std::to_string(colour_id));
            pktest::TempDir dir;
            pktest::write_ser(dir.file("in.ser"), colour_video(colour_id));
            pktest::TOOLRUN run = pktest::run_tool(tool, {"in.ser"}, dir.path());
            EXPECT_EQ(run.status, 2);
            std::string id = std::to_string(colour_id);
            EXPECT_EQ(run.err, "Unsupported SER colour format " + id + " in in.ser\n");
            EXPECT_EQ(pktest::list_files(dir.path()), std::vector<std::string>{"in.ser"});
        }
    }
}

TEST(ser_colour_test, mono_and_mosaic_identifiers_still_read)
{
    struct TOOLOUT {
        const char *tool;
        const char *first_output;
    } tools[] = {{"reelsplit", "rootname_00000.fit"}, {"reelview", "out_00000015.jpg"}};
    for (const TOOLOUT &t : tools) {
        for (int colour_id : {0, 8, 19}) {  // mono, RGGB, BGGR
            SCOPED_TRACE(std::string(t.tool) + " colour " + std::to_string(colour_id));
            pktest::TempDir dir;
            pktest::SERFIXTURE ser = colour_video(colour_id);
            ser.samples.resize(16 * 4);
            pktest::write_ser(dir.file("in.ser"), ser);
            pktest::TOOLRUN run = pktest::run_tool(t.tool, {"in.ser"}, dir.path());
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_FALSE(pktest::read_file(dir.file(t.first_output)).empty());
        }
    }
}

}  // namespace
