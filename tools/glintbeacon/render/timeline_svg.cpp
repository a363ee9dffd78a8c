/*
 * Turns one timeline into the text of an SVG picture. frame_of first fixes the panels' places and
 * the time, voltage and current scales from the data; the draw functions then append elements to
 * one string, reading that frame and leaving it as it is. Since SVG paints later elements over
 * earlier ones, the order of the calls in timeline_svg is also the order of the layers. Text goes
 * through svg_text_at or xml_text, so labels and tooltips may hold markup characters.
 */
#include "render/timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/escape.h"
#include "render/svg_parts.h"

namespace {

constexpr double WIDTH = 1100;
constexpr double LEFT = 80, RIGHT = 40;
constexpr double VOLTAGE_HEIGHT = 270, LED_HEIGHT = 100, MARKS_HEIGHT = 96, GAP = 16;
constexpr int LABEL_LEVELS = 3;
constexpr double LABEL_CHAR_PX = 6.2;  // a label's width per character, at font-size 11
constexpr double LEGEND_CHAR_PX = 6.6; // the same, allowing for wide letters

const char* const BLUE = "#2166ac";
const char* const RED = "#b2182b";
const char* const ORANGE = "#e08214";
const char* const AMBER = "#f1a340";
const char* const GREY = "#777777";
// Text over lines: a white edge keeps it readable.
const char* const HALO = " paint-order=\"stroke\" stroke=\"#ffffff\" stroke-width=\"3\" stroke-linejoin=\"round\"";

std::string num(double x)
{
    return svg_num(x);
}

std::string text_at(double x, double y, const std::string& text, const std::string& attrs = "")
{
    return svg_text_at(x, y, text, attrs);
}

std::string line(double x1, double y1, double x2, double y2, const std::string& attrs)
{
    return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) + "\" " +
           attrs + "/>\n";
}

const char* kind_colour(timeline_kind k)
{
    switch (k) {
    case timeline_kind::computed: return BLUE;
    case timeline_kind::fallback: return ORANGE;
    case timeline_kind::refused: return RED;
    case timeline_kind::failed: return "#000000";
    case timeline_kind::command: return GREY;
    case timeline_kind::change: return "#4d9221";
    }
    return GREY;
}

// The panels' places and the scales.
struct frame {
    double top = 0;        // of the voltage panel
    double pw = 0;
    double led_top = 0, marks_top = 0, bottom = 0, height = 0;
    double t_hi = 1;
    bool seconds = false;  // the axis in seconds (else ms)
    double v_lo = 0, v_hi = 1, v_step = 100;
    double ma_hi = 1;
    // Times outside 0 to t_hi are held at the panel's edges: with t_hi 2030, a mark at 2500 ms
    // lands on the right edge, x 1060. t_hi must be above zero.
    double x_of(double t_ms) const { return LEFT + pw * std::min(std::max(t_ms, 0.0), t_hi) / t_hi; }
    // SVG's y grows downwards, so the highest voltage is at the top: on a scale of 2900 to 4300
    // mV, 3600 lies 135 px below it. Nothing is clamped here, so a level left out of frame_of's
    // range could be drawn outside the panel.
    double y_of(double mv) const { return top + VOLTAGE_HEIGHT * (v_hi - mv) / (v_hi - v_lo); }
    double y_of_ma(double ma) const { return led_top + LED_HEIGHT * (1 - ma / ma_hi); }
};

