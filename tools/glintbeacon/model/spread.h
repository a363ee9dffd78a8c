// Production spread: how the units that leave the line differ from the one
// typical unit a battery file describes. Each unit draws its own cell
// resistance (a scale of R0, R1 and R2), its capacity (a scale), its flash
// LED's forward-voltage offset (the LED's bin) and the error of the factory
// value the line measures and writes for it, each from a distribution (a
// normal one truncated to limits, or a uniform one between them) named in a
// spread file (docs/battery-model.md) or the typical default.
//
// Drawing is deterministic: a seed gives the same units on every run and
// every machine. Each unit takes four uniform numbers from a 64-bit Mersenne
// Twister, one per quantity in a fixed order, and maps each through its
// distribution's quantile function; so a distribution moved to higher
// values moves every unit's value up, and changing one quantity's
// distribution leaves the others' draws alone.
#ifndef GLINTBEACON_TOOL_SPREAD_H
#define GLINTBEACON_TOOL_SPREAD_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/battery_model.h"

enum class spread_kind { normal, uniform };

// A normal distribution (mean, sd) truncated to [min, max], which hold the
// mean: the units beyond a limit are screened out at the line. A uniform
// distribution over [min, max]. sd = 0 or min = max: no spread.
struct spread_distribution {
    spread_kind kind = spread_kind::normal;
    double mean = 0; // normal only
    double sd = 0;   // normal only
    double min = 0;
    double max = 0;
};

// The quantities a unit draws, in their drawing order.
enum spread_quantity : int {
    SPREAD_RESISTANCE_SCALE,    // the cell's R0, R1 and R2 times this (on top of the battery file's ageing)
    SPREAD_CAPACITY_SCALE,      // its capacity times this (ditto)
    SPREAD_LED_VF_OFFSET_MV,    // added to every forward voltage of the LED's table
    SPREAD_VF_FACTORY_ERROR_MV, // the factory value the line writes, less the LED's true offset
    SPREAD_QUANTITIES
};

// Each quantity's section name in a spread file and its range.
struct spread_quantity_info {
    const char* name;
    const char* unit; // "" for a factor
    double min;
    double max;
};
const spread_quantity_info& spread_info(int quantity);

struct production_spread {
    spread_distribution d[SPREAD_QUANTITIES];
};

// The typical spread (docs/battery-model.md gives each with its basis).
production_spread spread_default();

// --- Spread files --------------------------------------------------------------

// A spread file is INI-style text: one section per quantity, named as the
// quantity, each with `distribution = normal` (and mean, sd, optionally min
// and max: the quantity's range by default) or `distribution = uniform`
// (and min, max). A quantity the file leaves out keeps the default's.
constexpr std::size_t SPREAD_FILE_MAX_BYTES = 16384;
constexpr std::size_t SPREAD_LINE_MAX_CHARS = 190;

// Reads a spread file: a regular file of at most SPREAD_FILE_MAX_BYTES. On
// success sets *spread and returns true; otherwise appends the problems
// (file, line, reason; at most BATTERY_ERRORS_MAX) and returns false.
bool spread_load_file(const std::string& path, production_spread* spread, std::vector<battery_error>* errors);
bool spread_load_text(const std::string& text, const std::string& file, production_spread* spread,
                      std::vector<battery_error>* errors);
// The whole spread as a spread file, which loads back equal.
std::string spread_write_ini(const production_spread& spread);
bool spread_equal(const production_spread& a, const production_spread& b);
// Everything that makes a spread unusable (as the loader reports it, without
// a line): empty when it can be drawn from.
std::vector<battery_error> spread_check(const production_spread& spread);

// --- Units -----------------------------------------------------------------------

struct spread_unit {
    double v[SPREAD_QUANTITIES] = {};
};

// The value at probability u (0 < u < 1) of the distribution: its quantile
// function, increasing in u.
double spread_quantile(const spread_distribution& d, double u);

constexpr std::size_t SPREAD_UNITS_MAX = 100000;

// units units drawn with the seed (the spread must pass spread_check).
std::vector<spread_unit> spread_draw(const production_spread& spread, std::size_t units, uint64_t seed);

// The unit's own cell and LED: the typical model with the unit's scales
// multiplied into its ageing and its offset added to the LED's table.
battery_model spread_unit_model(const battery_model& typical, const spread_unit& unit);

// The factory value the line writes for the unit: the typical unit's (the
// vf_factory its library uses) plus the unit's LED offset plus the line's
// measurement error, rounded to the millivolt and held within 0 to 65535.
uint16_t spread_factory_mv(uint16_t typical_mv, const spread_unit& unit);

// --- The share of units ---------------------------------------------------------

// A two-sided confidence interval of a share: the Wilson score interval of
// k successes in n trials at the normal quantile z (1.96 for 95 %). It stays
// within 0 to 1 and is not empty at k = 0 or k = n, where the plain normal
// approximation collapses to a point. Nothing for n = 0.
struct spread_interval {
    double low = 0;
    double high = 0;
};
constexpr double SPREAD_CONFIDENCE = 0.95;
constexpr double SPREAD_Z95 = 1.959963984540054; // the standard normal's 97.5 % quantile
std::optional<spread_interval> spread_wilson(std::size_t k, std::size_t n, double z = SPREAD_Z95);

#endif
