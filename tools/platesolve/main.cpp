// platesolve: gives every frame named on the command line a checked plate
// solution. The suite finds the stars itself and hands astrometry.net's
// solve-field only their list, hinted with where the mount pointed and the
// camera's pixel scale; the solution is read back through WCSLIB and
// written into the frame (or a copy of it), which appears whole or not at
// all. A frame that is not solved is left as it was, and the run goes on.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "imgcore/cli.h"
#include "imgcore/program.h"
#include "solve/frame.h"
#include "solve/hints.h"
#include "solve/solver.h"
#include "stars/stars.h"

// Settings, set from the command line.
static const char *ra_text = nullptr;   // -r: overrides the header's position
static const char *dec_text = nullptr;  // -d
static double radius = 2.0;             // -R degrees
static double scale = 0;                // -s arcseconds per pixel; 0: the header's
static double tolerance = 10.0;         // -s ...,percent
static int sip_order = 0;               // -S
static double timeout = 30.0;           // -t seconds of wall clock per frame
static const char *outdir = nullptr;    // -o: write copies there instead of in place
static std::vector<std::string> index_dirs;  // -I
static const char *config = nullptr;    // -c

// The solver, looked up in PATH.
static const char SOLVER[] = "solve-field";
// The brightest stars handed to the solver: enough to match and verify on
// any field the index files solve, few enough to keep its verification fast.
static const long MAX_STARS = 300;
// Fewer stars than a quadrangle of the index has cannot be solved.
static const long MIN_STARS = 4;

// Exit statuses beyond 0 (every frame solved) and 1 (usage).
enum { EXIT_UNSOLVED = 2, EXIT_NO_SOLVER = 3 };

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: platesolve [-r ra -d dec] [-R radius] [-s scale[,percent]] [-S order] "
                "[-t seconds] [-o dir] [-I dir]... [-c config] [-k] frames\n");
    fprintf(to, "-r ra\tright ascension of the field: degrees, or hours as h:m:s "
                "(default: OBJCTRA or RA of the header)\n");
    fprintf(to, "-d dec\tdeclination: degrees, or d:m:s (default: OBJCTDEC or DEC)\n");
    fprintf(to, "-R radius\tthe field centre lies within this many degrees of the position (2)\n");
    fprintf(to, "-s scale[,percent]\tarcseconds per pixel, within percent either way (10) "
                "(default: from FOCALLEN, XPIXSZ and XBINNING)\n");
    fprintf(to, "-S order\talso fit SIP distortion terms of this order, 2 to 9 (none)\n");
    fprintf(to, "-t seconds\tgive the solver at most this long for a frame (30)\n");
    fprintf(to, "-o dir\twrite the solved frames into dir instead of in place\n");
    fprintf(to, "-I dir\tthe index files of dir instead of the installed ones (repeatable)\n");
    fprintf(to, "-c config\tan astrometry.net configuration file naming the index files\n");
    fprintf(to, "-k\tgo on after a frame that fails (always so)\n");
    fprintf(to, "A frame without position and scale is solved blind\n");
}

[[noreturn]] static void usage_exit(const char *message)
{
    if (message != nullptr)
        fprintf(stderr, "%s\n", message);
    print_usage(stderr);
    exit(1);
}

// ---- command line ------------------------------------------------------

// A finite number, the whole text, within [low, high]; otherwise the run
// ends with the message.
static double number_in(const char *text, double low, double high, const char *message)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < low || v > high)
        usage_exit(message);
    return v;
}

// "scale" or "scale,percent".
static void set_scale(const char *text)
{
    std::string s = text;
    size_t comma = s.find(',');
    const char *message = "Scale must be arcseconds per pixel above 0, with a tolerance of 0 to "
                          "90 percent: -s 1.5 or -s 1.5,5";
    scale = number_in(s.substr(0, comma).c_str(), 1e-6, 1e6, message);
    if (scale <= 0)
        usage_exit(message);
    if (comma != std::string::npos)
        tolerance = number_in(s.c_str() + comma + 1, 0, 90, message);
}