frame frame_of(const timeline& t)
{
    frame f;
    // The outcome's baseline, as draw_titles computes it, plus 20 px: three title lines give 52 +
    // 32 + 20 = 104. Both formulas must change together. The test for an empty title keeps the
    // unsigned size() - 1 from wrapping round.
    f.top = 52 + 16 * static_cast<double>(t.title.size() > 0 ? t.title.size() - 1 : 0) + 20;
    f.pw = WIDTH - LEFT - RIGHT;
    f.led_top = f.top + VOLTAGE_HEIGHT + GAP;
    f.marks_top = f.led_top + LED_HEIGHT + GAP;
    f.bottom = f.marks_top + MARKS_HEIGHT;
    // Room below the panels for the tick labels at 18, the axis title at 36 and two legend lines
    // at 60 and 78.
    f.height = f.bottom + 96;
    // A little beyond the end, so that what happens at the end is not on the frame.
    f.t_hi = std::max(t.end_ms, 1.0) * 1.015;
    f.seconds = f.t_hi >= 2000;
    double lo = std::min(t.cutoff_mv, t.threshold_mv), hi = std::max(t.cutoff_mv, t.threshold_mv);
    for (const auto& [ms, mv] : t.voltage) {
        // A voltage of zero or less counts as no reading; it would stretch the scale down to zero.
        // draw_voltage skips the same samples.
        if (mv <= 0)
            continue;
        lo = std::min(lo, mv);
        hi = std::max(hi, mv);
    }
    if (t.lowest_mv > 0)
        lo = std::min(lo, t.lowest_mv);
    // A nearly flat run is treated as 50 mV high, so that small ripples are not blown up to fill
    // the panel.
    f.v_step = svg_tick_step(std::max(hi - lo, 50.0), 6);
    // Rounding outwards and adding half a step keeps the curve off the panel's edges: 3100 to 4150
    // mV has a step of 200 and becomes 2900 to 4300. Even when lo equals hi at least one whole
    // step remains, so y_of does not divide by zero.
    f.v_lo = std::floor(lo / f.v_step) * f.v_step - f.v_step / 2;
    f.v_hi = std::ceil(hi / f.v_step) * f.v_step + f.v_step / 2;
    double ma = 0;
    for (const auto& [ms, m] : t.led)
        ma = std::max(ma, m);
    // The peak plus 15 %, rounded up to a tick step: 1000 mA has a step of 500, so 1150 becomes
    // 1500. With no light the scale is 100, because y_of_ma divides by it.
    f.ma_hi = ma > 0 ? std::ceil(ma * 1.15 / svg_tick_step(ma, 4)) * svg_tick_step(ma, 4) : 100;
    return f;
}

// A tick's time, in the axis' unit.
std::string time_label(const frame& f, double t_ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", f.seconds ? t_ms / 1000 : t_ms);
    return buf;
}

// A moment, with its unit: to the millisecond.
std::string moment_text(const frame& f, double t_ms)
{
    char buf[40];
    if (f.seconds)
        std::snprintf(buf, sizeof buf, "%.3f s", t_ms / 1000);
    else
        std::snprintf(buf, sizeof buf, "%.3f ms", t_ms);
    return buf;
}

void draw_titles(std::string& s, const timeline& t)
{
    for (std::size_t i = 0; i < t.title.size(); ++i)
        s += text_at(LEFT, 24 + (i == 0 ? 0 : 4 + 16 * static_cast<double>(i)), t.title[i],
                     i == 0 ? "font-size=\"16\" font-weight=\"bold\"" : "fill=\"#444444\"");
    double y = 52 + 16 * static_cast<double>(t.title.size() > 0 ? t.title.size() - 1 : 0);
    s += text_at(LEFT, y, t.outcome, std::string("font-weight=\"bold\" fill=\"") + (t.failed ? RED : "#1b7837") +
                                         "\"");
}

