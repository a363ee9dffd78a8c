/*
 * Turns a finished map into a text table, JSON values, CSV text or an SVG heat map. The cells lie
 * row by row, so with nc voltages cell i has voltage i % nc and temperature i / nc, and each form
 * walks them by that rule. Whether m.other is set decides between a map of currents, explained by
 * the reason of each answer, and a comparison, which pairs cell i of both sides and so needs two
 * lists of equal length. Helpers at the top word the reasons, differences and conditions, so the
 * forms agree. No file is written here: CSV and SVG are returned as strings.
 */
#include "commands/map_forms.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <glintbeacon_constants.h>

#include "render/heat_svg.h"

namespace {

// The table's marker of a source: ' ' for a computed current.
char marker(answer_source s)
{
    // There is no default, so a compiler that checks switches can point out a source added later;
    // failed leaves through the '?' below.
    switch (s) {
    case answer_source::computed: return ' ';
    case answer_source::ceiling: return '^';
    case answer_source::no_current: return '*';
    case answer_source::not_above: return '=';
    case answer_source::fault: return '!';
    case answer_source::long_flash: return '#';
    case answer_source::failed: break;
    }
    return '?';
}

std::string ma(uint64_t ua)
{
    return ma_tenths_text(ua) + " mA";
}

// A sentence for the source, with this map's numbers.
std::string source_sentence(answer_source s, const map_facts& f)
{
    // The sentence has no closing stop, because callers append a cell count to it. For failed it
    // is empty.
    switch (s) {
    case answer_source::computed: return "computed from the battery's state";
    case answer_source::ceiling:
        return "computed, at the light's ceiling of " + ma(f.ceiling_ua) + ": the battery may afford more";
    case answer_source::no_current:
    case answer_source::not_above:
    case answer_source::fault: {
        // A fallback above the long-flash limit is held to it at 600 ms and more.
        bool held = f.flash && f.duration_ms >= CHIP_LONG_FLASH_MS && f.fallback_ua > CHIP_LONG_FLASH_MAX_UA;
        // Names the calibration's fallback first and the held value after it, so a cell's smaller
        // current can be traced back. A fallback exactly at the limit is not called held, as the
        // limit changes nothing there.
        return "the " + ma(f.fallback_ua) + " fallback" +
               (held ? ", held to " + ma(CHIP_LONG_FLASH_MAX_UA) + " by the chip's long-flash limit" : "") + ": " +
               fallback_cause(s);
    }
    case answer_source::long_flash:
        return "limited to " + ma(CHIP_LONG_FLASH_MAX_UA) + " by the chip's long-flash limit (" +
               std::to_string(CHIP_LONG_FLASH_MS) + " ms and more): the battery may afford more";
    case answer_source::failed: break;
    }
    return "";
}

// A signed difference in mA: "+12.5", "-250.0", "0.0".
std::string diff_ma_tenths_text(int64_t ua)
{
    // Negated as an unsigned number, because the most negative int64_t has no positive counterpart
    // and negating it as signed would overflow.
    uint64_t magnitude = ua < 0 ? 0 - static_cast<uint64_t>(ua) : static_cast<uint64_t>(ua);
    // The sign comes from the exact microamperes, not from the rounded text, so a change smaller
    // than a tenth of a milliampere still shows its direction.
    return (ua > 0 ? "+" : ua < 0 ? "-" : "") + ma_tenths_text(magnitude);
}

// Second minus first, in uA. Both are made signed before subtracting, as the currents are
// unsigned: from 300000 to 250000 gives -50000, where unsigned arithmetic would wrap to a huge
// number.
int64_t difference(const map_cell& base, const map_cell& other)
{
    return static_cast<int64_t>(other.current_ua) - static_cast<int64_t>(base.current_ua);
}

// The words that --mode accepts, for JSON and CSV, so a program can pass them back; the text and
// the picture use light_name.
const char* mode_name(light l)
{
    return l == light::torch ? "torch" : l == light::redeye ? "redeye" : "flash";
}

std::string plural(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The factory file is the same for both sides, but whether it was taken is a fact of each side, so
// the answer can differ between them.
std::string vf_source(const map_side& s, const std::optional<std::string>& factory_file)
{
    return map_vf_source(s.facts, factory_file);
}

std::string vf_text(const map_side& s, const std::optional<std::string>& factory_file)
{
    return std::to_string(s.facts.vf_factory_mv) + " mV, " + vf_source(s, factory_file);
}

// Gives the duration from the library's facts and adds the one asked only when the two differ. In
// a comparison the first side's facts are used.
std::string request_text(const map_result& m)
{
    const map_facts& f = m.base.facts;
    std::string t = std::string(light_name(m.q.mode)) + " for " + std::to_string(f.duration_ms) + " ms";
    if (f.duration_ms != m.q.duration_ms)
        t += " (asked " + std::to_string(m.q.duration_ms) + " ms)";
    return t;
}

std::string battery_text(const map_result& m)
{
    int64_t ua = m.q.battery_current_ua;
    uint64_t magnitude = ua < 0 ? 0 - static_cast<uint64_t>(ua) : static_cast<uint64_t>(ua);
    return "current " + std::string(ua < 0 ? "-" : "") + ma_tenths_text(magnitude) + " mA (" + std::to_string(ua) + " uA), " +
           (m.q.charging ? "charging" : "discharging") + ", technology " + printable(m.q.technology);
}

// Every condition of the map, label and text, for each form.
std::vector<std::pair<std::string, std::string>> conditions(const map_result& m)
{
    std::vector<std::pair<std::string, std::string>> c;
    if (m.other) {
        c.push_back({"first", printable(m.base.file)});
        c.push_back({"second", printable(m.other->file)});
    } else {
        c.push_back({"calibration", printable(m.base.file)});
    }
    c.push_back({"request", request_text(m)});
    c.push_back({"battery", battery_text(m)});
    if (m.other) {
        c.push_back({"vf_factory", "in the first: " + vf_text(m.base, m.factory_file)});
        // The empty label makes this line a continuation of the vf_factory row above it.
        c.push_back({"", "in the second: " + vf_text(*m.other, m.factory_file)});
    } else {
        c.push_back({"vf_factory", vf_text(m.base, m.factory_file)});
        // Stated for a single calibration only; a comparison has two of each, which the CSV and
        // JSON list per side.
        c.push_back({"fallback", ma_tenths_text(m.base.facts.fallback_ua) + " mA; the light's ceiling " +
                                     ma_tenths_text(m.base.facts.ceiling_ua) + " mA"});
    }
    return c;
}

// Indexed by the enum's value, so every cell's source must lie below ANSWER_SOURCES_ANSWERED; the
// index is not checked.
std::vector<std::size_t> source_counts(const std::vector<map_cell>& cells)
{
    std::vector<std::size_t> n(ANSWER_SOURCES_ANSWERED, 0);
    for (const map_cell& c : cells)
        ++n[static_cast<std::size_t>(c.source)];
    return n;
}

// The two answers' reasons differ: the CSV's reason and other_reason.
bool sources_differ(const map_cell& a, const map_cell& b)
{
    return a.source != b.source;
}

} // namespace

namespace {

// The table of currents (or differences), thinned to round steps for a
// fine grid, and the note that says so.
void table_lines(report& r, const map_result& m)
{
    const map_grid& g = m.grid;
    const std::size_t nc = g.volts_mv.size(), nr = g.temps_c.size();
    // Strides for columns and rows: 1 shows everything, 3 shows every third. They affect this
    // table only, and the counts below it still cover the whole grid.
    const std::size_t kc = table_stride(nc, MAP_TABLE_COLUMNS_MAX), kr = table_stride(nr, MAP_TABLE_ROWS_MAX);
    const std::vector<map_cell>& base = m.base.cells;
    r.lines.push_back(m.other ? "difference in available current, the second minus the first, in mA:"
                              : "available current in mA:");
    // Eight characters wide, the same as the padded temperature that starts each row, so the
    // nine-wide columns line up beneath.
    std::string header = "  T\\V mV";
    for (std::size_t c = 0; c < nc; c += kc)
        header += pad_left(std::to_string(g.volts_mv[c]), 9);
    add_table_line(r, header);
    for (std::size_t row = 0; row < nr; ++row) {
        // Rows are counted back from the last one, so that one is always shown. With 10 rows and a
        // stride of 3, rows 0, 3, 6 and 9 appear; with a stride of 2, rows 1, 3, 5, 7 and 9.
        // Columns are counted from the first instead.
        if ((nr - 1 - row) % kr != 0)
            continue;
        std::string line = pad_left(std::to_string(g.temps_c[row]) + " C", 8);
        for (std::size_t c = 0; c < nc; c += kc) {
            // Indexes the full grid, so it uses nc, the number of voltages, and not the number of
            // columns shown.
            std::size_t i = row * nc + c;
            std::string cell;
            // The number is always followed by one character, a blank when there is nothing to
            // mark. Padding on the left then keeps the digits aligned with and without a marker.
            if (m.other)
                cell = diff_ma_tenths_text(difference(base[i], m.other->cells[i])) +
                       (sources_differ(base[i], m.other->cells[i]) ? '~' : ' ');
            else
                cell = ma_tenths_text(base[i].current_ua) + marker(base[i].source);
            line += pad_left(cell, 9);
        }
        add_table_line(r, line);
    }
    if (kc > 1 || kr > 1)
        r.lines.push_back("the grid is " + std::to_string(nc) + " voltages x " + std::to_string(nr) +
                          " temperatures: the table shows " + every_nth_text(kc) + " voltage and " + every_nth_text(kr) +
                          " temperature; --csv FILE or --svg FILE holds every cell");
}

// A comparison: how many cells differ, and by how much at most.
void difference_lines(report& r, const map_result& m)
{
    const map_grid& g = m.grid;
    const std::size_t nc = g.volts_mv.size();
    const std::vector<map_cell>& base = m.base.cells;
    std::size_t differ = 0, sources = 0;
    // Indexes of the largest and smallest difference so far, both starting at cell 0. The
    // comparisons below are strict, so among equal extremes the first cell in grid order is named.
    std::size_t hi = 0, lo = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        int64_t d = difference(base[i], m.other->cells[i]);
        differ += d != 0;
        sources += sources_differ(base[i], m.other->cells[i]);
        if (d > difference(base[hi], m.other->cells[hi]))
            hi = i;
        if (d < difference(base[lo], m.other->cells[lo]))
            lo = i;
    }
    // Explains the table's '~' and comes before the early return below, because reasons can differ
    // in cells whose currents are equal.
    if (sources > 0)
        r.lines.push_back("  ~  the two answers' reasons differ (" + plural(sources, "cell", "cells") +
                          ": reason and other_reason in the CSV)");
    auto at = [&](std::size_t i) {
        return diff_ma_tenths_text(difference(base[i], m.other->cells[i])) + " mA at " +
               std::to_string(g.volts_mv[i % nc]) + " mV, " + std::to_string(g.temps_c[i / nc]) + " C";
    };
    // Also covers a grid without cells: it returns before base[hi] is read, which would not exist.
    if (differ == 0) {
        r.lines.push_back(plural(base.size(), "cell", "cells") + ": no cell differs");
        return;
    }
    std::string s = plural(base.size(), "cell", "cells") + ": " + std::to_string(differ) + " differ";
    // With no rise anywhere hi points at a difference of 0 or less, so the sign is tested before
    // it is called one. Differences of 0, +5 and +12.5 mA name a largest rise and no fall.
    if (difference(base[hi], m.other->cells[hi]) > 0)
        s += "; the largest rise " + at(hi);
    if (difference(base[lo], m.other->cells[lo]) < 0)
        s += "; the largest fall " + at(lo);
    r.lines.push_back(s);
}

// One calibration's map: the markers that occur, what each means, and how
// many cells have it.
void legend_lines(report& r, const map_result& m)
{
    // Lines follow the enum's order and leave out reasons that no cell has. Counts are of the
    // whole grid, so a listed marker may be missing from a thinned table.
    std::vector<std::size_t> n = source_counts(m.base.cells);
    for (int k = 0; k < ANSWER_SOURCES_ANSWERED; ++k) {
        answer_source source = static_cast<answer_source>(k);
        if (n[static_cast<std::size_t>(k)] == 0)
            continue;
        r.lines.push_back(std::string("  ") + marker(source) + "  " + source_sentence(source, m.base.facts) + " (" +
                          plural(n[static_cast<std::size_t>(k)], "cell", "cells") + ")");
    }
}

} // namespace

