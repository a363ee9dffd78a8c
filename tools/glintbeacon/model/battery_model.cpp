// The battery and flash-pulse model: the default, its checks, its tables,
// the resting state and the battery file. The simulation over time is in
// battery_sim.cpp.
#include "model/battery_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include <ini.h>

#include "base/decimal.h"
#include "model/battery_internal.h"
#include "model/ini_reading.h"

using namespace battery_internal;

// Picks the text in two steps. Whole numbers below 1e15 are printed plainly, and other values get
// the first precision from 1 to 17 significant digits that strtod turns back into exactly v. For
// 3.85 the tries are "4", "3.9" and "3.85", and the third is kept. The file writer relies on this
// for a model to survive being written and loaded again.
std::string battery_internal::number_text(double v)
{
    char buf[64];
    // Without this case 3000 would come out as "3e+03", because one significant digit already
    // reads back as 3000. Infinities and NaN fail isfinite and go to the loop below.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    // Seventeen significant digits are enough to tell any two doubles apart, so a finite value has
    // matched by the last round at the latest. NaN equals nothing, so it runs through every round
    // and leaves its printed name in buf.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    return buf;
}

namespace {

// --- Ranges of the model's values ---------------------------------------------

struct value_limit {
    const char* unit;
    // Both bounds belong to the range: range_problem accepts a value equal to min or max.
    double min;
    double max;
};

constexpr value_limit LIMIT_CAPACITY{"mAh", 10, 100000};
constexpr value_limit LIMIT_CUTOFF{"mV", 1000, 5000};
constexpr value_limit LIMIT_SYSTEM_LOAD{"mA", 0, 10000};
constexpr value_limit LIMIT_TAU{"ms", 1, 100000};
constexpr value_limit LIMIT_TAU2{"ms", 1, 1000000};
constexpr value_limit LIMIT_CHARGE{"mV", 1000, 5000};
constexpr value_limit LIMIT_HEAT_CAPACITY{"J/K", 0.1, 100000};
constexpr value_limit LIMIT_THERMAL_RESISTANCE{"K/W", 0.01, 10000};
// The two scales have no unit. The empty text only leaves the unit out of the message; unit_hint
// recognises them by the "_scale" ending of their names.
constexpr value_limit LIMIT_RESISTANCE_SCALE{"", 0.1, 10};
constexpr value_limit LIMIT_CAPACITY_SCALE{"", 0.01, 2};
constexpr value_limit LIMIT_SOC{"%", 0, 100};
constexpr value_limit LIMIT_OCV{"mV", 1000, 5000};
constexpr value_limit LIMIT_TEMP{"C", -60, 120};
// Zero is accepted, so a file can switch a resistance off at some temperature without dropping the
// table.
constexpr value_limit LIMIT_RESISTANCE{"mOhm", 0, 10000};
constexpr value_limit LIMIT_LED{"mA", 0, 10000};
constexpr value_limit LIMIT_VF{"mV", 500, 10000};
// The lower bound keeps zero out, since battery_led_input_mw divides by the efficiency.
constexpr value_limit LIMIT_EFFICIENCY{"%", 1, 100};
constexpr std::size_t NAME_MAX_BYTES = 100;

// inih reads at most INI_MAX_LINE bytes at a time, the line end and the
// terminating NUL included; a longer line would reach it in pieces.
static_assert(BATTERY_LINE_MAX_CHARS + 3 <= INI_MAX_LINE, "a battery file line must fit inih's line buffer");
// inih keeps at most 49 characters of a key or a section name.
constexpr std::size_t INIH_NAME_MAX_CHARS = 49;

// The length is compared first because compare would otherwise be asked to start before the
// beginning of a string shorter than the tail.
bool ends_with(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// What a value out of its range likely meant, from the unit its name says:
// a value in the larger unit (volts for _mv, ampere-hours for _mah, seconds
// for _ms), kelvin for a temperature, a fraction for a percentage, a
// percentage for a factor; "" when none of them lands in the range.
std::string unit_hint(const std::string& what, double value, const value_limit& limit)
{
    // A hint is given only when the converted value would itself be accepted, so the message never
    // suggests a number that fails the same check. For cutoff_mv = 3.2 the conversion gives 3200,
    // which lies within 1000 to 5000.
    auto within = [&](double v) { return std::isfinite(v) && v >= limit.min && v <= limit.max; };
    // Rounding to six decimals hides the noise of binary arithmetic in the converted number: 0.57
    // * 100 is 56.99999999999999 as a double and is shown as 57.
    auto text = [](double v) { return number_text(std::round(v * 1e6) / 1e6); };
    if (ends_with(what, "_mv") && within(value * 1000))
        return "; it reads as volts: " + number_text(value) + " V is " + text(value * 1000) + " mV";
    // For example capacity_mah = 3 is below the limit of 10, and 3 * 1000 = 3000 lies inside it,
    // so the message offers 3000 mAh. A capacity of 0.005 would give 5, still too small, and gets
    // no hint.
    if (ends_with(what, "_mah") && within(value * 1000))
        return "; it reads as ampere-hours: " + number_text(value) + " Ah is " + text(value * 1000) + " mAh";
    if (ends_with(what, "_ms") && within(value * 1000))
        return "; it reads as seconds: " + number_text(value) + " s is " + text(value * 1000) + " ms";
    if (ends_with(what, "_ma") && within(value * 1000))
        return "; it reads as amperes: " + number_text(value) + " A is " + text(value * 1000) + " mA";
    // A temperature of 298.15 is above the limit of 120, and 298.15 - 273.15 gives 25, which is
    // accepted.
    if (ends_with(what, "temp_c") && within(value - 273.15))
        return "; it reads as kelvin: " + number_text(value) + " K is " + text(value - 273.15) + " C";
    // An efficiency of 0.85 is below the limit of 1 and is offered as 85 %. A state of charge of
    // 0.85 does not get this far, as it is a valid percentage; warn_fractions_and_amperes looks at
    // that case instead.
    if (ends_with(what, "_percent") && value > 0 && value <= 1 && within(value * 100))
        return "; it reads as a fraction: " + number_text(value) + " is " + text(value * 100) + " %";
    // A capacity_scale of 80 is above its limit of 2 and is offered as 0.8.
    if (ends_with(what, "_scale") && within(value / 100))
        return "; it is a factor, not a percentage: " + number_text(value) + " % is " + text(value / 100);
    return "";
}

// "" when value is a finite number within the limit, otherwise the reason.
std::string range_problem(const std::string& what, double value, const value_limit& limit)
{
    // The isfinite test refuses NaN and infinities explicitly. The result is a text rather than a
    // flag, so callers treat an empty string as success and can put their own section or line in
    // front of a problem.
    if (std::isfinite(value) && value >= limit.min && value <= limit.max)
        return "";
    return "out of range: " + what + " = " + number_text(value) + " is not between " + number_text(limit.min) +
           " and " + number_text(limit.max) + " " + limit.unit + unit_hint(what, value, limit);
}

// --- The model's parts ------------------------------------------------------------

enum section_id {
    // The values index SECTION_NAMES and the loader's per-section arrays, so a new section goes
    // before SEC_COUNT and needs its name at the same position. SEC_UNKNOWN lies past the arrays'
    // end and must not be used as an index.
    SEC_NONE,
    SEC_BATTERY,
    SEC_OCV,
    SEC_R0,
    SEC_R1,
    SEC_R2,
    SEC_LED_VF,
    SEC_EFFICIENCY,
    SEC_AGEING,
    SEC_COUNT,
    SEC_UNKNOWN
};

// The empty name stands for SEC_NONE. section_of starts its search after it, so a header with an
// empty name is reported as unknown rather than matched to it.
const char* const SECTION_NAMES[SEC_COUNT] = {"",       "battery", "ocv",           "r0",    "r1",
                                              "r2",     "led_vf",  "driver_efficiency", "ageing"};

// A number of the model that a key of [battery] or [ageing] gives.
struct scalar_key {
    const char* key;
    // A pointer to the member lets reading, checking and writing all run over the same lists. A
    // key added to a list is therefore covered by those three, but battery_equal names its fields
    // one by one and has to be extended by hand.
    double battery_model::*field;
    const value_limit* limit;
};

// In the order a battery file writes them.
const scalar_key BATTERY_KEYS[] = {
    {"capacity_mah", &battery_model::capacity_mah, &LIMIT_CAPACITY},
    {"cutoff_mv", &battery_model::cutoff_mv, &LIMIT_CUTOFF},
    {"system_load_ma", &battery_model::system_load_ma, &LIMIT_SYSTEM_LOAD},
    {"tau_ms", &battery_model::tau_ms, &LIMIT_TAU},
    {"tau2_ms", &battery_model::tau2_ms, &LIMIT_TAU2},
    {"charge_mv", &battery_model::charge_mv, &LIMIT_CHARGE},
    {"heat_capacity_j_per_k", &battery_model::heat_capacity_j_per_k, &LIMIT_HEAT_CAPACITY},
    {"thermal_resistance_k_per_w", &battery_model::thermal_resistance_k_per_w, &LIMIT_THERMAL_RESISTANCE},
};
// read_ageing_key spells these names out in its message for an unknown key, so that text changes
// together with this list.
const scalar_key AGEING_KEYS[] = {
    {"resistance_scale", &battery_model::resistance_scale, &LIMIT_RESISTANCE_SCALE},
    {"capacity_scale", &battery_model::capacity_scale, &LIMIT_CAPACITY_SCALE},
};

// A table of points: its section, and each point's abscissa and value with
// their names and ranges.
template <typename P>
struct table_shape {
    // One description serves check_table, read_table_row and write_table, so a table's names,
    // ranges and order of columns are the same when it is read, checked and written. The section
    // also gives the name used in messages.
    section_id section;
    double P::*x;
    const char* x_name;
    const value_limit* x_limit;
    double P::*y;
    const char* y_name;
    const value_limit* y_limit;
};

constexpr table_shape<battery_ocv_point> OCV_TABLE{
    SEC_OCV, &battery_ocv_point::soc_percent, "soc_percent", &LIMIT_SOC,
    &battery_ocv_point::ocv_mv, "ocv_mv", &LIMIT_OCV};

// [r0], [r1] and [r2]: a resistance by temperature.
constexpr table_shape<battery_resistance_point> resistance_table(section_id id, const char* y_name)
{
    // The three resistance tables share the point type and both ranges; only the section and the
    // name of the value differ, so that a message names the key of its own section.
    return {id, &battery_resistance_point::temp_c, "temp_c", &LIMIT_TEMP, &battery_resistance_point::r_mohm, y_name,
            &LIMIT_RESISTANCE};
}
constexpr table_shape<battery_resistance_point> R0_TABLE = resistance_table(SEC_R0, "r0_mohm");
constexpr table_shape<battery_resistance_point> R1_TABLE = resistance_table(SEC_R1, "r1_mohm");
constexpr table_shape<battery_resistance_point> R2_TABLE = resistance_table(SEC_R2, "r2_mohm");

constexpr table_shape<battery_efficiency_point> EFFICIENCY_TABLE{
    SEC_EFFICIENCY, &battery_efficiency_point::led_ma, "led_ma", &LIMIT_LED,
    &battery_efficiency_point::efficiency_percent, "efficiency_percent", &LIMIT_EFFICIENCY};

// --- Checks -----------------------------------------------------------------------

template <typename P>
void check_table(const std::vector<P>& t, const table_shape<P>& shape, std::vector<battery_error>* out)
{
    const char* table = SECTION_NAMES[shape.section];
    auto add = [&](const std::string& reason) { out->push_back({"", 0, std::string("[") + table + "] " + reason}); };
    // Too few points does not end the check, so a single bad point is still reported for its
    // values too.
    if (t.size() < 2)
        add("has " + std::to_string(t.size()) + " point" + (t.size() == 1 ? "" : "s") +
            "; a table needs at least two");
    // The value of a point is tested only when its abscissa is in range, which gives at most one
    // range problem per point. The order is tested separately, so one point can add both a range
    // problem and an order problem.
    for (std::size_t k = 0; k < t.size(); ++k) {
        std::string p = range_problem(shape.x_name, t[k].*shape.x, *shape.x_limit);
        if (p.empty())
            p = range_problem(shape.y_name, t[k].*shape.y, *shape.y_limit);
        if (!p.empty())
            add(p);
        // Written as a negated "greater than" so that equal neighbours and NaN are caught along
        // with falling ones. Strict increase matters because find_bracket searches by halving and
        // divides by the distance between two neighbours.
        if (k > 0 && !(t[k].*shape.x > t[k - 1].*shape.x))
            add(std::string("not increasing: ") + shape.x_name + " " + number_text(t[k].*shape.x) + " after " +
                number_text(t[k - 1].*shape.x));
    }
}

// One of the LED table's two lists: its temperatures or its currents.
void check_vf_axis(const std::vector<double>& xs, const char* x_name, const value_limit& limit,
                   std::vector<battery_error>* out)
{
    auto add = [&](const std::string& reason) { out->push_back({"", 0, "[led_vf] " + reason}); };
    if (xs.size() < 2)
        add(std::string("has ") + std::to_string(xs.size()) + " " + x_name + "; a table needs at least two");
    // Follows the same rules as check_table, but over a plain list: the LED table keeps its two
    // axes apart from its grid of voltages, so table_shape does not fit it.
    for (std::size_t k = 0; k < xs.size(); ++k) {
        std::string p = range_problem(x_name, xs[k], limit);
        if (!p.empty())
            add(p);
        if (k > 0 && !(xs[k] > xs[k - 1]))
            add(std::string("not increasing: ") + x_name + " " + number_text(xs[k]) + " after " +
                number_text(xs[k - 1]));
    }
}

// A valid name can be written on one line of a battery file and read back unchanged. The limit
// counts bytes, not characters, and an empty name is valid.
std::string name_problem(const std::string& name)
{
    if (name.size() > NAME_MAX_BYTES)
        return "name is longer than " + std::to_string(NAME_MAX_BYTES) + " bytes";
    // The bytes are looked at as unsigned so that those of multi-byte UTF-8 characters, 0x80 and
    // above, are not taken for control characters. A ';' is refused because inih by default starts
    // a comment at one that follows a space.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ';')
            return "name holds a control character or a ';'";
    // inih trims the space around a value, so such a name would come back different after being
    // written and loaded.
    if (!name.empty() && (name.front() == ' ' || name.back() == ' '))
        return "name starts or ends with a space";
    return "";
}

// --- The battery file ---------------------------------------------------------------

section_id section_of(const std::string& name)
{
    // The comparison is exact, so the case of the letters counts.
    for (int s = SEC_BATTERY; s < SEC_COUNT; ++s)
        if (name == SECTION_NAMES[s])
            return static_cast<section_id>(s);
    return SEC_UNKNOWN;
}

// A battery file being read: its lines as inih is handed them, what it gave
// and what was wrong with it.
struct loader {
    std::string file;
    // Keeps the number of the line inih was handed last. inih calls take_key right after it has
    // received that line, so the number is still the right one when a key's problem is reported.
    ini_feed feed;
    bool ignore_keys = false; // the section last opened is unknown or given twice: its keys are not read
    // 0 means the file has not given the section. take_tables uses this to decide which of the
    // default's tables to replace.
    int section_line[SEC_COUNT] = {};
    // Lets check_table_length tell a table that is short by itself from one whose rows were
    // refused.
    int section_errors[SEC_COUNT] = {}; // problems found in the section's keys
    std::map<std::string, int> key_lines; // section and key -> line
    // Runs parallel to the accepted rows: entry k is the line of row k. Refused rows have no
    // entry.
    std::vector<int> row_lines[SEC_COUNT];  // a table's rows -> their lines
    std::vector<battery_error> errors;

    battery_model model; // the default, with what the file gives
    // The file's tables are gathered apart from the model, which starts as the default. Appending
    // straight to the model would mix the file's rows with the default's.
    std::vector<battery_ocv_point> ocv;
    std::vector<battery_resistance_point> r0, r1, r2;
    std::vector<battery_efficiency_point> efficiency;
    battery_vf_table vf;
};

// A problem of the file at a line (0: the whole file).
void add_file_error(loader* L, int line, const std::string& reason)
{
    // Lists of problems go through the capped add, which keeps a badly broken file from filling
    // the list without end.
    add_error_capped(&L->errors, {L->file, line, reason});
}

// A problem of the line being read.
void add_line_error(loader* L, const std::string& reason)
{
    add_file_error(L, L->feed.line, reason);
}

} // namespace

// A decimal number (base/decimal.h), or why not.
bool battery_internal::parse_number(const std::string& s, double* out, std::string* why)
{
    // The cases that fail only set the reason and fall out of the switch to the common return of
    // false; why is left untouched on success.
    switch (decimal_parse(s, out)) {
    case decimal_problem::none: return true;
    case decimal_problem::empty: *why = "bad number: the value is empty"; break;
    case decimal_problem::not_decimal: *why = "bad number: \"" + s + "\" is not a decimal number"; break;
    case decimal_problem::out_of_range: *why = "bad number: " + s + " is beyond the range of a number"; break;
    }
    return false;
}

namespace {

// Splits at spaces, tabs and commas, in any mix and number, so "3910, 3800 3710" gives three
// numbers. At the first bad one it stops with the numbers before it still in out, so callers use
// the list only when the result is true.
bool parse_list(const std::string& s, std::vector<double>* out, std::string* why)
{
    out->clear();
    std::size_t k = 0;
    while (k < s.size()) {
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == ','))
            ++k;
        std::size_t start = k;
        while (k < s.size() && s[k] != ' ' && s[k] != '\t' && s[k] != ',')
            ++k;
        // Nothing was left after the separators, which is how a list with trailing spaces or
        // commas ends.
        if (k == start)
            break;
        double v = 0;
        if (!parse_number(s.substr(start, k - start), &v, why))
            return false;
        out->push_back(v);
    }
    // Covers both an empty text and one of separators alone.
    if (out->empty()) {
        *why = "bad number: the value is empty";
        return false;
    }
    return true;
}

