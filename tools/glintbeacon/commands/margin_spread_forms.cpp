/*
 * Turns the per-cell counts of a study over units into a verdict, report rows and tables, JSON
 * values, CSV and a heat map. The cells are stored coldest row first, with the state of charge
 * changing fastest; JSON and CSV keep that order, while the tables and the picture turn the rows
 * so that the hottest is on top. A cell where no unit was counted has no share, interval or worst
 * unit, so each form tests for it before reading them. The verdict has to be computed from the
 * cells before the result is shown.
 */
#include "commands/margin_spread_forms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "render/heat_svg.h"
#include "studies/battery_phone.h"

namespace {

// Indexed by the same quantity number as the spread's distributions and a unit's draws, so the
// order here must follow that numbering.
const char* const QUANTITY_TEXT[SPREAD_QUANTITIES] = {"resistance", "capacity", "LED Vf offset", "factory error"};

std::string cells_text(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " cell" : " cells");
}

std::string units_text(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " unit" : " units");
}

// A share in percent with one decimal: "4.8".
std::string percent_text(double share)
{
    return fixed_text(share * 100, 1);
}

// An uncounted cell gives 0, the same as a cell where no unit browns out; callers that must tell
// the two apart check counted or interval first.
double share_of(const spread_cell& c)
{
    return c.counted > 0 ? static_cast<double>(c.browns) / static_cast<double>(c.counted) : 0;
}

// "normal, mean 1, sd 0.05, within 0.85 to 1.25".
std::string distribution_text(int q, const spread_distribution& d)
{
    const spread_quantity_info& info = spread_info(q);
    // The space belongs to the unit, so a quantity without one leaves no stray blank before the
    // comma.
    const std::string unit = info.unit[0] != '\0' ? std::string(" ") + info.unit : "";
    auto num = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return std::string(text);
    };
    if (d.kind == spread_kind::uniform)
        return "uniform, " + num(d.min) + " to " + num(d.max) + unit;
    return "normal, mean " + num(d.mean) + unit + ", sd " + num(d.sd) + unit + ", within " + num(d.min) + " to " +
           num(d.max) + unit;
}

// The brown-out share's colour: blue where no unit browns out, reds deeper
// as the share grows (in steps a reader tells apart), grey where every
// unit's phone is off.
struct share_class {
    // A fraction, not a percentage, and the bound itself belongs to the class.
    double up_to; // the share's upper end of the class
    const char* fill;
    const char* text;
};
// Must stay in ascending order, because cell_fill takes the first class whose bound is not
// exceeded. The first class holds exactly 0: 1 unit of 100 falls in "up to 1 %", and 3 of 40, a
// share of 0.075, in "up to 20 %". The legend is built from this table too, so colours and texts
// change together.
const share_class SHARE_CLASSES[] = {
    {0, "#d1e5f0", "no unit"},      {0.01, "#fddbc7", "up to 1 %"}, {0.05, "#f4a582", "up to 5 %"},
    {0.2, "#d6604d", "up to 20 %"}, {0.5, "#b2182b", "up to 50 %"}, {1, "#67001f", "over 50 %"},
};
constexpr const char* OFF_FILL = "#bdbdbd";

std::string cell_fill(const spread_cell& c)
{
    // Tested before the share, which would be 0 here and paint the cell in the colour of "no
    // unit".
    if (c.counted == 0)
        return OFF_FILL;
    const double share = share_of(c);
    for (const share_class& k : SHARE_CLASSES)
        if (share <= k.up_to)
            return k.fill;
    // Browns never exceed the counted units, so the share is at most 1 and the loop finds a class;
    // this return covers the path the compiler still sees.
    return SHARE_CLASSES[std::size(SHARE_CLASSES) - 1].fill;
}

// The picture's cell i: rows are temperatures, hottest first.
struct picture_order {
    // A reference, so every copy of this object, including those held by the heat map's callbacks,
    // is valid only while the result lives.
    const spread_result& s;
    const spread_cell& operator()(std::size_t i) const
    {
        const std::size_t nc = s.conditions.socs.size(), nr = s.conditions.temps.size();
        // Mirrors the row and keeps the column. With 10 columns and 9 rows, picture cell 0 is
        // stored cell 80, and picture cell 13 (second row, fourth column) is stored cell 73.
        return s.cells[(nr - 1 - i / nc) * nc + i % nc];
    }
};