// The three panels' frames, the time grid and its ticks, the axes' titles.
void draw_axes(std::string& s, const frame& f)
{
    for (double top : {f.top, f.led_top, f.marks_top}) {
        double h = top == f.top ? VOLTAGE_HEIGHT : top == f.led_top ? LED_HEIGHT : MARKS_HEIGHT;
        s += "<rect x=\"" + num(LEFT) + "\" y=\"" + num(top) + "\" width=\"" + num(f.pw) + "\" height=\"" + num(h) +
             "\" fill=\"none\" stroke=\"#888888\"/>\n";
    }
    double unit = f.seconds ? 1000 : 1;
    // The step is chosen in the axis' unit, to be round as printed, then turned back into ms: t_hi
    // 2030 is 2.03 s, which gives 0.5 s and so 500 ms.
    double step = svg_tick_step(f.t_hi / unit, 10) * unit;
    // The thousandth of a step lets a last tick through that rounding has pushed just past t_hi;
    // x_of then holds it on the panel's edge.
    for (double t = 0; t <= f.t_hi + step / 1000; t += step) {
        double x = f.x_of(t);
        for (double top : {f.top, f.led_top, f.marks_top}) {
            double h = top == f.top ? VOLTAGE_HEIGHT : top == f.led_top ? LED_HEIGHT : MARKS_HEIGHT;
            s += line(x, top, x, top + h, "stroke=\"#eeeeee\"");
        }
        s += line(x, f.bottom, x, f.bottom + 5, "stroke=\"#888888\"");
        s += text_at(x, f.bottom + 18, time_label(f, t), "text-anchor=\"middle\"");
    }
    s += text_at(LEFT + f.pw / 2, f.bottom + 36, f.seconds ? "time (s)" : "time (ms)", "text-anchor=\"middle\"");
    // v_lo lies half a step below a round value, so the first line is rounded up: from 2900 by 200
    // the lines run from 3000 to 4200.
    for (double v = std::ceil(f.v_lo / f.v_step) * f.v_step; v <= f.v_hi; v += f.v_step) {
        s += line(LEFT, f.y_of(v), LEFT + f.pw, f.y_of(v), "stroke=\"#e5e5e5\"");
        s += text_at(LEFT - 6, f.y_of(v) + 4, std::to_string(std::lround(v)), "text-anchor=\"end\"");
    }
    auto vertical_title = [&](double y, const std::string& text) {
        s += text_at(18, y, text, "text-anchor=\"middle\" transform=\"rotate(-90 18 " + num(y) + ")\"");
    };
    vertical_title(f.top + VOLTAGE_HEIGHT / 2, "terminal voltage (mV)");
    vertical_title(f.led_top + LED_HEIGHT / 2, "LEDs (mA)");
    s += text_at(LEFT - 6, f.y_of_ma(f.ma_hi) + 10, std::to_string(std::lround(f.ma_hi)), "text-anchor=\"end\"");
    s += text_at(LEFT - 6, f.y_of_ma(0), "0", "text-anchor=\"end\"");
    s += text_at(LEFT - 6, f.marks_top + MARKS_HEIGHT / 2 - 4, "the library's", "text-anchor=\"end\" font-size=\"11\"");
    s += text_at(LEFT - 6, f.marks_top + MARKS_HEIGHT / 2 + 9, "answers", "text-anchor=\"end\" font-size=\"11\"");
}

// The lit spans, shaded behind the voltage so that each dip shows its light.
void draw_lit_spans(std::string& s, const timeline& t, const frame& f)
{
    for (std::size_t i = 0; i < t.led.size(); ++i) {
        if (t.led[i].second <= 0)
            continue;
        // A current holds until the next entry, the last one until end_ms, so t.led must be in
        // time order.
        double to = i + 1 < t.led.size() ? t.led[i + 1].first : t.end_ms;
        double x = f.x_of(t.led[i].first), w = std::max(f.x_of(to) - x, 0.8);
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(f.top) + "\" width=\"" + num(w) + "\" height=\"" +
             num(VOLTAGE_HEIGHT) + "\" fill=\"" + AMBER + "\" fill-opacity=\"0.18\"/>\n";
    }
}