static void set_sip_order(const char *text)
{
    double v = number_in(text, 2, 9, "SIP order must be a whole number from 2 to 9");
    if (v != std::floor(v))
        usage_exit("SIP order must be a whole number from 2 to 9");
    sip_order = (int)v;
}

static bool is_directory(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The absolute name of path: the solver runs in its scratch directory.
static std::string absolute(const char *path)
{
    char *real = realpath(path, nullptr);
    std::string name = real != nullptr ? real : path;
    free(real);
    return name;
}

// A directory the solver's configuration can name: it exists and its name
// fits on one line.
static void add_index_dir(const char *dir)
{
    if (!is_directory(dir))
        usage_exit((std::string("Index directory ") + dir + " is not a directory").c_str());
    std::string name = absolute(dir);
    if (name.find_first_of("\r\n") != std::string::npos)
        usage_exit("An index directory's name cannot hold a line break");
    index_dirs.push_back(name);
}

static void check_settings()
{
    if ((ra_text == nullptr) != (dec_text == nullptr))
        usage_exit("-r and -d go together");
    double v = 0;
    if (ra_text != nullptr && parse_ra(ra_text, false, &v) != 0)
        usage_exit("Right ascension must be degrees (0 to 360) or hours as h:m:s");
    if (dec_text != nullptr && parse_dec(dec_text, &v) != 0)
        usage_exit("Declination must be degrees (-90 to 90) or d:m:s");
    if (config != nullptr && !index_dirs.empty())
        usage_exit("-c and -I cannot be used together");
    if (config != nullptr && access(config, R_OK) != 0)
        usage_exit((std::string("Cannot read the configuration ") + config).c_str());
    if (outdir != nullptr && !is_directory(outdir))
        usage_exit((std::string("Output directory ") + outdir + " is not a directory").c_str());
}

// Walks the options; returns the index of the first frame.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "platesolve", print_usage))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "r:d:R:s:S:t:o:I:c:k")) != -1) {
        switch (c) {
        case 'r': ra_text = optarg; break;
        case 'd': dec_text = optarg; break;
        case 'R': radius = number_in(optarg, 1e-3, 180, "Radius must be 0.001 to 180 degrees"); break;
        case 's': set_scale(optarg); break;
        case 'S': set_sip_order(optarg); break;
        case 't': timeout = number_in(optarg, 1, 86400, "Time-out must be 1 to 86400 seconds"); break;
        case 'o': outdir = optarg; break;
        case 'I': add_index_dir(optarg); break;
        case 'c': config = optarg; break;
        case 'k': break;
        default: usage_exit(nullptr);
        }
    }
    check_settings();
    if (optind >= argc)
        usage_exit("No frames given");
    return optind;
}

// ---- one frame ---------------------------------------------------------

struct RESULT {
    bool solved = false;
    std::string reason;
    SOLUTION sol;
};

// The command line's hints replace the header's.
static void apply_overrides(SOLVEHINTS *h)
{
    if (ra_text != nullptr) {
        parse_ra(ra_text, false, &h->ra);
        parse_dec(dec_text, &h->dec);
        h->has_position = true;
        h->position_from = "-r/-d";
    }
    h->radius = radius;
    if (scale > 0) {
        h->has_scale = true;
        h->scale = scale;
        h->scale_from = "-s";
    }
    h->tolerance = tolerance;
}

static bool find_frame_stars(const SOLVEFRAME &frame, STARLIST *stars, std::string *why)
{
    STARFIND how = default_starfind();
    how.saturation = frame.saturation;
    how.max_stars = MAX_STARS;
    int r = find_stars(frame.plane, frame.naxes, &how, stars);
    if (r != 0) {
        *why = std::string("star detection failed: ") + find_stars_error(r);
        return false;
    }
    if (stars->n < MIN_STARS) {
        *why = "only " + std::to_string(stars->n) + " stars found, at least " +
               std::to_string(MIN_STARS) + " are needed";
        return false;
    }
    return true;
}

