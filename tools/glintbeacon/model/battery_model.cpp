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
#include "base/files.h"
#include "model/battery_internal.h"

using namespace battery_internal;

std::string battery_internal::number_text(double v)
{
    char buf[64];
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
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
constexpr value_limit LIMIT_RESISTANCE_SCALE{"", 0.1, 10};
constexpr value_limit LIMIT_CAPACITY_SCALE{"", 0.01, 2};
constexpr value_limit LIMIT_SOC{"%", 0, 100};
constexpr value_limit LIMIT_OCV{"mV", 1000, 5000};
constexpr value_limit LIMIT_TEMP{"C", -60, 120};
constexpr value_limit LIMIT_RESISTANCE{"mOhm", 0, 10000};
constexpr value_limit LIMIT_LED{"mA", 0, 10000};
constexpr value_limit LIMIT_VF{"mV", 500, 10000};
constexpr value_limit LIMIT_EFFICIENCY{"%", 1, 100};
constexpr std::size_t NAME_MAX_BYTES = 100;

// inih reads at most INI_MAX_LINE bytes at a time, the line end and the
// terminating NUL included; a longer line would reach it in pieces.
static_assert(BATTERY_LINE_MAX_CHARS + 3 <= INI_MAX_LINE, "a battery file line must fit inih's line buffer");
// inih keeps at most 49 characters of a key or a section name.
constexpr std::size_t INIH_NAME_MAX_CHARS = 49;

// "" when value is a finite number within the limit, otherwise the reason.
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
    auto within = [&](double v) { return std::isfinite(v) && v >= limit.min && v <= limit.max; };
    auto text = [](double v) { return number_text(std::round(v * 1e6) / 1e6); };
    if (ends_with(what, "_mv") && within(value * 1000))
        return "; it reads as volts: " + number_text(value) + " V is " + text(value * 1000) + " mV";
    if (ends_with(what, "_mah") && within(value * 1000))
        return "; it reads as ampere-hours: " + number_text(value) + " Ah is " + text(value * 1000) + " mAh";
    if (ends_with(what, "_ms") && within(value * 1000))
        return "; it reads as seconds: " + number_text(value) + " s is " + text(value * 1000) + " ms";
    if (ends_with(what, "_ma") && within(value * 1000))
        return "; it reads as amperes: " + number_text(value) + " A is " + text(value * 1000) + " mA";
    if (ends_with(what, "temp_c") && within(value - 273.15))
        return "; it reads as kelvin: " + number_text(value) + " K is " + text(value - 273.15) + " C";
    if (ends_with(what, "_percent") && value > 0 && value <= 1 && within(value * 100))
        return "; it reads as a fraction: " + number_text(value) + " is " + text(value * 100) + " %";
    if (ends_with(what, "_scale") && within(value / 100))
        return "; it is a factor, not a percentage: " + number_text(value) + " % is " + text(value / 100);
    return "";
}

std::string range_problem(const std::string& what, double value, const value_limit& limit)
{
    if (std::isfinite(value) && value >= limit.min && value <= limit.max)
        return "";
    return "out of range: " + what + " = " + number_text(value) + " is not between " + number_text(limit.min) +
           " and " + number_text(limit.max) + " " + limit.unit + unit_hint(what, value, limit);
}

// --- Checks -----------------------------------------------------------------------

template <typename P>
void check_table(const std::vector<P>& t, const char* table, double P::*x, const char* x_name,
                 const value_limit& x_limit, double P::*y, const char* y_name, const value_limit& y_limit,
                 std::vector<battery_error>* out)
{
    auto add = [&](const std::string& reason) { out->push_back({"", 0, std::string("[") + table + "] " + reason}); };
    if (t.size() < 2)
        add("has " + std::to_string(t.size()) + " point" + (t.size() == 1 ? "" : "s") +
            "; a table needs at least two");
    for (std::size_t k = 0; k < t.size(); ++k) {
        std::string p = range_problem(x_name, t[k].*x, x_limit);
        if (p.empty())
            p = range_problem(y_name, t[k].*y, y_limit);
        if (!p.empty())
            add(p);
        if (k > 0 && !(t[k].*x > t[k - 1].*x))
            add(std::string("not increasing: ") + x_name + " " + number_text(t[k].*x) + " after " +
                number_text(t[k - 1].*x));
    }
}

void check_list(const std::vector<double>& xs, const char* table, const char* x_name, const value_limit& limit,
                std::vector<battery_error>* out)
{
    auto add = [&](const std::string& reason) { out->push_back({"", 0, std::string("[") + table + "] " + reason}); };
    if (xs.size() < 2)
        add(std::string("has ") + std::to_string(xs.size()) + " " + x_name + "; a table needs at least two");
    for (std::size_t k = 0; k < xs.size(); ++k) {
        std::string p = range_problem(x_name, xs[k], limit);
        if (!p.empty())
            add(p);
        if (k > 0 && !(xs[k] > xs[k - 1]))
            add(std::string("not increasing: ") + x_name + " " + number_text(xs[k]) + " after " +
                number_text(xs[k - 1]));
    }
}

std::string name_problem(const std::string& name)
{
    if (name.size() > NAME_MAX_BYTES)
        return "name is longer than " + std::to_string(NAME_MAX_BYTES) + " bytes";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ';')
            return "name holds a control character or a ';'";
    if (!name.empty() && (name.front() == ' ' || name.back() == ' '))
        return "name starts or ends with a space";
    return "";
}

// --- The battery file ---------------------------------------------------------------

