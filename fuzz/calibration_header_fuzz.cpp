// The calibration's readers of outside input on arbitrary bytes: the bytes
// as a section text and an overscan mode (the -V, -t and -O options), and
// as a frame whose header gives BIASSEC, TRIMSEC, DATASEC, EXPTIME and the
// sensor temperature, whose overscan strip is read, and which a dark
// library directory holds. A section found lies inside the frame, levels
// are finite, and a library entry has an exposure above 0.
#include <fitsio.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fits_input.h"
#include "fuzz_input.h"
#include "imgcore/calibrate.h"

namespace {

void parse_texts(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size < 200 ? size : 200);
    text = text.c_str();  // up to a NUL, as an option's text ends
    SECTION s{};
    if (parse_section(text.c_str(), &s) == 0) {
        // What is read is written back in the form it is read again.
        SECTION again{};
        if (parse_section(section_text(&s).c_str(), &again) != 0 || again.x1 != s.x1 ||
            again.x2 != s.x2 || again.y1 != s.y1 || again.y2 != s.y2)
            abort();
    }
    int mode = parse_overscan_mode(text.c_str());
    if (mode != -3 && mode != OVERSCAN_MEDIAN && !(mode >= 0 && mode <= OVERSCAN_DEGREE_MAX))
        abort();
}

// The header's sections for a frame of naxes pixels, and the overscan
// levels of its strip when it has one (frames of at most 65536 pixels, so
// that one input stays fast).
void check_sections(fitsfile *f, const long naxes[2])
{
    static const char *const strip_keys[] = {"BIASSEC"};
    static const char *const trim_keys[] = {"TRIMSEC", "DATASEC"};
    SECTION strip{}, trim{};
    std::string source, problem;
    int found = find_frame_section(f, "input", naxes, nullptr, "-V", strip_keys, 1, &strip,
                                   &source, &problem);
    if (found == 0 && check_section(&strip, naxes) != SECTION_INSIDE)
        abort();
    if (found == -1 && problem.empty())
        abort();
    if (find_frame_section(f, "input", naxes, nullptr, "-t", trim_keys, 2, &trim, &source,
                           &problem) == 0 &&
        check_section(&trim, naxes) != SECTION_INSIDE)
        abort();
    if (found != 0 || naxes[0] * naxes[1] > (1L << 16))
        return;
    long lines = overscan_by_row(&strip) ? naxes[1] : naxes[0];
    std::vector<double> levels(lines);
    for (int degree = OVERSCAN_MEDIAN; degree <= 2; degree++) {
        int status = 0;
        if (read_overscan_levels(f, naxes, &strip, degree, levels.data(), &status) != 0)
            continue;
        for (double v : levels)
            if (!std::isfinite(v))
                abort();
    }
}

void check_exposure(fitsfile *f)
{
    double seconds = NAN;
    int usable = read_exposure(f, &seconds);
    if (usable == EXPOSURE_USABLE && !(std::isfinite(seconds) && seconds >= 0))
        abort();
    double t = frame_temperature(f);
    if (std::isnan(t))
        abort();
    (void)is_bias_subtracted(f);
}

// A scratch directory holding one link, removed with the process.
struct LIBRARY_DIR {
    std::string dir, link;
    LIBRARY_DIR()
    {
        char pattern[] = "/tmp/pk-fuzz-darks-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            dir = pattern;
            link = dir + "/master.fit";
        }
    }
    ~LIBRARY_DIR()
    {
        if (!dir.empty()) {
            unlink(link.c_str());
            rmdir(dir.c_str());
        }
    }
};

// The input as the one master of a dark library directory.
void check_library(const char *name)
{
    static LIBRARY_DIR library;
    const std::string &dir = library.dir;
    if (dir.empty())
        return;
    unlink(library.link.c_str());
    if (symlink(name, library.link.c_str()) != 0)
        return;
    std::vector<DARK_ENTRY> entries;
    std::vector<std::string> skipped;
    if (read_dark_library(dir.c_str(), &entries, &skipped) != 0)
        return;
    if (entries.size() + skipped.size() != 1)
        abort();
    for (const DARK_ENTRY &e : entries)
        if (!(e.exptime > 0 && std::isfinite(e.exptime)))
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    parse_texts(data, size);
    pkfuzz::FITSINPUT input(data, size);
    if (input.f() == nullptr)
        return 0;
    int status = 0, naxis = 0;
    long naxes[2] = {0, 0};
    if (ffgidm(input.f(), &naxis, &status) == 0 && naxis == 2 &&
        ffgisz(input.f(), 2, naxes, &status) == 0 && naxes[0] > 0 && naxes[1] > 0)
        check_sections(input.f(), naxes);
    check_exposure(input.f());
    check_library(pkfuzz::input_file(data, size));
    return 0;
}