// A section header read: its keys are read into it unless it is unknown or
// given twice.
void open_section(loader* L, const std::string& name)
{
    const section_id id = section_of(name);
    // Every header starts afresh, so a good section after a refused one is read again.
    L->ignore_keys = false;
    if (id == SEC_UNKNOWN) {
        std::string known;
        for (int k = SEC_BATTERY; k < SEC_COUNT; ++k)
            known += std::string(k == SEC_BATTERY ? "" : ", ") + "[" + SECTION_NAMES[k] + "]";
        add_line_error(L, "unknown section [" + name + "]; the sections are " + known);
        L->ignore_keys = true;
    } else if (L->section_line[id] != 0) {
        // The keys of the second one are skipped rather than merged. Otherwise its rows would be
        // appended to the first one's table and give a string of misleading order problems.
        add_line_error(L, "section [" + name + "] given twice (first on line " + std::to_string(L->section_line[id]) +
                              ")");
        L->ignore_keys = true;
    } else {
        L->section_line[id] = L->feed.line;
    }
}

// inih's reader: hands it one whole line at a time (ini_reading.h) and opens
// the sections their headers name.
char* feed_battery_line(char* buf, int size, void* user)
{
    // Called by inih in place of fgets, with a null result at the end of the text. Headers have to
    // be noticed here because inih calls the handler for keys only, and a section without keys
    // would otherwise go unseen.
    loader* L = static_cast<loader*>(user);
    std::string header;
    if (!feed_line(&L->feed, buf, size, &header))
        return nullptr;
    // A malformed header does not change the section inih remembers, so the keys below it would be
    // credited to the section before. They are skipped instead.
    if (L->feed.kinds.back() == LINE_BAD_SECTION)
        L->ignore_keys = true;
    else if (L->feed.kinds.back() == LINE_SECTION)
        open_section(L, header);
    return buf;
}