enum section_id {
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

const char* const SECTION_NAMES[SEC_COUNT] = {"",       "battery", "ocv",           "r0",    "r1",
                                              "r2",     "led_vf",  "driver_efficiency", "ageing"};

section_id section_of(const std::string& name)
{
    for (int s = SEC_BATTERY; s < SEC_COUNT; ++s)
        if (name == SECTION_NAMES[s])
            return static_cast<section_id>(s);
    return SEC_UNKNOWN;
}

// What a line is, as the reader sees it before inih does.
// LINE_COLON: a key and a value separated by ':' (inih would take it; the
// battery file's form is key = value only).
enum line_kind : char { LINE_BLANK, LINE_SECTION, LINE_BAD_SECTION, LINE_OTHER, LINE_COLON };

struct loader {
    std::string file;
    const std::string* text = nullptr;
    std::size_t pos = 0;
    int line = 0;                  // the line last handed to inih
    std::vector<line_kind> kinds;  // by line - 1
    std::vector<char> handled;     // by line - 1: reached the handler
    section_id section = SEC_NONE; // of the header last read
    bool ignore_keys = false;      // the section is unknown or given twice: its keys are not read
    int section_line[SEC_COUNT] = {};
    int section_errors[SEC_COUNT] = {}; // problems found in the section's keys
    std::map<std::string, int> key_lines; // section and key -> line
    std::vector<int> row_lines[SEC_COUNT];  // a table's rows -> their lines
    std::vector<battery_error> errors;

    battery_model model; // the default, with what the file gives
    std::vector<battery_ocv_point> ocv;
    std::vector<battery_resistance_point> r0, r1, r2;
    std::vector<battery_efficiency_point> efficiency;
    battery_vf_table vf;
};

void add_error(std::vector<battery_error>* errors, const battery_error& e)
{
    if (errors->size() + 1 < BATTERY_ERRORS_MAX)
        errors->push_back(e);
    else if (errors->size() + 1 == BATTERY_ERRORS_MAX)
        errors->push_back({e.file, 0,
                           "more problems follow; only the first " + std::to_string(BATTERY_ERRORS_MAX - 1) +
                               " are shown"});
}

void fail(loader* L, int line, const std::string& reason)
{
    add_error(&L->errors, {L->file, line, reason});
}

} // namespace

// A decimal number (base/decimal.h), or why not.
bool battery_internal::parse_number(const std::string& s, double* out, std::string* why)
{
    switch (decimal_parse(s, out)) {
    case decimal_problem::none: return true;
    case decimal_problem::empty: *why = "bad number: the value is empty"; break;
    case decimal_problem::not_decimal: *why = "bad number: \"" + s + "\" is not a decimal number"; break;
    case decimal_problem::out_of_range: *why = "bad number: " + s + " is beyond the range of a number"; break;
    }
    return false;
}

namespace {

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
        if (k == start)
            break;
        double v = 0;
        if (!parse_number(s.substr(start, k - start), &v, why))
            return false;
        out->push_back(v);
    }
    if (out->empty()) {
        *why = "bad number: the value is empty";
        return false;
    }
    return true;
}

// inih's reader: one whole line at a time, its leading blanks removed (so no
// line ever continues the one before), a byte-order mark dropped. Notes what
// each line is and which section it opens.
char* read_line(char* buf, int size, void* user)
{
    loader* L = static_cast<loader*>(user);
    const std::string& t = *L->text;
    if (L->pos >= t.size())
        return nullptr;
    if (L->pos == 0 && t.compare(0, 3, "\xEF\xBB\xBF") == 0)
        L->pos = 3;
    std::size_t end = t.find('\n', L->pos);
    end = end == std::string::npos ? t.size() : end + 1;
    std::size_t start = L->pos;
    L->pos = end;
    while (start < end && (t[start] == ' ' || t[start] == '\t'))
        ++start;
    std::size_t len = std::min(end - start, static_cast<std::size_t>(size - 1)); // lines were checked to fit
    std::memcpy(buf, t.data() + start, len);
    buf[len] = '\0';
    ++L->line;

    std::string s(buf, len);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    line_kind kind = LINE_OTHER;
    if (s.empty() || s[0] == '#' || s[0] == ';') {
        kind = LINE_BLANK;
    } else if (s[0] != '[') {
        const std::size_t colon = s.find(':'), equals = s.find('=');
        if (colon != std::string::npos && (equals == std::string::npos || colon < equals))
            kind = LINE_COLON;
    } else if (s[0] == '[') {
        // The name ends at the first ']', as inih reads it; a ';' after a
        // blank before it starts a comment, and then the header has no end.
        std::size_t close = std::string::npos;
        for (std::size_t k = 1; k < s.size(); ++k) {
            if (s[k] == ']') {
                close = k;
                break;
            }
            if (s[k] == ';' && (s[k - 1] == ' ' || s[k - 1] == '\t'))
                break;
        }
        if (close == std::string::npos) {
            kind = LINE_BAD_SECTION;
            L->section = SEC_UNKNOWN;
            L->ignore_keys = true;
        } else {
            kind = LINE_SECTION;
            std::string name = s.substr(1, close - 1);
            section_id id = section_of(name);
            L->section = id;
            L->ignore_keys = false;
            if (id == SEC_UNKNOWN) {
                std::string known;
                for (int k = SEC_BATTERY; k < SEC_COUNT; ++k)
                    known += std::string(k == SEC_BATTERY ? "" : ", ") + "[" + SECTION_NAMES[k] + "]";
                fail(L, L->line, "unknown section [" + name + "]; the sections are " + known);
                L->ignore_keys = true;
            } else if (L->section_line[id] != 0) {
                fail(L, L->line,
                     "section [" + name + "] given twice (first on line " + std::to_string(L->section_line[id]) + ")");
                L->ignore_keys = true;
            } else {
                L->section_line[id] = L->line;
            }
        }
    }
    L->kinds.push_back(kind);
    L->handled.push_back(0);
    return buf;
}