// Conditions first, then the table, then the lines that explain its markers: differences for a
// comparison, reasons for a single map.
void map_text(report& r, const map_result& m)
{
    for (const auto& [label, text] : conditions(m))
        add_row(r, label, text);
    table_lines(r, m);
    if (m.other)
        difference_lines(r, m);
    else
        legend_lines(r, m);
}

// Currents stay in whole microamperes, unrounded, and an absent compared or factory file is
// written as null, so those keys are there in every report.
void map_values(report& r, const map_result& m)
{
    json& v = r.values;
    v["config"] = m.base.file;
    v["compare"] = m.other ? json(m.other->file) : json(nullptr);
    v["factory_file"] = m.factory_file ? json(*m.factory_file) : json(nullptr);
    v["mode"] = mode_name(m.q.mode);
    v["duration_asked_ms"] = m.q.duration_ms;
    v["duration_ms"] = m.base.facts.duration_ms;
    v["battery_current_ua"] = m.q.battery_current_ua;
    v["charging"] = m.q.charging;
    v["technology"] = m.q.technology;
    // Builds one side's facts. Unlike the text legend it lists every answered source, with a count
    // of 0 where none occurs, so a reader finds the same keys in each map.
    auto side = [&](const map_side& s) {
        json reasons = json::object();
        json counts = json::object();
        std::vector<std::size_t> n = source_counts(s.cells);
        for (int k = 0; k < ANSWER_SOURCES_ANSWERED; ++k) {
            answer_source source = static_cast<answer_source>(k);
            reasons[source_name(source)] = source_sentence(source, s.facts);
            counts[source_name(source)] = n[static_cast<std::size_t>(k)];
        }
        return json{{"vf_factory_mv", s.facts.vf_factory_mv},
                    {"vf_factory_from", s.facts.vf_from_factory ? "factory file" : "calibration file"},
                    {"fallback_ua", s.facts.fallback_ua},
                    {"ceiling_ua", s.facts.ceiling_ua},
                    {"counts", std::move(counts)},
                    {"reasons", std::move(reasons)}};
    };
    // The first side's facts go in at the top level, the second's under "other". first is a named
    // value because items() refers to the object it walks, and a temporary would be gone before
    // the loop ran.
    json first = side(m.base);
    for (const auto& [key, value] : first.items())
        v[key] = value;
    if (m.other)
        v["other"] = side(*m.other);
    v["voltages_mv"] = m.grid.volts_mv;
    v["temperatures_c"] = m.grid.temps_c;
    json cells = json::array();
    const std::size_t nc = m.grid.volts_mv.size();
    for (std::size_t i = 0; i < m.base.cells.size(); ++i) {
        const map_cell& c = m.base.cells[i];
        // source is the coarse kind (computed, fallback or limited) and reason the exact one, as
        // in the CSV.
        json one = {{"v_batt_mv", m.grid.volts_mv[i % nc]},
                    {"t_batt_c", m.grid.temps_c[i / nc]},
                    {"current_ua", c.current_ua},
                    {"source", source_kind(c.source)},
                    {"reason", source_name(c.source)}};
        if (m.other) {
            const map_cell& o = m.other->cells[i];
            one["other_current_ua"] = o.current_ua;
            one["other_source"] = source_kind(o.source);
            one["other_reason"] = source_name(o.source);
            one["difference_ua"] = difference(c, o);
        }
        cells.push_back(std::move(one));
    }
    v["cells"] = std::move(cells);
}

