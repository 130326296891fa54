/*
 * Turns a measured NIGHT into one static HTML page and into CSV rows. night_page joins the
 * summary, contact sheet, sortable frame table, SVG plots and galleries, with the style and the
 * sorting script inline. Text from file names and headers goes through escaped, and every link
 * through url_of. Each plot maps its points into a fixed viewBox inside margins, over a padded
 * data range with round tick steps. night_csv writes one row per frame in csv_header's column
 * order.
 */
#include "page.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imgcore/text.h"

namespace {

// Replaces the five characters that matter in HTML text and in double- or single-quoted
// attributes, so one result serves both; every other byte, UTF-8 included, passes through
// unchanged.
std::string escaped(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A path of the page as a URL: every byte outside the unreserved set and
// "/" percent-encoded, so that any file name links.
std::string url_of(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes of 128 and up inside the hex table and out of isalnum's negative
    // range; a space becomes %20, so "thumbs/0001_a b.jpg" links as "thumbs/0001_a%20b.jpg", and a
    // '#' or '?' in a name cannot start a fragment or query.
    for (unsigned char c : path) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
            out += (char)c;
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string fixed(double v, int digits)
{
    // A non-finite value gives an empty string, which leaves a blank table cell or CSV field.
    return std::isfinite(v) ? format_text("%.*f", digits, v) : "";
}

// An unreadable frame counts as bad too, so it is styled red like a flagged one.
bool is_bad(const FRAME &f) { return !f.read || f.flags != 0; }

std::string verdict(const FRAME &f)
{
    if (!f.read)
        return "unreadable";
    return f.flags == 0 ? "good" : "bad: " + quality_flag_text(f.flags);
}

// ---- plots -----------------------------------------------------------------

struct POINT {
    double x, y;
    bool bad;
    std::string label;
};

// SVG user units: a 640 by 260 box with left, right, top and bottom margins, leaving the plotting
// area at x 64 to 624 and y 28 to 216.
const double PW = 640, PH = 260, ML = 64, MR = 16, MT = 28, MB = 44;

// Round tick steps of 1, 2 or 5 times a power of ten, about five per axis.
double tick_step(double span)
{
    // A zero, negative or NaN span falls back to a step of 1.
    if (!(span > 0))
        return 1;
    // raw is a fifth of the span and p its power of ten; the first of 1p, 2p, 5p not below raw
    // wins. Span 13: raw 2.6, p 1, step 5. Span 0.9: raw 0.18, p 0.1, step 0.2.
    double raw = span / 5, p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * p)
            return m * p;
    return 10 * p;
}

void range_of(const std::vector<POINT> &pts, bool along_x, double *lo, double *hi)
{
    *lo = INFINITY;
    *hi = -INFINITY;
    for (const POINT &p : pts) {
        double v = along_x ? p.x : p.y;
        *lo = std::min(*lo, v);
        *hi = std::max(*hi, v);
    }
    // Five per cent of the range on each side; when every value is equal the pad is 5 % of |lo|
    // plus 0.5, so all y = 3 gives 2.35 to 3.65 and the points sit mid-axis.
    double pad = (*hi - *lo) * 0.05;
    if (!(pad > 0))
        pad = std::max(1e-3, std::fabs(*lo) * 0.05 + 0.5);
    *lo -= pad;
    *hi += pad;
}

std::string axis_ticks(double lo, double hi, bool along_x)
{
    std::string s;
    double step = tick_step(hi - lo);
    // Ticks run from the first multiple of step at or above lo up to hi, placed by the same
    // mapping plot uses for the points.
    for (double t = std::ceil(lo / step) * step; t <= hi; t += step) {
        double at = along_x ? ML + (t - lo) / (hi - lo) * (PW - ML - MR)
                            : PH - MB - (t - lo) / (hi - lo) * (PH - MT - MB);
        // A value within a millionth of a step of zero prints as 0, so accumulated rounding does
        // not show as a label like 1e-17.
        std::string label = format_text("%g", std::fabs(t) < step * 1e-6 ? 0.0 : t);
        if (along_x)
            s += format_text("<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>"
                             "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                             at, MT, at, PH - MB, at, PH - MB + 16, label.c_str());
        else
            s += format_text("<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>"
                             "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                             ML, at, PW - MR, at, ML - 6, at + 4, label.c_str());
    }
    return s;
}

// A scatter plot of pts (those with finite coordinates) as inline SVG: the
// good points filled, the bad ones as red rings, each with its label as a
// tooltip.
std::string plot(const std::string &id, const std::string &title, const std::string &xlabel,
                 const std::string &ylabel, std::vector<POINT> pts)
{
    // Frames without a time give NaN hours, and these are dropped here together with NaN measures,
    // so an all-NaN series shows "no measurements".
    pts.erase(std::remove_if(pts.begin(), pts.end(),
                             [](const POINT &p) { return !std::isfinite(p.x) || !std::isfinite(p.y); }),
              pts.end());
    std::string s = format_text("<figure class=\"plot\" id=\"%s\">\n<svg viewBox=\"0 0 %g %g\" "
                                "role=\"img\" aria-labelledby=\"%s-title\">\n<title id=\"%s-title\">%s "
                                "against %s</title>\n",
                                id.c_str(), PW, PH, id.c_str(), id.c_str(), escaped(title).c_str(),
                                escaped(xlabel).c_str());
    s += format_text("<text class=\"ptitle\" x=\"%g\" y=\"18\" text-anchor=\"middle\">%s</text>\n",
                     PW / 2, escaped(title).c_str());
    if (pts.empty()) {
        s += format_text("<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">no measurements</text>\n",
                         PW / 2, PH / 2);
    } else {
        double x0, x1, y0, y1;
        range_of(pts, true, &x0, &x1);
        range_of(pts, false, &y0, &y1);
        s += axis_ticks(x0, x1, true) + axis_ticks(y0, y1, false);
        for (const POINT &p : pts) {
            // x0 maps to 64 and x1 to 624; y is inverted because SVG's y grows downward, so y0
            // lands on 216 and y1 on 28.
            double px = ML + (p.x - x0) / (x1 - x0) * (PW - ML - MR);
            double py = PH - MB - (p.y - y0) / (y1 - y0) * (PH - MT - MB);
            s += format_text("<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"><title>%s</title></circle>\n",
                             p.bad ? "pt bad" : "pt", px, py, escaped(p.label).c_str());
        }
    }
    s += format_text("<rect class=\"frame\" x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\"/>\n", ML, MT,
                     PW - ML - MR, PH - MT - MB);
    s += format_text("<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s</text>\n", (PW + ML - MR) / 2,
                     PH - 8, escaped(xlabel).c_str());
    s += format_text("<text x=\"14\" y=\"%g\" text-anchor=\"middle\" transform=\"rotate(-90 14 %g)\">%s</text>\n",
                     (PH - MB + MT) / 2, (PH - MB + MT) / 2, escaped(ylabel).c_str());
    s += "</svg>\n</figure>\n";
    return s;
}

// Only read frames are plotted; each point carries its bad marking and its frame's name and
// verdict as the tooltip.
std::vector<POINT> against_time(const NIGHT &night, double (*value)(const FRAME &))
{
    std::vector<POINT> pts;
    for (const FRAME &f : night.frames)
        if (f.read)
            pts.push_back(POINT{frame_hours(night, f), value(f), is_bad(f), f.name + ": " + verdict(f)});
    return pts;
}

// ---- the parts of the page -------------------------------------------------

const char STYLE[] = R"(body{font-family:sans-serif;margin:0 auto;max-width:72rem;padding:0 .8rem;color:#111;background:#fff;line-height:1.4}
h1{font-size:1.5rem}h2{font-size:1.2rem;margin-top:2rem}
.sheet{display:grid;grid-template-columns:repeat(auto-fill,minmax(9.5rem,1fr));gap:.5rem;padding:0;list-style:none}
.sheet li{border:3px solid #2a7;padding:2px;font-size:.8rem;overflow-wrap:anywhere;content-visibility:auto;contain-intrinsic-size:auto 9rem}
.sheet li.bad{border-color:#c22;background:#fee}
.sheet img,.gallery img{width:100%;height:auto;display:block}
.wide{overflow-x:auto}
table{border-collapse:collapse;font-size:.85rem;white-space:nowrap}
th,td{border:1px solid #bbb;padding:.2rem .4rem;text-align:right}
td:first-child,th:first-child{text-align:left}
th{background:#eee;cursor:pointer;user-select:none}
th[aria-sort=ascending]::after{content:" \25B2"}th[aria-sort=descending]::after{content:" \25BC"}
tr.bad td{background:#fdd}
tbody tr{content-visibility:auto;contain-intrinsic-size:auto 1.6rem}
.plots{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,30rem),1fr));gap:1rem}
.plot{margin:0}.plot svg{width:100%;height:auto;font-size:12px}
.pt{fill:#2a7}.pt.bad{fill:#fff;stroke:#c22;stroke-width:2}.grid{stroke:#ddd}.frame{fill:none;stroke:#555}
.ptitle{font-weight:bold}
.gallery{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,18rem),1fr));gap:.8rem;padding:0;list-style:none}
.gallery figcaption{font-size:.75rem;font-family:monospace;overflow-wrap:anywhere}
)";

// Sorting the table is the page's only script: a click on a heading sorts
// the rows by that column, numbers as numbers, again reverses.
const char SCRIPT[] = R"(document.querySelectorAll('#frames th').forEach(function (th, col) {
  th.addEventListener('click', function () {
    var body = document.querySelector('#frames tbody');
    var up = th.getAttribute('aria-sort') !== 'ascending';
    document.querySelectorAll('#frames th').forEach(function (h) { h.removeAttribute('aria-sort'); });
    th.setAttribute('aria-sort', up ? 'ascending' : 'descending');
    var rows = Array.prototype.slice.call(body.rows);
    function key(r) { var c = r.cells[col]; return c.hasAttribute('data-v') ? c.getAttribute('data-v') : c.textContent.trim(); }
    rows.sort(function (a, b) {
      var x = key(a), y = key(b), nx = parseFloat(x), ny = parseFloat(y), d;
      if ((x === '') !== (y === '')) return x === '' ? 1 : -1;  // blanks last either way
      if (!isNaN(nx) && !isNaN(ny)) d = nx - ny;
      else d = x < y ? -1 : x > y ? 1 : 0;
      return up ? d : -d;
    });
    rows.forEach(function (r) { body.appendChild(r); });
  });
});
)";

