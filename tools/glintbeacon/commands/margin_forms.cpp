/*
 * Turns a finished margin study into its forms: report rows and tables, JSON values, CSV text and
 * an SVG heat map. The cells arrive asked and simulated, coldest temperature first with the states
 * of charge rising within each. margin_verdict_of reduces them to counts and cell indices, which
 * have to be in the result before margin_show, margin_csv or margin_svg reads it. Tables and
 * picture turn the rows round to put the hottest on top, while JSON and CSV keep the grid's order.
 * A cell where the phone is off was neither asked nor simulated, so its off flag is tested before
 * its answer, pulse or safe current is used.
 */
#include "commands/margin_forms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "render/heat_svg.h"
#include "studies/battery_phone.h"

namespace {

std::string cells_text(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " cell" : " cells");
}

// The battery file as named, or the built-in model.
std::string battery_file_text(const margin_result& m)
{
    return m.battery_file ? printable(*m.battery_file) : "the built-in model";
}

// The value and its source come from m.facts, which base_phone fills from the library, so that
// step has to come before any text made here.
std::string vf_factory_text(const margin_result& m)
{
    return std::to_string(m.facts.vf_factory_mv) + " mV, " + map_vf_source(m.facts, m.factory_file);
}

} // namespace

std::vector<std::string> margin_inputs_lines(const margin_result& m)
{
    // picture_cells takes these by index as [0] and [1] for the picture's titles, so there have to
    // be two lines at least, and a third would not reach the picture.
    return {"calibration " + printable(m.config) + "; battery " + battery_file_text(m),
            "factory file " + (m.factory_file ? printable(*m.factory_file) : std::string("none")) + "; vf_factory " +
                vf_factory_text(m)};
}

// The paths go into the JSON as they were given, while the text forms pass them through printable.
// Null stands for the built-in battery model or for no factory file, so a script need not compare
// against a word.
void margin_input_values(report& r, const margin_result& m)
{
    r.values["battery_file"] = m.battery_file ? json(*m.battery_file) : json(nullptr);
    r.values["factory_file"] = m.factory_file ? json(*m.factory_file) : json(nullptr);
    r.values["vf_factory_mv"] = m.facts.vf_factory_mv;
    r.values["vf_factory_from"] = m.facts.vf_from_factory ? "factory file" : "calibration file";
}

std::string margin_csv_conditions(const margin_result& m)
{
    std::string s;
    // Each condition becomes one "# key: value" line, so a reader that skips lines starting with #
    // reaches the column header directly.
    auto line = [&](const std::string& key, const std::string& value) { s += "# " + key + ": " + value + "\n"; };
    line("calibration", printable(m.config));
    line("battery_file", m.battery_file ? printable(*m.battery_file) : "none (the built-in model)");
    line("battery", m.model.name);
    line("cutoff_mv", fixed_text(m.model.cutoff_mv, 0));
    line("system_load_ma", fixed_text(m.model.system_load_ma, 0));
    line("factory_file", m.factory_file ? printable(*m.factory_file) : "none");
    line("vf_factory_mv", std::to_string(m.facts.vf_factory_mv) + " (" + map_vf_source(m.facts, m.factory_file) + ")");
    line("mode", m.mode);
    // This is the duration of the request. The duration_ms column of a cell can differ from it:
    // for a flash it is the one the library answered with.
    line("duration_asked_ms", std::to_string(m.duration_ms));
    return s;
}

