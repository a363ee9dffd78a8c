/*
 * Takes the margin study's conditions and repeats them over many drawn units. The option check
 * comes first, since it fills the spread that the run draws from. The run then builds one battery
 * model and one factory value per unit, asks for the outcome of every unit at every grid cell, and
 * folds those outcomes into one record per cell. The verdict, the report, the CSV and the picture
 * are made from these cell records, so the forms agree with each other.
 */
#include "commands/margin_spread.h"

#include "base/files.h"
#include "commands/margin_spread_forms.h"
#include "commands/options.h"
#include "studies/margin_units.h"

namespace {

// The cells' share and worst unit, in grid order.
std::vector<spread_cell> cells_of(const margin_result& m, std::size_t units, const std::vector<unit_outcome>& got)
{
    // The outcomes lie unit after unit, each unit holding one whole grid of n cells, and within a
    // grid the state of charge changes fastest. With 10 columns and 9 rows, n is 90: cell 13 is
    // temps[1] and socs[3], and unit 2's outcome there is got[193].
    const std::size_t n = m.socs.size() * m.temps.size();
    std::vector<spread_cell> cells(n);
    for (std::size_t i = 0; i < n; ++i) {
        spread_cell& c = cells[i];
        c.soc = static_cast<double>(m.socs[i % m.socs.size()]);
        c.temp = static_cast<double>(m.temps[i / m.socs.size()]);
        for (std::size_t u = 0; u < units; ++u) {
            const unit_outcome& o = got[u * n + i];
            // A unit that is off is left out of the share's denominator and cannot be the worst
            // unit, so worst stays empty in a cell where every unit is off.
            if (o.off) {
                ++c.off;
                continue;
            }
            ++c.counted;
            c.browns += o.browns_out ? 1 : 0;
            // The strict comparison keeps the lowest unit number when two margins are equal.
            if (!c.worst || o.margin_mv < c.worst_outcome.margin_mv) {
                c.worst = u;
                c.worst_outcome = o;
            }
        }
        c.interval = spread_wilson(c.browns, c.counted);
    }
    return cells;
}

// The files asked for; "" or why one cannot be written.
std::string write_files(report& r, const std::string& csv, const std::string& svg, const spread_result& s)
{
    if (!csv.empty()) {
        // The CSV goes first, so when the picture fails the CSV is already on disk and named in
        // the values.
        if (std::string why = file_write(csv, spread_csv(s)); !why.empty())
            return "cannot write " + csv + ": " + why;
        r.values["csv"] = csv;
    }
    if (!svg.empty()) {
        if (std::string why = file_write(svg, spread_svg(s)); !why.empty())
            return "cannot write " + svg + ": " + why;
        r.values["svg"] = svg;
    }
    return "";
}

} // namespace

void margin_spread_add_options(CLI::App& cmd, margin_spread_options& o)
{
    add_optional_number(&cmd, "--units", o.units,
                        "Simulate this many production units, each with its own cell, LED and factory file",
                        1, static_cast<int64_t>(SPREAD_UNITS_MAX));
    cmd.add_option("--spread", o.spread, "With --units: the units' spread file (default: the typical spread)")
        ->type_name("FILE");
    add_optional_number(&cmd, "--seed", o.seed, "With --units: the seed the units are drawn with (default: 1)", 0,
                        INT64_MAX);
}

std::string margin_spread_check(const margin_spread_options& o, const margin_result& m, production_spread* spread,
                                int* status)
{
    *status = EXIT_USAGE;
    // Without --units a stray --spread or --seed is refused rather than ignored, and *spread is
    // left untouched.
    if (!o.units) {
        if (!o.spread.empty())
            return "--spread needs --units: it gives the spread the units are drawn from";
        if (o.seed)
            return "--seed needs --units: it gives the seed the units are drawn with";
        return "";
    }
    // The limit is on the product, so a finer grid allows fewer units: over 90 cells this check
    // passes 11111 units (999990 lights) and refuses 11112 (1000080).
    const std::size_t unit_cells = static_cast<std::size_t>(*o.units) * m.socs.size() * m.temps.size();
    if (unit_cells > MARGIN_UNIT_CELLS_MAX)
        return std::to_string(*o.units) + " units over " + std::to_string(m.socs.size() * m.temps.size()) +
               " cells are " + std::to_string(unit_cells) + " lights, more than " +
               std::to_string(MARGIN_UNIT_CELLS_MAX) + ": use fewer units or a smaller grid";
    *spread = spread_default();
    if (o.spread.empty())
        return "";
    std::vector<battery_error> errors;
    if (!spread_load_file(o.spread, spread, &errors)) {
        *status = EXIT_FAILED; // a bad input file, not a bad command line
        std::string text = "the spread file cannot be used:";
        for (const battery_error& e : errors)
            text += "\n  " + battery_error_text(e);
        return text;
    }
    return "";
}

void margin_spread(report& r, const margin_spread_options& o, const production_spread& spread,
                   const margin_result& m, const std::string& base, int jobs, const std::string& csv,
                   const std::string& svg)
{
    // Needs o.units to be set and a spread that margin_spread_check has filled.
    spread_result s;
    s.conditions = m;
    s.units = static_cast<std::size_t>(*o.units);
    s.seed = o.seed ? static_cast<uint64_t>(*o.seed) : MARGIN_SPREAD_SEED;
    s.spread_file = o.spread;
    s.spread = spread;
    std::string error;
    // Must come before the loop over the units, because each unit's factory value is derived from
    // the typical one.
    if (!units_typical_factory(base, m.config, &s.typical_factory_mv, &error))
        return mark_failed(r, error);

    units_request q;
    q.base = base;
    q.calibration = m.config;
    q.l = m.l;
    q.duration_ms = m.duration_ms;
    q.jobs = jobs;
    s.drawn = spread_draw(spread, s.units, s.seed);
    for (const spread_unit& u : s.drawn) {
        q.models.push_back(spread_unit_model(m.model, u));
        s.factory_mv.push_back(spread_factory_mv(s.typical_factory_mv, u));
    }
    q.factory_mv = s.factory_mv;
    // Temperatures outside and states of charge inside give the cell order that cells_of relies
    // on; swapping the loops would put outcomes under the wrong cell.
    for (int64_t t : m.temps)
        for (int64_t soc : m.socs) {
            q.socs.push_back(static_cast<double>(soc));
            q.temps.push_back(static_cast<double>(t));
        }
    std::vector<unit_outcome> got;
    if (!units_ask(q, &got, &error))
        return mark_failed(r, error);
    s.cells = cells_of(m, s.units, got);
    s.verdict = spread_verdict_of(s.cells);

    // The report and the files come before the verdict can fail the run, so a calibration that
    // browns out still leaves its full results.
    spread_show(r, s);
    if (std::string e = write_files(r, csv, svg, s); !e.empty())
        return mark_failed(r, e);
    const spread_verdict& v = s.verdict;
    if (v.counted == 0)
        return mark_failed(r, "no unit was judged: in every cell every unit's phone is off at rest");
    if (v.browns > 0) {
        // A brown-out implies a counted unit, so v.highest is set here.
        const spread_cell& c = s.cells[*v.highest];
        mark_failed(r, "the calibration browns out " + std::to_string(v.browns) + " of " + std::to_string(v.counted) +
                           " unit-cells, in " + std::to_string(v.cells_browning) + " of " +
                           std::to_string(s.cells.size()) + " cells; at worst " + spread_share_text(c) + " at " +
                           spread_where(c));
    }
}
