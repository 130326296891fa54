// pointfit: the pointing model of an equatorial mount fitted from a night
// of mapper's records (fitting/pointing.h): each term with its error, the
// sky RMS before and after, the points rejected; optionally the model as a
// text that `pointfit -a` applies to later positions, and a PNG of every
// point's error on the sky.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fitting/pointing.h"
#include "imgcore/cli.h"
#include "imgcore/output.h"
#include "pointfit/plot.h"
#include "pointfit/records.h"

// Settings, set from the command line.
static std::vector<int> terms = {TERM_IH, TERM_ID, TERM_CH, TERM_NP, TERM_MA, TERM_ME, TERM_TF};
// Points whose residual lies beyond this many sigma are dropped and the fit is repeated until none
// is; 0 turns rejection off. The value goes to pointing_fit unchanged and is echoed in the printed
// report.
static double ksigma = 3.0;
static const char *modelname = nullptr;  // -m: write the model
static const char *plotname = nullptr;   // -p: write the picture
static const char *applyname = nullptr;  // -a: apply this model instead of fitting

// Each kind of failure has its own status, so a script can tell bad usage, an unreadable input,
// too few points, a degenerate set of points and an unwritten output apart; a run that ends
// normally returns 0.
enum {
    EXIT_USAGE = 1,
    EXIT_UNREADABLE = 2,
    EXIT_TOO_FEW = 3,
    EXIT_DEGENERATE = 4,
    EXIT_NOT_WRITTEN = 5,
};

// Records and positions hold angles in radians; 12/pi turns them into hours and 180/pi into
// degrees wherever they are printed.
static const double pi = 3.14159265358979323846;

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: pointfit [opts] records\n");
    fprintf(to, "       pointfit -a model positions|records\n");
    fprintf(to, "-t T,T,...\tterms to fit, of IH ID CH NP MA ME TF FO DAF (IH,ID,CH,NP,MA,ME,TF)\n");
    fprintf(to, "-k n\treject points beyond n sigma, again until none is (3; 0: none)\n");
    fprintf(to, "-m file\twrite the model as text\n");
    fprintf(to, "-p file.png\tdraw the errors before and after and the residuals\n");
    fprintf(to, "-a model\tapply a written model to positions (hour angle h, dec deg)\n");
    fprintf(to, "\tor to mapper's records of another night\n");
}

[[noreturn]] static void usage_exit(const std::string &message)
{
    fprintf(stderr, "pointfit: %s\n", message.c_str());
    print_usage(stderr);
    exit(EXIT_USAGE);
}

// "IH,ID,..." as terms; each named once.
static std::vector<int> parse_terms(const char *text)
{
    std::vector<int> out;
    std::stringstream in(text);
    std::string name;
    // Splits the text at commas, so "IH,ID" gives two names; each is checked against the known
    // terms and against those already taken, and the first unknown or repeated name ends the run.
    // Text that yields no name at all leaves the list empty and is refused below.
    while (std::getline(in, name, ',')) {
        int term = pointing_term_find(name.c_str());
        if (term < 0)
            usage_exit("unknown term '" + name + "' (terms: IH ID CH NP MA ME TF FO DAF)");
        for (int t : out)
            if (t == term)
                usage_exit("the term " + name + " is named twice");
        out.push_back(term);
    }
    if (out.empty())
        usage_exit("-t needs at least one term");
    return out;
}

static double parse_sigma(const char *text)
{
    char *end = nullptr;
    errno = 0;
    // The whole text must be one finite number of at least 0; there is no upper bound.
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0)
        usage_exit(std::string("-k needs a number of sigmas of at least 0, not '") + text + "'");
    return v;
}

