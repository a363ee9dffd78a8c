/*
 * Builds two SVG pictures as text, a battery voltage trace and a heat map with a legend, and
 * writes such text to a file. Each drawing first works out its margins and scales from the data,
 * then appends elements in painting order, so later ones cover earlier ones. Labels pass through
 * one helper that escapes them, while colours and attributes go in as given and must already be
 * valid. Nothing is kept between calls.
 */
#include "plot_svg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

std::string num(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

// The text is escaped here, so callers pass it raw; attrs is pasted in unchanged. By default x is
// the left end of the text and y its baseline, which is why callers add about 4 to centre a label
// on a line.
std::string text_at(double x, double y, const std::string& text, const std::string& attrs = "")
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + (attrs.empty() ? "" : " " + attrs) + ">" +
           svg_escape(text) + "</text>\n";
}

std::string header(double width, double height)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
           "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
}

// A tick step of 1, 2 or 5 times a power of ten, about span / count.
double nice_step(double span, int count)
{
    // The logarithm below needs a positive span.
    if (span <= 0)
        return 1;
    double raw = span / count;
    // The power of ten at or below the raw step. For a span of 200 and a count of 6, raw is 33.3
    // and p is 10; 10 and 20 are too small, so the step is 50.
    double p = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * p)
            return m * p;
    // Reached only if rounding in the logarithm leaves raw just above 10 * p.
    return 10 * p;
}

int hex(char c)
{
    // A character that is no hex digit counts as 0 and is not reported.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
}

// Whether white text reads better than black on a fill.
bool dark(const std::string& fill)
{
    // Only the #rrggbb form is measured; any other fill gets black text.
    if (fill.size() != 7)
        return false;
    double r = hex(fill[1]) * 16 + hex(fill[2]), g = hex(fill[3]) * 16 + hex(fill[4]), b = hex(fill[5]) * 16 + hex(fill[6]);
    // Weighted brightness from 0 to 255, green counting most. #2166ac gives about 89, below 140,
    // so its text is white.
    return 0.299 * r + 0.587 * g + 0.114 * b < 140;
}

// Empty text gives one empty line, so a picture without a subtitle still keeps the room of one
// line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos)
            return out;
        at = nl + 1;
    }
}

} // namespace

std::string svg_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // XML does not allow most control characters, so they are dropped, tabs included. The
            // cast keeps bytes from 0x80 up, and so UTF-8 text, from looking negative where char
            // is signed.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\n')
                out += c;
        }
    }
    return out;
}

std::string svg_write(const std::string& path, const std::string& svg)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return "cannot write " + path + ": " + std::strerror(errno);
    out << svg;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // caught by the check below.
    out.close();
    if (!out)
        return "cannot write " + path + ": " + std::strerror(errno);
    return "";
}

std::string svg_mix(const std::string& a, const std::string& b, double t)
{
    // Keeps each channel within 0 to 255, so two hex digits suffice and the text fits the 8 bytes
    // with its terminator.
    t = std::clamp(t, 0.0, 1.0);
    char buf[8];
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
        int x = hex(a[1 + 2 * i]) * 16 + hex(a[2 + 2 * i]);
        int y = hex(b[1 + 2 * i]) * 16 + hex(b[2 + 2 * i]);
        rgb[i] = static_cast<int>(std::lround(x + (y - x) * t));
    }
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return buf;
}