void picture(heat_map& h, const spread_result& s, const picture_order& at)
{
    const margin_result& m = s.conditions;
    h.title = {"margin over " + units_text(s.units) + ": " + margin_file_name(m.config) + " on " + m.model.name,
               margin_light_text(m) + "; cutoff " + fixed_text(m.model.cutoff_mv, 0) + " mV; phone load " +
                   fixed_text(m.model.system_load_ma, 0) + " mA; seed " + std::to_string(s.seed) + ", spread " +
                   (s.spread_file.empty() ? "typical" : margin_file_name(s.spread_file)),
               margin_inputs_lines(m)[0], margin_inputs_lines(m)[1], spread_verdict_text(s)};
    h.x_title = "state of charge (%)";
    h.y_title = "battery temperature (C)";
    for (int64_t soc : m.socs)
        h.columns.push_back(std::to_string(soc));
    // The row names run from the last temperature down, to match the mirrored rows that
    // picture_order gives.
    for (std::size_t ti = m.temps.size(); ti-- > 0;)
        h.rows.push_back(std::to_string(m.temps[ti]));
    for (std::size_t i = 0; i < s.cells.size(); ++i) {
        const spread_cell& c = at(i);
        // With no brown-outs the label still carries the interval's upper end, because a finite
        // sample cannot prove a share of zero: 0 of 100 units reads 0 % with at most 3.7. Five of
        // 100 reads 5.0 % with 2.2 to 11.2 below it.
        if (c.counted == 0)
            h.labels.push_back("off");
        else if (c.browns == 0)
            h.labels.push_back("0 %\n\u2264" + percent_text(c.interval->high));
        else
            h.labels.push_back(percent_text(share_of(c)) + " %\n" + percent_text(c.interval->low) + "\u2013" +
                               percent_text(c.interval->high));
    }
    // The callbacks outlive this function inside the heat map, so they take their own copy of the
    // picture order.
    h.cell_fill = [at](std::size_t i) { return cell_fill(at(i)); };
    h.cell_attributes = [at](std::size_t i) {
        const spread_cell& c = at(i);
        // One unit browning out is enough to mark the whole cell browns_out; the two counts after
        // it tell how many.
        const char* state = c.counted == 0 ? "off" : c.browns > 0 ? "browns_out" : "safe";
        return " data-soc-percent=\"" + fixed_text(c.soc, 0) + "\" data-temp-c=\"" + fixed_text(c.temp, 0) +
               "\" data-state=\"" + state + "\" data-browns-out=\"" + std::to_string(c.browns) + "\" data-counted=\"" +
               std::to_string(c.counted) + "\"";
    };
    h.cell_tooltip = [at](std::size_t i) {
        const spread_cell& c = at(i);
        std::string text = spread_where(c) + ": ";
        if (c.counted == 0)
            return text + "every unit's phone is off at rest";
        text += std::to_string(c.browns) + " of " + units_text(c.counted) + " brown out, " + spread_share_text(c);
        if (c.off > 0)
            text += "; " + std::to_string(c.off) + " more off at rest";
        // At least one unit is counted from here on, so c.worst is set. Currents are held in
        // microamperes and shown in milliamperes: 412500 becomes 412.5.
        const unit_outcome& w = c.worst_outcome;
        return text + "; worst unit " + std::to_string(*c.worst) + ": margin " + fixed_text(w.margin_mv) +
               " mV, library " + fixed_text(static_cast<double>(w.answer.current_ua) / 1000) + " mA, battery " +
               fixed_text(w.peak_battery_ma) + " mA at peak";
    };
    h.swatch_title = "units that brown out (label: the share and its 95 % Wilson interval, %)";
    for (const share_class& k : SHARE_CLASSES)
        h.swatches.push_back({k.fill, k.text});
    h.swatches.push_back({OFF_FILL, "off"});
}