// Builds the conditions as "# key: value" lines, then one line of column names, then a line per
// cell. Readers have to skip the # lines first.
std::string map_csv(const map_result& m)
{
    std::string s = "# glintbeacon map: the available LED current over a grid of battery voltage and temperature\n";
    const map_facts& f = m.base.facts;
    // Appends to s directly, so it may be called only before the column names are added.
    auto line = [&](const std::string& key, const std::string& value) { s += "# " + key + ": " + value + "\n"; };
    line("calibration", printable(m.base.file));
    if (m.other)
        line("compared_with", printable(m.other->file));
    line("mode", mode_name(m.q.mode));
    line("duration_ms", std::to_string(f.duration_ms) + " (asked " + std::to_string(m.q.duration_ms) + ")");
    line("battery_current_ua", std::to_string(m.q.battery_current_ua));
    line("charging", m.q.charging ? "yes" : "no");
    line("technology", printable(m.q.technology));
    line("factory_file", m.factory_file ? printable(*m.factory_file) : "none");
    line("vf_factory_mv", std::to_string(f.vf_factory_mv) + " (" + vf_source(m.base, m.factory_file) + ")");
    line("fallback_ua", std::to_string(f.fallback_ua));
    line("ceiling_ua", std::to_string(f.ceiling_ua));
    if (m.other) {
        line("other_vf_factory_mv",
             std::to_string(m.other->facts.vf_factory_mv) + " (" + vf_source(*m.other, m.factory_file) + ")");
        line("other_fallback_ua", std::to_string(m.other->facts.fallback_ua));
        line("other_ceiling_ua", std::to_string(m.other->facts.ceiling_ua));
    }
    line("source", "computed, fallback or limited, as glintbeacon avail says");
    line("reason", "computed, ceiling (computed, at the light's ceiling), no_current, not_above, fault (the "
                   "fallback: the battery affords no current, the calculation found no more, a fault flag), "
                   "long_flash (held by the chip's long-flash limit)");
    if (m.other)
        line("difference_ua", "other_current_ua minus current_ua");
    // These names must keep the order in which the loop below prints its fields; the comparison's
    // four extra columns go last, so the first five are the same in both kinds of map.
    s += m.other ? "t_batt_c,v_batt_mv,current_ua,source,reason,other_current_ua,other_source,other_reason,"
                   "difference_ua\n"
                 : "t_batt_c,v_batt_mv,current_ua,source,reason\n";
    const std::size_t nc = m.grid.volts_mv.size();
    // Ample for either half of a row: two ints of at most 11 characters and a 64-bit number of at
    // most 20, with commas, leave over 100 for the two words. Longer text would be cut, not
    // overrun.
    char buf[160];
    for (std::size_t i = 0; i < m.base.cells.size(); ++i) {
        const map_cell& c = m.base.cells[i];
        // Temperature comes before voltage. The words are written without quotes, so a source's
        // kind or name must not contain a comma.
        std::snprintf(buf, sizeof buf, "%d,%d,%" PRIu64 ",%s,%s", m.grid.temps_c[i / nc], m.grid.volts_mv[i % nc],
                      c.current_ua, source_kind(c.source), source_name(c.source));
        s += buf;
        if (m.other) {
            const map_cell& o = m.other->cells[i];
            // The difference is printed as signed, so a fall is negative; the two currents are
            // unsigned.
            std::snprintf(buf, sizeof buf, ",%" PRIu64 ",%s,%s,%" PRId64, o.current_ua, source_kind(o.source),
                          source_name(o.source), difference(c, o));
            s += buf;
        }
        s += "\n";
    }
    return s;
}