// A row of a table of points: key = value, the key its abscissa, increasing.
template <typename P>
void read_table_row(loader* L, std::vector<P>* t, const table_shape<P>& shape, const std::string& key,
                    const std::string& value)
{
    // Each problem returns before the table is touched, so a row is taken whole or not at all, and
    // a line gives at most one problem here.
    std::string why;
    double xv = 0, yv = 0;
    if (!parse_number(key, &xv, &why)) {
        add_line_error(L, "the key is the " + std::string(shape.x_name) + ": " + why);
        return;
    }
    if (!parse_number(value, &yv, &why)) {
        add_line_error(L, why);
        return;
    }
    std::string p = range_problem(shape.x_name, xv, *shape.x_limit);
    if (p.empty())
        p = range_problem(shape.y_name, yv, *shape.y_limit);
    if (!p.empty()) {
        add_line_error(L, p);
        return;
    }
    // The comparison is with the last accepted row. After 10 and a refused 200, a row at 20 is
    // compared with 10 and is taken.
    if (!t->empty() && !(xv > t->back().*shape.x)) {
        add_line_error(L, std::string("table not increasing: ") + shape.x_name + " " + number_text(xv) +
                              " is not above the row before, " + number_text(t->back().*shape.x));
        return;
    }
    // The point is filled through the shape's member pointers, which is what lets one function
    // serve the OCV, resistance and efficiency tables.
    P point{};
    point.*shape.x = xv;
    point.*shape.y = yv;
    t->push_back(point);
}

// An OCV row, which may not fall as the charge rises.
void read_ocv_row(loader* L, const std::string& key, const std::string& value)
{
    // read_table_row returns nothing, so a grown table is the sign that it took the row.
    const std::size_t before = L->ocv.size();
    read_table_row(L, &L->ocv, OCV_TABLE, key, value);
    // Equal voltages are allowed, and the first row has nothing to be compared with.
    if (L->ocv.size() > before && before > 0 && L->ocv[before].ocv_mv < L->ocv[before - 1].ocv_mv) {
        add_line_error(L, "ocv_mv " + number_text(L->ocv[before].ocv_mv) + " falls below the row before, " +
                              number_text(L->ocv[before - 1].ocv_mv) + ", as the charge rises");
        // Taking the row out again keeps it from being the measure for the next one. With 10 =
        // 3680 and 15 = 3600, the second row goes, and 20 = 3750 is then compared with 3680.
        L->ocv.pop_back();
    }
}

// One of the keys (of [battery] or [ageing]) that give a number of the
// model; false when key is none of them.
template <std::size_t N>
bool read_scalar_key(loader* L, const scalar_key (&keys)[N], const std::string& key, const std::string& value)
{
    // True means that the key was recognised, not that its value was good. A bad value is reported
    // here and also returns true, so that the caller does not report an unknown key as well. The
    // model then keeps its earlier number, and the reported problem makes the load fail.
    for (const scalar_key& s : keys) {
        if (key != s.key)
            continue;
        std::string why;
        double v = 0;
        if (!parse_number(value, &v, &why)) {
            add_line_error(L, why);
            return true;
        }
        std::string p = range_problem(key, v, *s.limit);
        if (!p.empty()) {
            add_line_error(L, p);
            return true;
        }
        L->model.*s.field = v;
        return true;
    }
    return false;
}

// The name is the one text among the keys, so it is handled before the list of numbers. When
// nothing matches, the message is built from BATTERY_KEYS and stays complete as keys are added.
void read_battery_key(loader* L, const std::string& key, const std::string& value)
{
    if (key == "name") {
        std::string p = name_problem(value);
        if (!p.empty())
            add_line_error(L, p);
        else
            L->model.name = value;
        return;
    }
    if (read_scalar_key(L, BATTERY_KEYS, key, value))
        return;
    std::string keys = "name";
    for (const scalar_key& s : BATTERY_KEYS)
        keys += std::string(", ") + s.key;
    add_line_error(L, "unknown key " + key + " in [battery]; its keys are " + keys);
}

void read_ageing_key(loader* L, const std::string& key, const std::string& value)
{
    if (!read_scalar_key(L, AGEING_KEYS, key, value))
        add_line_error(L, "unknown key " + key + " in [ageing]; its keys are resistance_scale, capacity_scale");
}

// [led_vf]'s temps_c = the columns' temperatures, increasing.
void read_vf_temperatures(loader* L, const std::string& value)
{
    std::string why;
    std::vector<double> list;
    if (!parse_list(value, &list, &why)) {
        add_line_error(L, why);
        return;
    }
    // The whole list is checked before any of it is stored, so temps_c is either empty or a valid
    // axis. The rows depend on that for their number of columns.
    for (std::size_t k = 0; k < list.size(); ++k) {
        std::string p = range_problem("temp_c", list[k], LIMIT_TEMP);
        if (p.empty() && k > 0 && !(list[k] > list[k - 1]))
            p = "table not increasing: temp_c " + number_text(list[k]) + " is not above " + number_text(list[k - 1]);
        if (!p.empty()) {
            add_line_error(L, p);
            return;
        }
    }
    L->vf.temps_c = list;
}