// --- For people ------------------------------------------------------------------

void grid_lines(report& r, const std::string& title, const spread_result& s,
                const std::function<std::string(const spread_cell&)>& text)
{
    // The callback is called just for cells with a counted unit, which is why the callers' lambdas
    // may read the interval and the worst outcome without a test.
    const std::vector<int64_t>& socs = s.conditions.socs;
    const std::vector<int64_t>& temps = s.conditions.temps;
    r.lines.push_back(title);
    std::string head = "   C \\ SoC %";
    for (int64_t soc : socs)
        head += pad_left(std::to_string(soc), 9);
    add_table_line(r, head);
    for (std::size_t ti = temps.size(); ti-- > 0;) {
        // Eight characters and four blanks equal the 12 characters of the heading, so the 9-wide
        // columns line up under their states of charge.
        std::string line = pad_left(std::to_string(temps[ti]), 8) + "    ";
        for (std::size_t si = 0; si < socs.size(); ++si) {
            const spread_cell& c = s.cells[ti * socs.size() + si];
            line += pad_left(c.counted == 0 ? "off" : text(c), 9);
        }
        add_table_line(r, line);
    }
}

void conditions_text(report& r, const spread_result& s)
{
    const margin_result& m = s.conditions;
    add_row(r, "calibration", m.config);
    add_row(r, "battery", (m.battery_file ? printable(*m.battery_file) : std::string("the built-in model")) + ": " +
                              m.model.name + " (cutoff " + fixed_text(m.model.cutoff_mv, 0) + " mV, phone load " +
                              fixed_text(m.model.system_load_ma, 0) + " mA)");
    add_row(r, "factory file", m.factory_file ? printable(*m.factory_file) : "none");
    add_row(r, "light", margin_light_text(m));
    // Reading the ends as the range relies on both lists being non-empty and sorted lowest first.
    add_row(r, "grid", "SoC " + std::to_string(m.socs.front()) + " to " + std::to_string(m.socs.back()) + " %, " +
                           std::to_string(m.temps.front()) + " to " + std::to_string(m.temps.back()) + " C: " +
                           cells_text(s.cells.size()));
    add_row(r, "units", units_text(s.units) + ", drawn with seed " + std::to_string(s.seed) + " from " +
                            (s.spread_file.empty() ? std::string("the typical spread") : s.spread_file));
    for (int q = 0; q < SPREAD_QUANTITIES; ++q)
        add_row(r, QUANTITY_TEXT[q], distribution_text(q, s.spread.d[q]));
    // Dereferencing the two ends needs at least one unit. The set counts distinct values, since
    // whole millivolts make units coincide: 1180, 1200 and 1180 are reported as 1180 to 1200 mV
    // and 2 values.
    const auto [lo, hi] = std::minmax_element(s.factory_mv.begin(), s.factory_mv.end());
    const std::set<uint16_t> values(s.factory_mv.begin(), s.factory_mv.end());
    add_row(r, "vf_factory", std::to_string(s.typical_factory_mv) + " mV on the typical unit (" +
                                 map_vf_source(m.facts, m.factory_file) + "); the units' files hold " +
                                 std::to_string(*lo) + " to " + std::to_string(*hi) + " mV (" +
                                 std::to_string(values.size()) + (values.size() == 1 ? " value)" : " values)"));
}

void verdict_text(report& r, const spread_result& s)
{
    const spread_verdict& v = s.verdict;
    add_row(r, "verdict", spread_verdict_text(s));
    // The highest cell is set as soon as any cell is counted, even at a share of 0, so the
    // brown-outs are tested too; otherwise a safe run would name a meaningless highest share.
    if (v.highest && v.browns > 0)
        add_row(r, "highest share", spread_share_text(s.cells[*v.highest]) + " at " + spread_where(s.cells[*v.highest]));
    // Shown for a safe run as well, where it tells how much room the closest unit has left.
    if (v.worst) {
        const spread_cell& c = s.cells[*v.worst];
        const unit_outcome& w = c.worst_outcome;
        add_row(r, "worst unit", "unit " + std::to_string(*c.worst) + ": " + fixed_text(w.margin_mv) + " mV at " +
                                     spread_where(c) + "; library " +
                                     fixed_text(static_cast<double>(w.answer.current_ua) / 1000) + " mA, battery " +
                                     fixed_text(w.peak_battery_ma) + " mA at peak");
    }
}