namespace {

// The heat map's titles and axes.
void svg_frame(heat_map& h, const map_result& m)
{
    // Each push is one line of the picture's heading, carrying the conditions with the image so
    // that it can be read without the command that made it.
    h.title.push_back(m.other ? "Difference in available current (mA): the second calibration minus the first"
                              : "Available current (mA)");
    h.title.push_back("calibration " + printable(m.base.file) +
                      (m.other ? ", compared with " + printable(m.other->file) : std::string()) + "; factory file " +
                      (m.factory_file ? printable(*m.factory_file) : "none"));
    h.title.push_back(request_text(m) + "; battery " + battery_text(m));
    if (m.other) {
        h.title.push_back("vf_factory of the first: " + vf_text(m.base, m.factory_file));
        h.title.push_back("vf_factory of the second: " + vf_text(*m.other, m.factory_file));
    } else {
        h.title.push_back("vf_factory " + vf_text(m.base, m.factory_file) + "; fallback " +
                          ma_tenths_text(m.base.facts.fallback_ua) + " mA");
    }
    h.x_title = "battery voltage (mV)";
    h.y_title = "battery temperature (C)";
    for (int v : m.grid.volts_mv)
        h.columns.push_back(std::to_string(v));
    for (int t : m.grid.temps_c)
        h.rows.push_back(std::to_string(t));
    // In mA, the unit of the cell values. Left unset, the heat map's own choice of scale stands.
    if (m.scale_min_ma)
        h.scale_min = static_cast<double>(*m.scale_min_ma);
    if (m.scale_max_ma)
        h.scale_max = static_cast<double>(*m.scale_max_ma);
}

// A comparison's cells: the differences on a diverging scale (one-sided when
// every difference has one sign), ringed where the two answers' reasons
// differ; the counts are those of the CSV's columns.
void svg_difference_cells(heat_map& h, const map_result& m)
{
    const std::vector<map_cell>& base = m.base.cells;
    // Counted in a pass of their own, because the legend and note need the totals as text before
    // and after the cells are added.
    std::size_t differ = 0, sources = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        differ += difference(base[i], m.other->cells[i]) != 0;
        sources += sources_differ(base[i], m.other->cells[i]);
    }
    h.diverging = true;
    // The only pattern of a comparison, so its mark below is 1, and 0 means no pattern.
    h.patterns.push_back({"differs", heat_pattern_style::rings,
                          "the two answers' reasons differ (reason and other_reason in the CSV): " +
                              plural(sources, "cell", "cells")});
    for (std::size_t i = 0; i < base.size(); ++i) {
        int64_t d = difference(base[i], m.other->cells[i]);
        // From uA to mA, so -12500 becomes -12.5. The value, label and mark of a cell are pushed
        // together, which keeps the three lists in step.
        h.values.push_back(static_cast<double>(d) / 1000.0);
        h.labels.push_back(diff_ma_tenths_text(d));
        h.marks.push_back(sources_differ(base[i], m.other->cells[i]) ? 1 : 0);
    }
    // Counts exact microamperes, so a cell can count as different though its label rounds to a
    // tenth of zero.
    h.notes.push_back(plural(base.size(), "cell", "cells") + ": " +
                      (differ == 0 ? std::string("no cell differs in current")
                                   : std::to_string(differ) + " differ in current (difference_ua not 0)") +
                      ", " + std::to_string(sources) + " in reason");
    // The %+ format would print zero as "+0.0 mA", so zero is written out without a sign, as in
    // the cell labels.
    h.format = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%+.1f mA", v);
        return std::string(v == 0 ? "0.0 mA" : buf);
    };
}