template <typename P>
void table_row(loader* L, std::vector<P>* t, const std::string& key, const std::string& value, double P::*x,
               const char* x_name, const value_limit& x_limit, double P::*y, const char* y_name,
               const value_limit& y_limit)
{
    std::string why;
    double xv = 0, yv = 0;
    if (!parse_number(key, &xv, &why)) {
        fail(L, L->line, "the key is the " + std::string(x_name) + ": " + why);
        return;
    }
    if (!parse_number(value, &yv, &why)) {
        fail(L, L->line, why);
        return;
    }
    std::string p = range_problem(x_name, xv, x_limit);
    if (p.empty())
        p = range_problem(y_name, yv, y_limit);
    if (!p.empty()) {
        fail(L, L->line, p);
        return;
    }
    if (!t->empty() && !(xv > t->back().*x)) {
        fail(L, L->line,
             std::string("table not increasing: ") + x_name + " " + number_text(xv) + " is not above the row before, " +
                 number_text(t->back().*x));
        return;
    }
    P point{};
    point.*x = xv;
    point.*y = yv;
    t->push_back(point);
}

void battery_key(loader* L, const std::string& key, const std::string& value)
{
    struct scalar {
        const char* key;
        double battery_model::*field;
        const value_limit* limit;
    };
    static const scalar scalars[] = {
        {"capacity_mah", &battery_model::capacity_mah, &LIMIT_CAPACITY},
        {"cutoff_mv", &battery_model::cutoff_mv, &LIMIT_CUTOFF},
        {"system_load_ma", &battery_model::system_load_ma, &LIMIT_SYSTEM_LOAD},
        {"tau_ms", &battery_model::tau_ms, &LIMIT_TAU},
        {"tau2_ms", &battery_model::tau2_ms, &LIMIT_TAU2},
        {"charge_mv", &battery_model::charge_mv, &LIMIT_CHARGE},
        {"heat_capacity_j_per_k", &battery_model::heat_capacity_j_per_k, &LIMIT_HEAT_CAPACITY},
        {"thermal_resistance_k_per_w", &battery_model::thermal_resistance_k_per_w, &LIMIT_THERMAL_RESISTANCE},
    };
    if (key == "name") {
        std::string p = name_problem(value);
        if (!p.empty())
            fail(L, L->line, p);
        else
            L->model.name = value;
        return;
    }
    for (const scalar& s : scalars) {
        if (key != s.key)
            continue;
        std::string why;
        double v = 0;
        if (!parse_number(value, &v, &why)) {
            fail(L, L->line, why);
            return;
        }
        std::string p = range_problem(key, v, *s.limit);
        if (!p.empty()) {
            fail(L, L->line, p);
            return;
        }
        L->model.*s.field = v;
        return;
    }
    std::string keys = "name";
    for (const scalar& s : scalars)
        keys += std::string(", ") + s.key;
    fail(L, L->line, "unknown key " + key + " in [battery]; its keys are " + keys);
}

void ageing_key(loader* L, const std::string& key, const std::string& value)
{
    struct scale {
        const char* key;
        double battery_model::*field;
        const value_limit* limit;
    };
    static const scale scales[] = {
        {"resistance_scale", &battery_model::resistance_scale, &LIMIT_RESISTANCE_SCALE},
        {"capacity_scale", &battery_model::capacity_scale, &LIMIT_CAPACITY_SCALE},
    };
    for (const scale& s : scales) {
        if (key != s.key)
            continue;
        std::string why;
        double v = 0;
        if (!parse_number(value, &v, &why)) {
            fail(L, L->line, why);
            return;
        }
        std::string p = range_problem(key, v, *s.limit);
        if (!p.empty()) {
            fail(L, L->line, p);
            return;
        }
        L->model.*s.field = v;
        return;
    }
    fail(L, L->line, "unknown key " + key + " in [ageing]; its keys are resistance_scale, capacity_scale");
}

void vf_key(loader* L, const std::string& key, const std::string& value)
{
    std::string why;
    std::vector<double> list;
    if (key == "temps_c") {
        if (!parse_list(value, &list, &why)) {
            fail(L, L->line, why);
            return;
        }
        for (std::size_t k = 0; k < list.size(); ++k) {
            std::string p = range_problem("temp_c", list[k], LIMIT_TEMP);
            if (p.empty() && k > 0 && !(list[k] > list[k - 1]))
                p = "table not increasing: temp_c " + number_text(list[k]) + " is not above " + number_text(list[k - 1]);
            if (!p.empty()) {
                fail(L, L->line, p);
                return;
            }
        }
        L->vf.temps_c = list;
        return;
    }
    double led = 0;
    if (!parse_number(key, &led, &why)) {
        fail(L, L->line, "a row's key is its led_ma (or the key is temps_c): " + why);
        return;
    }
    if (L->vf.temps_c.empty()) {
        fail(L, L->line, "a row of [led_vf] before temps_c: give temps_c = the columns' temperatures first");
        return;
    }
    std::string p = range_problem("led_ma", led, LIMIT_LED);
    if (!p.empty()) {
        fail(L, L->line, p);
        return;
    }
    if (!L->vf.led_ma.empty() && !(led > L->vf.led_ma.back())) {
        fail(L, L->line,
             "table not increasing: led_ma " + number_text(led) + " is not above the row before, " +
                 number_text(L->vf.led_ma.back()));
        return;
    }
    if (!parse_list(value, &list, &why)) {
        fail(L, L->line, why);
        return;
    }
    if (list.size() != L->vf.temps_c.size()) {
        fail(L, L->line,
             "the row has " + std::to_string(list.size()) + " forward voltages for " +
                 std::to_string(L->vf.temps_c.size()) + " temperatures in temps_c");
        return;
    }
    for (double v : list) {
        p = range_problem("vf_mv", v, LIMIT_VF);
        if (!p.empty()) {
            fail(L, L->line, p);
            return;
        }
    }
    L->vf.led_ma.push_back(led);
    L->vf.vf_mv.push_back(list);
}