// A limit of zero or less means no limit and is left out; the rest join as "A", "A and B" or "A, B
// and C", and with none it reads "no limits".
std::string limits_text(const QUALITYLIMITS &l)
{
    std::vector<std::string> parts;
    if (l.max_fwhm > 0)
        parts.push_back(format_text("FWHM at most %.2f pixels", l.max_fwhm));
    if (l.max_elongation > 0)
        parts.push_back(format_text("elongation at most %.2f", l.max_elongation));
    if (l.min_stars > 0)
        parts.push_back(format_text("at least %ld stars", l.min_stars));
    if (parts.empty())
        return "no limits";
    std::string s;
    for (size_t i = 0; i < parts.size(); i++)
        s += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return s;
}

// Every frame gets a tile, readable or not; the thumbnail links to the full picture when there is
// one, else to itself, and a frame without a thumbnail shows only its label.
std::string contact_sheet(const NIGHT &night)
{
    std::string s = "<h2 id=\"sheet\">Frames</h2>\n<ul class=\"sheet\">\n";
    for (const FRAME &f : night.frames) {
        std::string label = escaped(f.name) + "<br>" + escaped(verdict(f));
        s += std::string("<li") + (is_bad(f) ? " class=\"bad\"" : "") + ">";
        if (!f.thumb.empty())
            s += "<a href=\"" + url_of(f.full.empty() ? f.thumb : f.full) + "\"><img src=\"" +
                 url_of(f.thumb) + "\" alt=\"" + escaped(f.name + ", " + verdict(f)) +
                 "\" loading=\"lazy\"></a>";
        s += label + "</li>\n";
    }
    return s + "</ul>\n";
}

