// A finished map in each of its forms: the table for people (conditions,
// markers and their legend, thinned for a fine grid), the values for
// --json, the CSV (the conditions as # comment lines, then one line per
// cell) and the SVG heat map. With a second calibration each form shows
// the difference, the other's current minus the first's.
#ifndef GLINTBEACON_TOOL_MAP_FORMS_H
#define GLINTBEACON_TOOL_MAP_FORMS_H

#include <optional>
#include <string>
#include <vector>

#include "studies/map_grid.h"
#include "render/report.h"

// The printed table's largest size; a finer grid is shown thinned.
constexpr std::size_t MAP_TABLE_COLUMNS_MAX = TABLE_COLUMNS_MAX;
constexpr std::size_t MAP_TABLE_ROWS_MAX = TABLE_ROWS_MAX;

// One calibration's map.
struct map_side {
    std::string file; // as it was named
    map_facts facts;
    std::vector<map_cell> cells; // in grid order
};

struct map_result {
    map_request q;
    map_grid grid;
    map_side base;
    std::optional<map_side> other; // --compare
    std::optional<std::string> factory_file;
    std::optional<int64_t> scale_min_ma; // a fixed colour scale
    std::optional<int64_t> scale_max_ma;
};

// The conditions as rows and the table, its legend and counts as lines.
void map_text(report& r, const map_result& m);
// The conditions and every cell as values.
void map_values(report& r, const map_result& m);
std::string map_csv(const map_result& m);
std::string map_svg(const map_result& m);

#endif