// Returns the index of the operand.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "pointfit", print_usage))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "t:k:m:p:a:")) != -1) {
        switch (c) {
        // A -t list replaces the default terms wholly rather than adding to them.
        case 't': terms = parse_terms(optarg); break;
        case 'k': ksigma = parse_sigma(optarg); break;
        case 'm': modelname = optarg; break;
        case 'p': plotname = optarg; break;
        case 'a': applyname = optarg; break;
        default: print_usage(stderr); exit(EXIT_USAGE);
        }
    }
    // Exactly one operand is allowed: the records to fit, or, with -a, the positions or records to
    // apply the model to.
    if (argc - optind != 1)
        usage_exit(argc - optind < 1 ? "no records given" : "one operand only");
    // In apply mode nothing is fitted, so there is no model or plot to write.
    if (applyname != nullptr && (modelname != nullptr || plotname != nullptr))
        usage_exit("-a applies a model: -m and -p belong to a fit");
    return optind;
}

[[noreturn]] static void unreadable(const char *name, const std::string &why)
{
    fprintf(stderr, "pointfit: %s: %s\n", name, why.c_str());
    exit(EXIT_UNREADABLE);
}

static void open_input(const char *name, std::ifstream *in)
{
    in->open(name);
    if (!in->is_open())
        unreadable(name, std::string("cannot open: ") + strerror(errno));
}

static RECORDSET read_records(const char *name)
{
    std::ifstream in;
    open_input(name, &in);
    RECORDSET set;
    std::string why;
    if (read_mapper_records(in, &set, &why) != 0)
        unreadable(name, why);
    return set;
}

// The latitude as mapper writes it: sign, degrees, minutes, seconds.
static std::string latitude_text(double lat)
{
    // Rounds to whole arcseconds before splitting, so a carry reaches the minutes and degrees.
    // Example: 51.5 degrees gives 185400 s, which prints as "+51 30 00"; a negative latitude
    // prints with '-'.
    long s = lround(fabs(lat) * 180 / pi * 3600);
    char buf[32];
    snprintf(buf, sizeof buf, "%c%02ld %02ld %02ld", lat < 0 ? '-' : '+', s / 3600, s / 60 % 60,
             s % 60);
    return buf;
}

// Fits or ends the run with the reason the points cannot be fitted.
static POINTFIT fit_records(const char *name, const RECORDSET &set)
{
    POINTFIT fit;
    int n = (int)set.obs.size();
    // Only POINTFIT_TOO_FEW and POINTFIT_DEGENERATE end the run here; any other code returns the
    // fit as it stands.
    int code = pointing_fit(set.obs.data(), n, terms.data(), (int)terms.size(), set.latitude,
                            ksigma, &fit);
    if (code == POINTFIT_TOO_FEW) {
        fprintf(stderr, "pointfit: %s: %d points for %zu terms: at least as many points as terms "
                        "are needed\n", name, n, terms.size());
        exit(EXIT_TOO_FEW);
    }
    if (code == POINTFIT_DEGENERATE) {
        // The ranges exist only for the message. remainder wraps each hour angle into -pi..pi, so
        // 23 h prints as -1 h. The starting bounds lie beyond any reachable value, so the first
        // point sets all four.
        double lo_h = 24, hi_h = -24, lo_d = 90, hi_d = -90;
        for (const POINTOBS &o : set.obs) {
            double h = remainder(o.ha, 2 * pi) * 12 / pi, d = o.dec * 180 / pi;
            lo_h = fmin(lo_h, h), hi_h = fmax(hi_h, h), lo_d = fmin(lo_d, d), hi_d = fmax(hi_d, d);
        }
        fprintf(stderr, "pointfit: %s: degenerate set of points: they cannot separate the terms "
                        "%s (hour angles %+.2f to %+.2f h, declinations %+.1f to %+.1f deg); "
                        "nothing fitted\n", name, fit.degenerate.c_str(), lo_h, hi_h, lo_d, hi_d);
        exit(EXIT_DEGENERATE);
    }
    return fit;
}

