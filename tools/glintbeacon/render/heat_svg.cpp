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

std::string heat_svg(const heat_map& m)
{
    const std::size_t nc = std::max<std::size_t>(1, m.columns.size());
    const std::size_t nr = std::max<std::size_t>(1, m.rows.size());
    const std::size_t cells = m.columns.size() * m.rows.size();
    const double cw = std::min(CELL_W, PLOT_W_MAX / static_cast<double>(nc));
    const double ch = std::min(CELL_H, PLOT_H_MAX / static_cast<double>(nr));
    const double plot_w = cw * static_cast<double>(nc);
    const double plot_h = ch * static_cast<double>(nr);

    // The scale: fixed, or the values' own range.
    double lo = 0, hi = 0;
    if (!m.values.empty()) {
        lo = *std::min_element(m.values.begin(), m.values.end());
        hi = *std::max_element(m.values.begin(), m.values.end());
    }
    const double data_lo = lo, data_hi = hi;
    bool fixed = m.scale_min.has_value() || m.scale_max.has_value();
    if (m.diverging) {
        double reach = std::max(std::fabs(lo), std::fabs(hi));
        lo = m.scale_min.value_or(-reach);
        hi = m.scale_max.value_or(reach);
    } else {
        lo = m.scale_min.value_or(lo);
        hi = m.scale_max.value_or(hi);
    }
    const bool uniform = !(lo < hi) && !(m.diverging && (lo < 0 || hi > 0));
    auto colour = [&](double v) {
        if (m.diverging) {
            if (v >= 0)
                return heat_diverging_colour(hi > 0 ? v / hi : 0);
            return heat_diverging_colour(lo < 0 ? -v / lo : 0);
        }
        return heat_colour(uniform ? 0.5 : (v - lo) / (hi - lo));
    };
    auto fmt = [&](double v) { return m.format ? m.format(v) : num(v); };
    const bool bar = m.swatches.empty();

    // Labels: as large as the cells allow, or none.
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
    double label_font = std::min({FONT_LABEL_MAX, ch * 0.62 / static_cast<double>(label_lines),
                                  (cw - 3) / (static_cast<double>(label_chars) * CHAR_W)});
    const bool labels = !m.labels.empty() && label_font >= FONT_LABEL_MIN;

    // Ticks: every k-th column and row, k a round number, so that they do
    // not overlap.
    std::size_t tick_chars = 1;
    for (const std::string& c : m.columns)
        tick_chars = std::max(tick_chars, c.size());
    const std::size_t x_every = nice_at_least((text_w(std::string(tick_chars, '0'), FONT) + 10) / cw);
    const std::size_t y_every = nice_at_least((FONT + 3) / ch);
    std::size_t row_chars = 1;
    for (const std::string& r : m.rows)
        row_chars = std::max(row_chars, r.size());

    // The layout around the plot.
    const double left = 12 + FONT + 12 + text_w(std::string(row_chars, '0'), FONT) + 8;
    const double top = 12 + FONT_TITLE + 6 + LINE * static_cast<double>(m.title.size() > 0 ? m.title.size() - 1 : 0) + 16;
    // The y axis' title runs along the plot, or below it for a short plot;
    // the colour bar has a height of its own.
    const double y_title_h = std::max(plot_h, text_w(m.y_title, FONT) + 8);
    const double area_h = std::max({plot_h, bar ? BAR_H_MIN : 0.0, y_title_h});
    std::vector<std::string> bar_labels;
    if (uniform) {
        bar_labels.push_back((cells > 1 ? "every cell: " : "") + fmt(data_lo));
    } else {
        for (int i = 4; i >= 0; --i)
            bar_labels.push_back(fmt(lo + (hi - lo) * i / 4.0));
    }
    double bar_text_w = 0;
    for (const std::string& l : bar_labels)
        bar_text_w = std::max(bar_text_w, text_w(l, FONT));
    const double bar_x = left + plot_w + 24;
    double width = bar ? bar_x + BAR_W + 8 + bar_text_w + 16 : left + plot_w + 16;
    double swatch_w = SWATCH_W;
    for (const heat_swatch& w : m.swatches)
        swatch_w = std::max(swatch_w, text_w(w.text, FONT) + 8);
    if (!bar) {
        width = std::max(width, left + text_w(m.swatch_title, FONT) + 12);
        width = std::max(width, left + swatch_w * static_cast<double>(m.swatches.size()) + 12);
    }

    std::vector<std::string> legend; // pattern legend lines, then notes
    std::vector<int> legend_pattern;
    for (std::size_t p = 0; p < m.patterns.size(); ++p) {
        if (std::find(m.marks.begin(), m.marks.end(), static_cast<int>(p + 1)) == m.marks.end())
            continue;
        legend.push_back(m.patterns[p].legend);
        legend_pattern.push_back(static_cast<int>(p));
    }
    std::vector<std::string> notes = m.notes;
    if (fixed && (data_lo < lo || data_hi > hi))
        notes.push_back("cells outside the fixed scale are drawn in its end colours");
    if (!labels && !m.labels.empty())
        notes.push_back(cells > TOOLTIP_CELLS_MAX || !m.cell_tooltip
                            ? "the cells are too small for their values, which are in each cell's data attributes"
                            : "the cells are too small for their values: each cell's tooltip shows them");
    for (std::size_t i = 0; i < m.title.size(); ++i)
        width = std::max(width, 12 + text_w(m.title[i], i == 0 ? FONT_TITLE : FONT) + 12);
    for (const std::string& l : legend)
        width = std::max(width, left + 22 + text_w(l, FONT) + 12);
    for (const std::string& n : notes)
        width = std::max(width, left + text_w(n, FONT) + 12);
    const double x_mid = std::max(left + plot_w / 2, left + text_w(m.x_title, FONT) / 2);
    width = std::max(width, x_mid + text_w(m.x_title, FONT) / 2 + 12);
    const double x_title_y = top + plot_h + 14 + FONT + 18;
    const double legend_y = std::max(x_title_y + 24, top + area_h + 16);
    // The swatches: their title's line, the swatches under it, their texts
    // under them.
    const double swatches_h = bar ? 0 : 8 + SWATCH_H + 14 + LINE;
    const double height =
        legend_y + swatches_h + LINE * static_cast<double>(legend.size() + notes.size()) + 10;

    std::string s;
    s.reserve(cells * (m.cell_attributes ? 160 : 90) + 4096);
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(std::ceil(width)) + "\" height=\"" +
         num(std::ceil(height)) + "\" viewBox=\"0 0 " + num(std::ceil(width)) + " " + num(std::ceil(height)) +
         "\" font-family=\"sans-serif\" font-size=\"" + num(FONT) + "\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n<defs>\n";
    for (const heat_pattern& p : m.patterns)
        s += pattern_defs(p);
    s += "</defs>\n";
    for (std::size_t i = 0; i < m.title.size(); ++i)
        s += "<text class=\"title\" x=\"12\" y=\"" + num(12 + FONT_TITLE + LINE * static_cast<double>(i)) + "\"" +
             (i == 0 ? " font-size=\"" + num(FONT_TITLE) + "\" font-weight=\"bold\"" : std::string()) + ">" +
             xml_text(m.title[i]) + "</text>\n";

    // The cells, row by row; then the patterns over marked cells; then the
    // labels, over both.
    const bool tooltips = m.cell_tooltip && cells <= TOOLTIP_CELLS_MAX;
    std::vector<std::string> fills;
    fills.reserve(cells);
    // Edges on whole pixels: no seams between neighbouring cells.
    s += "<g class=\"cells\" shape-rendering=\"crispEdges\">\n";
    for (std::size_t i = 0; i < cells; ++i) {
        std::size_t r = i / nc, c = i % nc;
        double x = left + cw * static_cast<double>(c), y = top + ch * static_cast<double>(r);
        std::string own = m.cell_fill ? m.cell_fill(i) : std::string();
        fills.push_back(!own.empty() ? own : colour(i < m.values.size() ? m.values[i] : lo));
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(cw) + "\" height=\"" +
             num(ch) + "\" fill=\"" + fills.back() + "\"";
        if (m.cell_attributes)
            s += m.cell_attributes(i);
        std::string tip = tooltips ? m.cell_tooltip(i) : std::string();
        if (tip.empty())
            s += "/>\n";
        else
            s += "><title>" + xml_text(tip) + "</title></rect>\n";
    }
    s += "</g>\n";
    // One pattern rectangle over each run of marked cells in a row.
    for (std::size_t r = 0; r < nr && !m.marks.empty(); ++r) {
        for (std::size_t c = 0; c < nc;) {
            std::size_t i = r * nc + c;
            int mark = i < m.marks.size() ? m.marks[i] : 0;
            std::size_t run = 1;
            while (c + run < nc && r * nc + c + run < m.marks.size() && m.marks[r * nc + c + run] == mark)
                ++run;
            if (mark > 0 && static_cast<std::size_t>(mark) <= m.patterns.size())
                s += "<rect class=\"mark\" x=\"" + num(left + cw * static_cast<double>(c)) + "\" y=\"" +
                     num(top + ch * static_cast<double>(r)) + "\" width=\"" + num(cw * static_cast<double>(run)) +
                     "\" height=\"" + num(ch) + "\" fill=\"url(#" + xml_text(m.patterns[mark - 1].id) +
                     ")\" pointer-events=\"none\"/>\n";
            c += run;
        }
    }
    for (std::size_t i = 0; labels && i < cells && i < m.labels.size(); ++i) {
        if (m.labels[i].empty())
            continue;
        std::size_t r = i / nc, c = i % nc;
        double x = left + cw * static_cast<double>(c), y = top + ch * static_cast<double>(r);
        // The lines centred on the cell's middle, one under the other.
        std::vector<std::string> lines = lines_of(m.labels[i]);
        const double step = label_font * 1.15;
        auto line_y = [&](std::size_t k) {
            return y + ch / 2 + label_font * 0.36 +
                   step * (static_cast<double>(k) - static_cast<double>(lines.size() - 1) / 2);
        };
        s += "<text class=\"label\" data-cell=\"" + std::to_string(i) + "\" x=\"" + num(x + cw / 2) + "\" y=\"" +
             num(line_y(0)) + "\" text-anchor=\"middle\" font-size=\"" + num(label_font) + "\" fill=\"" +
             heat_label_colour(fills[i]) + "\" pointer-events=\"none\">";
        if (lines.size() == 1) {
            s += xml_text(lines[0]);
        } else {
            for (std::size_t k = 0; k < lines.size(); ++k)
                s += "<tspan x=\"" + num(x + cw / 2) + "\" y=\"" + num(line_y(k)) + "\">" + xml_text(lines[k]) +
                     "</tspan>";
        }
        s += "</text>\n";
    }
    s += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(plot_w) + "\" height=\"" + num(plot_h) +
         "\" fill=\"none\" stroke=\"#555\" stroke-width=\"0.8\"/>\n";

    // Axes.
    for (std::size_t c = 0; c < m.columns.size(); c += x_every) {
        double x = left + cw * (static_cast<double>(c) + 0.5);
        s += "<line x1=\"" + num(x) + "\" y1=\"" + num(top + plot_h) + "\" x2=\"" + num(x) + "\" y2=\"" +
             num(top + plot_h + 4) + "\" stroke=\"#555\"/>\n";
        s += "<text class=\"tick\" x=\"" + num(x) + "\" y=\"" + num(top + plot_h + 6 + FONT) +
             "\" text-anchor=\"middle\">" + xml_text(m.columns[c]) + "</text>\n";
    }
    for (std::size_t r = 0; r < m.rows.size(); r += y_every) {
        // Counted from the bottom row, so that the lowest value has a tick.
        std::size_t row = m.rows.size() - 1 - r;
        double y = top + ch * (static_cast<double>(row) + 0.5);
        s += "<line x1=\"" + num(left - 4) + "\" y1=\"" + num(y) + "\" x2=\"" + num(left) + "\" y2=\"" + num(y) +
             "\" stroke=\"#555\"/>\n";
        s += "<text class=\"tick\" x=\"" + num(left - 6) + "\" y=\"" + num(y + FONT * 0.36) +
             "\" text-anchor=\"end\">" + xml_text(m.rows[row]) + "</text>\n";
    }
    s += "<text class=\"axis\" x=\"" + num(x_mid) + "\" y=\"" + num(x_title_y) + "\" text-anchor=\"middle\">" +
         xml_text(m.x_title) + "</text>\n";
    double y_mid = top + y_title_h / 2;
    s += "<text class=\"axis\" transform=\"translate(" + num(12 + FONT) + "," + num(y_mid) +
         ") rotate(-90)\" text-anchor=\"middle\">" + xml_text(m.y_title) + "</text>\n";

    // The colour bar, highest value on top (none where swatches stand for
    // the cells' colours).
    const double bar_h = uniform ? 40.0 : std::max(plot_h, BAR_H_MIN);
    if (bar && uniform) {
        s += "<rect x=\"" + num(bar_x) + "\" y=\"" + num(top) + "\" width=\"" + num(BAR_W) + "\" height=\"" +
             num(bar_h) + "\" fill=\"" + colour(data_lo) + "\" stroke=\"#555\" stroke-width=\"0.8\"/>\n";
        s += "<text class=\"scale\" x=\"" + num(bar_x + BAR_W + 8) + "\" y=\"" + num(top + bar_h / 2 + FONT * 0.36) +
             "\">" + xml_text(bar_labels[0]) + "</text>\n";
    } else if (bar) {
        s += "<defs><linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
        for (int i = 0; i <= 16; ++i) {
            double v = lo + (hi - lo) * i / 16.0;
            s += "<stop offset=\"" + num(i / 16.0) + "\" stop-color=\"" + colour(v) + "\"/>";
        }
        s += "</linearGradient></defs>\n";
        s += "<rect x=\"" + num(bar_x) + "\" y=\"" + num(top) + "\" width=\"" + num(BAR_W) + "\" height=\"" +
             num(bar_h) + "\" fill=\"url(#scale)\" stroke=\"#555\" stroke-width=\"0.8\"/>\n";
        for (int i = 0; i <= 4; ++i) {
            double y = top + bar_h * i / 4.0;
            s += "<text class=\"scale\" x=\"" + num(bar_x + BAR_W + 8) + "\" y=\"" + num(y + FONT * 0.36) + "\">" +
                 xml_text(bar_labels[static_cast<std::size_t>(i)]) + "</text>\n";
        }
    }

    // The swatches, the legend of the patterns, then the notes.
    double y = legend_y;
    if (!bar) {
        s += "<text class=\"legend\" x=\"" + num(left) + "\" y=\"" + num(y) + "\" font-weight=\"bold\">" +
             xml_text(m.swatch_title) + "</text>\n";
        for (std::size_t i = 0; i < m.swatches.size(); ++i) {
            double x = left + swatch_w * static_cast<double>(i);
            s += "<rect class=\"swatch\" x=\"" + num(x) + "\" y=\"" + num(y + 8) + "\" width=\"" + num(swatch_w) +
                 "\" height=\"" + num(SWATCH_H) + "\" fill=\"" + xml_text(m.swatches[i].fill) +
                 "\" stroke=\"#555\" stroke-width=\"0.6\"/>";
            s += "<text x=\"" + num(x + swatch_w / 2) + "\" y=\"" + num(y + 8 + SWATCH_H + 14) +
                 "\" text-anchor=\"middle\">" + xml_text(m.swatches[i].text) + "</text>\n";
        }
        y += swatches_h;
    }
    for (std::size_t i = 0; i < legend.size(); ++i, y += LINE) {
        std::string id = xml_text(m.patterns[static_cast<std::size_t>(legend_pattern[i])].id);
        s += "<rect x=\"" + num(left) + "\" y=\"" + num(y - 11) + "\" width=\"14\" height=\"14\" fill=\"" +
             colour(m.diverging ? 0.0 : (lo + hi) / 2) + "\"/><rect class=\"legend\" x=\"" + num(left) + "\" y=\"" +
             num(y - 11) + "\" width=\"14\" height=\"14\" fill=\"url(#" + id + ")\" stroke=\"#555\" stroke-width=\"0.6\"/>";
        s += "<text x=\"" + num(left + 22) + "\" y=\"" + num(y) + "\">" + xml_text(legend[i]) + "</text>\n";
    }
    for (const std::string& n : notes) {
        s += "<text class=\"note\" x=\"" + num(left) + "\" y=\"" + num(y) + "\">" + xml_text(n) + "</text>\n";
        y += LINE;
    }
    s += "</svg>\n";
    return s;
}