void tables_text(report& r, const spread_result& s)
{
    grid_lines(r, "units that brown out (%); off: every unit's phone is off at rest", s,
               [](const spread_cell& c) { return percent_text(share_of(c)); });
    grid_lines(r, "upper end of the share's 95 % Wilson interval (%)", s,
               [](const spread_cell& c) { return percent_text(c.interval->high); });
    grid_lines(r, "the worst unit's margin to the cutoff (mV); ! browns out", s, [](const spread_cell& c) {
        // The blank in place of the mark keeps the digits aligned in the right-justified column.
        return fixed_text(c.worst_outcome.margin_mv, 0) + (c.worst_outcome.browns_out ? "!" : " ");
    });
    grid_lines(r, "the worst unit's library current (mA)", s, [](const spread_cell& c) {
        return fixed_text(static_cast<double>(c.worst_outcome.answer.current_ua) / 1000);
    });
    grid_lines(r, "the worst unit's peak battery current (mA)", s,
               [](const spread_cell& c) { return fixed_text(c.worst_outcome.peak_battery_ma); });
}

// --- For scripts ---------------------------------------------------------------

double rounded_share(double x)
{
    // Six decimals, the same precision as the CSV's shares: 1 of 3 becomes 0.333333.
    return std::round(x * 1e6) / 1e6;
}

json worst_values(const spread_cell& c)
{
    if (!c.worst)
        return nullptr;
    const unit_outcome& w = c.worst_outcome;
    return {{"unit", *c.worst},
            {"current_ua", w.answer.current_ua},
            {"source", source_kind(w.answer.source)},
            {"duration_ms", w.duration_ms},
            {"v_min_mv", battery_round(w.v_min_mv)},
            {"t_min_ms", battery_round(w.t_min_ms)},
            {"margin_mv", battery_round(w.margin_mv)},
            {"peak_battery_ma", battery_round(w.peak_battery_ma)},
            {"collapsed", w.collapsed},
            {"browns_out", w.browns_out}};
}

json cell_values(const spread_cell& c)
{
    // The three shares start as null and are filled when there is an interval, so a script can
    // tell "no unit ran" from a share of 0.
    json one = {{"soc_percent", c.soc},   {"temp_c", c.temp},         {"units_off", c.off},
                {"counted", c.counted},   {"browns_out", c.browns},   {"share", nullptr},
                {"share_low", nullptr},   {"share_high", nullptr},    {"worst", worst_values(c)}};
    if (c.interval) {
        one["share"] = rounded_share(share_of(c));
        one["share_low"] = rounded_share(c.interval->low);
        one["share_high"] = rounded_share(c.interval->high);
    }
    return one;
}

json spread_values(const production_spread& spread)
{
    json out = json::object();
    for (int q = 0; q < SPREAD_QUANTITIES; ++q) {
        const spread_distribution& d = spread.d[q];
        json one = {{"distribution", d.kind == spread_kind::uniform ? "uniform" : "normal"}};
        // A uniform distribution is fully given by its two ends, so mean and sd are left out of
        // its object rather than written as null.
        if (d.kind == spread_kind::normal) {
            one["mean"] = d.mean;
            one["sd"] = d.sd;
        }
        one["min"] = d.min;
        one["max"] = d.max;
        out[spread_info(q).name] = std::move(one);
    }
    return out;
}

json where_values(const spread_result& s, const std::optional<std::size_t>& cell)
{
    if (!cell)
        return nullptr;
    return {{"soc_percent", s.cells[*cell].soc}, {"temp_c", s.cells[*cell].temp}};
}