static void print_fit(const char *name, const RECORDSET &set, const POINTFIT &fit)
{
    size_t n = set.obs.size();
    printf("records  %s: %zu points, latitude %s\n", name, n, latitude_text(set.latitude).c_str());
    printf("term         value     error  (arcseconds)\n");
    for (size_t k = 0; k < terms.size(); k++) {
        // A term smaller than two of its standard errors is flagged. Example: 10.0 with an error
        // of 6.0 is marked, while 13.0 with the same error is not.
        bool weak = fabs(fit.coef[k]) < 2 * fit.error[k];
        printf("%-4s  %12.2f  %8.2f%s\n", pointing_term_name(terms[k]), fit.coef[k], fit.error[k],
               weak ? "  not significant" : "");
    }
    printf("points   %d used, %zu rejected beyond %g sigma\n", fit.used, n - fit.used, ksigma);
    printf("sky RMS  %.2f before, %.2f after (arcseconds)\n", fit.rms_before, fit.rms_after);
    printf("popn SD  %.2f (arcseconds)\n", fit.psd);
    // rejected, after_x and after_y are indexed like set.obs and set.names, so each rejected point
    // is named with its final residual.
    for (size_t i = 0; i < n; i++)
        if (fit.rejected[i])
            printf("rejected %s  residual %+.2f %+.2f\n", set.names[i].c_str(), fit.after_x[i],
                   fit.after_y[i]);
}

// Writes text to name whole or not at all; false with errno set.
static bool write_text(const char *name, const std::string &text)
{
    OUTFILE out;
    int fd = begin_output(&out, name, true);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from where it stopped. An
        // interrupted call is retried, and a zero return is reported as EIO so that errno always
        // means something.
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // errno is saved before close and abandon_output, which may change it; the caller
            // prints it.
            int saved = w < 0 ? errno : EIO;
            close(fd);
            abandon_output(&out);
            errno = saved;
            return false;
        }
        done += (size_t)w;
    }
    // A failure on close can still lose data, so the output is abandoned rather than committed.
    if (close(fd) != 0) {
        int saved = errno;
        abandon_output(&out);
        errno = saved;
        return false;
    }
    return commit_output(&out) == 0;
}

static void write_outputs(const RECORDSET &set, const POINTFIT &fit)
{
    // The model is written before the plot, and a failure exits at once. main calls this before
    // print_fit, so a failed write ends the run without the report.
    if (modelname != nullptr) {
        // The coefficients and errors are in the same order as terms, and the model keeps them
        // together with the latitude.
        MODEL model{set.latitude, terms, fit.coef, fit.error};
        if (!write_text(modelname, write_model_text(model))) {
            fprintf(stderr, "pointfit: cannot write the model %s: %s\n", modelname,
                    strerror(errno));
            exit(EXIT_NOT_WRITTEN);
        }
    }
    if (plotname != nullptr && write_fit_plot(plotname, set, fit) != 0) {
        fprintf(stderr, "pointfit: cannot write the plot %s: %s\n", plotname, strerror(errno));
        exit(EXIT_NOT_WRITTEN);
    }
}

static MODEL read_model(const char *name)
{
    std::ifstream in;
    open_input(name, &in);
    MODEL model;
    std::string why;
    if (read_model_text(in, &model, &why) != 0)
        unreadable(name, why);
    return model;
}

// Whether a file's first line that holds anything is a position (two
// numbers) or a comment, rather than mapper's mount line.
static bool holds_positions(const char *name)
{
    std::ifstream in;
    open_input(name, &in);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string a, b, c;
        // Blank lines are skipped. A first word starting with '#' counts as positions; otherwise
        // the line must be a number followed by exactly one more word, as in "1.5 +20". An empty
        // file counts as records.
        if (!(words >> a))
            continue;
        if (a[0] == '#')
            return true;
        char *end = nullptr;
        strtod(a.c_str(), &end);
        bool first = *end == '\0';
        return first && (words >> b) && !(words >> c);
    }
    return false;
}