int on_key(void* user, const char* section_c, const char* name_c, const char* value_c)
{
    loader* L = static_cast<loader*>(user);
    if (L->line >= 1)
        L->handled[static_cast<std::size_t>(L->line - 1)] = 1;
    if (L->line >= 1 && L->kinds[static_cast<std::size_t>(L->line - 1)] == LINE_COLON)
        return 1; // reported with the lines inih did not take
    std::string section = section_c, key = name_c, value = value_c ? value_c : "";
    if (key.size() >= INIH_NAME_MAX_CHARS) {
        fail(L, L->line, "the key is longer than " + std::to_string(INIH_NAME_MAX_CHARS - 1) + " characters");
        return 1;
    }
    if (L->ignore_keys)
        return 1; // the section's header has been reported
    section_id id = section.empty() ? SEC_NONE : section_of(section);
    if (id == SEC_NONE) {
        fail(L, L->line, "key " + key + " is outside any section; it belongs under [battery] or a table's section");
        return 1;
    }
    if (id == SEC_UNKNOWN)
        return 1;
    const std::size_t errors_before = L->errors.size();
    std::string where = section + "\n" + key;
    auto seen = L->key_lines.find(where);
    if (seen != L->key_lines.end()) {
        fail(L, L->line, "key " + key + " given twice in [" + section + "] (first on line " +
                             std::to_string(seen->second) + ")");
        ++L->section_errors[id];
        return 1;
    }
    L->key_lines[where] = L->line;

    switch (id) {
    case SEC_BATTERY:
        battery_key(L, key, value);
        break;
    case SEC_OCV: {
        const std::size_t before = L->ocv.size();
        table_row(L, &L->ocv, key, value, &battery_ocv_point::soc_percent, "soc_percent", LIMIT_SOC,
                  &battery_ocv_point::ocv_mv, "ocv_mv", LIMIT_OCV);
        if (L->ocv.size() > before && before > 0 && L->ocv[before].ocv_mv < L->ocv[before - 1].ocv_mv) {
            fail(L, L->line, "ocv_mv " + number_text(L->ocv[before].ocv_mv) + " falls below the row before, " +
                                 number_text(L->ocv[before - 1].ocv_mv) + ", as the charge rises");
            L->ocv.pop_back();
        }
        break;
    }
    case SEC_R0:
        table_row(L, &L->r0, key, value, &battery_resistance_point::temp_c, "temp_c", LIMIT_TEMP,
                  &battery_resistance_point::r_mohm, "r0_mohm", LIMIT_RESISTANCE);
        break;
    case SEC_R1:
        table_row(L, &L->r1, key, value, &battery_resistance_point::temp_c, "temp_c", LIMIT_TEMP,
                  &battery_resistance_point::r_mohm, "r1_mohm", LIMIT_RESISTANCE);
        break;
    case SEC_R2:
        table_row(L, &L->r2, key, value, &battery_resistance_point::temp_c, "temp_c", LIMIT_TEMP,
                  &battery_resistance_point::r_mohm, "r2_mohm", LIMIT_RESISTANCE);
        break;
    case SEC_LED_VF:
        vf_key(L, key, value);
        break;
    case SEC_AGEING:
        ageing_key(L, key, value);
        break;
    case SEC_EFFICIENCY:
        table_row(L, &L->efficiency, key, value, &battery_efficiency_point::led_ma, "led_ma", LIMIT_LED,
                  &battery_efficiency_point::efficiency_percent, "efficiency_percent", LIMIT_EFFICIENCY);
        break;
    default:
        break;
    }
    if (L->errors.size() > errors_before)
        ++L->section_errors[id];
    // The lines of the table rows taken, for the warnings.
    std::size_t rows = 0;
    switch (id) {
    case SEC_OCV: rows = L->ocv.size(); break;
    case SEC_R0: rows = L->r0.size(); break;
    case SEC_R1: rows = L->r1.size(); break;
    case SEC_R2: rows = L->r2.size(); break;
    case SEC_EFFICIENCY: rows = L->efficiency.size(); break;
    case SEC_LED_VF: rows = L->vf.led_ma.size(); break;
    default: break;
    }
    if (rows > L->row_lines[id].size())
        L->row_lines[id].push_back(L->line);
    return 1;
}

void check_count(loader* L, section_id id, std::size_t points, const char* one, const char* many)
{
    // A section whose rows had problems is short of them for that reason.
    if (L->section_line[id] != 0 && L->section_errors[id] == 0 && points < 2)
        fail(L, L->section_line[id],
             std::string("[") + SECTION_NAMES[id] + "] has " + std::to_string(points) + " " +
                 (points == 1 ? one : many) + "; a table needs at least two");
}

} // namespace

// --- The default battery --------------------------------------------------------------

battery_model battery_default_model()
{
    // docs/battery-model.md gives each figure's basis.
    battery_model m;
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
    m.r2 = {{-20, 240}, {-10, 160}, {0, 100}, {10, 65}, {25, 40}, {45, 30}, {60, 27}};
    m.led_vf.temps_c = {-20, 25, 60};
    m.led_vf.led_ma = {50, 100, 250, 500, 750, 1000, 1250, 1500, 2000};
    m.led_vf.vf_mv = {{2910, 2800, 2710}, {3010, 2900, 2810}, {3190, 3080, 2990},
                      {3380, 3270, 3180}, {3510, 3400, 3310}, {3610, 3500, 3410},
                      {3700, 3590, 3500}, {3780, 3670, 3580}, {3920, 3810, 3720}};
    m.driver_efficiency = {{50, 70}, {100, 78}, {250, 85}, {500, 88}, {1000, 87}, {1500, 84}, {2000, 80}};
    return m;
}

// --- Errors and checks ------------------------------------------------------------------

std::string battery_error_text(const battery_error& e)
{
    if (e.file.empty())
        return e.reason;
    if (e.line <= 0)
        return e.file + ": " + e.reason;
    return e.file + ":" + std::to_string(e.line) + ": " + e.reason;
}