// A row of [led_vf]: led_ma = a forward voltage for each temperature.
void read_vf_row(loader* L, const std::string& key, const std::string& value)
{
    std::string why;
    double led = 0;
    if (!parse_number(key, &led, &why)) {
        add_line_error(L, "a row's key is its led_ma (or the key is temps_c): " + why);
        return;
    }
    // The temperatures must come first because the number of voltages in a row can be checked only
    // against them.
    if (L->vf.temps_c.empty()) {
        add_line_error(L, "a row of [led_vf] before temps_c: give temps_c = the columns' temperatures first");
        return;
    }
    std::string p = range_problem("led_ma", led, LIMIT_LED);
    if (!p.empty()) {
        add_line_error(L, p);
        return;
    }
    if (!L->vf.led_ma.empty() && !(led > L->vf.led_ma.back())) {
        add_line_error(L, "table not increasing: led_ma " + number_text(led) + " is not above the row before, " +
                              number_text(L->vf.led_ma.back()));
        return;
    }
    // The current is already accepted at this point, but it is stored only after the voltages have
    // passed too.
    std::vector<double> list;
    if (!parse_list(value, &list, &why)) {
        add_line_error(L, why);
        return;
    }
    if (list.size() != L->vf.temps_c.size()) {
        add_line_error(L, "the row has " + std::to_string(list.size()) + " forward voltages for " +
                              std::to_string(L->vf.temps_c.size()) + " temperatures in temps_c");
        return;
    }
    for (double v : list) {
        p = range_problem("vf_mv", v, LIMIT_VF);
        if (!p.empty()) {
            add_line_error(L, p);
            return;
        }
    }
    // The two lists grow together and only here, so led_ma[r] is the current of the row vf_mv[r].
    L->vf.led_ma.push_back(led);
    L->vf.vf_mv.push_back(list);
}

// The section has been settled by section_to_read, so the default case has nothing to report. A
// table added to the file format needs a case here, in rows_taken and in take_tables.
void read_section_key(loader* L, section_id id, const std::string& key, const std::string& value)
{
    switch (id) {
    case SEC_BATTERY: read_battery_key(L, key, value); break;
    case SEC_OCV: read_ocv_row(L, key, value); break;
    case SEC_R0: read_table_row(L, &L->r0, R0_TABLE, key, value); break;
    case SEC_R1: read_table_row(L, &L->r1, R1_TABLE, key, value); break;
    case SEC_R2: read_table_row(L, &L->r2, R2_TABLE, key, value); break;
    case SEC_LED_VF:
        if (key == "temps_c")
            read_vf_temperatures(L, value);
        else
            read_vf_row(L, key, value);
        break;
    case SEC_AGEING: read_ageing_key(L, key, value); break;
    case SEC_EFFICIENCY: read_table_row(L, &L->efficiency, EFFICIENCY_TABLE, key, value); break;
    default: break;
    }
}

// The rows a table's section has taken so far (0 for the other sections).
std::size_t rows_taken(const loader& L, section_id id)
{
    // take_key compares this count with the length of row_lines after each key, to find out
    // whether the key added a row. For [led_vf] the currents are counted, so temps_c does not pass
    // for a row.
    switch (id) {
    case SEC_OCV: return L.ocv.size();
    case SEC_R0: return L.r0.size();
    case SEC_R1: return L.r1.size();
    case SEC_R2: return L.r2.size();
    case SEC_EFFICIENCY: return L.efficiency.size();
    case SEC_LED_VF: return L.vf.led_ma.size();
    default: return 0;
    }
}

// The section a key is read into; SEC_NONE when it is not read (its
// problem, or its section's, has been reported). Notes the key's line.
section_id section_to_read(loader* L, const std::string& section, const std::string& key)
{
    // inih cuts a longer key to 49 characters, so one of exactly 49 cannot be told from one that
    // was cut. Both are refused, which leaves 48 as the longest usable key.
    if (key.size() >= INIH_NAME_MAX_CHARS) {
        add_line_error(L, "the key is longer than " + std::to_string(INIH_NAME_MAX_CHARS - 1) + " characters");
        return SEC_NONE;
    }
    if (L->ignore_keys)
        return SEC_NONE; // the section's header has been reported
    const section_id id = section.empty() ? SEC_NONE : section_of(section);
    if (id == SEC_NONE) {
        add_line_error(L, "key " + key + " is outside any section; it belongs under [battery] or a table's section");
        return SEC_NONE;
    }
    if (id == SEC_UNKNOWN)
        return SEC_NONE;
    // A line feed cannot occur in a section name or a key, as both come from single lines, so the
    // joined text is unique to the pair. key_line builds the same text to look a line up.
    const std::string where = section + "\n" + key;
    auto seen = L->key_lines.find(where);
    if (seen != L->key_lines.end()) {
        add_line_error(L, "key " + key + " given twice in [" + section + "] (first on line " +
                              std::to_string(seen->second) + ")");
        // Counted here because take_key returns at once for SEC_NONE and does not reach its own
        // count. Without it a table left short by a repeated key would be reported a second time
        // for its length.
        ++L->section_errors[id];
        return SEC_NONE;
    }
    // Noted before the value is read, so a key with a bad value still counts as given, and a
    // second one is reported as a repetition. The texts are compared, not the numbers: 10 and 10.0
    // are different here, and the order check of the table catches them.
    L->key_lines[where] = L->feed.line;
    return id;
}

// inih's handler: one key = value of the section last opened.
int take_key(void* user, const char* section_c, const char* name_c, const char* value_c)
{
    loader* L = static_cast<loader*>(user);
    // Every path returns 1, which inih takes as success. Problems are kept in the loader with
    // their own text and do not appear in inih's return value.
    if (!key_line_to_read(&L->feed))
        return 1;
    const std::string section = section_c, key = name_c, value = value_c ? value_c : "";
    const section_id id = section_to_read(L, section, key);
    if (id == SEC_NONE)
        return 1;
    // The readers return nothing about bad values, so the growth of the error list shows that this
    // key had a problem.
    const std::size_t errors_before = L->errors.size();
    read_section_key(L, id, key, value);
    if (L->errors.size() > errors_before)
        ++L->section_errors[id];
    // The lines of the table rows taken, for the warnings.
    if (rows_taken(*L, id) > L->row_lines[id].size())
        L->row_lines[id].push_back(L->feed.line);
    return 1;
}

// A table's section that gave fewer than two rows (one, many: what a row is).
void check_table_length(loader* L, section_id id, std::size_t points, const char* one, const char* many)
{
    // A section whose rows had problems is short of them for that reason.
    if (L->section_line[id] != 0 && L->section_errors[id] == 0 && points < 2)
        add_file_error(L, L->section_line[id],
                       std::string("[") + SECTION_NAMES[id] + "] has " + std::to_string(points) + " " +
                           (points == 1 ? one : many) + "; a table needs at least two");
}

} // namespace

// --- The default battery --------------------------------------------------------------

battery_model battery_default_model()
{
    // docs/battery-model.md gives each figure's basis.
    battery_model m;
    // Also the starting point of every load: what a file leaves out keeps the figure given here,
    // except for the name and, in some files, the second branch. The tables have to satisfy
    // battery_check like those of a file.
    m.name = "typical single-cell 3.85 V 3000 mAh phone battery";
    m.capacity_mah = 3000;
    m.cutoff_mv = 3000;
    m.system_load_ma = 500;
    m.tau_ms = 100;
    m.tau2_ms = 10000;
    m.charge_mv = 4400;
    m.heat_capacity_j_per_k = 45;
    m.thermal_resistance_k_per_w = 8;
    m.resistance_scale = 1;
    m.capacity_scale = 1;
    m.ocv = {{0, 3400},  {5, 3600},  {10, 3680}, {15, 3720}, {20, 3750}, {30, 3790}, {40, 3830},
             {50, 3870}, {60, 3930}, {70, 4000}, {80, 4090}, {90, 4190}, {100, 4350}};
    m.r0 = {{-20, 400}, {-10, 280}, {0, 200}, {10, 150}, {25, 100}, {45, 85}, {60, 80}};
    m.r1 = {{-20, 450}, {-10, 280}, {0, 160}, {10, 90}, {25, 50}, {45, 38}, {60, 33}};
    // At 25 C the three resistances are 100, 50 and 40 mOhm, together 190. With the load of 500 mA
    // that is a drop of 95 mV at rest.
    m.r2 = {{-20, 240}, {-10, 160}, {0, 100}, {10, 65}, {25, 40}, {45, 30}, {60, 27}};
    m.led_vf.temps_c = {-20, 25, 60};
    m.led_vf.led_ma = {50, 100, 250, 500, 750, 1000, 1250, 1500, 2000};
    // One row for each current in led_ma and one column for each temperature in temps_c. The first
    // row is for 50 mA: 2910 mV at -20 C, 2800 at 25 C and 2710 at 60 C.
    m.led_vf.vf_mv = {{2910, 2800, 2710}, {3010, 2900, 2810}, {3190, 3080, 2990},
                      {3380, 3270, 3180}, {3510, 3400, 3310}, {3610, 3500, 3410},
                      {3700, 3590, 3500}, {3780, 3670, 3580}, {3920, 3810, 3720}};
    m.driver_efficiency = {{50, 70}, {100, 78}, {250, 85}, {500, 88}, {1000, 87}, {1500, 84}, {2000, 80}};
    return m;
}

// --- Errors and checks ------------------------------------------------------------------

