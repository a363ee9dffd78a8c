#include "render/plot_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/escape.h"

namespace {

std::string num(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

std::string text_at(double x, double y, const std::string& text, const std::string& attrs = "")
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + (attrs.empty() ? "" : " " + attrs) + ">" +
           xml_text(text) + "</text>\n";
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
    if (span <= 0)
        return 1;
    double raw = span / count;
    double p = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * p)
            return m * p;
    return 10 * p;
}

} // namespace

std::string svg_trace_text(const svg_trace& p)
{
    const double width = 720, height = 440;
    const std::vector<std::string>& sub = p.subtitle;
    const double left = 70, right = 30, bottom = 50;
    const double top = 50 + 16 * static_cast<double>(sub.size());
    const double pw = width - left - right, ph = height - top - bottom;
    double v_lo = p.cutoff_mv, v_hi = p.cutoff_mv;
    for (const battery_trace_point& t : p.points) {
        v_lo = std::min(v_lo, t.v_term_mv);
        v_hi = std::max(v_hi, t.v_term_mv);
    }
    if (p.rest_mv > 0)
        v_hi = std::max(v_hi, p.rest_mv);
    double vstep = nice_step(std::max(v_hi - v_lo, 50.0), 6);
    v_lo = std::floor(v_lo / vstep) * vstep - vstep;
    v_hi = std::ceil(v_hi / vstep) * vstep + vstep;
    double t_hi = std::max(p.duration_ms, 1e-9);
    auto x_of = [&](double t) { return left + pw * t / t_hi; };
    auto y_of = [&](double v) { return top + ph * (v_hi - v) / (v_hi - v_lo); };

    std::string s = header(width, height);
    s += text_at(left, 22, p.title, "font-size=\"15\" font-weight=\"bold\"");
    for (std::size_t i = 0; i < sub.size(); ++i)
        s += text_at(left, 40 + 16 * static_cast<double>(i), sub[i], "fill=\"#444444\"");
    s += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(pw) + "\" height=\"" + num(ph) +
         "\" fill=\"none\" stroke=\"#888888\"/>\n";
    for (double v = v_lo; v <= v_hi + vstep / 2; v += vstep) {
        s += "<line x1=\"" + num(left) + "\" x2=\"" + num(left + pw) + "\" y1=\"" + num(y_of(v)) + "\" y2=\"" +
             num(y_of(v)) + "\" stroke=\"#e5e5e5\"/>\n";
        s += text_at(left - 6, y_of(v) + 4, std::to_string(std::lround(v)), "text-anchor=\"end\"");
    }
    double tstep = nice_step(t_hi, 8);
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
    if (!p.collapsed) {
        s += "<circle cx=\"" + num(x_of(p.t_min_ms)) + "\" cy=\"" + num(y_of(p.v_min_mv)) +
             "\" r=\"4\" fill=\"#2166ac\"/>\n";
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