std::vector<battery_error> battery_check(const battery_model& m)
{
    std::vector<battery_error> out;
    auto scalar = [&](const char* what, double v, const value_limit& limit) {
        std::string p = range_problem(what, v, limit);
        if (!p.empty())
            out.push_back({"", 0, "[battery] " + p});
    };
    std::string p = name_problem(m.name);
    if (!p.empty())
        out.push_back({"", 0, "[battery] " + p});
    scalar("capacity_mah", m.capacity_mah, LIMIT_CAPACITY);
    scalar("cutoff_mv", m.cutoff_mv, LIMIT_CUTOFF);
    scalar("system_load_ma", m.system_load_ma, LIMIT_SYSTEM_LOAD);
    scalar("tau_ms", m.tau_ms, LIMIT_TAU);
    scalar("tau2_ms", m.tau2_ms, LIMIT_TAU2);
    scalar("charge_mv", m.charge_mv, LIMIT_CHARGE);
    scalar("heat_capacity_j_per_k", m.heat_capacity_j_per_k, LIMIT_HEAT_CAPACITY);
    scalar("thermal_resistance_k_per_w", m.thermal_resistance_k_per_w, LIMIT_THERMAL_RESISTANCE);
    {
        std::string q = range_problem("resistance_scale", m.resistance_scale, LIMIT_RESISTANCE_SCALE);
        if (q.empty())
            q = range_problem("capacity_scale", m.capacity_scale, LIMIT_CAPACITY_SCALE);
        if (!q.empty())
            out.push_back({"", 0, "[ageing] " + q});
    }

    check_table(m.ocv, "ocv", &battery_ocv_point::soc_percent, "soc_percent", LIMIT_SOC, &battery_ocv_point::ocv_mv,
                "ocv_mv", LIMIT_OCV, &out);
    for (std::size_t k = 1; k < m.ocv.size(); ++k)
        if (m.ocv[k].ocv_mv < m.ocv[k - 1].ocv_mv)
            out.push_back({"", 0, "[ocv] ocv_mv " + number_text(m.ocv[k].ocv_mv) + " falls below " +
                                      number_text(m.ocv[k - 1].ocv_mv) + " as the charge rises"});
    check_table(m.r0, "r0", &battery_resistance_point::temp_c, "temp_c", LIMIT_TEMP,
                &battery_resistance_point::r_mohm, "r0_mohm", LIMIT_RESISTANCE, &out);
    check_table(m.r1, "r1", &battery_resistance_point::temp_c, "temp_c", LIMIT_TEMP,
                &battery_resistance_point::r_mohm, "r1_mohm", LIMIT_RESISTANCE, &out);
    if (!m.r2.empty()) // empty: no second branch
        check_table(m.r2, "r2", &battery_resistance_point::temp_c, "temp_c", LIMIT_TEMP,
                    &battery_resistance_point::r_mohm, "r2_mohm", LIMIT_RESISTANCE, &out);
    check_table(m.driver_efficiency, "driver_efficiency", &battery_efficiency_point::led_ma, "led_ma", LIMIT_LED,
                &battery_efficiency_point::efficiency_percent, "efficiency_percent", LIMIT_EFFICIENCY, &out);

    const battery_vf_table& vf = m.led_vf;
    check_list(vf.temps_c, "led_vf", "temps_c", LIMIT_TEMP, &out);
    check_list(vf.led_ma, "led_vf", "led_ma", LIMIT_LED, &out);
    if (vf.vf_mv.size() != vf.led_ma.size())
        out.push_back({"", 0, "[led_vf] has " + std::to_string(vf.vf_mv.size()) + " rows of forward voltages for " +
                                  std::to_string(vf.led_ma.size()) + " currents"});
    for (std::size_t r = 0; r < vf.vf_mv.size(); ++r) {
        if (vf.vf_mv[r].size() != vf.temps_c.size())
            out.push_back({"", 0, "[led_vf] row " + std::to_string(r + 1) + " has " +
                                      std::to_string(vf.vf_mv[r].size()) + " forward voltages for " +
                                      std::to_string(vf.temps_c.size()) + " temperatures"});
        for (double v : vf.vf_mv[r]) {
            p = range_problem("vf_mv", v, LIMIT_VF);
            if (!p.empty())
                out.push_back({"", 0, "[led_vf] " + p});
        }
    }
    return out;
}

// --- The tables -------------------------------------------------------------------------

double battery_ocv_mv(const battery_model& m, double soc_percent)
{
    return table_at(m.ocv, &battery_ocv_point::soc_percent, &battery_ocv_point::ocv_mv, soc_percent);
}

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
    if (m.r2.empty())
        return 0;
    return m.resistance_scale *
           table_at(m.r2, &battery_resistance_point::temp_c, &battery_resistance_point::r_mohm, temp_c);
}

double battery_capacity_mah(const battery_model& m)
{
    return m.capacity_mah * m.capacity_scale;
}