std::string svg_trace_text(const svg_trace& p)
{
    const double width = 720, height = 440;
    std::vector<std::string> sub = lines_of(p.subtitle);
    const double left = 70, right = 30, bottom = 50;
    // Each subtitle line pushes the plot down by 16 and shrinks it, as the picture's height is
    // fixed: one line gives a top of 66 and a plot height of 324.
    const double top = 50 + 16 * static_cast<double>(sub.size());
    const double pw = width - left - right, ph = height - top - bottom;
    // Starting from the cutoff keeps its line in the picture and gives a range even when there are
    // no points.
    double v_lo = p.cutoff_mv, v_hi = p.cutoff_mv;
    for (const battery_trace_point& t : p.points) {
        v_lo = std::min(v_lo, t.v_term_mv);
        v_hi = std::max(v_hi, t.v_term_mv);
    }
    if (p.rest_mv > 0)
        v_hi = std::max(v_hi, p.rest_mv);
    // A span of at least 50 mV keeps a flat trace from being magnified: the step is then 10.
    double vstep = nice_step(std::max(v_hi - v_lo, 50.0), 6);
    // Rounds outwards to whole steps and adds one more on each side. Voltages from 3400 to 3850
    // give a step of 100 and an axis from 3300 to 4000. The range is therefore never zero, which
    // y_of divides by.
    v_lo = std::floor(v_lo / vstep) * vstep - vstep;
    v_hi = std::ceil(v_hi / vstep) * vstep + vstep;
    // Keeps x_of from dividing by zero when the duration is 0.
    double t_hi = std::max(p.duration_ms, 1e-9);
    auto x_of = [&](double t) { return left + pw * t / t_hi; };
    // SVG's y grows downwards, so the highest voltage lands at the top.
    auto y_of = [&](double v) { return top + ph * (v_hi - v) / (v_hi - v_lo); };

    std::string s = header(width, height);
    s += text_at(left, 22, p.title, "font-size=\"15\" font-weight=\"bold\"");
    for (std::size_t i = 0; i < sub.size(); ++i)
        s += text_at(left, 40 + 16 * static_cast<double>(i), sub[i], "fill=\"#444444\"");
    s += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(pw) + "\" height=\"" + num(ph) +
         "\" fill=\"none\" stroke=\"#888888\"/>\n";
    // The axis ends on a whole step; half a step of slack keeps the last line despite rounding in
    // the repeated sum.
    for (double v = v_lo; v <= v_hi + vstep / 2; v += vstep) {
        s += "<line x1=\"" + num(left) + "\" x2=\"" + num(left + pw) + "\" y1=\"" + num(y_of(v)) + "\" y2=\"" +
             num(y_of(v)) + "\" stroke=\"#e5e5e5\"/>\n";
        s += text_at(left - 6, y_of(v) + 4, std::to_string(std::lround(v)), "text-anchor=\"end\"");
    }
    double tstep = nice_step(t_hi, 8);
    // The duration need not be a whole number of steps, so the slack is tiny: 450 ms has a step of
    // 100 and its last tick at 400, not outside the frame at 500.
    for (double t = 0; t <= t_hi + tstep / 1000; t += tstep) {
        s += "<line x1=\"" + num(x_of(t)) + "\" x2=\"" + num(x_of(t)) + "\" y1=\"" + num(top + ph) + "\" y2=\"" +
             num(top + ph + 5) + "\" stroke=\"#888888\"/>\n";
        char label[32];
        std::snprintf(label, sizeof label, "%g", t);
        s += text_at(x_of(t), top + ph + 18, label, "text-anchor=\"middle\"");
    }
    s += text_at(left + pw / 2, height - 10, "time from the light's start (ms)", "text-anchor=\"middle\"");
    s += text_at(16, top + ph / 2, "terminal voltage (mV)",
                 "text-anchor=\"middle\" transform=\"rotate(-90 16 " + num(top + ph / 2) + ")\"");
    // The battery at rest, before the light.
    if (p.rest_mv > 0) {
        s += "<line x1=\"" + num(left) + "\" x2=\"" + num(left + pw) + "\" y1=\"" + num(y_of(p.rest_mv)) + "\" y2=\"" +
             num(y_of(p.rest_mv)) + "\" stroke=\"#777777\" stroke-dasharray=\"2 3\"/>\n";
        s += text_at(left + pw - 4, y_of(p.rest_mv) - 5, "at rest " + num(p.rest_mv) + " mV",
                     "text-anchor=\"end\" fill=\"#555555\"");
    }
    // The cutoff.
    s += "<line x1=\"" + num(left) + "\" x2=\"" + num(left + pw) + "\" y1=\"" + num(y_of(p.cutoff_mv)) + "\" y2=\"" +
         num(y_of(p.cutoff_mv)) + "\" stroke=\"#b2182b\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n";
    s += text_at(left + pw - 4, y_of(p.cutoff_mv) - 5, "cutoff " + num(p.cutoff_mv) + " mV",
                 "text-anchor=\"end\" fill=\"#b2182b\"");
    // The trace.
    std::string points;
    for (const battery_trace_point& t : p.points)
        points += num(x_of(t.t_ms)) + "," + num(y_of(t.v_term_mv)) + " ";
    s += "<polyline fill=\"none\" stroke=\"#2166ac\" stroke-width=\"2\" points=\"" + points + "\"/>\n";
    // A collapsed supply has no minimum to mark; the points up to then are still drawn, with a
    // notice instead.
    if (!p.collapsed) {
        s += "<circle cx=\"" + num(x_of(p.t_min_ms)) + "\" cy=\"" + num(y_of(p.v_min_mv)) +
             "\" r=\"4\" fill=\"#2166ac\"/>\n";
        // In the right half the label ends left of the dot, so that it does not run off the
        // picture.
        bool right_half = x_of(p.t_min_ms) > left + pw / 2;
        s += text_at(x_of(p.t_min_ms) + (right_half ? -6 : 6), y_of(p.v_min_mv) + 18,
                     "minimum " + num(p.v_min_mv) + " mV at " + num(p.t_min_ms) + " ms",
                     std::string("fill=\"#2166ac\" text-anchor=\"") + (right_half ? "end" : "start") + "\"");
    } else {
        s += text_at(left + 8, top + 16, "the supply collapses: no terminal voltage supplies the load",
                     "fill=\"#b2182b\" font-weight=\"bold\"");
    }
    s += "</svg>\n";
    return s;
}

