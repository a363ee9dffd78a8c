/*
 * Builds one SVG string that compares measured with fitted values in a grid of small panels.
 * fit_svg sizes the picture, writes the title lines and the legend, then calls panel_svg for each
 * panel it draws. Each panel gets a panel_frame from frame_of, and the axes, dots and lines are
 * placed through that same frame, so they line up. Every panel is scaled to its own points, so
 * heights in two panels cannot be compared without reading their labels.
 */
#include "render/fit_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "render/svg_parts.h"

namespace {

constexpr double PANEL_W = 300, PANEL_H = 190, GAP = 16;
// Margins inside a panel: the left one holds the voltage labels, the top one the two title lines
// at 14 and 27, the bottom one the time labels. They leave a plot of 238 by 124.
constexpr double PLOT_LEFT = 52, PLOT_RIGHT = 10, PLOT_TOP = 36, PLOT_BOTTOM = 30;
constexpr std::size_t COLUMNS = 4;
constexpr const char* MEASURED_COLOUR = "#9e9e9e";
constexpr const char* FITTED_COLOUR = "#d6604d";

std::string label(double x)
{
    // %g keeps six significant digits and drops trailing zeros, so the rounding error of a
    // repeatedly added step does not show: 0.30000000000000004 prints as 0.3.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

// A panel's plot: the range of its points, padded, and where a point falls.
struct panel_frame {
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    double w = PANEL_W - PLOT_LEFT - PLOT_RIGHT, h = PANEL_H - PLOT_TOP - PLOT_BOTTOM;
};

// Divides by the range, as frame_y does, so x1 must differ from x0; frame_of widens an empty range
// for this.
double frame_x(const panel_frame& f, double x)
{
    return PLOT_LEFT + (x - f.x0) / (f.x1 - f.x0) * f.w;
}

double frame_y(const panel_frame& f, double y)
{
    // Measured down from y1 because SVG's y grows downwards: the highest voltage lands on
    // PLOT_TOP.
    return PLOT_TOP + (f.y1 - y) / (f.y1 - f.y0) * f.h;
}

// The range of a panel's points (of at least one), the voltages padded by
// a twentieth on either side.
panel_frame frame_of(const fit_panel& p)
{
    panel_frame f;
    f.x0 = *std::min_element(p.x.begin(), p.x.end());
    f.x1 = *std::max_element(p.x.begin(), p.x.end());
    f.y0 = INFINITY;
    f.y1 = -INFINITY;
    // Both series share one range, so neither is cut off and their distance is drawn to scale.
    for (const std::vector<double>* v : {&p.measured, &p.fitted})
        for (double y : *v) {
            f.y0 = std::min(f.y0, y);
            f.y1 = std::max(f.y1, y);
        }
    if (!(f.x1 > f.x0))
        f.x1 = f.x0 + 1;
    // A flat series has no height to scale by, so it gets one unit on either side: all points at 5
    // give 4 to 6, and 3.9 to 6.1 after padding.
    if (!(f.y1 > f.y0)) {
        f.y0 -= 1;
        f.y1 += 1;
    }
    double pad = 0.05 * (f.y1 - f.y0);
    f.y0 -= pad;
    f.y1 += pad;
    return f;
}

// The plot's frame, its voltage grid and labels, and its time labels.
std::string panel_axes(const panel_frame& f)
{
    std::string s = "<rect x=\"" + svg_num(PLOT_LEFT) + "\" y=\"" + svg_num(PLOT_TOP) + "\" width=\"" + svg_num(f.w) +
                    "\" height=\"" + svg_num(f.h) + "\" fill=\"#ffffff\" stroke=\"#bdbdbd\"/>\n";
    double ys = svg_tick_step(f.y1 - f.y0, 4);
    // Starts at the first multiple of the step inside the range: with a step of 50 and y0 at 2890,
    // the first line is at 2900.
    for (double y = std::ceil(f.y0 / ys) * ys; y <= f.y1; y += ys) {
        s += "<line x1=\"" + svg_num(PLOT_LEFT) + "\" x2=\"" + svg_num(PLOT_LEFT + f.w) + "\" y1=\"" +
             svg_num(frame_y(f, y)) + "\" y2=\"" + svg_num(frame_y(f, y)) + "\" stroke=\"#eeeeee\"/>\n";
        s += svg_text_at(PLOT_LEFT - 4, frame_y(f, y) + 3, label(y), "font-size=\"9\" text-anchor=\"end\"");
    }
    double xs = svg_tick_step(f.x1 - f.x0, 5);
    // A tick that should be zero can come out as -0 or a tiny remainder of the additions; it is
    // labelled 0.
    for (double x = std::ceil(f.x0 / xs) * xs; x <= f.x1; x += xs)
        s += svg_text_at(frame_x(f, x), PLOT_TOP + f.h + 12, label(std::fabs(x) < 1e-12 ? 0 : x),
                         "font-size=\"9\" text-anchor=\"middle\"");
    return s;
}

// The points (x, y) joined by a line.
std::string panel_line(const fit_panel& p, const panel_frame& f, const std::vector<double>& y, const char* colour,
                       double width)
{
    std::string d;
    // Stops at the shorter of the two lists, so a series with fewer values than p.x is drawn as
    // far as it goes.
    for (std::size_t k = 0; k < p.x.size() && k < y.size(); ++k)
        d += (k == 0 ? "M" : " L") + svg_num(frame_x(f, p.x[k])) + " " + svg_num(frame_y(f, y[k]));
    return "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" + svg_num(width) +
           "\" stroke-linejoin=\"round\"/>\n";
}

// The measured points as dots.
std::string panel_dots(const fit_panel& p, const panel_frame& f)
{
    std::string s;
    for (std::size_t k = 0; k < p.x.size() && k < p.measured.size(); ++k)
        s += "<circle cx=\"" + svg_num(frame_x(f, p.x[k])) + "\" cy=\"" + svg_num(frame_y(f, p.measured[k])) +
             "\" r=\"2.5\" fill=\"" + MEASURED_COLOUR + "\"/>\n";
    return s;
}

// One panel at (ox, oy): its titles, and unless it has no points, its plot
// of measured against fitted.
std::string panel_svg(const fit_panel& p, double ox, double oy)
{
    // The group's translation lets everything inside use coordinates that start at the panel's own
    // corner.
    std::string s = "<g transform=\"translate(" + svg_num(ox) + "," + svg_num(oy) + ")\">\n";
    s += "<rect width=\"" + svg_num(PANEL_W) + "\" height=\"" + svg_num(PANEL_H) +
         "\" fill=\"#fafafa\" stroke=\"#e0e0e0\"/>\n";
    s += svg_text_at(8, 14, p.title, "font-size=\"11\" font-weight=\"bold\"");
    s += svg_text_at(8, 27, p.subtitle, "font-size=\"10\" fill=\"#424242\"");
    // Must come before frame_of, which dereferences the smallest and largest x; the group still
    // has to be closed here.
    if (p.x.empty())
        return s + "</g>\n";
    const panel_frame f = frame_of(p);
    s += panel_axes(f);
    s += p.measured_as_dots ? panel_dots(p, f) : panel_line(p, f, p.measured, MEASURED_COLOUR, 2.5);
    // Drawn last and thinner, so that a measured line stays visible on both sides where the two
    // coincide.
    s += panel_line(p, f, p.fitted, FITTED_COLOUR, 1.2);
    return s + "</g>\n";
}

// The legend of the picture's two lines, and what its axes show, at y.
std::string legend(const fit_picture& p, double y)
{
    std::string s = "<line x1=\"" + svg_num(GAP) + "\" x2=\"" + svg_num(GAP + 24) + "\" y1=\"" + svg_num(y) +
                    "\" y2=\"" + svg_num(y) + "\" stroke=\"" + MEASURED_COLOUR + "\" stroke-width=\"2.5\"/>\n";
    s += svg_text_at(GAP + 30, y + 4, p.measured_label);
    s += "<line x1=\"" + svg_num(GAP + 150) + "\" x2=\"" + svg_num(GAP + 174) + "\" y1=\"" + svg_num(y) + "\" y2=\"" +
         svg_num(y) + "\" stroke=\"" + FITTED_COLOUR + "\" stroke-width=\"1.2\"/>\n";
    s += svg_text_at(GAP + 180, y + 4, p.fitted_label);
    s += svg_text_at(GAP + 330, y + 4, "x: " + p.x_title + "; y: " + p.y_title, "fill=\"#424242\"");
    return s;
}

} // namespace

std::string fit_svg(const fit_picture& p)
{
    std::size_t n = std::min(p.panels.size(), FIT_SVG_PANELS_MAX);
    // At least one column, so that the division below also works with no panels; the picture then
    // has only its title and legend. Six panels give 4 columns and (6 + 3) / 4 = 2 rows.
    std::size_t cols = std::max<std::size_t>(1, std::min(COLUMNS, n));
    std::size_t rows = (n + cols - 1) / cols;
    // Has to match the title loop below, which leaves y at 24 plus 16 per line: two title lines
    // put the legend at 56 and the first panels at 78.
    double head = 24 + 16 * static_cast<double>(p.title.size()) + 22;
    double width = GAP + static_cast<double>(cols) * (PANEL_W + GAP);
    double height = head + static_cast<double>(rows) * (PANEL_H + GAP) + 30;
    std::string s = svg_open(width, height);
    double y = 24;
    for (std::size_t k = 0; k < p.title.size(); ++k, y += 16)
        s += svg_text_at(GAP, y, p.title[k], k == 0 ? "font-size=\"15\" font-weight=\"bold\"" : "font-size=\"12\"");
    s += legend(p, y);
    // Fills row by row: k = 5 of six panels goes to column 1 of row 1, at x = 16 + 316 = 332 and y
    // = head + 206.
    for (std::size_t k = 0; k < n; ++k)
        s += panel_svg(p.panels[k], GAP + static_cast<double>(k % cols) * (PANEL_W + GAP),
                       head + static_cast<double>(k / cols) * (PANEL_H + GAP));
    // Uses the 30 units that height keeps below the last row.
    if (p.panels.size() > n)
        s += svg_text_at(GAP, height - 10,
                         std::to_string(p.panels.size() - n) + " more not drawn (at most " +
                             std::to_string(FIT_SVG_PANELS_MAX) + ")");
    return s + "</svg>\n";
}
