/*
 * Plate-solves a star list by running an outside solver program in a private scratch directory.
 * solve_stars makes the directory and writes the star table into it. When index directories are
 * given, it also writes a configuration that replaces req->config. It then builds the command line
 * with solver_arguments and runs it with a timeout and a log file. read_outcome judges the run and
 * the solver's files, filling either the solution or a reason. The directory is removed once the
 * outcome is read. A solver that fails still returns 0 with a reason; -1 means the inputs could
 * not be prepared.
 */
#include "solve/solver.h"

#include <fitsio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "imgcore/program.h"

namespace {

// The names the solver is given and writes, inside the scratch directory.
const char STAR_TABLE[] = "stars.xyls";
// Written only when req->index_dirs is non-empty; it then replaces req->config on the command
// line.
const char CONFIG_FILE[] = "index.cfg";
// run_program writes the solver's output here; last_message and solved_index_file read it back
// afterwards.
const char LOG_FILE[] = "solver.log";

// Ten significant digits in the shortest form, e.g. 12.3456789012 gives "12.3456789", so arguments
// stay short without losing useful precision.
std::string number(double v)
{
    char text[40];
    snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// The star list as the solver reads it: FITS pixels (1 added to plane
// coordinates), brightest first, the image size in the header.
int write_star_table(const std::string &path, const SOLVEREQUEST *req)
{
    fitsfile *f = nullptr;
    int status = 0;
    char *ttype[] = {(char *)"X", (char *)"Y", (char *)"FLUX"};
    char *tform[] = {(char *)"1D", (char *)"1D", (char *)"1E"};
    std::vector<double> x, y;
    std::vector<float> flux;
    // Plane coordinates start at 0 and FITS pixels at 1: a star at (0, 0) is written as (1, 1).
    for (long i = 0; i < req->nstars; i++) {
        x.push_back(req->stars[i].x + 1);
        y.push_back(req->stars[i].y + 1);
        flux.push_back((float)req->stars[i].flux);
    }
    long w = req->width, h = req->height;
    // Each CFITSIO call does nothing once status is non-zero, so the first failure is the one
    // returned.
    ffdkinit(&f, path.c_str(), &status);
    ffcrtb(f, BINARY_TBL, req->nstars, 3, ttype, tform, nullptr, "STARS", &status);
    ffpky(f, TLONG, "IMAGEW", &w, "image width, pixels", &status);
    ffpky(f, TLONG, "IMAGEH", &h, "image height, pixels", &status);
    // With no stars, the table is still written with zero rows and the size keys.
    if (req->nstars > 0) {
        ffpcl(f, TDOUBLE, 1, 1, 1, req->nstars, x.data(), &status);
        ffpcl(f, TDOUBLE, 2, 1, 1, req->nstars, y.data(), &status);
        ffpcl(f, TFLOAT, 3, 1, 1, req->nstars, flux.data(), &status);
    }
    // The close's own error is reported only when nothing failed earlier.
    if (f != nullptr) {
        int s = status;
        ffclos(f, &s);
        status = status ? status : s;
    }
    // Clears CFITSIO's message stack so stale messages do not accumulate across calls.
    ffcmsg();
    return status;
}

int write_config(const std::string &path, const std::vector<std::string> &dirs)
{
    std::ofstream out(path);
    for (const std::string &d : dirs)
        out << "add_path " << d << "\n";
    out << "autoindex\n";
    out.close();
    // The stream state after close covers every write and the close, so any failure gives -1.
    return out ? 0 : -1;
}

// The first argument is the program name; the star table is the last argument, given without a
// directory.
std::vector<std::string> solver_arguments(const SOLVEREQUEST *req, const std::string &scratch,
                                          const std::string &config)
{
    // A tweak of order 1 refines the linear solution with every matched
    // star and adds no distortion terms.
    int tweak = req->sip_order >= 2 ? req->sip_order : 1;
    std::vector<std::string> a = {
        req->solver, "--no-plots", "--overwrite", "--dir", scratch, "--temp-dir", scratch,
        "--new-fits", "none", "--index-xyls", "none", "--rdls", "none",
        "--x-column", "X", "--y-column", "Y", "--sort-column", "FLUX",
        "--width", std::to_string(req->width), "--height", std::to_string(req->height),
        "--crpix-center", "--tweak-order", std::to_string(tweak),
        // Its own limit, kept or not, ends a hopeless search before ours.
        "--cpulimit", std::to_string((long)std::ceil(std::max(1.0, req->timeout))),
    };
    const SOLVEHINTS &h = req->hints;
    if (h.has_position) {
        for (const std::string &s : {std::string("--ra"), number(h.ra), std::string("--dec"),
                                     number(h.dec), std::string("--radius"), number(h.radius)})
            a.push_back(s);
    }
    if (h.has_scale) {
        double low, high;
        // The request's scale hint is passed as the low and high bounds that scale_bounds returns.
        scale_bounds(&h, &low, &high);
        for (const std::string &s : {std::string("--scale-units"), std::string("arcsecperpix"),
                                     std::string("--scale-low"), number(low),
                                     std::string("--scale-high"), number(high)})
            a.push_back(s);
    }
    // An empty config adds no --config flag, so the solver uses its own default.
    if (!config.empty()) {
        a.push_back("--config");
        a.push_back(config);
    }
    a.push_back(STAR_TABLE);
    return a;
}

bool file_exists(const std::string &path)
{
    // An existing file that cannot be opened for reading counts as absent.
    FILE *f = fopen(path.c_str(), "rb");
    if (f != nullptr)
        fclose(f);
    return f != nullptr;
}

// A line of the solver's plumbing rather than of what went wrong: a source
// location ("ioutils.c:568:..."), the command that failed, a rule, a link.
bool is_plumbing(const std::string &line)
{
    // Every occurrence is tried, so "x.c:y" earlier in the line does not hide a later
    // "ioutils.c:568".
    for (size_t at = line.find(".c:"); at != std::string::npos; at = line.find(".c:", at + 1))
        if (at + 3 < line.size() && isdigit((unsigned char)line[at + 3]))
            return true;
    // The line must not be empty because line[0] is read; last_message only passes trimmed lines
    // that hold text.
    return line.find_first_not_of('-') == std::string::npos || line.rfind("See http", 0) == 0 ||
           line.rfind("Command that failed", 0) == 0 || line[0] == '/';
}

// The last line of the solver's log that says what went wrong (the last
// line with text when none does), printable and cut to a length a message
// can carry.
std::string last_message(const std::string &log)
{
    // When the log cannot be opened, nothing is read and "" is returned.
    std::ifstream in(log);
    std::string line, last, last_any;
    while (std::getline(in, line)) {
        std::string clean;
        // Tabs, carriage returns and bytes outside printable ASCII are dropped before trimming.
        for (char c : line)
            if (c >= 32 && c < 127)
                clean += c;
        size_t start = clean.find_first_not_of(' '), end = clean.find_last_not_of(' ');
        if (start == std::string::npos)
            continue;
        clean = clean.substr(start, end - start + 1);
        last_any = clean;
        if (!is_plumbing(clean))
            last = clean;
    }
    if (last.empty())
        last = last_any;
    // The result is at most 203 characters: 200 plus "...".
    return last.size() > 200 ? last.substr(0, 200) + "..." : last;
}

// The index file the log names: "Field 1: solved with index <name>."
std::string solved_index_file(const std::string &log)
{
    std::ifstream in(log);
    std::string line;
    const std::string mark = "solved with index ";
    while (std::getline(in, line)) {
        size_t at = line.find(mark);
        if (at == std::string::npos)
            continue;
        // The first line with the mark wins: "... solved with index foo.fits." leaves "foo.fits"
        // after trailing dots, spaces and carriage returns are stripped.
        std::string name = line.substr(at + mark.size());
        while (!name.empty() && (name.back() == '.' || name.back() == ' ' || name.back() == '\r'))
            name.pop_back();
        std::string clean;
        for (char c : name)
            if (c > 32 && c < 127)
                clean += c;
        // Spaces and control characters are dropped as well, and the name is cut to 120
        // characters.
        return clean.substr(0, 120);
    }
    return "";
}

bool read_double(fitsfile *f, const char *key, double *v)
{
    int status = 0;
    ffgkyd(f, key, v, nullptr, &status);
    // False when the key is missing, unreadable or not finite.
    return status == 0 && std::isfinite(*v);
}

// The coefficients prefix_p_q, p + q <= order, that the header holds.
void read_sip(fitsfile *f, const char *prefix, int order, std::vector<SIPTERM> &terms)
{
    // Triangular: order 2 tries 6 keys, (0,0) (0,1) (0,2) (1,0) (1,1) (2,0); keys the header lacks
    // are skipped.
    for (int p = 0; p <= order; p++)
        for (int q = 0; p + q <= order; q++) {
            std::string key = std::string(prefix) + "_" + std::to_string(p) + "_" + std::to_string(q);
            double v = 0;
            if (read_double(f, key.c_str(), &v))
                terms.push_back(SIPTERM{key, v});
        }
}

// "Git revision 0.93" among the solver's HISTORY records.
std::string solver_version(fitsfile *f)
{
    int nkeys = 0, status = 0;
    ffghsp(f, &nkeys, nullptr, &status);
    // Records are numbered from 1; a read error ends the scan.
    for (int k = 1; k <= nkeys && status == 0; k++) {
        char card[FLEN_CARD] = "";
        ffgrec(f, k, card, &status);
        const char *mark = strstr(card, "Git revision ");
        // Only the first HISTORY card carrying the mark is used; the text after the mark becomes
        // the version.
        if (strncmp(card, "HISTORY", 7) == 0 && mark != nullptr) {
            std::string v = mark + strlen("Git revision ");
            while (!v.empty() && v.back() == ' ')
                v.pop_back();
            return v;
        }
    }
    return "";
}

// The WCS file the solver wrote: a header of the solution's keywords.
bool read_wcs_file(const std::string &path, int sip_order, SOLUTION *sol)
{
    fitsfile *f = nullptr;
    int status = 0;
    // On open failure sol is untouched.
    if (ffdkopn(&f, path.c_str(), READONLY, &status) != 0) {
        ffcmsg();
        return false;
    }
    // Evaluation stops at the first missing key, but the values read before it stay in sol.
    bool ok = read_double(f, "CRVAL1", &sol->crval[0]) && read_double(f, "CRVAL2", &sol->crval[1]) &&
              read_double(f, "CRPIX1", &sol->crpix[0]) && read_double(f, "CRPIX2", &sol->crpix[1]) &&
              read_double(f, "CD1_1", &sol->cd[0][0]) && read_double(f, "CD1_2", &sol->cd[0][1]) &&
              read_double(f, "CD2_1", &sol->cd[1][0]) && read_double(f, "CD2_2", &sol->cd[1][1]);
    // SIP terms are read only when asked for and both header orders lie in 1..9; otherwise
    // sip_order stays 0. A, B, AP and BP all go into one list, told apart by their keys.
    if (ok && sip_order >= 2) {
        double a = 0, ap = 0;
        if (read_double(f, "A_ORDER", &a) && read_double(f, "AP_ORDER", &ap) && a >= 1 && a <= 9 &&
            ap >= 1 && ap <= 9) {
            sol->sip_order = (int)a;
            sol->sip_inverse_order = (int)ap;
            read_sip(f, "A", sol->sip_order, sol->sip);
            read_sip(f, "B", sol->sip_order, sol->sip);
            read_sip(f, "AP", sol->sip_inverse_order, sol->sip);
            read_sip(f, "BP", sol->sip_inverse_order, sol->sip);
        }
    }
    // The version is read even when the linear solution is incomplete.
    sol->solver_version = solver_version(f);
    int s = 0;
    ffclos(f, &s);
    ffcmsg();
    return ok;
}

// The rows of the first table of path, or -1.
long table_rows(const std::string &path)
{
    fitsfile *f = nullptr;
    int status = 0, type = 0;
    long rows = -1;
    // The table is the second HDU, the first extension; any failure along the way gives -1.
    if (ffdkopn(&f, path.c_str(), READONLY, &status) == 0 && ffmahd(f, 2, &type, &status) == 0 &&
        ffgnrw(f, &rows, &status) != 0)
        rows = -1;
    if (f != nullptr) {
        int s = 0;
        ffclos(f, &s);
    }
    ffcmsg();
    return status == 0 ? rows : -1;
}

// The id of the index that matched, from the solver's match file.
long matched_index_id(const std::string &path)
{
    fitsfile *f = nullptr;
    int status = 0, type = 0, col = 0;
    long id = -1;
    // Reads row 1 of INDEXID; a null cell reads as -1.
    if (ffdkopn(&f, path.c_str(), READONLY, &status) == 0 && ffmahd(f, 2, &type, &status) == 0 &&
        ffgcno(f, CASEINSEN, (char *)"INDEXID", &col, &status) == 0) {
        long nul = -1;
        int anynul = 0;
        ffgcv(f, TLONG, col, 1, 1, 1, &nul, &id, &anynul, &status);
    }
    if (f != nullptr) {
        int s = 0;
        ffclos(f, &s);
    }
    ffcmsg();
    return status == 0 ? id : -1;
}

std::string index_text(long id, const std::string &file)
{
    // For example: id 5 with "f" gives "5 (f)", id 5 with "" gives "5", and id -1 gives the file
    // name alone.
    if (id < 0)
        return file;
    std::string t = std::to_string(id);
    return file.empty() ? t : t + " (" + file + ")";
}

// What the solver's run and files say, into sol.
void read_outcome(const SOLVEREQUEST *req, const std::string &dir, const PROGRAMRUN &run,
                  SOLUTION *sol)
{
    const std::string log = dir + "/" + LOG_FILE, name = req->solver;
    // The order matters: run failures are checked before the solver's files, and only the last
    // branch sets solved.
    if (run.end == PROGRAM_TIMED_OUT) {
        sol->reason = name + " did not finish within " + number(req->timeout) + " s";
    } else if (run.end == PROGRAM_NOT_STARTED) {
        sol->reason = "cannot run " + name + ": " + program_end_text(run);
    } else if (run.end != PROGRAM_EXITED || run.status != 0) {
        // The log's last meaningful line is appended so the reason says what the solver itself
        // reported.
        std::string last = last_message(log);
        sol->reason = name + " failed (" + program_end_text(run) + ")" +
                      (last.empty() ? "" : ": " + last);
    } else if (!file_exists(dir + "/stars.solved")) {
        sol->reason = name + " found no solution for " + std::to_string(req->nstars) + " stars";
    } else if (!read_wcs_file(dir + "/stars.wcs", req->sip_order, sol)) {
        sol->reason = name + " reported a solution but wrote no readable WCS";
    } else {
        sol->solved = true;
        // Stays -1 when the correspondence file is missing or unreadable.
        sol->matched = table_rows(dir + "/stars.corr");
        sol->index = index_text(matched_index_id(dir + "/stars.match"), solved_index_file(log));
    }
}

}  // namespace

int solve_stars(const SOLVEREQUEST *req, SOLUTION *sol)
{
    *sol = SOLUTION{};
    SCRATCHDIR scratch;
    if (make_scratch_dir(&scratch, "platesolve") != 0) {
        sol->reason = std::string("cannot make a scratch directory: ") + strerror(errno);
        return -1;
    }
    // req->config is used unless index directories replace it below.
    std::string config = req->config;
    int result = 0;
    if (write_star_table(scratch.path + "/" + STAR_TABLE, req) != 0) {
        sol->reason = "cannot write the star list into " + scratch.path;
        result = -1;
    } else if (!req->index_dirs.empty()) {
        config = scratch.path + "/" + CONFIG_FILE;
        if (write_config(config, req->index_dirs) != 0) {
            sol->reason = "cannot write the index configuration into " + scratch.path;
            result = -1;
        }
    }
    // The solver runs only when every input file was written; the run time is recorded before the
    // outcome is read.
    if (result == 0) {
        PROGRAMRUN run = run_program(solver_arguments(req, scratch.path, config), scratch.path,
                                     scratch.path + "/" + LOG_FILE, req->timeout);
        sol->seconds = run.seconds;
        read_outcome(req, scratch.path, run, sol);
    }
    // Removed only after read_outcome, which reads the solver's files inside this directory.
    remove_scratch_dir(&scratch);
    return result;
}