std::string battery_error_text(const battery_error& e)
{
    // Three forms: the reason alone for a model that was checked without a file, "file: reason"
    // for a problem of the whole file, and "file:line: reason" otherwise.
    if (e.file.empty())
        return e.reason;
    if (e.line <= 0)
        return e.file + ": " + e.reason;
    return e.file + ":" + std::to_string(e.line) + ": " + e.reason;
}

namespace {

// [battery]'s name and numbers, and [ageing]'s.
void check_scalars(const battery_model& m, std::vector<battery_error>* out)
{
    std::string p = name_problem(m.name);
    if (!p.empty())
        out->push_back({"", 0, "[battery] " + p});
    // All problems of [battery] are listed, as the loop goes on after one.
    for (const scalar_key& k : BATTERY_KEYS) {
        p = range_problem(k.key, m.*k.field, *k.limit);
        if (!p.empty())
            out->push_back({"", 0, "[battery] " + p});
    }
    // The first of [ageing]'s problems.
    for (const scalar_key& k : AGEING_KEYS) {
        p = range_problem(k.key, m.*k.field, *k.limit);
        if (!p.empty()) {
            out->push_back({"", 0, "[ageing] " + p});
            break;
        }
    }
}

// Adds to the common table check what holds for single tables only: the voltage may not fall as
// the charge rises, and the second resistance branch may be absent. The other tables are required,
// and an empty one is reported as having 0 points.
void check_point_tables(const battery_model& m, std::vector<battery_error>* out)
{
    check_table(m.ocv, OCV_TABLE, out);
    for (std::size_t k = 1; k < m.ocv.size(); ++k)
        if (m.ocv[k].ocv_mv < m.ocv[k - 1].ocv_mv)
            out->push_back({"", 0, "[ocv] ocv_mv " + number_text(m.ocv[k].ocv_mv) + " falls below " +
                                       number_text(m.ocv[k - 1].ocv_mv) + " as the charge rises"});
    check_table(m.r0, R0_TABLE, out);
    check_table(m.r1, R1_TABLE, out);
    if (!m.r2.empty()) // empty: no second branch
        check_table(m.r2, R2_TABLE, out);
    check_table(m.driver_efficiency, EFFICIENCY_TABLE, out);
}

void check_led_vf(const battery_vf_table& vf, std::vector<battery_error>* out)
{
    check_vf_axis(vf.temps_c, "temps_c", LIMIT_TEMP, out);
    check_vf_axis(vf.led_ma, "led_ma", LIMIT_LED, out);
    if (vf.vf_mv.size() != vf.led_ma.size())
        out->push_back({"", 0, "[led_vf] has " + std::to_string(vf.vf_mv.size()) + " rows of forward voltages for " +
                                   std::to_string(vf.led_ma.size()) + " currents"});
    // Each loop runs over a row's own length, so a grid that does not match its axes is reported
    // without reading beyond a row. The row number in the message counts from 1.
    for (std::size_t r = 0; r < vf.vf_mv.size(); ++r) {
        if (vf.vf_mv[r].size() != vf.temps_c.size())
            out->push_back({"", 0, "[led_vf] row " + std::to_string(r + 1) + " has " +
                                       std::to_string(vf.vf_mv[r].size()) + " forward voltages for " +
                                       std::to_string(vf.temps_c.size()) + " temperatures"});
        for (double v : vf.vf_mv[r]) {
            const std::string p = range_problem("vf_mv", v, LIMIT_VF);
            if (!p.empty())
                out->push_back({"", 0, "[led_vf] " + p});
        }
    }
}

} // namespace

// Looks at everything and returns all it finds; an empty result means that the model is valid. The
// table functions below do not call it, so they answer NaN for an unusable table instead of
// relying on it.
std::vector<battery_error> battery_check(const battery_model& m)
{
    std::vector<battery_error> out;
    check_scalars(m, &out);
    check_point_tables(m, &out);
    check_led_vf(m.led_vf, &out);
    return out;
}

// --- The tables -------------------------------------------------------------------------

double battery_ocv_mv(const battery_model& m, double soc_percent)
{
    // With the default model 55 % lies halfway between 3870 mV at 50 % and 3930 mV at 60 %, which
    // gives 3900 mV. Outside the table the nearest end's value is used.
    return table_at(m.ocv, &battery_ocv_point::soc_percent, &battery_ocv_point::ocv_mv, soc_percent);
}

// The scale is applied after the interpolation, so the tables keep describing the new cell. With
// the default at 5 C the table gives 175 mOhm, halfway between 200 and 150; a resistance_scale of
// 1.5 makes it 262.5.
double battery_r0_mohm(const battery_model& m, double temp_c)
{
    return m.resistance_scale *
           table_at(m.r0, &battery_resistance_point::temp_c, &battery_resistance_point::r_mohm, temp_c);
}

double battery_r1_mohm(const battery_model& m, double temp_c)
{
    return m.resistance_scale *
           table_at(m.r1, &battery_resistance_point::temp_c, &battery_resistance_point::r_mohm, temp_c);
}

double battery_r2_mohm(const battery_model& m, double temp_c)
{
    // Here an empty table is a valid model with one branch, so the answer is 0 and not the NaN
    // table_at would give. battery_rest can therefore add the three resistances without asking
    // about the branch.
    if (m.r2.empty())
        return 0;
    return m.resistance_scale *
           table_at(m.r2, &battery_resistance_point::temp_c, &battery_resistance_point::r_mohm, temp_c);
}

// For 3000 mAh and a capacity_scale of 0.8 this is 2400 mAh.
double battery_capacity_mah(const battery_model& m)
{
    return m.capacity_mah * m.capacity_scale;
}

// Tells which tables were asked beyond their ends, where they return the end's value instead of
// following the curve. With the default at -25 C the bits of the three resistance tables are set,
// and with the LED lit also the one for the temperatures of its voltages.
unsigned battery_held(const battery_model& m, double soc_percent, double temp_c, uint64_t led_current_ua)
{
    // A value exactly on an end is covered by the table and sets nothing. NaN fails both
    // comparisons and sets nothing either; the table functions answer it with NaN.
    auto beyond = [](double lo, double hi, double at) { return at < lo || at > hi; };
    unsigned held = 0;
    if (!m.ocv.empty() && beyond(m.ocv.front().soc_percent, m.ocv.back().soc_percent, soc_percent))
        held |= BATTERY_HELD_OCV;
    if (!m.r0.empty() && beyond(m.r0.front().temp_c, m.r0.back().temp_c, temp_c))
        held |= BATTERY_HELD_R0;
    if (!m.r1.empty() && beyond(m.r1.front().temp_c, m.r1.back().temp_c, temp_c))
        held |= BATTERY_HELD_R1;
    if (!m.r2.empty() && beyond(m.r2.front().temp_c, m.r2.back().temp_c, temp_c))
        held |= BATTERY_HELD_R2;
    // Without current the LED tables are not consulted, as battery_led_input_mw returns 0 at once,
    // so their limits do not matter.
    if (led_current_ua > 0) {
        // The current comes in microamperes and the tables are in milliamperes. A current of 40000
        // uA is 40 mA, below the default's first 50 mA, and sets both the voltage and the
        // efficiency bit.
        const double led_ma = static_cast<double>(led_current_ua) / 1000;
        if (!m.led_vf.temps_c.empty() && beyond(m.led_vf.temps_c.front(), m.led_vf.temps_c.back(), temp_c))
            held |= BATTERY_HELD_VF_TEMP;
        if (!m.led_vf.led_ma.empty() && beyond(m.led_vf.led_ma.front(), m.led_vf.led_ma.back(), led_ma))
            held |= BATTERY_HELD_VF_CURRENT;
        if (!m.driver_efficiency.empty() &&
            beyond(m.driver_efficiency.front().led_ma, m.driver_efficiency.back().led_ma, led_ma))
            held |= BATTERY_HELD_EFFICIENCY;
    }
    return held;
}

std::string battery_held_text(unsigned held)
{
    // A group gathers the tables that are held for the same cause, so the cause is named once
    // after them. Unused places are filled with 0 and a null pointer by the initialisation, which
    // the loop below tests for.
    struct group {
        const char* beyond;
        unsigned bits[4];
        const char* sections[4];
    };
    static const group groups[] = {
        {"state of charge", {BATTERY_HELD_OCV}, {"[ocv]"}},
        {"temperature",
         {BATTERY_HELD_R0, BATTERY_HELD_R1, BATTERY_HELD_R2, BATTERY_HELD_VF_TEMP},
         {"[r0]", "[r1]", "[r2]", "[led_vf]"}},
        {"LED current", {BATTERY_HELD_VF_CURRENT, BATTERY_HELD_EFFICIENCY}, {"[led_vf]", "[driver_efficiency]"}},
    };
    std::string out;
    // For the three resistance bits this gives "[r0], [r1], [r2] (temperature)". Groups without a
    // set bit leave no trace, and held = 0 gives an empty text.
    for (const group& g : groups) {
        std::string names;
        for (int k = 0; k < 4; ++k)
            if (g.sections[k] != nullptr && (held & g.bits[k]) != 0)
                names += (names.empty() ? "" : ", ") + std::string(g.sections[k]);
        if (!names.empty())
            out += (out.empty() ? "" : "; ") + names + " (" + g.beyond + ")";
    }
    return out;
}