// A cell whose sort key is the number itself.
std::string number_cell(double v, int digits)
{
    // data-v holds six significant digits for the sort script, whatever digits are shown; a
    // non-finite value leaves a cell without a key, which the script sorts last.
    if (!std::isfinite(v))
        return "<td></td>";
    return format_text("<td data-v=\"%.6g\">%s</td>", v, fixed(v, digits).c_str());
}

std::string frame_table(const NIGHT &night)
{
    // The twelve headings must stay in the order of the cells added per row below, since the sort
    // script finds a column by its index.
    std::string s = "<h2 id=\"table\">Frame by frame</h2>\n<p>Click a heading to sort by it.</p>\n"
                    "<div class=\"wide\"><table id=\"frames\">\n<thead><tr><th>Frame</th><th>Time (UTC)</th>"
                    "<th>Exposure (s)</th><th>Filter</th><th>Sky (ADU)</th><th>Noise (ADU)</th>"
                    "<th>Stars</th><th>FWHM (px)</th><th>Elongation</th><th>Solved</th>"
                    "<th>Pointing offset (&#8242;)</th><th>Verdict</th></tr></thead>\n<tbody>\n";
    for (const FRAME &f : night.frames) {
        s += std::string("<tr") + (is_bad(f) ? " class=\"bad\"" : "") + ">";
        s += "<td>" + (f.full.empty() ? escaped(f.name)
                                      : "<a href=\"" + url_of(f.full) + "\">" + escaped(f.name) + "</a>") +
             "</td>";
        s += "<td>" + escaped(f.date_obs) + "</td>";
        s += number_cell(f.exptime, 1) + "<td>" + escaped(f.filter) + "</td>";
        s += number_cell(f.q.sky, 1) + number_cell(f.q.noise, 2);
        // The star count is shown only for a read frame; otherwise the cell is blank.
        s += f.read ? format_text("<td data-v=\"%ld\">%ld</td>", f.q.stars, f.q.stars) : "<td></td>";
        s += number_cell(f.q.fwhm, 2) + number_cell(f.q.elongation, 2);
        s += std::string("<td>") + (f.q.solved ? "yes" : "no") + "</td>";
        s += f.q.has_offset ? number_cell(f.q.offset, 2) : "<td></td>";
        // An unreadable frame's verdict is followed by the reason it could not be read.
        s += "<td>" + escaped(f.read ? verdict(f) : verdict(f) + ": " + f.why) + "</td></tr>\n";
    }
    return s + "</tbody>\n</table></div>\n";
}