static SOLVEREQUEST solve_request(const SOLVEFRAME &frame, const STARLIST &stars)
{
    SOLVEREQUEST req;
    req.stars = stars.stars;
    req.nstars = stars.n;
    req.width = frame.naxes[0];
    req.height = frame.naxes[1];
    req.hints = frame.hints;
    req.sip_order = sip_order;
    req.timeout = timeout;
    req.solver = SOLVER;
    req.config = config != nullptr ? absolute(config) : "";
    req.index_dirs = index_dirs;
    return req;
}

static std::string hint_text(const SOLVEHINTS &h)
{
    if (!h.has_position && !h.has_scale)
        return "solved blind";
    std::string t = "hints:";
    if (h.has_position)
        t += " position from " + h.position_from;
    if (h.has_scale)
        t += std::string(h.has_position ? "," : "") + " scale from " + h.scale_from;
    return t;
}

static std::vector<std::string> history_of(const SOLUTION &sol, const STARLIST &stars,
                                           const SOLVEHINTS &h)
{
    std::string by = "platesolve: solved by solve-field";
    if (!sol.solver_version.empty())
        by += " " + sol.solver_version;
    if (!sol.index.empty())
        by += " with index " + sol.index;
    std::string matched = "platesolve: " + std::to_string(sol.matched) + " of " +
                          std::to_string(stars.n) + " stars matched; " + hint_text(h);
    return {by, matched};
}

static std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the solved frame goes: into -o's directory, or onto the frame
// itself (a symbolic link keeps pointing at it).
static std::string target_of(const char *name)
{
    if (outdir != nullptr)
        return std::string(outdir) + "/" + base_name(name);
    char *real = realpath(name, nullptr);
    std::string target = real != nullptr ? real : name;
    free(real);
    return target;
}

static RESULT solve_frame(const char *name, std::set<std::string> &written)
{
    RESULT res;
    if (is_compressed_file(name)) {
        res.reason = "a compressed file cannot take a solution: uncompress it first";
        return res;
    }
    SOLVEFRAME frame;
    if (read_solve_frame(name, &frame, &res.reason) != 0)
        return res;
    apply_overrides(&frame.hints);
    STARLIST stars{};
    bool found = find_frame_stars(frame, &stars, &res.reason);
    std::string target = target_of(name);
    if (found && written.count(target) != 0) {
        res.reason = "a frame of the same name was already written to " + target;
        found = false;
    }
    if (found) {
        SOLVEREQUEST req = solve_request(frame, stars);
        solve_stars(&req, &res.sol);
        if (!res.sol.solved)
            res.reason = res.sol.reason;
        else if (write_solved_frame(name, &frame, target.c_str(), &res.sol,
                                    history_of(res.sol, stars, frame.hints), &res.reason) == 0)
            res.solved = true;
        if (res.solved)
            written.insert(target);
    }
    free_stars(&stars);
    free_solve_frame(&frame);
    return res;
}

// One tab-separated line: file, solved or unsolved, RA and Dec of the
// centre (degrees), scale ("/pixel), rotation (degrees east of north),
// matched stars, seconds.
static void print_line(const char *name, const RESULT &res, double seconds)
{
    if (res.solved)
        printf("%s\tsolved\t%.6f\t%+.6f\t%.5f\t%.3f\t%ld\t%.2f\n", name, res.sol.ra, res.sol.dec,
               res.sol.scale, res.sol.rotation, res.sol.matched, seconds);
    else
        printf("%s\tunsolved\t-\t-\t-\t-\t-\t%.2f\n", name, seconds);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    if (find_program(SOLVER).empty()) {
        fprintf(stderr, "platesolve: %s not found in PATH: install the Debian package "
                        "astrometry.net and index files such as "
                        "astrometry-data-tycho2-10-19-littleendian\n", SOLVER);
        return EXIT_NO_SOLVER;
    }
    std::set<std::string> written;
    int unsolved = 0;
    for (int i = first; i < argc; i++) {
        auto t0 = std::chrono::steady_clock::now();
        RESULT res = solve_frame(argv[i], written);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        print_line(argv[i], res, seconds);
        if (!res.solved) {
            fprintf(stderr, "%s: %s\n", argv[i], res.reason.c_str());
            unsolved++;
        }
    }
    return unsolved == 0 ? 0 : EXIT_UNSOLVED;
}