double battery_driver_efficiency_percent(const battery_model& m, double led_ma)
{
    // With the default, 750 mA lies halfway between 88 % at 500 mA and 87 % at 1000 mA, which
    // gives 87.5 %.
    return table_at(m.driver_efficiency, &battery_efficiency_point::led_ma,
                    &battery_efficiency_point::efficiency_percent, led_ma);
}

// Interpolates along the temperatures in the two neighbouring rows and then between the rows. With
// the default at 625 mA and 42.5 C, the 500 mA row gives 3225 mV and the 750 mA row 3355, so the
// result is 3290 mV. Beyond an axis the end row or column is used.
double battery_led_vf_mv(const battery_model& m, double led_ma, double temp_c)
{
    const battery_vf_table& t = m.led_vf;
    // The NaN tests are needed here because find_bracket would answer NaN with the first entry,
    // and the result would look like a real voltage.
    if (t.led_ma.empty() || t.temps_c.empty() || t.vf_mv.size() != t.led_ma.size() || std::isnan(led_ma) ||
        std::isnan(temp_c))
        return std::numeric_limits<double>::quiet_NaN();
    // A row of the wrong length would be indexed with a column taken from temps_c, so one such row
    // makes the whole table unusable.
    for (const std::vector<double>& row : t.vf_mv)
        if (row.size() != t.temps_c.size())
            return std::numeric_limits<double>::quiet_NaN();
    bracket r = find_bracket(t.led_ma.size(), [&](std::size_t k) { return t.led_ma[k]; }, led_ma);
    bracket c = find_bracket(t.temps_c.size(), [&](std::size_t k) { return t.temps_c[k]; }, temp_c);
    auto at_row = [&](std::size_t row) {
        return t.vf_mv[row][c.i] + c.f * (t.vf_mv[row][c.j] - t.vf_mv[row][c.i]);
    };
    return at_row(r.i) + r.f * (at_row(r.j) - at_row(r.i));
}

// The power the LED driver takes from the battery: the LED's own power divided by the driver's
// efficiency. With the default at 500000 uA and 25 C that is 500 * 3270 / 1000 = 1635 mW at the
// LED, and at 88 % about 1858 mW from the battery.
double battery_led_input_mw(const battery_model& m, uint64_t led_current_ua, double temp_c)
{
    // The tables would hold a zero current at their first entry, so zero is answered before they
    // are asked.
    if (led_current_ua == 0)
        return 0;
    const double led_ma = static_cast<double>(led_current_ua) / 1000;
    const double vf_mv = battery_led_vf_mv(m, led_ma, temp_c);
    const double eff = battery_driver_efficiency_percent(m, led_ma);
    // mA * mV = uW; / 1000 = mW; / (eff / 100).
    return led_ma * vf_mv / 1000 / (eff / 100);
}

// --- The solve, the rest state ---------------------------------------------------------

battery_rest_state battery_rest(const battery_model& m, double soc_percent, double temp_c)
{
    battery_rest_state r;
    // At rest the system load has flowed long enough for the whole current to pass through the
    // resistances of both RC branches, so their full drops count. The default at 50 % and 25 C
    // gives 3870 - 500 * 190 / 1000 = 3775 mV.
    r.ocv_mv = battery_ocv_mv(m, soc_percent);
    r.r0_mohm = battery_r0_mohm(m, temp_c);
    r.r1_mohm = battery_r1_mohm(m, temp_c);
    r.r2_mohm = battery_r2_mohm(m, temp_c);
    r.held = battery_held(m, soc_percent, temp_c, 0);
    // mA * mOhm = uV; / 1000 = mV.
    r.terminal_mv = r.ocv_mv - m.system_load_ma * (r.r0_mohm + r.r1_mohm + r.r2_mohm) / 1000;
    // A missing table makes the terminal voltage NaN, and a load too heavy for the cell makes it
    // zero or negative; neither can be given as a reading. The bounds on temperature and load keep
    // their scaled values well within what llround can return.
    r.usable = std::isfinite(r.terminal_mv) && r.terminal_mv > 0 && std::isfinite(temp_c) &&
               std::fabs(temp_c) < 1e6 && std::isfinite(m.system_load_ma) && std::fabs(m.system_load_ma) < 1e9;
    // The voltages and resistances worked out so far are still returned, but the rounded readings
    // below are not set. Callers look at usable before they take those.
    if (!r.usable)
        return r;
    // The readings are whole numbers in finer units. The example of 3775 mV, 500 mA and 25 C
    // becomes 3775000 uV, -500000 uA and 250 tenths of a degree; the current is negative because
    // the load draws it out of the battery.
    r.voltage_now_uv = std::llround(r.terminal_mv * 1000);
    r.current_now_ua = -std::llround(m.system_load_ma * 1000);
    r.temp_tenths = std::llround(temp_c * 10);
    return r;
}

// --- Battery files ------------------------------------------------------------------------------

