#include "render/heat_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/escape.h"

namespace {

// The plot area's largest size, in pixels.
constexpr double PLOT_W_MAX = 1100;
constexpr double PLOT_H_MAX = 720;
// The colour bar's smallest height, so that its labels never crowd.
constexpr double BAR_H_MIN = 160;
constexpr double BAR_W = 18;
// A swatch of the legend, its smallest width and its height; a pattern's
// or a line's sample in the legend.
constexpr double SWATCH_W = 44;
constexpr double SWATCH_H = 14;
constexpr double SAMPLE_W = 26;
constexpr double SAMPLE_H = 16;
// Text: the font sizes used and the width of one character, as a share of
// the size (a wide average for sans-serif figures and letters).
constexpr double FONT = 12;
constexpr double FONT_TITLE = 15;
constexpr double FONT_LABEL_MIN = 7.5;
constexpr double CHAR_W = 0.62;
constexpr double LINE = 18;

struct rgb {
    double r, g, b;
};

// Dark violet through blue and green to yellow: lightness rises steadily,
// so the scale reads the same in grey.
const rgb SEQUENTIAL[] = {{68, 1, 84},    {72, 40, 120},  {62, 73, 137},  {49, 104, 142}, {38, 130, 142},
                          {31, 158, 137}, {53, 183, 121}, {110, 206, 88}, {181, 222, 43}, {253, 231, 37}};
// Blue, a light neutral grey, red.
const rgb DIVERGING[] = {{33, 102, 172}, {67, 147, 195}, {146, 197, 222}, {209, 229, 240}, {247, 247, 247},
                         {253, 219, 199}, {244, 165, 130}, {214, 96, 77},   {178, 24, 43}};

template <std::size_t N>
std::string interpolate(const rgb (&stops)[N], double t)
{
    t = std::clamp(t, 0.0, 1.0) * static_cast<double>(N - 1);
    std::size_t i = std::min(static_cast<std::size_t>(t), N - 2);
    double f = t - static_cast<double>(i);
    auto mix = [f](double a, double b) { return static_cast<int>(std::lround(a + f * (b - a))); };
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", mix(stops[i].r, stops[i + 1].r), mix(stops[i].g, stops[i + 1].g),
                  mix(stops[i].b, stops[i + 1].b));
    return buf;
}

rgb rgb_of(const std::string& fill)
{
    unsigned long v = std::strtoul(fill.c_str() + 1, nullptr, 16);
    return {static_cast<double>((v >> 16) & 0xff), static_cast<double>((v >> 8) & 0xff), static_cast<double>(v & 0xff)};
}