// The pattern of each reason a current can have (none for a computed one).
struct source_pattern {
    answer_source source;
    const char* id;
    heat_pattern_style style;
};
// The order matters twice: it is the order of the legend, and an entry's position plus one is the
// mark its cells carry. A source missing here, as computed is, gets no pattern.
constexpr source_pattern SOURCE_PATTERNS[] = {
    {answer_source::no_current, "no-current", heat_pattern_style::hatch},
    {answer_source::not_above, "not-above", heat_pattern_style::hatch_back},
    {answer_source::fault, "fault", heat_pattern_style::grid},
    {answer_source::long_flash, "long-flash", heat_pattern_style::cross},
    {answer_source::ceiling, "ceiling", heat_pattern_style::dots},
};

// One calibration's cells: the currents, with a pattern of its own for each
// reason but a computed current; the legend counts each one's cells.
void svg_current_cells(heat_map& h, const map_result& m)
{
    const std::vector<map_cell>& base = m.base.cells;
    std::vector<std::size_t> n = source_counts(base);
    // All patterns are registered, also those with 0 cells. Skipping one would shift the numbers
    // of those after it and give cells the wrong pattern.
    for (const source_pattern& p : SOURCE_PATTERNS)
        h.patterns.push_back({p.id, p.style,
                              source_sentence(p.source, m.base.facts) + ": " +
                                  plural(n[static_cast<std::size_t>(p.source)], "cell", "cells")});
    for (const map_cell& c : base) {
        h.values.push_back(static_cast<double>(c.current_ua) / 1000.0);
        char mark = marker(c.source);
        // The blank marker that aligns the text table is dropped here, so a computed current is
        // labelled with its number alone.
        h.labels.push_back(ma_tenths_text(c.current_ua) + (mark == ' ' ? "" : std::string(1, mark)));
        // Marks count from 1 because 0 stands for no pattern: long_flash is entry 3 of the table,
        // so its cells get mark 4.
        int pattern = 0;
        for (std::size_t k = 0; k < std::size(SOURCE_PATTERNS); ++k)
            if (SOURCE_PATTERNS[k].source == c.source)
                pattern = static_cast<int>(k) + 1;
        h.marks.push_back(pattern);
    }
    h.format = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f mA", v);
        return std::string(buf);
    };
    // Joins the reasons that occur, such as "90 computed, 18 ceiling"; those with no cell are left
    // out of this note.
    std::string counts;
    for (int k = 0; k < ANSWER_SOURCES_ANSWERED; ++k)
        if (n[static_cast<std::size_t>(k)] > 0)
            counts += (counts.empty() ? "" : ", ") + std::to_string(n[static_cast<std::size_t>(k)]) + " " +
                      source_name(static_cast<answer_source>(k));
    h.notes.push_back(plural(base.size(), "cell", "cells") + ": " + counts);
}