std::string plots(const NIGHT &night)
{
    std::string x = "UTC (hours from 0h of the first night's date)";
    std::string s = "<h2 id=\"plots\">Through the night</h2>\n<div class=\"plots\">\n";
    s += plot("plot-sky", "Sky level", x, "sky (ADU)",
              against_time(night, [](const FRAME &f) { return f.q.sky; }));
    s += plot("plot-fwhm", "Seeing (median FWHM)", x, "FWHM (pixels)",
              against_time(night, [](const FRAME &f) { return f.q.fwhm; }));
    // The lambdas capture nothing, so they convert to the function pointer against_time takes; the
    // star count is widened to double.
    s += plot("plot-stars", "Stars detected", x, "stars",
              against_time(night, [](const FRAME &f) { return (double)f.q.stars; }));
    s += plot("plot-elongation", "Elongation", x, "major / minor axis",
              against_time(night, [](const FRAME &f) { return f.q.elongation; }));
    // mapper's records, when there are any, replace the frames' own offsets and are never marked
    // bad; without them a pointing plot appears only if some frame has an offset.
    if (!night.pointing.empty()) {
        std::vector<POINT> pts;
        for (const POINTRECORD &r : night.pointing)
            pts.push_back(POINT{r.dra, r.ddec, false,
                                format_text("%s: hour angle %.2f h, %.2f' %.2f'", r.frame.c_str(),
                                            r.hour_angle, r.dra, r.ddec)});
        s += plot("plot-pointing", "Pointing: mount minus plate centre (mapper)",
                  "RA offset on the sky (arcminutes)", "Dec offset (arcminutes)", pts);
    } else {
        std::vector<POINT> pts;
        for (const FRAME &f : night.frames)
            if (f.q.has_offset)
                pts.push_back(POINT{f.q.offset_ra, f.q.offset_dec, is_bad(f),
                                    f.name + format_text(": %.2f'", f.q.offset)});
        if (!pts.empty())
            s += plot("plot-pointing", "Pointing: mount minus plate centre",
                      "RA offset on the sky (arcminutes)", "Dec offset (arcminutes)", pts);
    }
    return s + "</div>\n";
}