// WCAG relative luminance of an sRGB colour.
double luminance(const std::string& fill)
{
    rgb c = rgb_of(fill);
    auto channel = [](double v) {
        double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

double text_w(const std::string& s, double font)
{
    return static_cast<double>(s.size()) * font * CHAR_W;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    out.push_back(text.substr(at));
    return out;
}

// The smallest of 1, 2, 5, 10, 20, 25, 50, 100, ... that is at least n.
std::size_t nice_at_least(double n)
{
    for (std::size_t decade = 1;; decade *= 10) {
        for (std::size_t m : {1, 2, 5}) {
            if (static_cast<double>(m * decade) >= n)
                return m * decade;
            if (m == 2 && decade >= 10 && static_cast<double>(25 * decade / 10) >= n)
                return 25 * decade / 10;
        }
    }
}

std::string pattern_defs(const heat_pattern& p)
{
    // Each pattern has a dark and a light stroke, so that it shows on the
    // darkest cells and the lightest alike.
    std::string id = xml_text(p.id);
    switch (p.style) {
    case heat_pattern_style::hatch:
    case heat_pattern_style::hatch_back:
        return "<pattern id=\"" + id + "\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(" +
               (p.style == heat_pattern_style::hatch ? "45" : "-45") +
               ")\">"
               "<line x1=\"2\" y1=\"0\" x2=\"2\" y2=\"8\" stroke=\"#000\" stroke-opacity=\"0.45\" stroke-width=\"1.2\"/>"
               "<line x1=\"3.5\" y1=\"0\" x2=\"3.5\" y2=\"8\" stroke=\"#fff\" stroke-opacity=\"0.6\" stroke-width=\"1\"/>"
               "</pattern>\n";
    case heat_pattern_style::grid:
        return "<pattern id=\"" + id +
               "\" width=\"9\" height=\"9\" patternUnits=\"userSpaceOnUse\">"
               "<path d=\"M0,4.5 H9 M4.5,0 V9\" stroke=\"#000\" stroke-opacity=\"0.5\" stroke-width=\"1.1\"/>"
               "<path d=\"M0,6 H9 M6,0 V9\" stroke=\"#fff\" stroke-opacity=\"0.6\" stroke-width=\"0.9\"/>"
               "</pattern>\n";
    case heat_pattern_style::rings:
        return "<pattern id=\"" + id +
               "\" width=\"14\" height=\"14\" patternUnits=\"userSpaceOnUse\">"
               "<circle cx=\"7\" cy=\"7\" r=\"3.4\" fill=\"none\" stroke=\"#000\" stroke-opacity=\"0.5\" "
               "stroke-width=\"1.1\"/><circle cx=\"7\" cy=\"7\" r=\"2.2\" fill=\"none\" stroke=\"#fff\" "
               "stroke-opacity=\"0.7\" stroke-width=\"0.9\"/></pattern>\n";
    case heat_pattern_style::cross:
        return "<pattern id=\"" + id +
               "\" width=\"10\" height=\"10\" patternUnits=\"userSpaceOnUse\">"
               "<path d=\"M0,0 L10,10 M10,0 L0,10\" stroke=\"#000\" stroke-opacity=\"0.4\" stroke-width=\"1\"/>"
               "<path d=\"M1.5,0 L10,8.5 M0,8.5 L8.5,0\" stroke=\"#fff\" stroke-opacity=\"0.55\" stroke-width=\"0.8\"/>"
               "</pattern>\n";
    case heat_pattern_style::dots:
        return "<pattern id=\"" + id +
               "\" width=\"10\" height=\"10\" patternUnits=\"userSpaceOnUse\">"
               "<circle cx=\"2.5\" cy=\"2.5\" r=\"1.2\" fill=\"#000\" fill-opacity=\"0.45\"/>"
               "<circle cx=\"7.5\" cy=\"7.5\" r=\"1.2\" fill=\"#fff\" fill-opacity=\"0.7\"/></pattern>\n";
    }
    return "";
}

} // namespace

std::string heat_colour(double t)
{
    return interpolate(SEQUENTIAL, t);
}

std::string heat_diverging_colour(double t)
{
    return interpolate(DIVERGING, (std::clamp(t, -1.0, 1.0) + 1.0) / 2.0);
}

std::string heat_mix(const std::string& a, const std::string& b, double t)
{
    const rgb stops[] = {rgb_of(a), rgb_of(b)};
    return interpolate(stops, t);
}

std::string heat_label_colour(const std::string& fill)
{
    double l = luminance(fill);
    double with_black = (l + 0.05) / 0.05;
    double with_white = 1.05 / (l + 0.05);
    return with_black >= with_white ? "#000000" : "#ffffff";
}

std::vector<double> heat_ticks(double lo, double hi)
{
    std::vector<double> out;
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi))
        return out;
    double raw = (hi - lo) / 6;
    double decade = std::pow(10, std::floor(std::log10(raw)));
    double step = 10 * decade;
    for (double k : {1.0, 2.0, 2.5, 5.0})
        if (k * decade >= raw) {
            step = k * decade;
            break;
        }
    // Whole multiples of the step, so that -0 and rounding slips never show.
    for (double n = std::ceil(lo / step - 1e-9); n * step <= hi + step * 1e-9; n += 1)
        out.push_back(n * step == 0 ? 0.0 : n * step);
    return out;
}

namespace {

// The colour scale: fixed, or the values' own range.
struct heat_scale {
    double lo = 0, hi = 0;           // the scale's ends
    double data_lo = 0, data_hi = 0; // the values' own range
    bool fixed = false;
    bool uniform = false; // one colour for every cell
    bool diverging = false;