void values(report& r, const spread_result& s)
{
    const margin_result& m = s.conditions;
    const spread_verdict& v = s.verdict;
    r.values["config"] = m.config;
    r.values["battery"] = m.model.name;
    margin_input_values(r, m);
    r.values["cutoff_mv"] = m.model.cutoff_mv;
    r.values["system_load_ma"] = m.model.system_load_ma;
    r.values["mode"] = m.mode;
    r.values["duration_asked_ms"] = m.duration_ms;
    r.values["grid"] = {{"soc_percent", m.socs}, {"temp_c", m.temps}};
    r.values["units"] = s.units;
    r.values["seed"] = s.seed;
    r.values["spread_file"] = s.spread_file.empty() ? json(nullptr) : json(s.spread_file);
    r.values["spread"] = spread_values(s.spread);
    r.values["typical_vf_factory_mv"] = s.typical_factory_mv;
    r.values["interval"] = {{"method", "wilson"}, {"confidence", SPREAD_CONFIDENCE}};
    json drawn = json::array();
    // The unit number is the position in the draw, the same number that worst_unit and a cell's
    // worst unit carry, so a script can look up what that unit was drawn with. Draws use the same
    // keys as the spread's distributions.
    for (std::size_t u = 0; u < s.drawn.size(); ++u) {
        json one = {{"unit", u}};
        for (int q = 0; q < SPREAD_QUANTITIES; ++q)
            one[spread_info(q).name] = s.drawn[u].v[q];
        one["vf_factory_mv"] = s.factory_mv[u];
        drawn.push_back(std::move(one));
    }
    r.values["drawn"] = std::move(drawn);
    json cells = json::array();
    for (const spread_cell& c : s.cells)
        cells.push_back(cell_values(c));
    r.values["cells"] = std::move(cells);
    const spread_cell* worst = v.worst ? &s.cells[*v.worst] : nullptr;
    // Each unit in a cell is either counted or off, so unit_cells equals counted plus phone_off:
    // 100 units over 90 cells give 9000. The share_max fields are null when nothing was counted,
    // but in a safe run they hold 0 and the first counted cell.
    r.values["summary"] = {
        {"cells", s.cells.size()},
        {"units", s.units},
        {"unit_cells", s.cells.size() * s.units},
        {"counted", v.counted},
        {"browns_out", v.browns},
        {"phone_off", v.off},
        {"cells_browning_out", v.cells_browning},
        {"share_max", v.highest ? json(rounded_share(share_of(s.cells[*v.highest]))) : json(nullptr)},
        {"share_max_at", where_values(s, v.highest)},
        {"worst_margin_mv", worst ? json(battery_round(worst->worst_outcome.margin_mv)) : json(nullptr)},
        {"worst_unit", worst ? json(*worst->worst) : json(nullptr)},
        {"worst_at", where_values(s, v.worst)}};
}

} // namespace

spread_verdict spread_verdict_of(const std::vector<spread_cell>& cells)
{
    spread_verdict v;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const spread_cell& c = cells[i];
        v.counted += c.counted;
        v.browns += c.browns;
        v.off += c.off;
        // A cell without a counted unit adds its off units to the total but cannot be the highest
        // or the worst, since its worst_outcome was never filled.
        if (c.counted == 0)
            continue;
        v.cells_browning += c.browns > 0 ? 1 : 0;
        // Highest and worst are sought separately and may be different cells: many units slightly
        // below the cutoff in one, a single unit far below it in another. Strict comparisons keep
        // the first cell on a tie, the coldest row and then the lowest state of charge.
        if (!v.highest || share_of(c) > share_of(cells[*v.highest]))
            v.highest = i;
        if (!v.worst || c.worst_outcome.margin_mv < cells[*v.worst].worst_outcome.margin_mv)
            v.worst = i;
    }
    return v;
}

std::string spread_where(const spread_cell& c)
{
    return "SoC " + fixed_text(c.soc, 0) + " %, " + fixed_text(c.temp, 0) + " C";
}

