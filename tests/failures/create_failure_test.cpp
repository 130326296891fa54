// An output that cannot be created: after each tool's own message (or
// CFITSIO's), one line with the name and the system's reason, so the user
// sees what is wrong without guessing from "(already exists?)".
#include <fitsio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/pgm_fixture.h"
#include "support/ser_fixture.h"
#include "support/tiff_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;

// One tool run whose output cannot be created: the arguments, an optional name to block, the
// expected exit status and a text the error output must contain.
struct CASE {
    const char *tool;
    std::vector<std::string> args;
    const char *blocked;  // made a directory first, when not empty
    int status;
    std::string reason;  // a line the report must hold
};

TEST(create_failure_test, the_reason_follows_the_message)
{
    // Each case either writes into nodir/, which does not exist, or finds its output name already
    // taken by a directory; the system's reasons are then "No such file or directory" and "File
    // exists".
    const CASE cases[] = {
        {"rawprep", {"-w", "nodir/", "a.fit"}, "", 105,
         "cannot create nodir/a.fit: No such file or directory\n"},
        {"reelsplit", {"in.ser"}, "rootname_00000.fit", 105,
         "cannot create rootname_00000.fit: File exists\n"},
        {"tristim", {"a.fit", "a.fit", "a.fit"}, "R.fit", 105, "cannot create R.fit: File exists\n"},
        {"grayingest", {"in.pgm", "nodir/out.fit"}, "", 3,
         "Could not open image file nodir/out.fit\nnodir/out.fit: No such file or directory\n"},
        {"rasterin", {"in.tif"}, "R_in.tif.fit", 3,
         "Could not open FITS file R_in.tif.fit\nR_in.tif.fit: File exists\n"},
        {"platemark", {"-w", "nodir/", "a.fit"}, "", 4,
         "Could not create JPEG file nodir/a.fit.jpg\nnodir/a.fit.jpg: No such file or directory\n"},
        {"stampcap", {"in.tif", "cap.txt", "nodir/out.jpg"}, "", 1,
         "Could not open output file nodir/out.jpg\nnodir/out.jpg: No such file or directory\n"},
    };
    // Every case writes all the inputs, so each tool finds its own input whichever case it is.
    for (const CASE &c : cases) {
        TempDir dir;
        // USHORT_IMG comes from fitsio.h, CFITSIO's header.
        pktest::write_fits(dir.file("a.fit"), USHORT_IMG, 4, 4, std::vector<float>(16, 100));
        pktest::write_bytes(dir.file("in.pgm"), pktest::pgm_bytes(2, 2, 255, {1, 2, 3, 4}));
        pktest::write_rgb_tiff(dir.file("in.tif"), 2, 2, {1, 2, 3, 4});
        pktest::write_bytes(dir.file("cap.txt"), "caption\n");
        pktest::SERFIXTURE ser;
        ser.width = ser.height = 2;
        ser.frame_count = 1;
        ser.samples = {1, 2, 3, 4};
        // The one frame gets a single timestamp, the fixture's own date_time.
        ser.timestamps = {ser.date_time};
        pktest::write_ser(dir.file("in.ser"), ser);
        // An empty blocked name means the case relies on nodir/ instead, so no directory is made.
        if (*c.blocked != '\0')
            std::filesystem::create_directory(dir.file(c.blocked));
        pktest::TOOLRUN run = pktest::run_tool(c.tool, c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.tool << "\n" << run.err;
        // The reason may appear anywhere in the error output, since it follows the tool's own
        // message.
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.tool << "\n" << run.err;
    }
}

}  // namespace