std::string svg_heat_map_text(const svg_heat_map& m)
{
    const double cw = 64, ch = 38;
    std::vector<std::string> sub = lines_of(m.subtitle);
    const double left = 90, top = 54 + 16 * static_cast<double>(sub.size());
    const std::size_t cols = m.x_labels.size(), rows = m.y_labels.size();
    const double gw = cw * static_cast<double>(cols), gh = ch * static_cast<double>(rows);
    // The 56 below the grid hold the column labels at 16, the axis title at 34 and the legend's
    // title at 48.
    const double legend_top = top + gh + 56;
    const double sw = 40;
    const double legend_w = sw * static_cast<double>(m.legend.size());
    // Text cannot be measured here, so its width is estimated at 9 per byte for the bold title and
    // 7 for a subtitle line. A title of 80 bytes asks for 720 + 32 = 752, wider than a grid of 8
    // columns, which needs 632.
    double longest = static_cast<double>(m.title.size()) * 9;
    for (const std::string& line : sub)
        longest = std::max(longest, static_cast<double>(line.size()) * 7);
    const double width = std::max({left + gw + 30, left + legend_w + 30, longest + 32});
    const double height = legend_top + 70;

    std::string s = header(width, height);
    s += text_at(16, 24, m.title, "font-size=\"15\" font-weight=\"bold\"");
    for (std::size_t i = 0; i < sub.size(); ++i)
        s += text_at(16, 44 + 16 * static_cast<double>(i), sub[i], "fill=\"#444444\"");
    for (std::size_t r = 0; r < rows; ++r) {
        double y = top + ch * static_cast<double>(r);
        s += text_at(left - 8, y + ch / 2 + 4, m.y_labels[r], "text-anchor=\"end\"");
        // There must be a row of cells for each y label. A row may be shorter than the x labels,
        // which leaves blanks; cells beyond them are not drawn.
        for (std::size_t c = 0; c < cols && c < m.cells[r].size(); ++c) {
            const svg_cell& cell = m.cells[r][c];
            double x = left + cw * static_cast<double>(c);
            // The title element is what a browser shows on hovering, and the group extends it to
            // the cell's text as well as its rectangle.
            s += "<g><title>" + svg_escape(cell.tooltip) + "</title><rect x=\"" + num(x) + "\" y=\"" + num(y) +
                 "\" width=\"" + num(cw) + "\" height=\"" + num(ch) + "\" fill=\"" + cell.fill +
                 "\" stroke=\"#ffffff\"/>\n";
            for (std::size_t i = 0; i < cell.text.size(); ++i) {
                // A single line is centred in the cell. Several start at 15 and go down by 13, so
                // the height of 38 has room for two, at 15 and 28.
                double ty = y + (cell.text.size() == 1 ? ch / 2 + 4 : 15 + 13 * static_cast<double>(i));
                s += text_at(x + cw / 2, ty, cell.text[i],
                             std::string("text-anchor=\"middle\" font-size=\"") + (i == 0 ? "12" : "10") +
                                 "\" fill=\"" + (dark(cell.fill) ? "#ffffff" : "#000000") + "\"");
            }
            s += "</g>\n";
        }
    }
    for (std::size_t c = 0; c < cols; ++c)
        s += text_at(left + cw * static_cast<double>(c) + cw / 2, top + gh + 16, m.x_labels[c], "text-anchor=\"middle\"");
    s += text_at(left + gw / 2, top + gh + 34, m.x_title, "text-anchor=\"middle\"");
    // Turned around its own anchor point, so the title stays centred beside the grid.
    s += text_at(18, top + gh / 2, m.y_title,
                 "text-anchor=\"middle\" transform=\"rotate(-90 18 " + num(top + gh / 2) + ")\"");
    s += text_at(left, legend_top - 8, m.legend_title, "font-weight=\"bold\"");
    for (std::size_t i = 0; i < m.legend.size(); ++i) {
        double x = left + sw * static_cast<double>(i);
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(legend_top) + "\" width=\"" + num(sw) +
             "\" height=\"16\" fill=\"" + m.legend[i].fill + "\" stroke=\"#cccccc\"/>\n";
        s += text_at(x + sw / 2, legend_top + 30, m.legend[i].text, "text-anchor=\"middle\" font-size=\"10\"");
    }
    s += "</svg>\n";
    return s;
}