namespace {

// Values a file gives that are in range but read as a slip of the unit or
// run against the physics of their key: warnings, with their lines. Each
// warns where the file gives the value (a line of 0: the default's, which
// is not warned of).

int key_line(const loader& L, const char* section, const char* key)
{
    // Uses find and not the index operator, which would add an entry for a key the file never
    // gave.
    auto it = L.key_lines.find(std::string(section) + "\n" + key);
    return it == L.key_lines.end() ? 0 : it->second;
}

int row_line(const loader& L, section_id id, std::size_t k)
{
    // For a table kept from the default there are no lines at all, so each of its rows answers 0.
    return k < L.row_lines[id].size() ? L.row_lines[id][k] : 0;
}

void warn(const loader& L, int line, const std::string& reason, std::vector<battery_error>* out)
{
    // The one place that drops warnings about the default's values, so callers can compare a
    // file's value with a default one and pass on whatever line they get.
    if (line > 0)
        out->push_back({L.file, line, reason});
}

// Each warning is tied to the line of the key it suspects. If a file sets tau_ms = 20000 and
// leaves tau2_ms at the default 10000, the comparison holds but there is no line for tau2_ms, and
// nothing is reported.
void warn_battery_keys(const loader& L, std::vector<battery_error>* out)
{
    const battery_model& m = L.model;
    // The phone's own load while the camera runs is tens of milliamperes
    // at the very least.
    if (m.system_load_ma > 0 && m.system_load_ma < 10)
        warn(L, key_line(L, "battery", "system_load_ma"),
             "system_load_ma = " + number_text(m.system_load_ma) +
                 " mA is less than a running phone draws; in amperes? " + number_text(m.system_load_ma) + " A is " +
                 number_text(m.system_load_ma * 1000) + " mA",
             out);
    // A cell that powers a phone gives its own load for more than half an hour.
    if (m.system_load_ma > 2 * m.capacity_mah)
        warn(L, key_line(L, "battery", "capacity_mah"),
             "capacity_mah = " + number_text(m.capacity_mah) + " mAh is less than half the phone's own load of " +
                 number_text(m.system_load_ma) + " mA; in ampere-hours? " + number_text(m.capacity_mah) + " Ah is " +
                 number_text(m.capacity_mah * 1000) + " mAh",
             out);
    // The second branch is the slow one.
    if (!m.r2.empty() && m.tau2_ms < m.tau_ms)
        warn(L, key_line(L, "battery", "tau2_ms"),
             "tau2_ms = " + number_text(m.tau2_ms) + " ms is shorter than tau_ms = " + number_text(m.tau_ms) +
                 " ms, and the second branch is the slow one; in seconds? " + number_text(m.tau2_ms) + " s is " +
                 number_text(m.tau2_ms * 1000) + " ms",
             out);
}

// Resistances: a lithium-ion cell's resistance times its capacity is some
// tens to hundreds of milliohm-ampere-hours; under 5 the value reads as
// ohms. They fall as the cell warms.
void warn_resistances(const loader& L, const table_shape<battery_resistance_point>& shape,
                      const std::vector<battery_resistance_point>& r, std::vector<battery_error>* out)
{
    if (L.section_line[shape.section] == 0)
        return;
    // The capacity is the new cell's, without capacity_scale, to match the table's resistances,
    // which are not scaled either.
    const double capacity_mah = L.model.capacity_mah;
    const std::string key = shape.y_name;
    for (std::size_t k = 0; k < r.size(); ++k) {
        const int line = row_line(L, shape.section, k);
        // For 3000 mAh the bound lies at about 1.67 mOhm. A value of 0.1 gives 0.1 * 3000 / 1000 =
        // 0.3, under 5, and is offered as 100 mOhm. Zero is left alone, as it switches the
        // resistance off.
        if (r[k].r_mohm > 0 && r[k].r_mohm * capacity_mah / 1000 < 5)
            warn(L, line,
                 key + " = " + number_text(r[k].r_mohm) + " at " + number_text(r[k].temp_c) + " C is far below a " +
                     number_text(capacity_mah) + " mAh cell's; in ohms? " + number_text(r[k].r_mohm) + " Ohm is " +
                     number_text(r[k].r_mohm * 1000) + " mOhm",
                 out);
        // Neighbours with equal resistance pass. The line is that of the warmer row, where the
        // rise ends.
        if (k > 0 && r[k].r_mohm > r[k - 1].r_mohm)
            warn(L, line,
                 key + " rises from " + number_text(r[k - 1].r_mohm) + " at " + number_text(r[k - 1].temp_c) +
                     " C to " + number_text(r[k].r_mohm) + " at " + number_text(r[k].temp_c) +
                     " C, and a cell's resistance falls as it warms",
                 out);
    }
}

// The state of charge and the efficiency are percentages; the currents of
// the LED's tables reach a flash's hundreds of milliamperes.
void warn_fractions_and_amperes(const loader& L, std::vector<battery_error>* out)
{
    const battery_model& m = L.model;
    // Fractions of a state of charge are valid percentages, so the range check lets them through.
    // The table increases, so its last entry is the largest: if that is at most 1, all of them
    // are.
    if (L.section_line[SEC_OCV] != 0 && !m.ocv.empty() && m.ocv.back().soc_percent <= 1)
        warn(L, row_line(L, SEC_OCV, m.ocv.size() - 1),
             "soc_percent reaches only " + number_text(m.ocv.back().soc_percent) + "; fractions? " +
                 number_text(m.ocv.back().soc_percent) + " is " + number_text(m.ocv.back().soc_percent * 100) + " %",
             out);
    // 1 % reads as the fraction 1.
    if (L.section_line[SEC_EFFICIENCY] != 0)
        for (std::size_t k = 0; k < m.driver_efficiency.size(); ++k)
            if (m.driver_efficiency[k].efficiency_percent <= 1)
                warn(L, row_line(L, SEC_EFFICIENCY, k),
                     "efficiency_percent = " + number_text(m.driver_efficiency[k].efficiency_percent) +
                         " %; the key is a percentage: as a fraction, " +
                         number_text(m.driver_efficiency[k].efficiency_percent) + " is " +
                         number_text(m.driver_efficiency[k].efficiency_percent * 100) + " %",
                     out);
    // Both tables are sorted by current, so the last row's current is the largest and its line is
    // the one named. A table that ends at 2 is reported with 2 A as 2000 mA.
    auto led_currents = [&](section_id id, double largest, std::size_t rows) {
        if (L.section_line[id] != 0 && rows > 0 && largest <= 10)
            warn(L, row_line(L, id, rows - 1),
                 "led_ma reaches only " + number_text(largest) + " mA; in amperes? " + number_text(largest) + " A is " +
                     number_text(largest * 1000) + " mA",
                 out);
    };
    if (!m.driver_efficiency.empty())
        led_currents(SEC_EFFICIENCY, m.driver_efficiency.back().led_ma, m.driver_efficiency.size());
    if (!m.led_vf.led_ma.empty())
        led_currents(SEC_LED_VF, m.led_vf.led_ma.back(), m.led_vf.led_ma.size());
}

// A diode's forward voltage rises with its current and falls as it warms.
void warn_forward_voltages(const loader& L, std::vector<battery_error>* out)
{
    if (L.section_line[SEC_LED_VF] == 0)
        return;
    const battery_vf_table& vf = L.model.led_vf;
    for (std::size_t r = 0; r < vf.vf_mv.size(); ++r)
        for (std::size_t c = 0; c < vf.vf_mv[r].size(); ++c) {
            // Compares the same temperature in neighbouring rows, and the test below compares
            // neighbouring temperatures within one row. Both name the line of row r, so a single
            // line can get several warnings.
            if (r > 0 && c < vf.vf_mv[r - 1].size() && vf.vf_mv[r][c] < vf.vf_mv[r - 1][c])
                warn(L, row_line(L, SEC_LED_VF, r),
                     "vf_mv falls from " + number_text(vf.vf_mv[r - 1][c]) + " at " + number_text(vf.led_ma[r - 1]) +
                         " mA to " + number_text(vf.vf_mv[r][c]) + " at " + number_text(vf.led_ma[r]) + " mA (" +
                         number_text(vf.temps_c[c]) + " C), and an LED's forward voltage rises with its current",
                     out);
            if (c > 0 && vf.vf_mv[r][c] > vf.vf_mv[r][c - 1])
                warn(L, row_line(L, SEC_LED_VF, r),
                     "vf_mv rises from " + number_text(vf.vf_mv[r][c - 1]) + " at " + number_text(vf.temps_c[c - 1]) +
                         " C to " + number_text(vf.vf_mv[r][c]) + " at " + number_text(vf.temps_c[c]) + " C (" +
                         number_text(vf.led_ma[r]) + " mA), and an LED's forward voltage falls as it warms",
                     out);
        }
}

// Called only once the load has found no errors, so the tables are in order and the grid of
// voltages matches its axes. The checks run by topic, and the stable sort then puts the warnings
// in the file's order while those of one line keep theirs.
std::vector<battery_error> file_warnings(const loader& L)
{
    std::vector<battery_error> out;
    warn_battery_keys(L, &out);
    warn_resistances(L, R0_TABLE, L.model.r0, &out);
    warn_resistances(L, R1_TABLE, L.model.r1, &out);
    warn_resistances(L, R2_TABLE, L.model.r2, &out);
    warn_fractions_and_amperes(L, &out);
    warn_forward_voltages(L, &out);
    std::stable_sort(out.begin(), out.end(),
                     [](const battery_error& a, const battery_error& b) { return a.line < b.line; });
    return out;
}

// The name a battery file that gives none is called by: its path's last
// part, made a valid name.
std::string name_from_path(const std::string& path)
{
    // The steps leave a name that name_problem accepts. "/data/cells/a;b.ini" becomes "a_b.ini",
    // and "/data/cells/" becomes "cells".
    std::string name = path;
    // Stops at one character, so that "/" stays; the cut after the last slash then leaves nothing,
    // and the final line supplies "battery file".
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name.size() > NAME_MAX_BYTES)
        name.resize(NAME_MAX_BYTES);
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ';')
            c = '_';
    // Done after the shortening, which can leave a space at the new end.
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    while (!name.empty() && name.front() == ' ')
        name.erase(0, 1);
    return name.empty() ? "battery file" : name;
}

// inih over the text: what the file gives, into L.
void read_battery_text(loader* L, const std::string& text)
{
    // The feed keeps a pointer and not a copy, so the text has to outlive the parse. The loader is
    // passed twice below: once as the stream the reader gets and once as the handler's user data.
    L->feed.text = &text;
    const int rc = ini_parse_stream(feed_battery_line, L, take_key, L);
    // Lines inih did not take: neither blank, a comment, a section header
    // nor a key = value pair.
    report_untaken_lines(L->feed, L->file, &L->errors);
    // inih returns the first line it could not parse, or a negative number when it could not run
    // through. That line is usually known already from the untaken lines, so it is added only when
    // no problem names it.
    if (rc > 0) {
        bool reported = false;
        for (const battery_error& e : L->errors)
            reported = reported || e.line == rc;
        if (!reported)
            add_file_error(L, rc, "not a [section] header or a key = value line");
    } else if (rc < 0) {
        add_file_error(L, 0, "the INI reader failed");
    }
}