// Each label sits 15 px under its line and ends 4 px inside the panel's right edge. draw_voltage
// relies on these places to keep its own label clear of them.
void draw_levels(std::string& s, const timeline& t, const frame& f)
{
    double xr = LEFT + f.pw - 4;
    s += line(LEFT, f.y_of(t.threshold_mv), LEFT + f.pw, f.y_of(t.threshold_mv),
              std::string("stroke=\"") + ORANGE + "\" stroke-width=\"1.2\" stroke-dasharray=\"4 3\"");
    s += text_at(xr, f.y_of(t.threshold_mv) + 15,
                 "the flash block cuts its light below " + std::to_string(std::lround(t.threshold_mv)) + " mV",
                 std::string("text-anchor=\"end\" fill=\"") + ORANGE + "\"" + HALO);
    s += line(LEFT, f.y_of(t.cutoff_mv), LEFT + f.pw, f.y_of(t.cutoff_mv),
              std::string("stroke=\"") + RED + "\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"");
    s += text_at(xr, f.y_of(t.cutoff_mv) + 15, "cutoff " + std::to_string(std::lround(t.cutoff_mv)) + " mV: the phone shuts down below it",
                 std::string("text-anchor=\"end\" fill=\"") + RED + "\"" + HALO);
}

void draw_voltage(std::string& s, const timeline& t, const frame& f)
{
    // The lowest moment lies on the curve, though it falls between two of
    // the fixed steps (a flash's dip, shorter than a step).
    std::vector<std::pair<double, double>> curve = t.voltage;
    if (t.lowest_mv > 0) {
        // Needs the samples sorted by time, and puts the point ahead of a sample of the same
        // moment. The curve is a copy because the timeline is const.
        auto at = std::lower_bound(curve.begin(), curve.end(), std::pair{t.lowest_ms, 0.0},
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
        curve.insert(at, {t.lowest_ms, t.lowest_mv});
    }
    std::string points;
    for (const auto& [ms, mv] : curve)
        if (mv > 0)
            points += num(f.x_of(ms)) + "," + num(f.y_of(mv)) + " ";
    s += std::string("<polyline fill=\"none\" stroke=\"") + BLUE + "\" stroke-width=\"1.6\" points=\"" + points +
         "\"/>\n";
    if (t.lowest_mv <= 0)
        return;
    double x = f.x_of(t.lowest_ms), y = f.y_of(t.lowest_mv);
    s += "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"4\" fill=\"" + BLUE + "\"/>\n";
    char label[96];
    std::snprintf(label, sizeof label, "lowest %.1f mV at %s", t.lowest_mv, moment_text(f, t.lowest_ms).c_str());
    // Past the middle the text ends at the point instead of starting there, so that it stays in
    // the panel.
    bool right_half = x > LEFT + f.pw / 2;
    // Under the point, else over it, where it runs into neither level's
    // label (at the panel's right end, under its line) nor the panel's edge.
    double w = LEGEND_CHAR_PX * static_cast<double>(std::string(label).size());
    double from = right_half ? x - 7 - w : x + 7;
    // ly is a candidate baseline. The upper margin of 12 px leaves room for the letters above it,
    // the lower one of 4 px for those that reach below.
    auto clear = [&](double ly) {
        if (ly < f.top + 12 || ly > f.top + VOLTAGE_HEIGHT - 4)
            return false;
        for (double level : {t.threshold_mv, t.cutoff_mv}) {
            double level_y = f.y_of(level) + 15;
            // 52 characters at 6.6 px allow 343 px, somewhat more than either level's label needs:
            // with a four-digit level they have 44 and 45 characters.
            double level_from = LEFT + f.pw - 4 - LEGEND_CHAR_PX * 52;
            // It takes both to make a clash: baselines closer than 14 px, and this label reaching
            // into the right-hand stretch beyond level_from.
            if (std::fabs(ly - level_y) < 14 && from + w > level_from)
                return false;
        }
        return true;
    };
    // Candidates are tried in order and the first clear one is taken. If none is clear, the label
    // stays under the point, even where it overlaps.
    double ly = y + 16;
    for (double candidate : {y + 16, y - 9, y - 24, y + 31, y - 39}) {
        if (clear(candidate)) {
            ly = candidate;
            break;
        }
    }
    s += text_at(x + (right_half ? -7 : 7), ly, label,
                 std::string("fill=\"") + BLUE + "\" text-anchor=\"" + (right_half ? "end" : "start") + "\"" + HALO);
}

void draw_leds(std::string& s, const timeline& t, const frame& f)
{
    // Each span of one current, however short at least a sliver wide: a
    // light cut as it came on still shows.
    for (std::size_t i = 0; i < t.led.size(); ++i) {
        double ma = t.led[i].second;
        if (ma <= 0)
            continue;
        double to = i + 1 < t.led.size() ? t.led[i + 1].first : t.end_ms;
        double x = f.x_of(t.led[i].first), w = std::max(f.x_of(to) - x, 1.5);
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(f.y_of_ma(ma)) + "\" width=\"" + num(w) + "\" height=\"" +
             num(f.y_of_ma(0) - f.y_of_ma(ma)) + "\" fill=\"" + AMBER + "\" fill-opacity=\"0.75\" stroke=\"#b35806\" "
             "stroke-width=\"0.8\"/>\n";
    }
    s += line(LEFT, f.y_of_ma(0), LEFT + f.pw, f.y_of_ma(0), "stroke=\"#b35806\"");
    for (double ms : t.cuts_ms) {
        double x = f.x_of(ms);
        s += line(x, f.led_top, x, f.led_top + LED_HEIGHT, std::string("stroke=\"") + RED + "\" stroke-dasharray=\"2 2\"");
        double y = f.y_of(t.threshold_mv);
        s += "<path d=\"M" + num(x - 5) + "," + num(y - 9) + " H" + num(x + 5) + " L" + num(x) + "," + num(y) +
             " Z\" fill=\"" + RED + "\"><title>" + xml_text("a light cut by the flash block's under-voltage at " +
                                                            moment_text(f, ms)) +
             "</title></path>\n";
    }
}

// The marks, each label on the lowest of a few levels where it does not run
// into the label before it; one that fits nowhere is left to its tooltip.
void draw_marks(std::string& s, const timeline& t, const frame& f)
{
    const double y = f.marks_top + MARKS_HEIGHT - 18;
    // The right end of the last label on each level; the very low start value lets the first label
    // fit. Marks are expected in time order, since only this one end is remembered.
    double level_end[LABEL_LEVELS];
    std::fill(level_end, level_end + LABEL_LEVELS, -1e9);
    for (const timeline_mark& m : t.marks) {
        double x = f.x_of(m.t_ms);
        std::string colour = kind_colour(m.kind);
        std::string tip = "<title>" + xml_text(m.tooltip) + "</title>";
        if (m.kind == timeline_kind::change)
            s += "<path d=\"M" + num(x) + "," + num(y - 6) + " L" + num(x + 6) + "," + num(y) + " L" + num(x) + "," +
                 num(y + 6) + " L" + num(x - 6) + "," + num(y) + " Z\" fill=\"" + colour + "\">" + tip + "</path>\n";
        else
            s += "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"" +
                 (m.kind == timeline_kind::command ? "3.5" : "5.5") + "\" fill=\"" + colour + "\">" + tip +
                 "</circle>\n";
        double w = LABEL_CHAR_PX * static_cast<double>(m.label.size());
        // Centred on the mark, then pushed inside the panel. The right-hand limit is applied last,
        // so it wins when a label is wider than the panel.
        double from = std::min(std::max(x - w / 2, LEFT + 2), LEFT + f.pw - 2 - w);
        // Ten characters take 62 px. With such labels, marks at x 300, 320 and 340 go on levels 0,
        // 1 and 2; one at 360 would start at 329, before the free places at 337, 357 and 377, so
        // it gets no label.
        for (int level = 0; level < LABEL_LEVELS && !m.label.empty(); ++level) {
            if (from < level_end[level] + 6)
                continue;
            double ly = y - 14 - 16 * level;
            s += line(x, y - 6, x, ly + 3, "stroke=\"#cccccc\"");
            s += text_at(from, ly, m.label, "font-size=\"11\" fill=\"" + colour + "\"");
            level_end[level] = from + w;
            break;
        }
    }
}

void draw_shutdown(std::string& s, const timeline& t, const frame& f)
{
    if (!t.shutdown_ms)
        return;
    double x = f.x_of(*t.shutdown_ms);
    s += line(x, f.top, x, f.bottom, std::string("stroke=\"") + RED + "\" stroke-width=\"2\"");
    bool right_half = x > LEFT + f.pw / 2;
    s += text_at(x + (right_half ? -6 : 6), f.top + 16,
                 "the phone shut down at " + moment_text(f, *t.shutdown_ms),
                 std::string("font-weight=\"bold\" fill=\"") + RED + "\" text-anchor=\"" +
                     (right_half ? "end" : "start") + "\"");
}

// One entry of the legend: its swatch at (x, y) and its text after it.
void legend_entry(std::string& s, double x, double y, const std::string& swatch_kind, const char* colour,
                  const std::string& text)
{
    // x is the swatch's centre and y the text's baseline, so the shapes lie between y - 10 and y.
    // An unknown kind gives a circle.
    if (swatch_kind == "diamond")
        s += "<path d=\"M" + num(x) + "," + num(y - 10) + " L" + num(x + 5) + "," + num(y - 5) + " L" + num(x) + "," +
             num(y) + " L" + num(x - 5) + "," + num(y - 5) + " Z\" fill=\"" + colour + "\"/>\n";
    else if (swatch_kind == "triangle")
        s += "<path d=\"M" + num(x - 5) + "," + num(y - 10) + " H" + num(x + 5) + " L" + num(x) + "," + num(y) +
             " Z\" fill=\"" + colour + "\"/>\n";
    else
        s += "<circle cx=\"" + num(x) + "\" cy=\"" + num(y - 5) + "\" r=\"5\" fill=\"" + colour + "\"/>\n";
    s += text_at(x + 9, y, text, "font-size=\"11\"");
}

// The legend, on as many lines as it needs.
void draw_legend(std::string& s, const frame& f)
{
    const struct {
        const char* swatch;
        const char* colour;
        const char* text;
    } entries[] = {
        {"circle", kind_colour(timeline_kind::computed), "computed answer"},
        {"circle", kind_colour(timeline_kind::fallback), "the calibrated fallback"},
        {"circle", kind_colour(timeline_kind::refused), "refused"},
        {"circle", kind_colour(timeline_kind::failed), "failed"},
        {"circle", kind_colour(timeline_kind::command), "other command"},
        {"diamond", kind_colour(timeline_kind::change), "load, charger or air"},
        {"triangle", RED, "a light the flash block cut (a brownout of that light)"},
    };
    double x = LEFT, y = f.bottom + 60;
    for (const auto& e : entries) {
        double w = 30 + LEGEND_CHAR_PX * static_cast<double>(std::string(e.text).size());
        // Wraps before an entry that would pass x 1090. With these texts the first six end at 814
        // and the seventh, 386 px wide, starts the second line; a third line would have its
        // baseline at bottom + 96, the picture's very edge.
        if (x + w > WIDTH - 10) {
            x = LEFT;
            y += 18;
        }
        legend_entry(s, x, y, e.swatch, e.colour, e.text);
        x += w;
    }
}

} // namespace

std::string timeline_svg(const timeline& t)
{
    // The frame comes first, because the opening tag already needs the height.
    const frame f = frame_of(t);
    std::string s = svg_open(WIDTH, f.height);
    draw_titles(s, t);
    draw_lit_spans(s, t, f);
    draw_axes(s, f);
    draw_levels(s, t, f);
    draw_voltage(s, t, f);
    draw_leds(s, t, f);
    draw_marks(s, t, f);
    draw_shutdown(s, t, f);
    draw_legend(s, f);
    s += "</svg>\n";
    return s;
}