std::string spread_share_text(const spread_cell& c)
{
    // Guards the interval's reads below; a cell with counted units but no brown-outs still gets
    // its 0.0 % and its interval.
    if (!c.interval)
        return "no unit counted";
    return percent_text(share_of(c)) + " % of " + units_text(c.counted) + " (95 % Wilson interval " +
           percent_text(c.interval->low) + " to " + percent_text(c.interval->high) + " %)";
}

std::string spread_verdict_text(const spread_result& s)
{
    const spread_verdict& v = s.verdict;
    std::string text;
    // Has to precede the test for brown-outs, as a run with nothing counted has none either and
    // would be reported as safe.
    if (v.counted == 0)
        text = "nothing judged: no unit's phone runs in any cell";
    else if (v.browns == 0)
        text = "safe for all " + units_text(s.units) + " in all " + cells_text(s.cells.size());
    else
        text = "browns out " + std::to_string(v.browns) + " of " + std::to_string(v.counted) + " unit-cells, in " +
               std::to_string(v.cells_browning) + " of " + cells_text(s.cells.size());
    // Unit-cells that were off are added to whichever verdict was chosen, so a "safe" one also
    // tells how much it did not judge.
    if (v.off > 0)
        text += " (" + std::to_string(v.off) + " more unit-cells: the phone is off at rest)";
    return text;
}

void spread_show(report& r, const spread_result& s)
{
    values(r, s);
    conditions_text(r, s);
    verdict_text(r, s);
    tables_text(r, s);
    std::size_t partly_off = 0;
    // Cells where every unit is off are not included, because they show "off" instead of a share;
    // the note is for shares whose denominator is smaller than the number of units.
    for (const spread_cell& c : s.cells)
        partly_off += c.off > 0 && c.counted > 0 ? 1 : 0;
    if (partly_off > 0)
        note(r, "in " + cells_text(partly_off) + " some units' phones are off at rest: the share there counts the "
                                                  "units that run");
    note(r, "the share's interval is the Wilson score interval at 95 % confidence");
    note(r, "each unit is the battery model's answer for that unit's draws, to be confirmed on hardware");
}

std::string spread_csv(const spread_result& s)
{
    std::string out = "# glintbeacon margin over production units\n" + margin_csv_conditions(s.conditions) +
                      "# units: " + std::to_string(s.units) + ", seed " + std::to_string(s.seed) + "\n" +
                      "soc_percent,temp_c,units_off,counted,browns_out,share,share_low,share_high,worst_unit,"
                      "worst_current_ua,worst_source,worst_duration_ms,worst_v_min_mv,worst_margin_mv,"
                      "worst_peak_battery_ma,worst_collapsed,worst_browns_out\n";
    // Rows keep the stored order, coldest first, unlike the picture and the tables.
    for (const spread_cell& c : s.cells) {
        char line[512];
        if (!c.worst) {
            // The counts are written as 0 and the fields from the share on stay empty, so that a
            // reader does not take them for measured zeros.
            std::snprintf(line, sizeof line, "%g,%g,%zu,0,0,,,,,,,,,,,,\n", c.soc, c.temp, c.off);
        } else {
            const unit_outcome& w = c.worst_outcome;
            // The format, its arguments and the heading above must change together, as the columns
            // are matched by position alone.
            std::snprintf(line, sizeof line, "%g,%g,%zu,%zu,%zu,%.6f,%.6f,%.6f,%zu,%llu,%s,%g,%.1f,%.1f,%.1f,%d,%d\n",
                          c.soc, c.temp, c.off, c.counted, c.browns, share_of(c), c.interval->low, c.interval->high,
                          *c.worst, static_cast<unsigned long long>(w.answer.current_ua), source_kind(w.answer.source),
                          w.duration_ms, w.v_min_mv, w.margin_mv, w.peak_battery_ma, w.collapsed ? 1 : 0,
                          w.browns_out ? 1 : 0);
        }
        out += line;
    }
    return out;
}

std::string spread_svg(const spread_result& s)
{
    // Holds a reference to s, which stays valid because the picture is rendered to text before
    // this function returns.
    picture_order at{s};
    heat_map h;
    picture(h, s, at);
    return heat_svg(h);
}