std::string galleries(const NIGHT &night)
{
    std::string s;
    if (!night.dumps.empty()) {
        s += "<h2 id=\"events\">Events caught by framewatch</h2>\n<ul class=\"gallery\">\n";
        for (const DUMP &d : night.dumps) {
            // A dump without its frame line is still shown, with a placeholder caption.
            std::string line = d.line.empty() ? "(no frame line found)" : d.line;
            s += "<li><figure><a href=\"" + url_of(d.picture) + "\"><img src=\"" + url_of(d.picture) +
                 "\" alt=\"" + escaped("framewatch dump: " + line) + "\" loading=\"lazy\"></a><figcaption>" +
                 escaped(line) + "</figcaption></figure></li>\n";
        }
        s += "</ul>\n";
    }
    // Plots are shown as images and tables as plain links; the stored paths are used as they
    // stand, so they resolve against the page's own location.
    if (!night.lightcurve_plots.empty() || !night.lightcurve_tables.empty()) {
        s += "<h2 id=\"lightcurves\">Light curves</h2>\n<ul class=\"gallery\">\n";
        for (const std::string &p : night.lightcurve_plots)
            s += "<li><figure><a href=\"" + url_of(p) + "\"><img src=\"" + url_of(p) + "\" alt=\"" +
                 escaped("light curve " + p) + "\"></a><figcaption>" + escaped(p) +
                 "</figcaption></figure></li>\n";
        s += "</ul>\n";
        for (const std::string &t : night.lightcurve_tables)
            s += "<p><a href=\"" + url_of(t) + "\">" + escaped(t) + "</a></p>\n";
    }
    return s;
}

std::string summary(const NIGHT &night, const QUALITYLIMITS &limits)
{
    long bad = 0, unread = 0;
    for (const FRAME &f : night.frames) {
        // A bool adds as 0 or 1, and an unreadable frame is counted as unreadable, not as bad.
        bad += f.read && f.flags != 0;
        unread += !f.read;
    }
    std::string s = format_text("<p>%zu frames, %ld marked bad", night.frames.size(), bad);
    if (unread > 0)
        s += format_text(", %ld unreadable", unread);
    // frames.csv is a relative link, so it resolves to the file beside the page.
    s += ". A frame is good with " + escaped(limits_text(limits)) +
         ". <a href=\"frames.csv\">The table as CSV</a>.</p>\n";
    return s;
}

std::string csv_field(const std::string &s)
{
    // A field is quoted only when it holds a comma, quote, CR or LF, with inner quotes doubled:
    // a"b,c becomes "a""b,c".
    if (s.find_first_of(",\"\n\r") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string night_page(const NIGHT &night, const QUALITYLIMITS &limits)
{
    std::string title = "Night report: " + night.dir;
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
                    escaped(title) + "</title>\n<style>\n" + STYLE + "</style>\n</head>\n<body>\n<h1>" +
                    escaped(title) + "</h1>\n";
    s += summary(night, limits);
    s += "<nav><a href=\"#sheet\">Frames</a> &middot; <a href=\"#table\">Table</a> &middot; "
         "<a href=\"#plots\">Plots</a></nav>\n";
    // The nav links point at the ids of the first three sections; the galleries have ids but no
    // nav link.
    s += contact_sheet(night) + frame_table(night) + plots(night) + galleries(night);
    s += "<script>\n" + std::string(SCRIPT) + "</script>\n</body>\n</html>\n";
    return s;
}

std::string csv_header()
{
    // Fifteen columns, whose order night_csv must keep field for field.
    return "file,date_obs,exptime,filter,sky,noise,stars,measured,fwhm,elongation,solved,"
           "offset_arcmin,offset_ra_arcmin,offset_dec_arcmin,verdict\n";
}

std::string night_csv(const NIGHT &night)
{
    std::string s;
    for (const FRAME &f : night.frames) {
        const FRAMEQUALITY &q = f.q;
        // file is the full path as found, not the bare name the page shows.
        s += csv_field(f.path) + "," + csv_field(f.date_obs) + "," + fixed(f.exptime, 3) + "," +
             csv_field(f.filter) + ",";
        // An unreadable frame gets five commas, that is six blank fields from sky to elongation,
        // which keeps the row at fifteen fields.
        if (f.read)
            s += fixed(q.sky, 2) + "," + fixed(q.noise, 3) + "," + std::to_string(q.stars) + "," +
                 std::to_string(q.measured) + "," + fixed(q.fwhm, 3) + "," + fixed(q.elongation, 3);
        else
            s += ",,,,,";
        // Solved and the offsets come from q whether the frame was read or not.
        s += std::string(",") + (q.solved ? "yes" : "no") + ",";
        // Without an offset, two commas leave its three fields blank.
        if (q.has_offset)
            s += fixed(q.offset, 3) + "," + fixed(q.offset_ra, 3) + "," + fixed(q.offset_dec, 3);
        else
            s += ",,";
        s += ',';
        s += csv_field(verdict(f));
        s += '\n';
    }
    return s;
}
