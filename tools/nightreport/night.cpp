/*
 * Gathers a night directory into a NIGHT. find_frames lists the FITS frames, by path and name and
 * sorted by name, from cal/ when that directory exists. read_side_files then adds what other tools
 * left beside them: a picture per frame, pointing.dat's records, framewatch's pictures paired with
 * its Dump lines, and lightcurve/'s plots and tables. frame_hours measures from the earliest
 * finite jd of all frames, so its hours mean something only once the frames' header times are
 * filled in.
 */
#include "night.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool is_fits_name(const std::string &name)
{
    for (const char *ext : {".fit", ".fits", ".fts"}) {
        size_t n = strlen(ext);
        // The name must be longer than the extension, so a file called just ".fit" is skipped; the
        // match is case-sensitive, so "A.FIT" is not taken.
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0)
            return true;
    }
    return false;
}

// The regular files of dir, sorted by name; empty when dir is none.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overloads, a missing or unopenable directory gives an empty list instead
    // of an exception.
    if (!fs::is_directory(dir, ec))
        return names;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec))
            names.push_back(e.path().filename().string());
    // Byte order, so "f10.fit" sorts before "f9.fit"; find_frames adds the frames in this order.
    std::sort(names.begin(), names.end());
    return names;
}

bool ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string stem_of(const std::string &name)
{
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// mapper's records: "... ; H dRA dDec frame" after its two fixed lines.
void read_pointing(NIGHT *night)
{
    std::ifstream in(night->dir + "/pointing.dat");
    std::string line;
    // n counts every line, so the first two are skipped whatever they hold; a later line needs a
    // ';' and four fields after it, the last a single word, or it is dropped.
    for (int n = 0; std::getline(in, line); n++) {
        size_t semi = line.find(';');
        if (n < 2 || semi == std::string::npos)
            continue;
        std::istringstream rest(line.substr(semi + 1));
        POINTRECORD r{};
        if (rest >> r.hour_angle >> r.dra >> r.ddec >> r.frame)
            night->pointing.push_back(r);
    }
}

// framewatch numbers its pictures out_%08d.jpg in dump order and prints
// "Dump <frame line>" for each; any text file beside them that holds such
// lines is taken as its output.
void read_dumps(NIGHT *night)
{
    std::string dir = night->dir + "/framewatch";
    std::vector<std::string> lines;
    for (const std::string &name : files_in(dir)) {
        // Every other file here is scanned in name order, and all their Dump lines are joined into
        // one list.
        if (ends_with(name, ".jpg") || ends_with(name, ".fit"))
            continue;
        std::ifstream in(dir + "/" + name);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Dump ", 0) == 0)
                lines.push_back(line.substr(5));
    }
    for (const std::string &name : files_in(dir)) {
        unsigned k = 0;
        char tail = 0;
        // 16 is "out_", eight digits and ".jpg", and the tail check rejects any other last letter;
        // k indexes the Dump lines from zero, so out_00000002.jpg takes the third line, and a
        // picture past the last line gets an empty one.
        if (name.size() != 16 || sscanf(name.c_str(), "out_%8u.jp%c", &k, &tail) != 2 || tail != 'g')
            continue;
        night->dumps.push_back(DUMP{dir + "/" + name, k < lines.size() ? lines[k] : ""});
    }
}

}  // namespace

bool find_frames(const std::string &dir, std::vector<FRAME> *frames, std::string *why)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        *why = "is not a directory";
        return false;
    }
    // A cal/ directory wins even when it holds no FITS file, which leaves the list empty.
    std::string from = fs::is_directory(dir + "/cal", ec) ? "cal/" : "";
    for (const std::string &name : files_in(dir + "/" + from)) {
        if (!is_fits_name(name))
            continue;
        FRAME f;
        f.path = dir + "/" + from + name;
        f.name = name;
        frames->push_back(f);
    }
    return true;
}

void read_side_files(NIGHT *night)
{
    std::error_code ec;
    for (FRAME &f : night->frames) {
        // Tried in this order, and the first existing file is kept because later candidates are
        // skipped once picture is set: for m31.fit that is jpeg/m31.fit.jpg, pictures/m31.fit.jpg,
        // then pictures/m31.jpg.
        for (std::string p : {night->dir + "/jpeg/" + f.name + ".jpg",
                              night->dir + "/pictures/" + f.name + ".jpg",
                              night->dir + "/pictures/" + stem_of(f.name) + ".jpg"})
            if (f.picture.empty() && fs::is_regular_file(p, ec))
                f.picture = p;
    }
    read_pointing(night);
    read_dumps(night);
    std::string lc = night->dir + "/lightcurve";
    for (const std::string &name : files_in(lc)) {
        if (ends_with(name, ".png") || ends_with(name, ".svg"))
            night->lightcurve_plots.push_back(lc + "/" + name);
        else if (ends_with(name, ".csv"))
            night->lightcurve_tables.push_back(lc + "/" + name);
    }
}

double frame_hours(const NIGHT &night, const FRAME &f)
{
    double first = INFINITY;
    for (const FRAME &g : night.frames)
        if (std::isfinite(g.jd))
            first = std::min(first, g.jd);
    if (!std::isfinite(f.jd) || !std::isfinite(first))
        return std::nan("");
    // Julian Days start at noon, so this is 0h UTC of the first frame's date: first = 2460000.8
    // gives midnight 2460000.5, and a frame at 2460001.1 gives 14.4 hours; after the next midnight
    // the hours pass 24 rather than wrapping.
    double midnight = std::floor(first - 0.5) + 0.5;  // 0h UTC of that date
    return (f.jd - midnight) * 24.0;
}