namespace {

// A safe cell gets a space where a browning cell gets "!", so the digits of both stay in line once
// the column is padded on the left.
std::string mark(const margin_cell& c)
{
    return c.off ? "" : c.pulse.browns_out ? "!" : " ";
}

// Blue for the share of the safe current left unused, red for a brown-out.
std::string cell_fill(const margin_cell& c)
{
    // Tested first because an off cell has no simulated pulse or ratio to choose a colour by.
    if (c.off)
        return "#bdbdbd";
    if (c.pulse.browns_out) {
        // A brown-out has no ratio when the safe current is unknown or when it is zero; it still
        // has to look like a brown-out, so it gets a fixed dark red.
        if (!c.ratio)
            return "#67001f";
        // The blend runs over the excess above the safe current: a ratio of 1.25 is a quarter of
        // the way to the darker red, and 2 reaches it.
        return heat_mix("#f4a582", "#b2182b", *c.ratio - 1);
    }
    if (c.safe.power_falls)
        return "#f7f7f7"; // safe, with a share that cannot be known
    // With unknown safe currents already handled, a missing ratio here means a usable current of
    // zero, drawn as wholly unused. Otherwise the blue has two halves: a ratio of 0.75 leaves 0.25
    // unused, halfway through the first blend, and 0.25 leaves 0.75, halfway through the second.
    double unused = c.ratio ? 1 - std::min(*c.ratio, 1.0) : 1;
    return unused < 0.5 ? heat_mix("#f7f7f7", "#92c5de", unused / 0.5)
                        : heat_mix("#92c5de", "#2166ac", (unused - 0.5) / 0.5);
}

// The ratio was taken against the smaller of the safe current and the chip's ceiling: 1500 mA
// where 2500 mA would be safe under a 2000 mA ceiling reads "75 %". "?" means the safe current is
// unknown. It is tested before "-", the sign for a usable current of zero, because the ratio is
// unset in both cases.
std::string ratio_text(const margin_cell& c)
{
    if (c.safe.power_falls)
        return "?";
    if (!c.ratio)
        return "-";
    return fixed_text(*c.ratio * 100, 0) + " %";
}

// A library current as a cell's label shows it: "1500 mA", "262.5 mA".
std::string current_label(uint64_t ua)
{
    return fixed_text(static_cast<double>(ua) / 1000, ua % 1000 == 0 ? 0 : 1) + " mA";
}

// "the chip's 2000 mA flash ceiling".
std::string ceiling_text(const margin_result& m)
{
    return "the chip's " + fixed_text(static_cast<double>(m.chip_ceiling_ua) / 1000, 0) + " mA " +
           (m.l == light::torch ? "torch" : "flash") + " ceiling";
}

// The picture's cell i: rows are temperatures, hottest first; each cell is
// the one at its row's temperature and its column's state of charge.
struct picture_order {
    const margin_result& m;
    const margin_cell& operator()(std::size_t i) const
    {
        const std::size_t nc = m.socs.size(), nr = m.temps.size();
        // i / nc is the picture's row from the top and i % nc its column; the row is flipped
        // because the cells start at the coldest. With 10 states of charge and 9 temperatures, i =
        // 23 is row 2, column 3, which gives cell (9 - 1 - 2) * 10 + 3 = 63, the third hottest
        // temperature.
        return m.cells[(nr - 1 - i / nc) * nc + i % nc];
    }
};

// The heat map's axes, titles and cells.
void picture_cells(heat_map& h, const margin_result& m, const picture_order& at)
{
    const battery_model& model = m.model;
    h.title = {"margin: " + margin_file_name(m.config) + " on " + model.name,
               margin_light_text(m) + "; cutoff " + fixed_text(model.cutoff_mv, 0) + " mV; phone load " +
                   fixed_text(model.system_load_ma, 0) + " mA",
               margin_inputs_lines(m)[0], margin_inputs_lines(m)[1], margin_verdict_text(m)};
    h.x_title = "state of charge (%)";
    h.y_title = "battery temperature (C)";
    for (int64_t s : m.socs)
        h.columns.push_back(std::to_string(s));
    // Counted down so that the row names agree with the flip in picture_order; changing one
    // without the other would put the wrong temperature beside every row but the middle one of an
    // odd count.
    for (std::size_t ti = m.temps.size(); ti-- > 0;)
        h.rows.push_back(std::to_string(m.temps[ti]));
    // Each cell: the library's current, the margin it leaves, its share.
    for (std::size_t i = 0; i < m.cells.size(); ++i) {
        const margin_cell& c = at(i);
        h.labels.push_back(c.off ? "off"
                                 : current_label(c.answer.a.current_ua) + "\n" + fixed_text(c.pulse.margin_mv, 0) +
                                       " mV\n" + ratio_text(c));
    }
    h.cell_w = 84;
    h.cell_h = 60;
    h.label_font_max = 13;
    // The lambda copies the picture_order, but that copy still refers to the margin_result, so the
    // heat map must not be used after the result is gone. The other two callbacks have the same
    // limit.
    h.cell_fill = [at](std::size_t i) { return cell_fill(at(i)); };
}

// What marks a cell, what each cell's rectangle carries, and the legend.
void picture_legend(heat_map& h, const margin_result& m, const picture_order& at)
{
    // The search reaches the chip's ceiling: only a cell where it could not
    // be made has a share that is not known.
    h.patterns.push_back({"unknown", heat_pattern_style::hatch,
                          "safe current unknown: the model's driver draws less power at a higher LED current"});
    // Pushed before the loop below, which fills this outline's region through back().
    h.outlines.push_back({"boundary", "the brown-out boundary: the cells it encloses brown the phone out", "#111111",
                          2.5, {}});
    for (std::size_t i = 0; i < m.cells.size(); ++i) {
        const margin_cell& c = at(i);
        // Marks and region are filled through the same picture order as the labels, one entry a
        // cell. Off cells are kept out of the hatch, and in the region they have a value of their
        // own, -1, so they count neither as safe (0) nor as browning (1).
        h.marks.push_back(!c.off && c.safe.power_falls ? 1 : 0);
        h.outlines.back().region.push_back(c.off ? -1 : c.pulse.browns_out ? 1 : 0);
    }
    h.cell_attributes = [at](std::size_t i) {
        const margin_cell& c = at(i);
        return " data-soc-percent=\"" + fixed_text(c.soc, 0) + "\" data-temp-c=\"" + fixed_text(c.temp, 0) +
               "\" data-state=\"" + (c.off ? "off" : c.pulse.browns_out ? "browns_out" : "safe") + "\"";
    };
    h.cell_tooltip = [at](std::size_t i) {
        const margin_cell& c = at(i);
        std::string where = "SoC " + fixed_text(c.soc, 0) + " %, " + fixed_text(c.temp, 0) + " C";
        if (c.off)
            return where + ": the phone's own load holds the battery below the cutoff";
        // "at least" is for a search that stopped at its limit with the light still safe: the
        // figure is then a lower bound. The safe current is given as found, not cut to the chip's
        // ceiling as the ratio is.
        return where + ": library " + fixed_text(static_cast<double>(c.answer.a.current_ua) / 1000) + " mA, safe " +
               (c.safe.power_falls ? "unknown"
                                   : (c.safe.at_limit ? "at least " : "") +
                                         fixed_text(static_cast<double>(c.safe.led_current_ua) / 1000) + " mA") +
               ", V_min " + fixed_text(c.pulse.v_min_mv) + " mV" + (c.pulse.browns_out ? ": browns out" : "");
    };
    h.swatch_title = "library current / safe current, taken at most " + ceiling_text(m) +
                     ": blue leaves headroom unused, red browns out";
    // Each swatch is a made-up cell sent through cell_fill, so the legend follows a change of the
    // colour rule. This needs a default margin_cell to be neither off nor of unknown safe current.
    // A ratio of 1 is the last safe swatch; 1.25 and above are marked as brown-outs.
    for (double ratio : {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0}) {
        margin_cell c;
        c.ratio = ratio;
        c.pulse.browns_out = ratio > 1;
        h.swatches.push_back({cell_fill(c), fixed_text(ratio * 100, 0) + " %"});
    }
    // The grey is written out here, so it has to be changed together with the one in cell_fill.
    h.swatches.push_back({"#bdbdbd", "off"});
}


// --- For people ------------------------------------------------------------------

// One grid of the cells for people: hottest row first, thinned for a fine
// grid to every k-th state of charge and temperature counted from the lowest.
void grid_lines(report& r, const std::string& title, const std::vector<int64_t>& socs,
                const std::vector<int64_t>& temps, const std::vector<margin_cell>& cells,
                const std::function<std::string(const margin_cell&)>& text)
{
    // Strides count from index 0, so the lowest values are shown but the highest may not be: with
    // 9 temperatures and a stride of 3, rows 6, 3 and 0 appear and the hottest, row 8, does not.
    const std::size_t kc = table_stride(socs.size(), TABLE_COLUMNS_MAX);
    const std::size_t kr = table_stride(temps.size(), TABLE_ROWS_MAX);
    r.lines.push_back(title);
    std::string head = "   C \\ SoC %";
    for (std::size_t si = 0; si < socs.size(); si += kc)
        head += pad_left(std::to_string(socs[si]), 9);
    add_table_line(r, head);
    for (std::size_t ti = temps.size(); ti-- > 0;) {
        if (ti % kr != 0)
            continue;
        std::string line = pad_left(std::to_string(temps[ti]), 8) + "    ";
        for (std::size_t si = 0; si < socs.size(); si += kc)
            line += pad_left(text(cells[ti * socs.size() + si]), 9);
        add_table_line(r, line);
    }
}

// A fine grid's tables are thinned: a line says so.
void thinned_line(report& r, const margin_result& m)
{
    // The strides have to be worked out as in grid_lines, or the line would describe a thinning
    // the tables do not have.
    const std::size_t kc = table_stride(m.socs.size(), TABLE_COLUMNS_MAX);
    const std::size_t kr = table_stride(m.temps.size(), TABLE_ROWS_MAX);
    if (kc > 1 || kr > 1)
        r.lines.push_back("the grid is " + std::to_string(m.socs.size()) + " states of charge x " +
                          std::to_string(m.temps.size()) + " temperatures: the tables show " + every_nth_text(kc) +
                          " state of charge and " + every_nth_text(kr) +
                          " temperature; --csv FILE or --svg FILE holds every cell");
}

void conditions_text(report& r, const margin_result& m)
{
    const battery_model& model = m.model;
    add_row(r, "calibration", printable(m.config));
    add_row(r, "battery", battery_file_text(m) + ": " + model.name + " (cutoff " + fixed_text(model.cutoff_mv, 0) +
                              " mV, phone load " + fixed_text(model.system_load_ma, 0) + " mA)");
    add_row(r, "factory file", m.factory_file ? printable(*m.factory_file) : "none");
    add_row(r, "vf_factory", vf_factory_text(m));
    add_row(r, "light", margin_light_text(m));
    // front and back need a grid that is not empty. steps gives at least one value for each axis,
    // as check_options refuses a range whose start is above its end.
    add_row(r, "grid", "SoC " + std::to_string(m.socs.front()) + " to " + std::to_string(m.socs.back()) + " %, " +
                           std::to_string(m.temps.front()) + " to " + std::to_string(m.temps.back()) + " C: " +
                           cells_text(m.cells.size()));
}

void verdict_text(report& r, const margin_result& m)
{
    const margin_verdict& v = m.verdict;
    add_row(r, "verdict", margin_verdict_text(m));
    // Set as soon as one cell was counted, even if none browns out. The most and least used cells
    // are tested separately because they also need a known ratio, which every counted cell may
    // lack.
    if (v.worst) {
        const margin_cell& w = m.cells[*v.worst];
        add_row(r, "worst margin", fixed_text(w.pulse.margin_mv) + " mV at " + margin_where(w) + ": library " +
                                       fixed_text(static_cast<double>(w.answer.a.current_ua) / 1000) + " mA, safe " +
                                       (w.safe.power_falls
                                            ? std::string("unknown")
                                            : fixed_text(static_cast<double>(w.safe.led_current_ua) / 1000) + " mA"));
    }
    if (v.most)
        add_row(r, "most used", ratio_text(m.cells[*v.most]) + " of the safe current at " +
                                    margin_where(m.cells[*v.most]));
    if (v.least)
        add_row(r, "least used", ratio_text(m.cells[*v.least]) + " of the safe current at " +
                                     margin_where(m.cells[*v.least]));
}

void tables_text(report& r, const margin_result& m)
{
    // All three tables carry the "!" of a brown-out, so each can be read alone. Each lambda tests
    // off first, since an off cell would otherwise print an answer that was never made.
    grid_lines(r, "library current (mA); ! browns out, off: the phone is off at rest", m.socs, m.temps, m.cells,
               [](const margin_cell& c) {
                   return c.off ? "off" : fixed_text(static_cast<double>(c.answer.a.current_ua) / 1000) + mark(c);
               });
    grid_lines(r, "margin to the cutoff (mV)", m.socs, m.temps, m.cells,
               [](const margin_cell& c) { return c.off ? "off" : fixed_text(c.pulse.margin_mv, 0) + mark(c); });
    grid_lines(r, "library current / safe current (%), the safe current taken at most " + ceiling_text(m), m.socs,
               m.temps, m.cells, [](const margin_cell& c) { return c.off ? "off" : ratio_text(c) + mark(c); });
    thinned_line(r, m);
}

// --- For scripts ---------------------------------------------------------------

double rounded_ratio(double ratio)
{
    // Kept to three decimals, as in the CSV: 0.75349 becomes 0.753.
    return std::round(ratio * 1000) / 1000;
}

json cell_values(const margin_cell& c)
{
    json one = {{"soc_percent", c.soc},
                {"temp_c", c.temp},
                {"voltage_now_uv", c.rest.voltage_now_uv},
                {"current_now_ua", c.rest.current_now_ua},
                {"temp_tenths", c.rest.temp_tenths},
                {"phone_off", c.off}};
    // An off cell ends here with its six resting values, so a script has to look at phone_off
    // before it expects the other keys.
    if (!c.asked)
        return one;
    one["current_ua"] = c.answer.a.current_ua;
    one["source"] = source_kind(c.answer.a.source);
    one["duration_ms"] = c.duration_ms;
    one["v_min_mv"] = battery_round(c.pulse.v_min_mv);
    one["t_min_ms"] = battery_round(c.pulse.t_min_ms);
    one["margin_mv"] = battery_round(c.pulse.margin_mv);
    one["collapsed"] = c.pulse.collapsed;
    one["browns_out"] = c.pulse.browns_out;
    // Null says that the search could not give a current, which is different from a safe current
    // of 0; safe_unknown, present only in this case, holds the reason.
    one["safe_ua"] = c.safe.power_falls ? json(nullptr) : json(c.safe.led_current_ua);
    if (c.safe.power_falls)
        one["safe_unknown"] = battery_safe_unknown_text(c.safe);
    one["safe_at_limit"] = c.safe.at_limit;
    one["safe_none"] = c.safe.none;
    one["ratio"] = c.ratio ? json(rounded_ratio(*c.ratio)) : json(nullptr);
    return one;
}

void margin_values(report& r, const margin_result& m)
{
    const margin_verdict& v = m.verdict;
    json cells = json::array();
    // Cells stay in the study's order: the one for temp_c[t] and soc_percent[s] of the grid is at
    // index t * (number of states of charge) + s.
    for (const margin_cell& c : m.cells)
        cells.push_back(cell_values(c));
    r.values["config"] = m.config;
    r.values["battery"] = m.model.name;
    margin_input_values(r, m);
    r.values["cutoff_mv"] = m.model.cutoff_mv;
    r.values["system_load_ma"] = m.model.system_load_ma;
    r.values["mode"] = m.mode;
    r.values["duration_asked_ms"] = m.duration_ms;
    r.values["chip_ceiling_ua"] = m.chip_ceiling_ua;
    r.values["grid"] = {{"soc_percent", m.socs}, {"temp_c", m.temps}};
    r.values["cells"] = std::move(cells);
    // counted and phone_off add up to cells. The worst margin is null if every cell is off; the
    // ratios are null also if no counted cell has one.
    r.values["summary"] = {
        {"cells", m.cells.size()},
        {"counted", v.counted},
        {"browns_out", v.browns},
        {"phone_off", v.off},
        {"worst_margin_mv", v.worst ? json(battery_round(m.cells[*v.worst].pulse.margin_mv)) : json(nullptr)},
        {"ratio_max", v.most ? json(rounded_ratio(*m.cells[*v.most].ratio)) : json(nullptr)},
        {"ratio_min", v.least ? json(rounded_ratio(*m.cells[*v.least].ratio)) : json(nullptr)}};
}

std::string csv_text(const std::vector<margin_cell>& cells)
{
    std::string out = "soc_percent,temp_c,voltage_now_uv,current_now_ua,temp_tenths,phone_off,result,current_ua,"
                      "source,duration_ms,v_min_mv,t_min_ms,margin_mv,collapsed,browns_out,safe_ua,safe_at_limit,ratio\n";
    for (const margin_cell& c : cells) {
        // snprintf cuts a row that does not fit, and the newline at its end would go first,
        // joining it to the next row. A new column of text has to leave room for that.
        char line[512];
        // Every row has the header's 18 columns: an off cell fills the first six and leaves twelve
        // empty. A column added to the header needs a place in both formats.
        if (!c.asked) {
            // Neither asked nor simulated: the resting state alone.
            std::snprintf(line, sizeof line, "%g,%g,%lld,%lld,%lld,%d,,,,,,,,,,,,\n", c.soc, c.temp,
                          c.rest.voltage_now_uv, c.rest.current_now_ua, c.rest.temp_tenths, c.off ? 1 : 0);
            out += line;
            continue;
        }
        // A safe current the search could not bound is left empty.
        std::string safe = c.safe.power_falls ? "" : std::to_string(c.safe.led_current_ua);
        // The text made by fixed_text for the ratio is a temporary that lives until this whole
        // call ends, so its c_str is valid here but could not be kept for later. An unset ratio
        // leaves its column empty.
        std::snprintf(line, sizeof line, "%g,%g,%lld,%lld,%lld,%d,%lld,%llu,%s,%g,%.1f,%.1f,%.1f,%d,%d,%s,%d,%s\n",
                      c.soc, c.temp, c.rest.voltage_now_uv, c.rest.current_now_ua, c.rest.temp_tenths, c.off ? 1 : 0,
                      static_cast<long long>(c.answer.a.result), static_cast<unsigned long long>(c.answer.a.current_ua),
                      source_kind(c.answer.a.source), c.duration_ms, c.pulse.v_min_mv, c.pulse.t_min_ms,
                      c.pulse.margin_mv, c.pulse.collapsed ? 1 : 0, c.pulse.browns_out ? 1 : 0, safe.c_str(),
                      c.safe.at_limit ? 1 : 0, c.ratio ? fixed_text(*c.ratio, 3).c_str() : "");
        out += line;
    }
    return out;
}

} // namespace