// Where to send the mount for each position: the position less the model,
// on the pier side a German mount takes there (flipped east of the meridian).
static void apply_to_positions(const MODEL &model, const char *name)
{
    std::ifstream in;
    open_input(name, &in);
    std::vector<double> ha, dec;
    std::string why;
    if (read_positions(in, &ha, &dec, &why) != 0)
        unreadable(name, why);
    printf("# hour angle, dec; the mount's hour angle, dec; the model's offsets (arcsec)\n");
    for (size_t i = 0; i < ha.size(); i++) {
        double dh, dd;
        // The last argument chooses the flipped side for negative hour angles. dh and dd come back
        // in arcseconds.
        pointing_model(model.terms.data(), model.coef.data(), (int)model.terms.size(),
                       model.latitude, ha[i], dec[i], ha[i] < 0, &dh, &dd);
        // One hour of hour angle is 15 degrees, or 54000 arcseconds, so dh/54000 is hours and
        // dd/3600 is degrees. Example: dh = 54 shifts the mount by 0.001 h. The model's offset is
        // subtracted to give where to send the mount.
        double mh = ha[i] * 12 / pi - dh / 54000, md = dec[i] * 180 / pi - dd / 3600;
        printf("%10.5f %+9.4f  %10.5f %+9.4f  %+9.2f %+9.2f\n", ha[i] * 12 / pi,
               dec[i] * 180 / pi, mh, md, dh, dd);
    }
}

// A later night checked against the model: each record's error on the sky
// before and after it, and the sky RMS of both.
static void apply_to_records(const MODEL &model, const char *name)
{
    RECORDSET set = read_records(name);
    if (set.obs.empty())
        unreadable(name, "no record");
    double sum_before = 0, sum_after = 0;
    printf("# record; error on the sky before, after the model (arcsec: hour angle, dec)\n");
    for (size_t i = 0; i < set.obs.size(); i++) {
        const POINTOBS &o = set.obs[i];
        double dh, dd, mh, md;
        pointing_offsets(&o, &dh, &dd);
        pointing_model(model.terms.data(), model.coef.data(), (int)model.terms.size(),
                       model.latitude, o.ha, o.dec, o.flipped, &mh, &md);
        double c = cos(o.dec);
        // Hour-angle errors are scaled by cos(dec) so they measure distance on the sky. Example:
        // 60" in hour angle at dec 60 degrees is 30" on the sky. The "after" errors subtract the
        // model's prediction from the observed offsets.
        double bx = dh * c, by = dd, ax = (dh - mh) * c, ay = dd - md;
        sum_before += bx * bx + by * by;
        sum_after += ax * ax + ay * ay;
        printf("%s  %+9.2f %+9.2f  %+9.2f %+9.2f\n", set.names[i].c_str(), bx, by, ax, ay);
    }
    // This is only a warning, and it comes after the table. The tolerance of 1e-4 rad is about
    // 20.6 arcseconds, finer than the whole arcseconds latitude_text prints.
    if (fabs(model.latitude - set.latitude) > 1e-4)
        fprintf(stderr, "pointfit: %s: the records' latitude %s is not the model's %s\n", name,
                latitude_text(set.latitude).c_str(), latitude_text(model.latitude).c_str());
    // n is at least 1, because an empty record set already ended the run above.
    double n = (double)set.obs.size();
    printf("sky RMS  %.2f before, %.2f after (arcseconds)\n", sqrt(sum_before / n),
           sqrt(sum_after / n));
}

int main(int argc, char **argv)
{
    int operand = process_args(argc, argv);
    const char *name = argv[operand];
    if (applyname != nullptr) {
        MODEL model = read_model(applyname);
        // The model is read first, so a bad model file stops the run before the operand is opened;
        // the operand's first line then decides which way the model is applied.
        if (holds_positions(name))
            apply_to_positions(model, name);
        else
            apply_to_records(model, name);
        return 0;
    }
    // Fit path: read the records, fit them (which may end the run), write the requested outputs,
    // then print the report.
    RECORDSET set = read_records(name);
    POINTFIT fit = fit_records(name, set);
    write_outputs(set, fit);
    print_fit(name, set, fit);
    return 0;
}
