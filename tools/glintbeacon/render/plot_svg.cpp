/*
 * Builds a 720 x 440 SVG picture of a battery trace as one string. svg_trace_text first works out
 * a plot_frame from the trace, then hands it to three drawing helpers that append to the same
 * string, so each places milliseconds and millivolts through the same x_of and y_of. SVG paints in
 * document order: the grid goes in first, the rest and cutoff levels over it, the curve last.
 */
#include "render/plot_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "render/svg_parts.h"

namespace {

// Where the plot goes, and its scales: a voltage's and a time's position.
struct plot_frame {
    double width = 720, height = 440;
    double left = 70, right = 30, bottom = 50, top = 0;
    // These keep their defaults until frame_of fills them; before that x_of and y_of would divide
    // by zero.
    double pw = 0, ph = 0;
    double v_lo = 0, v_hi = 0, vstep = 1, t_hi = 0;
    double t_lo = 0; // before the light: the battery at rest, so that the step at t = 0 shows
    double x_of(double t) const { return left + pw * (t - t_lo) / (t_hi - t_lo); }
    // SVG's y grows downwards, so v_hi lands on the frame's top edge and v_lo on its bottom.
    double y_of(double v) const { return top + ph * (v_hi - v) / (v_hi - v_lo); }
};

// The voltage axis runs from below the lowest point (and the cutoff) to
// above the highest (and the battery at rest), in round steps.
plot_frame frame_of(const svg_trace& p)
{
    plot_frame f;
    f.top = 50 + 16 * static_cast<double>(p.subtitle.size());
    f.pw = f.width - f.left - f.right;
    f.ph = f.height - f.top - f.bottom;
    // Starting from the cutoff keeps its line inside the frame and gives a range even when there
    // are no points.
    double v_lo = p.cutoff_mv, v_hi = p.cutoff_mv;
    for (const battery_trace_point& t : p.points) {
        v_lo = std::min(v_lo, t.v_term_mv);
        v_hi = std::max(v_hi, t.v_term_mv);
    }
    if (p.rest_mv > 0)
        v_hi = std::max(v_hi, p.rest_mv);
    // The floor of 50 mV keeps the span positive when every voltage equals the cutoff.
    f.vstep = svg_tick_step(std::max(v_hi - v_lo, 50.0), 6);
    // With a step of 100, voltages from 3320 to 3810 give an axis from 3200 to 4000.
    f.v_lo = std::floor(v_lo / f.vstep) * f.vstep - f.vstep;
    f.v_hi = std::ceil(v_hi / f.vstep) * f.vstep + f.vstep;
    // A duration of 0 would otherwise make x_of divide by zero.
    f.t_hi = std::max(p.duration_ms, 1e-9);
    // For a light of 500 ms t_lo is -50, which puts t = 0 at 70 + 620 * 50 / 550, about 126
    // pixels.
    f.t_lo = p.rest_mv > 0 ? -f.t_hi / 10 : 0;
    return f;
}

// The titles, the frame, the grid lines with their voltages, the time ticks
// and the axes' titles.
void draw_axes(std::string& s, const svg_trace& p, const plot_frame& f)
{
    s += svg_text_at(f.left, 22, p.title, "font-size=\"15\" font-weight=\"bold\"");
    for (std::size_t i = 0; i < p.subtitle.size(); ++i)
        s += svg_text_at(f.left, 40 + 16 * static_cast<double>(i), p.subtitle[i], "fill=\"#444444\"");
    s += "<rect x=\"" + svg_num(f.left) + "\" y=\"" + svg_num(f.top) + "\" width=\"" + svg_num(f.pw) + "\" height=\"" +
         svg_num(f.ph) + "\" fill=\"none\" stroke=\"#888888\"/>\n";
    // Adding vstep repeatedly gathers rounding error; half a step of slack keeps the top line,
    // which lies on a multiple of the step.
    for (double v = f.v_lo; v <= f.v_hi + f.vstep / 2; v += f.vstep) {
        s += "<line x1=\"" + svg_num(f.left) + "\" x2=\"" + svg_num(f.left + f.pw) + "\" y1=\"" + svg_num(f.y_of(v)) +
             "\" y2=\"" + svg_num(f.y_of(v)) + "\" stroke=\"#e5e5e5\"/>\n";
        s += svg_text_at(f.left - 6, f.y_of(v) + 4, std::to_string(std::lround(v)), "text-anchor=\"end\"");
    }
    double tstep = svg_tick_step(f.t_hi, 8);
    // t_hi need not be a multiple of the step, so the slack is small here: at 480 ms with a step
    // of 100 the last tick is 400, while half a step would let 500 through, outside the frame.
    for (double t = 0; t <= f.t_hi + tstep / 1000; t += tstep) {
        s += "<line x1=\"" + svg_num(f.x_of(t)) + "\" x2=\"" + svg_num(f.x_of(t)) + "\" y1=\"" + svg_num(f.top + f.ph) +
             "\" y2=\"" + svg_num(f.top + f.ph + 5) + "\" stroke=\"#888888\"/>\n";
        char label[32];
        std::snprintf(label, sizeof label, "%g", t);
        s += svg_text_at(f.x_of(t), f.top + f.ph + 18, label, "text-anchor=\"middle\"");
    }
    s += svg_text_at(f.left + f.pw / 2, f.height - 10, "time from the light's start (ms)", "text-anchor=\"middle\"");
    s += svg_text_at(16, f.top + f.ph / 2, "terminal voltage (mV)",
                     "text-anchor=\"middle\" transform=\"rotate(-90 16 " + svg_num(f.top + f.ph / 2) + ")\"");
}

// The battery at rest before the light, the moment the light comes on, and
// the cutoff.
void draw_levels(std::string& s, const svg_trace& p, const plot_frame& f)
{
    if (p.rest_mv > 0) {
        s += "<line class=\"light-on\" x1=\"" + svg_num(f.x_of(0)) + "\" x2=\"" + svg_num(f.x_of(0)) + "\" y1=\"" +
             svg_num(f.top) + "\" y2=\"" + svg_num(f.top + f.ph) + "\" stroke=\"#bbbbbb\"/>\n";
        s += svg_text_at(f.x_of(0) + 4, f.top + 14, "light on", "fill=\"#777777\"");
        s += "<line x1=\"" + svg_num(f.left) + "\" x2=\"" + svg_num(f.left + f.pw) + "\" y1=\"" +
             svg_num(f.y_of(p.rest_mv)) + "\" y2=\"" + svg_num(f.y_of(p.rest_mv)) +
             "\" stroke=\"#777777\" stroke-dasharray=\"2 3\"/>\n";
        s += svg_text_at(f.left + f.pw - 4, f.y_of(p.rest_mv) - 5, "at rest " + svg_num(p.rest_mv) + " mV",
                         "text-anchor=\"end\" fill=\"#555555\"");
    }
    s += "<line x1=\"" + svg_num(f.left) + "\" x2=\"" + svg_num(f.left + f.pw) + "\" y1=\"" +
         svg_num(f.y_of(p.cutoff_mv)) + "\" y2=\"" + svg_num(f.y_of(p.cutoff_mv)) +
         "\" stroke=\"#b2182b\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n";
    s += svg_text_at(f.left + f.pw - 4, f.y_of(p.cutoff_mv) - 5, "cutoff " + svg_num(p.cutoff_mv) + " mV",
                     "text-anchor=\"end\" fill=\"#b2182b\"");
}

// The trace, and its minimum marked (or the collapse said).
void draw_trace(std::string& s, const svg_trace& p, const plot_frame& f)
{
    // At rest before the light, then the step as the load comes on.
    std::string points;
    if (p.rest_mv > 0)
        points += svg_num(f.x_of(f.t_lo)) + "," + svg_num(f.y_of(p.rest_mv)) + " " + svg_num(f.x_of(0)) + "," +
                  svg_num(f.y_of(p.rest_mv)) + " ";
    for (const battery_trace_point& t : p.points)
        points += svg_num(f.x_of(t.t_ms)) + "," + svg_num(f.y_of(t.v_term_mv)) + " ";
    s += "<polyline fill=\"none\" stroke=\"#2166ac\" stroke-width=\"2\" points=\"" + points + "\"/>\n";
    // A collapsed trace keeps its curve but gets this message in place of the marker, so v_min_mv
    // and t_min_ms go unused.
    if (p.collapsed) {
        s += svg_text_at(f.left + 8, f.top + 16, "the supply collapses: no terminal voltage supplies the load",
                         "fill=\"#b2182b\" font-weight=\"bold\"");
        return;
    }
    s += "<circle cx=\"" + svg_num(f.x_of(p.t_min_ms)) + "\" cy=\"" + svg_num(f.y_of(p.v_min_mv)) +
         "\" r=\"4\" fill=\"#2166ac\"/>\n";
    // The label extends towards the middle of the plot: with no rest stretch, a minimum at 400 of
    // 500 ms lies at x = 566, past the middle at 380, so its text ends left of the dot.
    bool right_half = f.x_of(p.t_min_ms) > f.left + f.pw / 2;
    s += svg_text_at(f.x_of(p.t_min_ms) + (right_half ? -6 : 6), f.y_of(p.v_min_mv) + 18,
                     "minimum " + svg_num(p.v_min_mv) + " mV at " + svg_num(p.t_min_ms) + " ms",
                     std::string("fill=\"#2166ac\" text-anchor=\"") + (right_half ? "end" : "start") + "\"");
}

} // namespace

std::string svg_trace_text(const svg_trace& p)
{
    const plot_frame f = frame_of(p);
    std::string s = svg_open(f.width, f.height);
    draw_axes(s, p, f);
    draw_levels(s, p, f);
    draw_trace(s, p, f);
    s += "</svg>\n";
    return s;
}