unsigned battery_held(const battery_model& m, double soc_percent, double temp_c, uint64_t led_current_ua)
{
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
    if (led_current_ua > 0) {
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
    return table_at(m.driver_efficiency, &battery_efficiency_point::led_ma,
                    &battery_efficiency_point::efficiency_percent, led_ma);
}

double battery_led_vf_mv(const battery_model& m, double led_ma, double temp_c)
{
    const battery_vf_table& t = m.led_vf;
    if (t.led_ma.empty() || t.temps_c.empty() || t.vf_mv.size() != t.led_ma.size() || std::isnan(led_ma) ||
        std::isnan(temp_c))
        return std::numeric_limits<double>::quiet_NaN();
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

double battery_led_input_mw(const battery_model& m, uint64_t led_current_ua, double temp_c)
{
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
    r.ocv_mv = battery_ocv_mv(m, soc_percent);
    r.r0_mohm = battery_r0_mohm(m, temp_c);
    r.r1_mohm = battery_r1_mohm(m, temp_c);
    r.r2_mohm = battery_r2_mohm(m, temp_c);
    r.held = battery_held(m, soc_percent, temp_c, 0);
    // mA * mOhm = uV; / 1000 = mV.
    r.terminal_mv = r.ocv_mv - m.system_load_ma * (r.r0_mohm + r.r1_mohm + r.r2_mohm) / 1000;
    r.usable = std::isfinite(r.terminal_mv) && r.terminal_mv > 0 && std::isfinite(temp_c) &&
               std::fabs(temp_c) < 1e6 && std::isfinite(m.system_load_ma) && std::fabs(m.system_load_ma) < 1e9;
    if (!r.usable)
        return r;
    r.voltage_now_uv = std::llround(r.terminal_mv * 1000);
    r.current_now_ua = -std::llround(m.system_load_ma * 1000);
    r.temp_tenths = std::llround(temp_c * 10);
    return r;
}

// --- Battery files ------------------------------------------------------------------------------

namespace {

// Values a file gives that are in range but read as a slip of the unit or
// run against the physics of their key: warnings, with their lines.
std::vector<battery_error> file_warnings(const loader& L)
{
    std::vector<battery_error> out;
    const battery_model& m = L.model;
    auto line_of = [&](const char* section, const char* key) {
        auto it = L.key_lines.find(std::string(section) + "\n" + key);
        return it == L.key_lines.end() ? 0 : it->second;
    };
    auto row_line = [&](section_id id, std::size_t k) {
        return k < L.row_lines[id].size() ? L.row_lines[id][k] : 0;
    };
    auto warn = [&](int line, const std::string& reason) {
        if (line > 0)
            out.push_back({L.file, line, reason});
    };

    // The phone's own load while the camera runs is tens of milliamperes
    // at the very least.
    if (m.system_load_ma > 0 && m.system_load_ma < 10)
        warn(line_of("battery", "system_load_ma"),
             "system_load_ma = " + number_text(m.system_load_ma) + " mA is less than a running phone draws; in amperes? " +
                 number_text(m.system_load_ma) + " A is " + number_text(m.system_load_ma * 1000) + " mA");
    // A cell that powers a phone gives its own load for more than half an hour.
    if (m.system_load_ma > 2 * m.capacity_mah)
        warn(line_of("battery", "capacity_mah"),
             "capacity_mah = " + number_text(m.capacity_mah) + " mAh is less than half the phone's own load of " +
                 number_text(m.system_load_ma) + " mA; in ampere-hours? " + number_text(m.capacity_mah) + " Ah is " +
                 number_text(m.capacity_mah * 1000) + " mAh");
    // The second branch is the slow one.
    if (!m.r2.empty() && m.tau2_ms < m.tau_ms)
        warn(line_of("battery", "tau2_ms"),
             "tau2_ms = " + number_text(m.tau2_ms) + " ms is shorter than tau_ms = " + number_text(m.tau_ms) +
                 " ms, and the second branch is the slow one; in seconds? " + number_text(m.tau2_ms) + " s is " +
                 number_text(m.tau2_ms * 1000) + " ms");

    // Resistances: a lithium-ion cell's resistance times its capacity is
    // some tens to hundreds of milliohm-ampere-hours; under 5 the value
    // reads as ohms. They fall as the cell warms.
    struct resistance_table {
        section_id id;
        const char* key;
        const std::vector<battery_resistance_point>* points;
    };
    const resistance_table tables[] = {{SEC_R0, "r0_mohm", &m.r0}, {SEC_R1, "r1_mohm", &m.r1}, {SEC_R2, "r2_mohm", &m.r2}};
    for (const resistance_table& t : tables) {
        if (L.section_line[t.id] == 0)
            continue;
        const std::vector<battery_resistance_point>& r = *t.points;
        for (std::size_t k = 0; k < r.size(); ++k) {
            if (r[k].r_mohm > 0 && r[k].r_mohm * m.capacity_mah / 1000 < 5)
                warn(row_line(t.id, k), std::string(t.key) + " = " + number_text(r[k].r_mohm) + " at " +
                                            number_text(r[k].temp_c) + " C is far below a " +
                                            number_text(m.capacity_mah) + " mAh cell's; in ohms? " +
                                            number_text(r[k].r_mohm) + " Ohm is " +
                                            number_text(r[k].r_mohm * 1000) + " mOhm");
            if (k > 0 && r[k].r_mohm > r[k - 1].r_mohm)
                warn(row_line(t.id, k), std::string(t.key) + " rises from " + number_text(r[k - 1].r_mohm) + " at " +
                                            number_text(r[k - 1].temp_c) + " C to " + number_text(r[k].r_mohm) +
                                            " at " + number_text(r[k].temp_c) +
                                            " C, and a cell's resistance falls as it warms");
        }
    }

    // The state of charge is in percent.
    if (L.section_line[SEC_OCV] != 0 && !m.ocv.empty() && m.ocv.back().soc_percent <= 1)
        warn(row_line(SEC_OCV, m.ocv.size() - 1),
             "soc_percent reaches only " + number_text(m.ocv.back().soc_percent) + "; fractions? " +
                 number_text(m.ocv.back().soc_percent) + " is " + number_text(m.ocv.back().soc_percent * 100) + " %");

    // The efficiency is a percentage; 1 % reads as the fraction 1.
    if (L.section_line[SEC_EFFICIENCY] != 0)
        for (std::size_t k = 0; k < m.driver_efficiency.size(); ++k)
            if (m.driver_efficiency[k].efficiency_percent <= 1)
                warn(row_line(SEC_EFFICIENCY, k),
                     "efficiency_percent = " + number_text(m.driver_efficiency[k].efficiency_percent) +
                         " %; the key is a percentage: as a fraction, " +
                         number_text(m.driver_efficiency[k].efficiency_percent) + " is " +
                         number_text(m.driver_efficiency[k].efficiency_percent * 100) + " %");

    // LED currents reach a flash's hundreds of milliamperes.
    auto led_currents = [&](section_id id, double largest, std::size_t rows) {
        if (L.section_line[id] != 0 && rows > 0 && largest <= 10)
            warn(row_line(id, rows - 1), "led_ma reaches only " + number_text(largest) + " mA; in amperes? " +
                                             number_text(largest) + " A is " + number_text(largest * 1000) + " mA");
    };
    if (!m.driver_efficiency.empty())
        led_currents(SEC_EFFICIENCY, m.driver_efficiency.back().led_ma, m.driver_efficiency.size());
    if (!m.led_vf.led_ma.empty())
        led_currents(SEC_LED_VF, m.led_vf.led_ma.back(), m.led_vf.led_ma.size());

    // A diode's forward voltage rises with its current and falls as it warms.
    if (L.section_line[SEC_LED_VF] != 0) {
        const battery_vf_table& vf = m.led_vf;
        for (std::size_t r = 0; r < vf.vf_mv.size(); ++r)
            for (std::size_t c = 0; c < vf.vf_mv[r].size(); ++c) {
                if (r > 0 && c < vf.vf_mv[r - 1].size() && vf.vf_mv[r][c] < vf.vf_mv[r - 1][c])
                    warn(row_line(SEC_LED_VF, r),
                         "vf_mv falls from " + number_text(vf.vf_mv[r - 1][c]) + " at " + number_text(vf.led_ma[r - 1]) +
                             " mA to " + number_text(vf.vf_mv[r][c]) + " at " + number_text(vf.led_ma[r]) + " mA (" +
                             number_text(vf.temps_c[c]) + " C), and an LED's forward voltage rises with its current");
                if (c > 0 && vf.vf_mv[r][c] > vf.vf_mv[r][c - 1])
                    warn(row_line(SEC_LED_VF, r),
                         "vf_mv rises from " + number_text(vf.vf_mv[r][c - 1]) + " at " + number_text(vf.temps_c[c - 1]) +
                             " C to " + number_text(vf.vf_mv[r][c]) + " at " + number_text(vf.temps_c[c]) + " C (" +
                             number_text(vf.led_ma[r]) + " mA), and an LED's forward voltage falls as it warms");
            }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const battery_error& a, const battery_error& b) { return a.line < b.line; });
    return out;
}

// A path's last part: the name a battery file without one is called by.
std::string file_name_of(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

} // namespace

bool battery_load_text(const std::string& text, const std::string& file, battery_model* model,
                       std::vector<battery_error>* errors, std::vector<battery_error>* warnings)
{
    std::vector<battery_error> discard;
    if (errors == nullptr)
        errors = &discard;
    if (model == nullptr)
        return false;
    const std::size_t first_error = errors->size();
    if (text.size() > BATTERY_FILE_MAX_BYTES) {
        errors->push_back({file, 0, "larger than " + std::to_string(BATTERY_FILE_MAX_BYTES) + " bytes"});
        return false;
    }
    // Text checks first: inih must see whole lines of text.
    int line = 1;
    std::size_t start = 0;
    bool text_ok = true;
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k < text.size() && text[k] == '\0') {
            add_error(errors, {file, line, "holds a NUL byte: not a text file"});
            text_ok = false;
            break;
        }
        if (k == text.size() || text[k] == '\n') {
            std::size_t len = k - start;
            if (len > 0 && text[k - 1] == '\r')
                --len;
            if (len > BATTERY_LINE_MAX_CHARS)
                add_error(errors, {file, line, "the line is longer than " + std::to_string(BATTERY_LINE_MAX_CHARS) +
                                                   " characters"});
            if (len > BATTERY_LINE_MAX_CHARS)
                text_ok = false;
            ++line;
            start = k + 1;
        }
    }
    if (!text_ok)
        return false;

    loader L;
    L.file = file;
    L.text = &text;
    L.model = battery_default_model();
    const int rc = ini_parse_stream(read_line, &L, on_key, &L);

    // Lines inih did not take: neither blank, a comment, a section header
    // nor a key = value pair.
    for (std::size_t k = 0; k < L.kinds.size(); ++k) {
        const int n = static_cast<int>(k + 1);
        if (L.kinds[k] == LINE_BAD_SECTION)
            fail(&L, n, "a section header without its closing ]");
        else if (L.kinds[k] == LINE_OTHER && !L.handled[k])
            fail(&L, n, "neither a [section] header nor a key = value line");
        else if (L.kinds[k] == LINE_COLON)
            fail(&L, n, "not a key = value line: a ':' does not separate a key from its value; write key = value");
    }
    if (rc > 0) {
        bool reported = false;
        for (const battery_error& e : L.errors)
            reported = reported || e.line == rc;
        if (!reported)
            fail(&L, rc, "not a [section] header or a key = value line");
    } else if (rc < 0) {
        fail(&L, 0, "the INI reader failed");
    }

    check_count(&L, SEC_OCV, L.ocv.size(), "point", "points");
    check_count(&L, SEC_R0, L.r0.size(), "point", "points");
    check_count(&L, SEC_R1, L.r1.size(), "point", "points");
    check_count(&L, SEC_R2, L.r2.size(), "point", "points");
    check_count(&L, SEC_EFFICIENCY, L.efficiency.size(), "point", "points");
    check_count(&L, SEC_LED_VF, L.vf.temps_c.size(), "temperature in temps_c", "temperatures in temps_c");
    check_count(&L, SEC_LED_VF, L.vf.led_ma.size(), "row", "rows");

    if (L.section_line[SEC_OCV])
        L.model.ocv = L.ocv;
    if (L.section_line[SEC_R0])
        L.model.r0 = L.r0;
    if (L.section_line[SEC_R1])
        L.model.r1 = L.r1;
    // A file that describes the first branch and not the second has one
    // branch, as files written before the second branch do.
    if (L.section_line[SEC_R2])
        L.model.r2 = L.r2;
    else if (L.section_line[SEC_R1])
        L.model.r2.clear();
    if (L.section_line[SEC_EFFICIENCY])
        L.model.driver_efficiency = L.efficiency;
    if (L.section_line[SEC_LED_VF])
        L.model.led_vf = L.vf;
    if (L.errors.empty())
        for (const battery_error& e : battery_check(L.model))
            fail(&L, 0, e.reason);

    // In the file's order; whole-file problems last.
    std::stable_sort(L.errors.begin(), L.errors.end(), [](const battery_error& a, const battery_error& b) {
        auto key = [](const battery_error& e) { return e.line > 0 ? e.line : std::numeric_limits<int>::max(); };
        return key(a) < key(b);
    });
    for (const battery_error& e : L.errors)
        add_error(errors, e);
    if (errors->size() > first_error)
        return false;
    if (warnings != nullptr)
        for (const battery_error& w : file_warnings(L))
            add_error(warnings, w);
    // Called by its file's name unless it gives its own.
    if (L.key_lines.find("battery\nname") == L.key_lines.end()) {
        std::string name = file_name_of(file);
        if (name.size() > 100)
            name.resize(100);
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ';')
                c = '_';
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        while (!name.empty() && name.front() == ' ')
            name.erase(0, 1);
        L.model.name = name.empty() ? "battery file" : name;
    }
    *model = L.model;
    return true;
}

