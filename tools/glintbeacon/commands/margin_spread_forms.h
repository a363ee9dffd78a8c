// A finished margin study over production units in each of its forms: its
// values for --json, the conditions, verdict and tables for people (the
// share of units that brown out, the upper end of its interval, the worst
// unit's margin and its draw), every cell as CSV, and the SVG heat map of
// the share.
#ifndef GLINTBEACON_TOOL_MARGIN_SPREAD_FORMS_H
#define GLINTBEACON_TOOL_MARGIN_SPREAD_FORMS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/margin_forms.h"
#include "model/spread.h"
#include "render/report.h"
#include "studies/margin_units.h"

// One state of charge and temperature, over every unit.
struct spread_cell {
    double soc = 0;
    double temp = 0;
    std::size_t off = 0;     // units whose phone is off at rest here: neither asked nor counted
    std::size_t counted = 0; // the others
    std::size_t browns = 0;  // of those, the units that brown out
    std::optional<spread_interval> interval; // of browns / counted; none when no unit is counted
    std::optional<std::size_t> worst;        // the counted unit of the lowest margin (the first of equals)
    unit_outcome worst_outcome;
};

// Over every cell: counts of unit-cells, the cells where some unit browns
// out, and the cells of the highest share and of the worst unit's margin.
struct spread_verdict {
    std::size_t counted = 0;
    std::size_t browns = 0;
    std::size_t off = 0;
    std::size_t cells_browning = 0;
    std::optional<std::size_t> highest;
    std::optional<std::size_t> worst;
};

struct spread_result {
    margin_result conditions; // the calibration, battery, light and grid (its cells unused)
    std::size_t units = 0;
    uint64_t seed = 0;
    std::string spread_file; // "" for the default
    production_spread spread;
    uint16_t typical_factory_mv = 0; // the typical unit's vf_factory
    std::vector<spread_unit> drawn;
    std::vector<uint16_t> factory_mv;   // each unit's
    std::vector<spread_cell> cells;     // in the grid's order
    spread_verdict verdict;
};

spread_verdict spread_verdict_of(const std::vector<spread_cell>& cells);
// "browns out 57 of 90000 unit-cells, in 3 of 90 cells", "safe for all 1000 units in all 90 cells".
std::string spread_verdict_text(const spread_result& s);
// "SoC 10 %, -20 C".
std::string spread_where(const spread_cell& c);
// "4.8 % of 1000 units (95 % Wilson interval 3.7 to 6.3 %)".
std::string spread_share_text(const spread_cell& c);

void spread_show(report& r, const spread_result& s);
std::string spread_csv(const spread_result& s);
std::string spread_svg(const spread_result& s);

#endif