// The tables the file gives replace the default's whole.
void take_tables(loader* L)
{
    // The lengths are checked before the tables are copied, and for [led_vf] along both axes. A
    // short table is copied all the same; its problem is already in the list, and the model is
    // then not handed out.
    check_table_length(L, SEC_OCV, L->ocv.size(), "point", "points");
    check_table_length(L, SEC_R0, L->r0.size(), "point", "points");
    check_table_length(L, SEC_R1, L->r1.size(), "point", "points");
    check_table_length(L, SEC_R2, L->r2.size(), "point", "points");
    check_table_length(L, SEC_EFFICIENCY, L->efficiency.size(), "point", "points");
    check_table_length(L, SEC_LED_VF, L->vf.temps_c.size(), "temperature in temps_c", "temperatures in temps_c");
    check_table_length(L, SEC_LED_VF, L->vf.led_ma.size(), "row", "rows");

    // Taken over whole even when the file gives fewer points than the default, as the two describe
    // different cells.
    if (L->section_line[SEC_OCV])
        L->model.ocv = L->ocv;
    if (L->section_line[SEC_R0])
        L->model.r0 = L->r0;
    if (L->section_line[SEC_R1])
        L->model.r1 = L->r1;
    // A file that describes the first branch and not the second has one
    // branch, as files written before the second branch do.
    if (L->section_line[SEC_R2])
        L->model.r2 = L->r2;
    else if (L->section_line[SEC_R1])
        L->model.r2.clear();
    if (L->section_line[SEC_EFFICIENCY])
        L->model.driver_efficiency = L->efficiency;
    if (L->section_line[SEC_LED_VF])
        L->model.led_vf = L->vf;
}

template <typename P>
void write_table(std::string* s, const char* comment, const table_shape<P>& shape, const std::vector<P>& t)
{
    *s += std::string("\n# ") + comment + "\n[" + SECTION_NAMES[shape.section] + "]\n";
    // Rows go out in the model's order, which in a valid model is the increasing one the reader
    // asks for.
    for (const P& q : t)
        *s += number_text(q.*shape.x) + " = " + number_text(q.*shape.y) + "\n";
}

void write_led_vf(std::string* s, const battery_vf_table& vf)
{
    *s += "\n# LED forward voltage: led_ma = vf_mv at each temperature of temps_c\n[led_vf]\n";
    // Written ahead of the rows because read_vf_row refuses a row that comes before the
    // temperatures.
    std::string temps = "temps_c =";
    for (double t : vf.temps_c)
        temps += " " + number_text(t);
    *s += temps + "\n";
    for (std::size_t r = 0; r < vf.led_ma.size(); ++r) {
        std::string row = number_text(vf.led_ma[r]) + " =";
        // Guards against a model with fewer rows of voltages than currents, since writing does not
        // require a checked model.
        if (r < vf.vf_mv.size())
            for (double v : vf.vf_mv[r])
                row += " " + number_text(v);
        *s += row + "\n";
    }
}

} // namespace

// Runs in stages: size and line checks on the raw text, the parse, the taking over of the tables,
// then the check of the finished model. The caller's model is assigned only at the very end, so a
// failed load leaves it as it was.
bool battery_load_text(const std::string& text, const std::string& file, battery_model* model,
                       std::vector<battery_error>* errors, std::vector<battery_error>* warnings)
{
    std::vector<battery_error> discard;
    // A caller that does not want the problems still gets the right result, because they are
    // counted in a local list.
    if (errors == nullptr)
        errors = &discard;
    if (model == nullptr)
        return false;
    // The caller's list may already hold problems of another file. They stay in it, and they do
    // not make this load fail.
    const std::size_t first_error = errors->size();
    if (text.size() > BATTERY_FILE_MAX_BYTES) {
        errors->push_back({file, 0, "larger than " + std::to_string(BATTERY_FILE_MAX_BYTES) + " bytes"});
        return false;
    }
    // Text checks first: inih must see whole lines of text.
    if (!text_is_whole_lines(text, BATTERY_LINE_MAX_CHARS, [&](int line, const std::string& reason) {
            add_error_capped(errors, {file, line, reason});
            return true;
        }))
        return false;

    loader L;
    L.file = file;
    // Set before the parse, as the keys overwrite single fields of it.
    L.model = battery_default_model();
    read_battery_text(&L, text);
    take_tables(&L);
    // Skipped after a problem with a line, because the check would repeat it without one. When it
    // does run, what it finds belongs to the finished model, so it is reported for the whole file.
    if (L.errors.empty())
        for (const battery_error& e : battery_check(L.model))
            add_file_error(&L, 0, e.reason);

    // Problems were gathered by stage, with the untaken lines and the short tables after those of
    // the keys; sorting puts them in the file's order.
    sort_by_line(&L.errors);
    for (const battery_error& e : L.errors)
        add_error_capped(errors, e);
    if (errors->size() > first_error)
        return false;
    if (warnings != nullptr)
        for (const battery_error& w : file_warnings(L))
            add_error_capped(warnings, w);
    // Called by its file's name unless it gives its own.
    if (L.key_lines.find("battery\nname") == L.key_lines.end())
        L.model.name = name_from_path(file);
    *model = L.model;
    return true;
}

bool battery_load_file(const std::string& path, battery_model* model, std::vector<battery_error>* errors,
                       std::vector<battery_error>* warnings)
{
    std::string bytes;
    // The text is parsed only if reading succeeded. The path serves as the file name in messages
    // and as the source of the name when the file gives none.
    return read_file_whole(path, BATTERY_FILE_MAX_BYTES, &bytes, errors) &&
           battery_load_text(bytes, path, model, errors, warnings);
}

// The counterpart of battery_load_text: a valid model loads back equal, because number_text loses
// nothing and each section is written in full, with nothing left to the default.
std::string battery_write_ini(const battery_model& m)
{
    std::string s = "# " + (m.name.empty() ? std::string("battery model") : m.name) + "\n";
    s += "[battery]\nname = " + m.name + "\n";
    for (const scalar_key& k : BATTERY_KEYS)
        s += std::string(k.key) + " = " + number_text(m.*k.field) + "\n";
    write_table(&s, "Open-circuit voltage by state of charge: soc_percent = ocv_mv", OCV_TABLE, m.ocv);
    write_table(&s, "Ohmic resistance by temperature: temp_c = r0_mohm", R0_TABLE, m.r0);
    write_table(&s, "Resistance of the first RC branch by temperature: temp_c = r1_mohm", R1_TABLE, m.r1);
    // Leaving the section out is enough to say there is no second branch: [r1] is always written,
    // and the loader clears the default's second branch for a file that has [r1] without [r2].
    if (!m.r2.empty()) // without it the file has one branch
        write_table(&s, "Resistance of the second RC branch by temperature: temp_c = r2_mohm", R2_TABLE, m.r2);
    write_led_vf(&s, m.led_vf);
    write_table(&s, "Driver efficiency by LED current: led_ma = efficiency_percent", EFFICIENCY_TABLE,
                m.driver_efficiency);
    s += "\n# Ageing: the new cell's resistances and capacity times these\n[ageing]\n";
    for (const scalar_key& k : AGEING_KEYS)
        s += std::string(k.key) + " = " + number_text(m.*k.field) + "\n";
    return s;
}

// Compares exactly, without a tolerance, which suits numbers that are written and read back
// without loss. A model that holds NaN is not equal even to itself.
bool battery_equal(const battery_model& a, const battery_model& b)
{
    // The sizes are compared first, so the loop can index both tables. The points are compared
    // through member pointers, so one helper serves the three point types.
    auto same_points = [](const auto& x, const auto& y, auto px, auto py) {
        if (x.size() != y.size())
            return false;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (x[k].*px != y[k].*px || x[k].*py != y[k].*py)
                return false;
        return true;
    };
    return a.name == b.name && a.capacity_mah == b.capacity_mah && a.cutoff_mv == b.cutoff_mv &&
           a.system_load_ma == b.system_load_ma && a.tau_ms == b.tau_ms && a.tau2_ms == b.tau2_ms &&
           a.charge_mv == b.charge_mv && a.heat_capacity_j_per_k == b.heat_capacity_j_per_k &&
           a.thermal_resistance_k_per_w == b.thermal_resistance_k_per_w &&
           a.resistance_scale == b.resistance_scale && a.capacity_scale == b.capacity_scale &&
           same_points(a.ocv, b.ocv, &battery_ocv_point::soc_percent, &battery_ocv_point::ocv_mv) &&
           same_points(a.r0, b.r0, &battery_resistance_point::temp_c, &battery_resistance_point::r_mohm) &&
           same_points(a.r1, b.r1, &battery_resistance_point::temp_c, &battery_resistance_point::r_mohm) &&
           same_points(a.r2, b.r2, &battery_resistance_point::temp_c, &battery_resistance_point::r_mohm) &&
           same_points(a.driver_efficiency, b.driver_efficiency, &battery_efficiency_point::led_ma,
                       &battery_efficiency_point::efficiency_percent) &&
           a.led_vf.temps_c == b.led_vf.temps_c && a.led_vf.led_ma == b.led_vf.led_ma &&
           a.led_vf.vf_mv == b.led_vf.vf_mv;
}