// One pass that keeps indices, not copies, so the verdict belongs to this vector in this order.
// Comparisons are strict, so the first of equal cells wins, the coldest and then the least
// charged: margins of 120, -30 and -30 mV give index 1 as the worst. Off cells are only counted as
// off.
margin_verdict margin_verdict_of(const std::vector<margin_cell>& cells)
{
    margin_verdict v;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const margin_cell& c = cells[i];
        if (c.off) {
            ++v.off;
            continue;
        }
        ++v.counted;
        if (c.pulse.browns_out)
            ++v.browns;
        if (!v.worst || c.pulse.margin_mv < cells[*v.worst].pulse.margin_mv)
            v.worst = i;
        // After the count and the worst margin, so that a cell without a ratio can still be a
        // brown-out and the worst one.
        if (!c.ratio)
            continue;
        if (!v.most || *c.ratio > *cells[*v.most].ratio)
            v.most = i;
        if (!v.least || *c.ratio < *cells[*v.least].ratio)
            v.least = i;
    }
    return v;
}

std::string margin_where(const margin_cell& c)
{
    // No decimals are lost, because the grid is made of whole percents and degrees.
    return "SoC " + fixed_text(c.soc, 0) + " %, " + fixed_text(c.temp, 0) + " C";
}

std::string margin_verdict_text(const margin_result& m)
{
    const margin_verdict& v = m.verdict;
    if (v.counted == 0)
        return "nothing judged: the phone is off at rest in every cell";
    // The count is of judged cells, not of the grid: 90 cells with 5 off and 3 browning out read
    // "browns out in 3 of 85 cells (5 more: the phone is off at rest)".
    std::string text = v.browns == 0 ? (v.counted == 1 ? "safe in its " : "safe in all ") + cells_text(v.counted)
                                     : "browns out in " + std::to_string(v.browns) + " of " + cells_text(v.counted);
    if (v.off > 0)
        text += " (" + std::to_string(v.off) + " more: the phone is off at rest)";
    return text;
}