    std::string colour(double v) const
    {
        if (diverging) {
            if (v >= 0)
                return heat_diverging_colour(hi > 0 ? v / hi : 0);
            return heat_diverging_colour(lo < 0 ? -v / lo : 0);
        }
        return heat_colour(uniform ? 0.5 : (v - lo) / (hi - lo));
    }
};

heat_scale scale_of(const heat_map& m)
{
    heat_scale sc;
    double lo = 0, hi = 0;
    if (!m.values.empty()) {
        lo = *std::min_element(m.values.begin(), m.values.end());
        hi = *std::max_element(m.values.begin(), m.values.end());
    }
    sc.data_lo = lo;
    sc.data_hi = hi;
    sc.fixed = m.scale_min.has_value() || m.scale_max.has_value();
    sc.diverging = m.diverging;
    if (m.diverging) {
        // Both sides when the values have both signs; one side from zero
        // when every value has one sign.
        double reach = std::max(std::fabs(lo), std::fabs(hi));
        lo = m.scale_min.value_or(lo < 0 ? -reach : 0);
        hi = m.scale_max.value_or(hi > 0 ? reach : 0);
    } else {
        lo = m.scale_min.value_or(lo);
        hi = m.scale_max.value_or(hi);
    }
    sc.lo = lo;
    sc.hi = hi;
    sc.uniform = !(lo < hi) && !(m.diverging && (lo < 0 || hi > 0));
    return sc;
}

// Where everything of the picture goes.
struct heat_layout {
    std::size_t nc = 1, nr = 1, cells = 0;
    double cw = 0, ch = 0, plot_w = 0, plot_h = 0;
    double label_font = 0;
    bool labels = false;     // the cells are large enough for their labels
    std::size_t x_every = 1; // a tick on every x_every-th column and row
    std::size_t y_every = 1;
    double left = 0, top = 0;
    double y_title_h = 0;
    bool bar = true; // a colour bar, not swatches
    std::vector<double> ticks; // the colour bar's round values, lowest first (none for one colour)
    std::vector<std::string> bar_labels; // one per tick, or the one colour's
    std::vector<double> contour_levels;  // the ticks strictly inside the values' range, on a fine grid
    double bar_x = 0;
    double swatch_w = SWATCH_W;
    std::vector<std::string> legend; // pattern legend lines, then outline lines
    std::vector<int> legend_pattern;  // the pattern of each pattern line
    std::vector<std::string> legend_fill; // its sample's background: the fill of a cell it marks
    std::vector<std::size_t> legend_outline; // the outline of each line after the patterns'
    std::vector<std::string> notes;
    double x_mid = 0, x_title_y = 0, legend_y = 0, swatches_h = 0;
    double width = 0, height = 0;
};

// The cells' size, and their labels' font: as large as the cells allow, or none.
void layout_cells(const heat_map& m, heat_layout& g)
{
    g.nc = std::max<std::size_t>(1, m.columns.size());
    g.nr = std::max<std::size_t>(1, m.rows.size());
    g.cells = m.columns.size() * m.rows.size();
    g.cw = std::min(m.cell_w, PLOT_W_MAX / static_cast<double>(g.nc));
    g.ch = std::min(m.cell_h, PLOT_H_MAX / static_cast<double>(g.nr));
    g.plot_w = g.cw * static_cast<double>(g.nc);
    g.plot_h = g.ch * static_cast<double>(g.nr);
    std::size_t label_chars = 1, label_lines = 1;
    for (const std::string& l : m.labels) {
        std::size_t lines = 1;
        for (std::size_t at = 0, nl;; at = nl + 1, ++lines) {
            nl = l.find('\n', at);
            label_chars = std::max(label_chars, (nl == std::string::npos ? l.size() : nl) - at);
            if (nl == std::string::npos)
                break;
        }
        label_lines = std::max(label_lines, lines);
    }
    g.label_font = std::min({m.label_font_max, g.ch * 0.62 / static_cast<double>(label_lines),
                             (g.cw - 3) / (static_cast<double>(label_chars) * CHAR_W)});
    g.labels = !m.labels.empty() && g.label_font >= FONT_LABEL_MIN;
}

// Ticks on every k-th column and row, k a round number, so that they do
// not overlap; the margins around the plot.
void layout_axes(const heat_map& m, heat_layout& g)
{
    std::size_t tick_chars = 1;
    for (const std::string& c : m.columns)
        tick_chars = std::max(tick_chars, c.size());
    g.x_every = nice_at_least((text_w(std::string(tick_chars, '0'), FONT) + 10) / g.cw);
    g.y_every = nice_at_least((FONT + 3) / g.ch);
    std::size_t row_chars = 1;
    for (const std::string& r : m.rows)
        row_chars = std::max(row_chars, r.size());
    g.left = 12 + FONT + 12 + text_w(std::string(row_chars, '0'), FONT) + 8;
    g.top = 12 + FONT_TITLE + 6 + LINE * static_cast<double>(m.title.size() > 0 ? m.title.size() - 1 : 0) + 16;
    // The y axis' title runs along the plot, or below it for a short plot.
    g.y_title_h = std::max(g.plot_h, text_w(m.y_title, FONT) + 8);
}

// The colour bar's labels and the picture's width as the bar or the
// swatches need it.
void layout_scale(const heat_map& m, const heat_scale& sc, heat_layout& g)
{
    auto fmt = [&](double v) { return m.format ? m.format(v) : num(v); };
    g.bar = m.swatches.empty();
    if (sc.uniform) {
        g.bar_labels.push_back((g.cells > 1 ? "every cell: " : "") + fmt(sc.data_lo));
    } else {
        g.ticks = heat_ticks(sc.lo, sc.hi);
        for (double t : g.ticks)
            g.bar_labels.push_back(fmt(t));
    }
    double bar_text_w = 0;
    for (const std::string& l : g.bar_labels)
        bar_text_w = std::max(bar_text_w, text_w(l, FONT));
    g.bar_x = g.left + g.plot_w + 24;
    g.width = g.bar ? g.bar_x + BAR_W + 8 + bar_text_w + 16 : g.left + g.plot_w + 16;
    for (const heat_swatch& w : m.swatches)
        g.swatch_w = std::max(g.swatch_w, text_w(w.text, FONT) + 8);
    if (!g.bar) {
        g.width = std::max(g.width, g.left + text_w(m.swatch_title, FONT) + 12);
        g.width = std::max(g.width, g.left + g.swatch_w * static_cast<double>(m.swatches.size()) + 12);
    }
}

// The legend of the patterns that occur and the notes under it; the width
// every text needs, and the height of it all.
void layout_legend(const heat_map& m, const heat_scale& sc, heat_layout& g, const std::vector<std::string>& fills)
{
    for (std::size_t p = 0; p < m.patterns.size(); ++p) {
        auto first = std::find(m.marks.begin(), m.marks.end(), static_cast<int>(p + 1));
        if (first == m.marks.end())
            continue;
        g.legend.push_back(m.patterns[p].legend);
        g.legend_pattern.push_back(static_cast<int>(p));
        std::size_t at = static_cast<std::size_t>(first - m.marks.begin());
        g.legend_fill.push_back(at < fills.size() ? fills[at] : "#ffffff");
    }
    for (std::size_t k = 0; k < m.outlines.size(); ++k) {
        const heat_outline& o = m.outlines[k];
        if (o.legend.empty() || std::find(o.region.begin(), o.region.end(), 1) == o.region.end())
            continue;
        g.legend.push_back(o.legend);
        g.legend_outline.push_back(k);
    }
    g.notes = m.notes;
    // Contour lines where the labels are left out, at the bar's round ticks.
    if (!g.labels && m.contours && g.bar && !sc.uniform && g.cells > 1) {
        std::string levels;
        // (A difference's zero is where the scale turns, not a level.)
        for (double t : g.ticks)
            if (t > sc.data_lo && t < sc.data_hi && !(m.diverging && t == 0)) {
                g.contour_levels.push_back(t);
                levels += std::string(levels.empty() ? "" : ", ") + (m.format ? m.format(t) : num(t));
            }
        if (!levels.empty())
            g.notes.push_back("contour lines at " + levels);
    }
    if (sc.fixed && (sc.data_lo < sc.lo || sc.data_hi > sc.hi))
        g.notes.push_back("cells outside the fixed scale are drawn in its end colours");
    if (!g.labels && !m.labels.empty())
        g.notes.push_back(g.cells > HEAT_RUN_CELLS && m.run_same
                              ? "the cells are too small for their values, which are in the data attributes of each "
                                "run of equal cells in a row"
                          : g.cells > HEAT_RUN_CELLS || !m.cell_tooltip
                              ? "the cells are too small for their values, which are in each cell's data attributes"
                              : "the cells are too small for their values: each cell's tooltip shows them");
    for (std::size_t i = 0; i < m.title.size(); ++i)
        g.width = std::max(g.width, 12 + text_w(m.title[i], i == 0 ? FONT_TITLE : FONT) + 12);
    for (const std::string& l : g.legend)
        g.width = std::max(g.width, g.left + SAMPLE_W + 8 + text_w(l, FONT) + 12);
    for (const std::string& n : g.notes)
        g.width = std::max(g.width, g.left + text_w(n, FONT) + 12);
    g.x_mid = std::max(g.left + g.plot_w / 2, g.left + text_w(m.x_title, FONT) / 2);
    g.width = std::max(g.width, g.x_mid + text_w(m.x_title, FONT) / 2 + 12);
    g.x_title_y = g.top + g.plot_h + 14 + FONT + 18;
    // The colour bar has a height of its own.
    const double area_h = std::max({g.plot_h, g.bar ? BAR_H_MIN : 0.0, g.y_title_h});
    g.legend_y = std::max(g.x_title_y + 24, g.top + area_h + 16);
    // The swatches: their title's line, the swatches under it, their texts
    // under them.
    g.swatches_h = g.bar ? 0 : 8 + SWATCH_H + 14 + LINE;
    g.height = g.legend_y + g.swatches_h + (SAMPLE_H + 6) * static_cast<double>(g.legend.size()) +
               LINE * static_cast<double>(g.notes.size()) + 10;
}

void draw_head(std::string& s, const heat_map& m, const heat_layout& g)
{
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(std::ceil(g.width)) + "\" height=\"" +
         num(std::ceil(g.height)) + "\" viewBox=\"0 0 " + num(std::ceil(g.width)) + " " + num(std::ceil(g.height)) +
         "\" font-family=\"sans-serif\" font-size=\"" + num(FONT) + "\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n<defs>\n";
    for (const heat_pattern& p : m.patterns)
        s += pattern_defs(p);
    s += "</defs>\n";
    for (std::size_t i = 0; i < m.title.size(); ++i)
        s += "<text class=\"title\" x=\"12\" y=\"" + num(12 + FONT_TITLE + LINE * static_cast<double>(i)) + "\"" +
             (i == 0 ? " font-size=\"" + num(FONT_TITLE) + "\" font-weight=\"bold\"" : std::string()) + ">" +
             xml_text(m.title[i]) + "</text>\n";
}

// Each cell's fill: its own, or the scale's colour of its value.
std::vector<std::string> cell_fills(const heat_map& m, const heat_scale& sc, std::size_t cells)
{
    std::vector<std::string> fills;
    fills.reserve(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        std::string own = m.cell_fill ? m.cell_fill(i) : std::string();
        fills.push_back(!own.empty() ? own : sc.colour(i < m.values.size() ? m.values[i] : sc.lo));
    }
    return fills;
}

// The cells, row by row, each in its fill; on a grid of more than
// HEAT_RUN_CELLS cells, the neighbours of a row that run_same joins (of one
// fill and one mark) as one rectangle.
void draw_cells(std::string& s, const heat_map& m, const heat_layout& g, const std::vector<std::string>& fills)
{
    const bool tooltips = m.cell_tooltip && g.cells <= HEAT_RUN_CELLS;
    const bool runs = m.run_same && g.cells > HEAT_RUN_CELLS;
    auto mark = [&](std::size_t i) { return i < m.marks.size() ? m.marks[i] : 0; };
    // Edges on whole pixels: no seams between neighbouring cells.
    s += "<g class=\"cells\" shape-rendering=\"crispEdges\">\n";
    for (std::size_t i = 0; i < g.cells;) {
        std::size_t r = i / g.nc, c = i % g.nc;
        std::size_t last = i;
        while (runs && c + (last - i) + 1 < g.nc && fills[last + 1] == fills[i] && mark(last + 1) == mark(i) &&
               m.run_same(i, last + 1))
            ++last;
        double x = g.left + g.cw * static_cast<double>(c), y = g.top + g.ch * static_cast<double>(r);
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" +
             num(g.cw * static_cast<double>(last - i + 1)) + "\" height=\"" + num(g.ch) + "\" fill=\"" + fills[i] + "\"";
        if (runs && m.run_attributes)
            s += m.run_attributes(i, last);
        else if (m.cell_attributes)
            s += m.cell_attributes(i);
        std::string tip = tooltips ? m.cell_tooltip(i) : std::string();
        if (tip.empty())
            s += "/>\n";
        else
            s += "><title>" + xml_text(tip) + "</title></rect>\n";
        i = last + 1;
    }
    s += "</g>\n";
}

// The path along the cells' edges between the cells of a region (1) and
// their neighbours outside it (0): runs of edges joined into one stroke.
std::string outline_path(const std::vector<signed char>& region, const heat_layout& g)
{
    auto at = [&](std::size_t r, std::size_t c) -> int {
        std::size_t i = r * g.nc + c;
        return i < region.size() ? region[i] : -1;
    };
    auto edge = [](int a, int b) { return (a == 1 && b == 0) || (a == 0 && b == 1); };
    std::string d;
    // Between row r - 1 and row r.
    for (std::size_t r = 1; r < g.nr; ++r)
        for (std::size_t c = 0; c < g.nc;) {
            if (!edge(at(r - 1, c), at(r, c))) {
                ++c;
                continue;
            }
            std::size_t end = c;
            while (end + 1 < g.nc && edge(at(r - 1, end + 1), at(r, end + 1)))
                ++end;
            d += "M" + num(g.left + g.cw * static_cast<double>(c)) + "," + num(g.top + g.ch * static_cast<double>(r)) +
                 "H" + num(g.left + g.cw * static_cast<double>(end + 1));
            c = end + 1;
        }
    // Between column c - 1 and column c.
    for (std::size_t c = 1; c < g.nc; ++c)
        for (std::size_t r = 0; r < g.nr;) {
            if (!edge(at(r, c - 1), at(r, c))) {
                ++r;
                continue;
            }
            std::size_t end = r;
            while (end + 1 < g.nr && edge(at(end + 1, c - 1), at(end + 1, c)))
                ++end;
            d += "M" + num(g.left + g.cw * static_cast<double>(c)) + "," + num(g.top + g.ch * static_cast<double>(r)) +
                 "V" + num(g.top + g.ch * static_cast<double>(end + 1));
            r = end + 1;
        }
    return d;
}

// The outlines, then the contour lines at round values: each a light halo
// under a dark line, so that it shows on every colour.
void draw_outlines(std::string& s, const heat_map& m, const heat_layout& g)
{
    for (const heat_outline& o : m.outlines) {
        std::string d = outline_path(o.region, g);
        if (d.empty())
            continue;
        s += "<path class=\"outline " + xml_text(o.id) + "\" d=\"" + d +
             "\" fill=\"none\" stroke=\"#ffffff\" stroke-opacity=\"0.85\" stroke-width=\"" + num(o.width + 2.5) +
             "\" stroke-linecap=\"square\" pointer-events=\"none\"/>\n";
        s += "<path class=\"outline " + xml_text(o.id) + "\" d=\"" + d + "\" fill=\"none\" stroke=\"" + xml_text(o.stroke) +
             "\" stroke-width=\"" + num(o.width) + "\" stroke-linecap=\"square\" pointer-events=\"none\"/>\n";
    }
    for (double level : g.contour_levels) {
        std::vector<signed char> region(g.cells, 0);
        for (std::size_t i = 0; i < g.cells && i < m.values.size(); ++i)
            region[i] = m.values[i] >= level ? 1 : 0;
        std::string d = outline_path(region, g);
        if (d.empty())
            continue;
        s += "<path class=\"contour\" data-level=\"" + num(level) + "\" d=\"" + d +
             "\" fill=\"none\" stroke=\"#ffffff\" stroke-opacity=\"0.7\" stroke-width=\"2.6\" pointer-events=\"none\"/>\n";
        s += "<path class=\"contour\" data-level=\"" + num(level) + "\" d=\"" + d +
             "\" fill=\"none\" stroke=\"#222222\" stroke-width=\"1\" pointer-events=\"none\"/>\n";
    }
}

// One pattern rectangle over each run of marked cells in a row.
void draw_marks(std::string& s, const heat_map& m, const heat_layout& g)
{
    for (std::size_t r = 0; r < g.nr && !m.marks.empty(); ++r) {
        for (std::size_t c = 0; c < g.nc;) {
            std::size_t i = r * g.nc + c;
            int mark = i < m.marks.size() ? m.marks[i] : 0;
            std::size_t run = 1;
            while (c + run < g.nc && r * g.nc + c + run < m.marks.size() && m.marks[r * g.nc + c + run] == mark)
                ++run;
            if (mark > 0 && static_cast<std::size_t>(mark) <= m.patterns.size())
                s += "<rect class=\"mark\" x=\"" + num(g.left + g.cw * static_cast<double>(c)) + "\" y=\"" +
                     num(g.top + g.ch * static_cast<double>(r)) + "\" width=\"" +
                     num(g.cw * static_cast<double>(run)) + "\" height=\"" + num(g.ch) + "\" fill=\"url(#" +
                     xml_text(m.patterns[mark - 1].id) + ")\" pointer-events=\"none\"/>\n";
            c += run;
        }
    }
}

// The labels, over the cells and the patterns, each in the colour that
// contrasts with its cell; then the plot's frame.
void draw_labels(std::string& s, const heat_map& m, const heat_layout& g, const std::vector<std::string>& fills)
{
    for (std::size_t i = 0; g.labels && i < g.cells && i < m.labels.size(); ++i) {
        if (m.labels[i].empty())
            continue;
        std::size_t r = i / g.nc, c = i % g.nc;
        double x = g.left + g.cw * static_cast<double>(c), y = g.top + g.ch * static_cast<double>(r);
        // The lines centred on the cell's middle, one under the other.
        std::vector<std::string> lines = lines_of(m.labels[i]);
        const double step = g.label_font * 1.15;
        auto line_y = [&](std::size_t k) {
            return y + g.ch / 2 + g.label_font * 0.36 +
                   step * (static_cast<double>(k) - static_cast<double>(lines.size() - 1) / 2);
        };
        // Over a pattern the text is edged in the cell's own colour, which
        // keeps the pattern's strokes off its letters.
        bool marked = i < m.marks.size() && m.marks[i] > 0;
        s += "<text class=\"label\" data-cell=\"" + std::to_string(i) + "\" x=\"" + num(x + g.cw / 2) + "\" y=\"" +
             num(line_y(0)) + "\" text-anchor=\"middle\" font-size=\"" + num(g.label_font) + "\" fill=\"" +
             heat_label_colour(fills[i]) + "\"" +
             (marked ? " stroke=\"" + fills[i] + "\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\""
                     : std::string()) +
             " pointer-events=\"none\">";
        if (lines.size() == 1) {
            s += xml_text(lines[0]);
        } else {
            for (std::size_t k = 0; k < lines.size(); ++k)
                s += "<tspan x=\"" + num(x + g.cw / 2) + "\" y=\"" + num(line_y(k)) + "\">" + xml_text(lines[k]) +
                     "</tspan>";
        }
        s += "</text>\n";
    }
    s += "<rect x=\"" + num(g.left) + "\" y=\"" + num(g.top) + "\" width=\"" + num(g.plot_w) + "\" height=\"" +
         num(g.plot_h) + "\" fill=\"none\" stroke=\"#555\" stroke-width=\"0.8\"/>\n";
}

void draw_axes(std::string& s, const heat_map& m, const heat_layout& g)
{
    for (std::size_t c = 0; c < m.columns.size(); c += g.x_every) {
        double x = g.left + g.cw * (static_cast<double>(c) + 0.5);
        s += "<line x1=\"" + num(x) + "\" y1=\"" + num(g.top + g.plot_h) + "\" x2=\"" + num(x) + "\" y2=\"" +
             num(g.top + g.plot_h + 4) + "\" stroke=\"#555\"/>\n";
        s += "<text class=\"tick\" x=\"" + num(x) + "\" y=\"" + num(g.top + g.plot_h + 6 + FONT) +
             "\" text-anchor=\"middle\">" + xml_text(m.columns[c]) + "</text>\n";
    }
    for (std::size_t r = 0; r < m.rows.size(); r += g.y_every) {
        // Counted from the bottom row, so that the lowest value has a tick.
        std::size_t row = m.rows.size() - 1 - r;
        double y = g.top + g.ch * (static_cast<double>(row) + 0.5);
        s += "<line x1=\"" + num(g.left - 4) + "\" y1=\"" + num(y) + "\" x2=\"" + num(g.left) + "\" y2=\"" + num(y) +
             "\" stroke=\"#555\"/>\n";
        s += "<text class=\"tick\" x=\"" + num(g.left - 6) + "\" y=\"" + num(y + FONT * 0.36) +
             "\" text-anchor=\"end\">" + xml_text(m.rows[row]) + "</text>\n";
    }
    s += "<text class=\"axis\" x=\"" + num(g.x_mid) + "\" y=\"" + num(g.x_title_y) + "\" text-anchor=\"middle\">" +
         xml_text(m.x_title) + "</text>\n";
    double y_mid = g.top + g.y_title_h / 2;
    s += "<text class=\"axis\" transform=\"translate(" + num(12 + FONT) + "," + num(y_mid) +
         ") rotate(-90)\" text-anchor=\"middle\">" + xml_text(m.y_title) + "</text>\n";
}

// The colour bar, highest value on top, with a tick at each round value
// (none where swatches stand for the cells' colours).
void draw_bar(std::string& s, const heat_scale& sc, const heat_layout& g)
{
    const double bar_h = sc.uniform ? 40.0 : std::max(g.plot_h, BAR_H_MIN);
    if (!g.bar)
        return;
    if (sc.uniform) {
        s += "<rect x=\"" + num(g.bar_x) + "\" y=\"" + num(g.top) + "\" width=\"" + num(BAR_W) + "\" height=\"" +
             num(bar_h) + "\" fill=\"" + sc.colour(sc.data_lo) + "\" stroke=\"#555\" stroke-width=\"0.8\"/>\n";
        s += "<text class=\"scale\" x=\"" + num(g.bar_x + BAR_W + 8) + "\" y=\"" +
             num(g.top + bar_h / 2 + FONT * 0.36) + "\">" + xml_text(g.bar_labels[0]) + "</text>\n";
        return;
    }
    s += "<defs><linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
    for (int i = 0; i <= 16; ++i) {
        double v = sc.lo + (sc.hi - sc.lo) * i / 16.0;
        s += "<stop offset=\"" + num(i / 16.0) + "\" stop-color=\"" + sc.colour(v) + "\"/>";
    }
    s += "</linearGradient></defs>\n";
    s += "<rect x=\"" + num(g.bar_x) + "\" y=\"" + num(g.top) + "\" width=\"" + num(BAR_W) + "\" height=\"" +
         num(bar_h) + "\" fill=\"url(#scale)\" stroke=\"#555\" stroke-width=\"0.8\"/>\n";
    for (std::size_t i = 0; i < g.ticks.size(); ++i) {
        double y = g.top + bar_h * (sc.hi - g.ticks[i]) / (sc.hi - sc.lo);
        s += "<line class=\"scale-tick\" x1=\"" + num(g.bar_x + BAR_W) + "\" y1=\"" + num(y) + "\" x2=\"" +
             num(g.bar_x + BAR_W + 4) + "\" y2=\"" + num(y) + "\" stroke=\"#555\"/>";
        s += "<text class=\"scale\" data-value=\"" + num(g.ticks[i]) + "\" x=\"" + num(g.bar_x + BAR_W + 8) +
             "\" y=\"" + num(y + FONT * 0.36) + "\">" + xml_text(g.bar_labels[i]) + "</text>\n";
    }
}

// The swatches, the legend of the patterns, then the notes.
void draw_legend(std::string& s, const heat_map& m, const heat_layout& g)
{
    double y = g.legend_y;
    if (!g.bar) {
        s += "<text class=\"legend\" x=\"" + num(g.left) + "\" y=\"" + num(y) + "\" font-weight=\"bold\">" +
             xml_text(m.swatch_title) + "</text>\n";
        for (std::size_t i = 0; i < m.swatches.size(); ++i) {
            double x = g.left + g.swatch_w * static_cast<double>(i);
            s += "<rect class=\"swatch\" x=\"" + num(x) + "\" y=\"" + num(y + 8) + "\" width=\"" + num(g.swatch_w) +
                 "\" height=\"" + num(SWATCH_H) + "\" fill=\"" + xml_text(m.swatches[i].fill) +
                 "\" stroke=\"#555\" stroke-width=\"0.6\"/>";
            s += "<text x=\"" + num(x + g.swatch_w / 2) + "\" y=\"" + num(y + 8 + SWATCH_H + 14) +
                 "\" text-anchor=\"middle\">" + xml_text(m.swatches[i].text) + "</text>\n";
        }
        y += g.swatches_h;
    }
    // Each pattern's sample on the fill of a cell it marks, so that it looks
    // as the cells do; each outline's sample a stretch of its line.
    for (std::size_t i = 0; i < g.legend.size(); ++i, y += SAMPLE_H + 6) {
        const double top = y - SAMPLE_H + 4;
        if (i < g.legend_pattern.size()) {
            std::string id = xml_text(m.patterns[static_cast<std::size_t>(g.legend_pattern[i])].id);
            s += "<rect x=\"" + num(g.left) + "\" y=\"" + num(top) + "\" width=\"" + num(SAMPLE_W) + "\" height=\"" +
                 num(SAMPLE_H) + "\" fill=\"" + g.legend_fill[i] + "\"/><rect class=\"legend-pattern\" data-pattern=\"" +
                 id + "\" x=\"" + num(g.left) + "\" y=\"" + num(top) + "\" width=\"" + num(SAMPLE_W) + "\" height=\"" +
                 num(SAMPLE_H) + "\" fill=\"url(#" + id + ")\" stroke=\"#555\" stroke-width=\"0.6\"/>";
        } else {
            const heat_outline& o = m.outlines[g.legend_outline[i - g.legend_pattern.size()]];
            s += "<line class=\"legend-outline\" x1=\"" + num(g.left) + "\" y1=\"" + num(top + SAMPLE_H / 2) +
                 "\" x2=\"" + num(g.left + SAMPLE_W) + "\" y2=\"" + num(top + SAMPLE_H / 2) + "\" stroke=\"" +
                 xml_text(o.stroke) + "\" stroke-width=\"" + num(o.width) + "\"/>";
        }
        s += "<text x=\"" + num(g.left + SAMPLE_W + 8) + "\" y=\"" + num(y) + "\">" + xml_text(g.legend[i]) +
             "</text>\n";
    }
    for (const std::string& n : g.notes) {
        s += "<text class=\"note\" x=\"" + num(g.left) + "\" y=\"" + num(y) + "\">" + xml_text(n) + "</text>\n";
        y += LINE;
    }
}

} // namespace

std::string heat_svg(const heat_map& m)
{
    const heat_scale sc = scale_of(m);
    heat_layout g;
    layout_cells(m, g);
    layout_axes(m, g);
    layout_scale(m, sc, g);
    const std::vector<std::string> fills = cell_fills(m, sc, g.cells);
    layout_legend(m, sc, g, fills);

    std::string s;
    s.reserve((m.run_same && g.cells > HEAT_RUN_CELLS ? g.nr * 200 : g.cells) * (m.cell_attributes ? 160 : 90) +
              4096);
    draw_head(s, m, g);
    draw_cells(s, m, g, fills);
    draw_marks(s, m, g);
    draw_outlines(s, m, g);
    draw_labels(s, m, g, fills);
    draw_axes(s, m, g);
    draw_bar(s, sc, g);
    draw_legend(s, m, g);
    s += "</svg>\n";
    return s;
}