bool battery_load_file(const std::string& path, battery_model* model, std::vector<battery_error>* errors,
                       std::vector<battery_error>* warnings)
{
    std::vector<battery_error> discard;
    if (errors == nullptr)
        errors = &discard;
    file_read_result f = file_read(path, BATTERY_FILE_MAX_BYTES);
    std::string why;
    switch (f.problem) {
    case file_problem::none: break;
    case file_problem::cannot_open:
    case file_problem::link: why = std::string("cannot open: ") + std::strerror(f.error); break;
    case file_problem::cannot_stat:
    case file_problem::cannot_read: why = std::string("cannot read: ") + std::strerror(f.error); break;
    case file_problem::folder: why = "not a regular file (a directory)"; break;
    case file_problem::not_regular: why = "not a regular file (a device, pipe or socket)"; break;
    case file_problem::too_large: why = "larger than " + std::to_string(BATTERY_FILE_MAX_BYTES) + " bytes"; break;
    }
    if (f.problem != file_problem::none) {
        errors->push_back({path, 0, why});
        return false;
    }
    return battery_load_text(f.bytes, path, model, errors, warnings);
}

std::string battery_write_ini(const battery_model& m)
{
    std::string s;
    auto line = [&](const std::string& l) { s += l + "\n"; };
    line("# " + (m.name.empty() ? std::string("battery model") : m.name));
    line("[battery]");
    line("name = " + m.name);
    line("capacity_mah = " + number_text(m.capacity_mah));
    line("cutoff_mv = " + number_text(m.cutoff_mv));
    line("system_load_ma = " + number_text(m.system_load_ma));
    line("tau_ms = " + number_text(m.tau_ms));
    line("tau2_ms = " + number_text(m.tau2_ms));
    line("charge_mv = " + number_text(m.charge_mv));
    line("heat_capacity_j_per_k = " + number_text(m.heat_capacity_j_per_k));
    line("thermal_resistance_k_per_w = " + number_text(m.thermal_resistance_k_per_w));
    line("");
    line("# Open-circuit voltage by state of charge: soc_percent = ocv_mv");
    line("[ocv]");
    for (const battery_ocv_point& q : m.ocv)
        line(number_text(q.soc_percent) + " = " + number_text(q.ocv_mv));
    line("");
    line("# Ohmic resistance by temperature: temp_c = r0_mohm");
    line("[r0]");
    for (const battery_resistance_point& q : m.r0)
        line(number_text(q.temp_c) + " = " + number_text(q.r_mohm));
    line("");
    line("# Resistance of the first RC branch by temperature: temp_c = r1_mohm");
    line("[r1]");
    for (const battery_resistance_point& q : m.r1)
        line(number_text(q.temp_c) + " = " + number_text(q.r_mohm));
    if (!m.r2.empty()) { // without it the file has one branch
        line("");
        line("# Resistance of the second RC branch by temperature: temp_c = r2_mohm");
        line("[r2]");
        for (const battery_resistance_point& q : m.r2)
            line(number_text(q.temp_c) + " = " + number_text(q.r_mohm));
    }
    line("");
    line("# LED forward voltage: led_ma = vf_mv at each temperature of temps_c");
    line("[led_vf]");
    std::string temps = "temps_c =";
    for (double t : m.led_vf.temps_c)
        temps += " " + number_text(t);
    line(temps);
    for (std::size_t r = 0; r < m.led_vf.led_ma.size(); ++r) {
        std::string row = number_text(m.led_vf.led_ma[r]) + " =";
        if (r < m.led_vf.vf_mv.size())
            for (double v : m.led_vf.vf_mv[r])
                row += " " + number_text(v);
        line(row);
    }
    line("");
    line("# Driver efficiency by LED current: led_ma = efficiency_percent");
    line("[driver_efficiency]");
    for (const battery_efficiency_point& q : m.driver_efficiency)
        line(number_text(q.led_ma) + " = " + number_text(q.efficiency_percent));
    line("");
    line("# Ageing: the new cell's resistances and capacity times these");
    line("[ageing]");
    line("resistance_scale = " + number_text(m.resistance_scale));
    line("capacity_scale = " + number_text(m.capacity_scale));
    return s;
}

bool battery_equal(const battery_model& a, const battery_model& b)
{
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