void margin_show(report& r, const margin_result& m)
{
    // Also called when every cell is off, so each part has to cope with a verdict that has no
    // worst, most or least cell.
    margin_values(r, m);
    conditions_text(r, m);
    verdict_text(r, m);
    tables_text(r, m);
    bool at_limit = false;
    // The search reaches at least the chip's ceiling, as a static_assert in margin.cpp ensures, so
    // a cell that stopped at its limit has its share measured against the ceiling. One such cell
    // is enough for the note.
    for (const margin_cell& c : m.cells)
        at_limit = at_limit || (!c.off && c.safe.at_limit);
    if (at_limit)
        note(r, "where the battery affords " + ceiling_text(m) + " or more, the share is of the ceiling: a "
                "calibration cannot ask for more");
    std::size_t unknown = 0;
    const margin_cell* first_unknown = nullptr;
    for (const margin_cell& c : m.cells)
        if (c.asked && c.safe.power_falls) {
            // Keeps the first cell found, in grid order, while the count goes on; the reason in
            // the note is that cell's own.
            first_unknown = first_unknown != nullptr ? first_unknown : &c;
            ++unknown;
        }
    if (first_unknown != nullptr)
        note(r, "the safe current is unknown in " + cells_text(unknown) + " (? in the table; first at " +
                    margin_where(*first_unknown) + "): " + battery_safe_unknown_text(first_unknown->safe));
    note(r, "the margin is the battery model's answer, to be confirmed on hardware");
}

std::string margin_csv(const margin_result& m)
{
    std::string s = "# glintbeacon margin: a calibration's lights on a battery model over a grid of state of charge "
                    "and temperature\n" +
                    margin_csv_conditions(m) + "# verdict: " + margin_verdict_text(m) + "\n";
    return s + csv_text(m.cells);
}

// The callbacks in the heat map refer to m, so the picture is drawn here, while m is alive, and
// only its text is returned.
std::string margin_svg(const margin_result& m)
{
    picture_order at{m};
    heat_map h;
    picture_cells(h, m, at);
    picture_legend(h, m, at);
    return heat_svg(h);
}

std::string margin_light_text(const margin_result& m)
{
    return std::string(m.l == light::torch ? "torch" : m.l == light::redeye ? "flash with red-eye reduction" : "flash") +
           " " + std::to_string(m.duration_ms) + " ms";
}

std::string margin_file_name(const std::string& path)
{
    // "a/b/cal.txt" gives "cal.txt"; a name without a slash is returned whole, and a path ending
    // in a slash gives an empty name.
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
