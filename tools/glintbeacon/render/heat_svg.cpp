#include "render/heat_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/escape.h"

namespace {

// The plot area's largest size and a cell's preferred size, in pixels.
constexpr double PLOT_W_MAX = 1100;
constexpr double PLOT_H_MAX = 720;
constexpr double CELL_W = 62;
constexpr double CELL_H = 30;
// The colour bar's smallest height, so that its labels never crowd.
constexpr double BAR_H_MIN = 160;
constexpr double BAR_W = 18;
// A swatch of the legend, its smallest width and its height.
constexpr double SWATCH_W = 44;
constexpr double SWATCH_H = 14;
// Text: the font sizes used and the width of one character, as a share of
// the size (a wide average for sans-serif figures and letters).
constexpr double FONT = 12;
constexpr double FONT_TITLE = 15;
constexpr double FONT_LABEL_MAX = 11;
constexpr double FONT_LABEL_MIN = 7.5;
constexpr double CHAR_W = 0.62;
constexpr double LINE = 18;
// Above this many cells the tooltips are left out: they would double the file.
constexpr std::size_t TOOLTIP_CELLS_MAX = 20000;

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
        return "<pattern id=\"" + id +
               "\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
               "<line x1=\"2\" y1=\"0\" x2=\"2\" y2=\"8\" stroke=\"#000\" stroke-opacity=\"0.45\" stroke-width=\"1.2\"/>"
               "<line x1=\"3.5\" y1=\"0\" x2=\"3.5\" y2=\"8\" stroke=\"#fff\" stroke-opacity=\"0.6\" stroke-width=\"1\"/>"
               "</pattern>\n";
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
        double reach = std::max(std::fabs(lo), std::fabs(hi));
        lo = m.scale_min.value_or(-reach);
        hi = m.scale_max.value_or(reach);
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
    std::vector<std::string> bar_labels;
    double bar_x = 0;
    double swatch_w = SWATCH_W;
    std::vector<std::string> legend; // pattern legend lines, then notes
    std::vector<int> legend_pattern;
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
    g.cw = std::min(CELL_W, PLOT_W_MAX / static_cast<double>(g.nc));
    g.ch = std::min(CELL_H, PLOT_H_MAX / static_cast<double>(g.nr));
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
    g.label_font = std::min({FONT_LABEL_MAX, g.ch * 0.62 / static_cast<double>(label_lines),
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
        for (int i = 4; i >= 0; --i)
            g.bar_labels.push_back(fmt(sc.lo + (sc.hi - sc.lo) * i / 4.0));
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
void layout_legend(const heat_map& m, const heat_scale& sc, heat_layout& g)
{
    for (std::size_t p = 0; p < m.patterns.size(); ++p) {
        if (std::find(m.marks.begin(), m.marks.end(), static_cast<int>(p + 1)) == m.marks.end())
            continue;
        g.legend.push_back(m.patterns[p].legend);
        g.legend_pattern.push_back(static_cast<int>(p));
    }
    g.notes = m.notes;
    if (sc.fixed && (sc.data_lo < sc.lo || sc.data_hi > sc.hi))
        g.notes.push_back("cells outside the fixed scale are drawn in its end colours");
    if (!g.labels && !m.labels.empty())
        g.notes.push_back(g.cells > TOOLTIP_CELLS_MAX || !m.cell_tooltip
                              ? "the cells are too small for their values, which are in each cell's data attributes"
                              : "the cells are too small for their values: each cell's tooltip shows them");
    for (std::size_t i = 0; i < m.title.size(); ++i)
        g.width = std::max(g.width, 12 + text_w(m.title[i], i == 0 ? FONT_TITLE : FONT) + 12);
    for (const std::string& l : g.legend)
        g.width = std::max(g.width, g.left + 22 + text_w(l, FONT) + 12);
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
    g.height = g.legend_y + g.swatches_h + LINE * static_cast<double>(g.legend.size() + g.notes.size()) + 10;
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

// The cells, row by row, each in its fill (kept in fills for the labels).
void draw_cells(std::string& s, const heat_map& m, const heat_scale& sc, const heat_layout& g,
                std::vector<std::string>& fills)
{
    const bool tooltips = m.cell_tooltip && g.cells <= TOOLTIP_CELLS_MAX;
    fills.reserve(g.cells);
    // Edges on whole pixels: no seams between neighbouring cells.
    s += "<g class=\"cells\" shape-rendering=\"crispEdges\">\n";
    for (std::size_t i = 0; i < g.cells; ++i) {
        std::size_t r = i / g.nc, c = i % g.nc;
        double x = g.left + g.cw * static_cast<double>(c), y = g.top + g.ch * static_cast<double>(r);
        std::string own = m.cell_fill ? m.cell_fill(i) : std::string();
        fills.push_back(!own.empty() ? own : sc.colour(i < m.values.size() ? m.values[i] : sc.lo));
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(g.cw) + "\" height=\"" + num(g.ch) +
             "\" fill=\"" + fills.back() + "\"";
        if (m.cell_attributes)
            s += m.cell_attributes(i);
        std::string tip = tooltips ? m.cell_tooltip(i) : std::string();
        if (tip.empty())
            s += "/>\n";
        else
            s += "><title>" + xml_text(tip) + "</title></rect>\n";
    }
    s += "</g>\n";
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
        s += "<text class=\"label\" data-cell=\"" + std::to_string(i) + "\" x=\"" + num(x + g.cw / 2) + "\" y=\"" +
             num(line_y(0)) + "\" text-anchor=\"middle\" font-size=\"" + num(g.label_font) + "\" fill=\"" +
             heat_label_colour(fills[i]) + "\" pointer-events=\"none\">";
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

// The colour bar, highest value on top (none where swatches stand for the
// cells' colours).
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
    for (int i = 0; i <= 4; ++i) {
        double y = g.top + bar_h * i / 4.0;
        s += "<text class=\"scale\" x=\"" + num(g.bar_x + BAR_W + 8) + "\" y=\"" + num(y + FONT * 0.36) + "\">" +
             xml_text(g.bar_labels[static_cast<std::size_t>(i)]) + "</text>\n";
    }
}

// The swatches, the legend of the patterns, then the notes.
void draw_legend(std::string& s, const heat_map& m, const heat_scale& sc, const heat_layout& g)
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
    for (std::size_t i = 0; i < g.legend.size(); ++i, y += LINE) {
        std::string id = xml_text(m.patterns[static_cast<std::size_t>(g.legend_pattern[i])].id);
        s += "<rect x=\"" + num(g.left) + "\" y=\"" + num(y - 11) + "\" width=\"14\" height=\"14\" fill=\"" +
             sc.colour(m.diverging ? 0.0 : (sc.lo + sc.hi) / 2) + "\"/><rect class=\"legend\" x=\"" + num(g.left) +
             "\" y=\"" + num(y - 11) + "\" width=\"14\" height=\"14\" fill=\"url(#" + id +
             ")\" stroke=\"#555\" stroke-width=\"0.6\"/>";
        s += "<text x=\"" + num(g.left + 22) + "\" y=\"" + num(y) + "\">" + xml_text(g.legend[i]) + "</text>\n";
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
    layout_legend(m, sc, g);

    std::string s;
    s.reserve(g.cells * (m.cell_attributes ? 160 : 90) + 4096);
    draw_head(s, m, g);
    std::vector<std::string> fills;
    draw_cells(s, m, sc, g, fills);
    draw_marks(s, m, g);
    draw_labels(s, m, g, fills);
    draw_axes(s, m, g);
    draw_bar(s, sc, g);
    draw_legend(s, m, sc, g);
    s += "</svg>\n";
    return s;
}
