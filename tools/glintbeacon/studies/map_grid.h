// The map's grid of battery voltage and temperature and the work behind
// it: the scratch phone a calibration is mapped on, what the library says
// once for every cell (the duration it sizes for, the fallback, the
// light's ceiling, the vf_factory in effect), and one worker's share of the
// cells: one availability request per cell, with only the battery files
// that change written before it, and where each answer comes from read
// from the lines the request itself always writes.
#ifndef GLINTBEACON_TOOL_MAP_GRID_H
#define GLINTBEACON_TOOL_MAP_GRID_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phone/availability.h"
#include "phone/cell_pool.h"
#include "phone/library.h"
#include "render/report.h"

// The battery states a map covers, and its size.
constexpr int64_t MAP_VOLTAGE_MIN_MV = 2000;
constexpr int64_t MAP_VOLTAGE_MAX_MV = 5000;
constexpr int64_t MAP_TEMP_MIN_C = -40;
constexpr int64_t MAP_TEMP_MAX_C = 100;
constexpr std::size_t MAP_CELLS_MAX = 1000000;

struct map_axis {
    int64_t from = 0;
    int64_t to = 0;
    int64_t step = 1;
};

// Columns are voltages, lowest first; rows are temperatures, hottest first
// (a map reads like a chart). Cell i is row i / columns, column i % columns.
struct map_grid {
    std::vector<int> volts_mv;
    std::vector<int> temps_c;
    std::size_t cells() const { return volts_mv.size() * temps_c.size(); }
};

// The grid of two axes; "" or why they make none (a range upside down, too
// many cells). The axes' own bounds are checked where they are parsed.
std::string map_grid_make(const map_axis& volts, const map_axis& temps, map_grid* grid);

// The request every cell makes, and the battery around it.
struct map_request {
    light mode = light::flash;
    uint16_t duration_ms = 100;
    int64_t battery_current_ua = -150000;
    bool charging = false;
    std::string technology = "Li-ion";
};

struct map_cell {
    uint64_t current_ua = 0;
    answer_source source = answer_source::computed; // never failed
};

// What the library says once for every cell of one calibration.
struct map_facts {
    uint16_t duration_ms = 0;   // the duration the request is sized for
    bool flash = true;          // a flash (with or without red-eye), not the torch
    uint64_t fallback_ua = 0;   // the calibrated fallback of the light
    uint64_t ceiling_ua = 0;    // the most the chip layer gives the light
    uint16_t vf_factory_mv = 0; // in effect, as the library holds it
    bool vf_from_factory = false;
    std::string factory_problem; // a factory file given and not taken, in the library's words
    std::vector<log_line> load_log;
};

// Where the vf_factory in effect comes from: "the calibration file's, with
// no factory file", "from the factory file F", or the library's reason for
// not taking the factory file F.
std::string map_vf_source(const map_facts& f, const std::optional<std::string>& factory_file);

// Lays out the scratch phone for a calibration in dir: a battery at rest
// with the request's current, charging state and technology, the
// calibration's bytes as given, and a factory file only when one is given.
std::string map_phone(const std::string& dir, const std::string& calibration,
                      const std::optional<std::string>& factory, const map_request& q);

// In a child on the scratch phone at root: checks that the calibration
// loaded as valid and reads the facts (as JSON, or {"child_error": why}).
json map_probe(const library& lib, const map_request& q, const std::string& root);
bool map_facts_from(const json& j, map_facts* f);

// Where a successful answer comes from, a ceiling told apart: the lines the
// request wrote, its current and duration, and, only for a long flash held
// at the limit whose fallback is not above it, the calculation's own answer
// (asked then).
answer_source map_source(light mode, const std::vector<log_line>& request_log, uint64_t current_ua,
                       uint16_t duration_ms, const map_facts& f, const std::function<uint64_t()>& unlimited);

// One worker's span of the grid: [[current_ua, source], ...] in grid order.
json map_worker(const library& lib, const pool_span& span, const map_grid& grid, const map_request& q,
                const map_facts& f);
// The cells of a worker's JSON, checked.
bool map_cells_from(const json& j, std::vector<map_cell>* cells);

#endif