// What each cell's rectangle carries: its conditions and answers as
// attributes, and a tooltip; on a fine grid, what each run of equal cells
// of a row carries.
void svg_cell_details(heat_map& h, const map_result& m)
{
    // Returns finished markup with a leading space, ready to append. It holds only numbers and the
    // source's own word, so nothing is escaped; free text such as a file name could not go in like
    // this.
    auto answers = [&m](std::size_t i) {
        const map_cell& c = m.base.cells[i];
        std::string a = " data-current-ua=\"" + std::to_string(c.current_ua) + "\" data-reason=\"" +
                        source_name(c.source) + "\"";
        if (m.other)
            a += " data-other-ua=\"" + std::to_string(m.other->cells[i].current_ua) + "\" data-difference-ua=\"" +
                 std::to_string(difference(c, m.other->cells[i])) + "\"";
        return a;
    };
    // answers is captured by copy, since this function's local is gone when the heat map calls
    // back. m is held by reference, which holds because map_svg draws the picture before it
    // returns.
    h.cell_attributes = [&m, answers](std::size_t i) {
        const map_grid& g = m.grid;
        const std::size_t nc = g.volts_mv.size();
        return " data-v-mv=\"" + std::to_string(g.volts_mv[i % nc]) + "\" data-t-c=\"" +
               std::to_string(g.temps_c[i / nc]) + "\"" + answers(i);
    };
    // Compares exact currents and reasons, on both sides of a comparison. Whatever answers writes
    // must be compared here too, as a run carries the answers of its first cell for all of them.
    h.run_same = [&m](std::size_t a, std::size_t b) {
        const std::vector<map_cell>& c = m.base.cells;
        bool same = c[a].current_ua == c[b].current_ua && c[a].source == c[b].source;
        if (m.other)
            same = same && m.other->cells[a].current_ua == m.other->cells[b].current_ua &&
                   m.other->cells[a].source == m.other->cells[b].source;
        return same;
    };
    // Both ends are included and must lie in one row, as the temperature is taken from first. With
    // 12 voltages, first 12 and last 15 are row 1, columns 0 to 3, and data-cells is 4.
    h.run_attributes = [&m, answers](std::size_t first, std::size_t last) {
        const map_grid& g = m.grid;
        const std::size_t nc = g.volts_mv.size();
        return " data-v-mv=\"" + std::to_string(g.volts_mv[first % nc]) + "\" data-v-to-mv=\"" +
               std::to_string(g.volts_mv[last % nc]) + "\" data-t-c=\"" + std::to_string(g.temps_c[first / nc]) +
               "\" data-cells=\"" + std::to_string(last - first + 1) + "\"" + answers(first);
    };
    h.cell_tooltip = [&m](std::size_t i) {
        const map_grid& g = m.grid;
        const std::size_t nc = g.volts_mv.size();
        const map_cell& c = m.base.cells[i];
        std::string t = std::to_string(g.volts_mv[i % nc]) + " mV, " + std::to_string(g.temps_c[i / nc]) + " C: ";
        // A comparison shows the difference and both currents with their short reasons; a single
        // map has room for the full sentence.
        if (m.other) {
            const map_cell& o = m.other->cells[i];
            return t + diff_ma_tenths_text(difference(c, o)) + " mA (" + ma_tenths_text(c.current_ua) + " mA " +
                   source_name(c.source) + ", then " + ma_tenths_text(o.current_ua) + " mA " + source_name(o.source) +
                   ")";
        }
        return t + ma_tenths_text(c.current_ua) + " mA, " + source_kind(c.source) + ": " +
               source_sentence(c.source, m.base.facts);
    };
}

} // namespace

std::string map_svg(const map_result& m)
{
    const std::size_t cells = m.base.cells.size();
    heat_map h;
    svg_frame(h, m);
    // The three lists hold one entry per cell in grid order, which is what lets the callbacks find
    // a cell's data by the same index.
    h.values.reserve(cells);
    h.labels.reserve(cells);
    h.marks.reserve(cells);
    if (m.other)
        svg_difference_cells(h, m);
    else
        svg_current_cells(h, m);
    // Adds the callbacks that heat_svg uses while drawing, so it has to come before that call.
    svg_cell_details(h, m);
    return heat_svg(h);
}
