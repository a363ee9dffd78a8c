/*
 * Works out a battery's state of charge from three figures the phone reports, then reports what a
 * light of a given current and duration would do to that battery. A model comes first, from
 * battery_option_load, because battery_state_of_phone needs its resistances and voltage table to
 * turn the readings into a state. battery_report_light simulates from that state and does not look
 * at its error field, so a caller has to check it beforehand. Failures travel as text, and an
 * empty string means success.
 */
#include "analysis/battery_phone.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <glintbeacon_constants.h>

#include "phone/phone.h"

namespace {

// One battery file: of the simulated phone at root, or of the device.
std::optional<std::string> read_battery_file(const std::string& root, const char* path, std::string* why)
{
    // An empty root selects the device's own files, opened at their absolute paths; otherwise
    // phone_read resolves the path under the simulated phone.
    if (!root.empty())
        return phone_read(root, path, why);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's number: an optional sign and digits, then nothing but white space.
std::optional<int64_t> file_number(const std::string& text)
{
    // Trailing newlines, carriage returns and spaces are cut by moving end back, so "-300000\n"
    // gives -300000, while a space in front or between digits makes the text no number.
    std::size_t i = 0;
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' '))
        --end;
    bool negative = false;
    if (i < end && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    // The first test rejects empty text and a lone sign. The second allows at most 18 digits after
    // the sign, leading zeros included: 999999999999999999 fits in int64_t, so the multiplication
    // below cannot overflow.
    if (i == end || end - i > 18)
        return std::nullopt;
    int64_t v = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

} // namespace

// Keeps one decimal for the JSON figures, so 3712.46 becomes 3712.5; halves round away from zero.
double battery_round(double x)
{
    return std::round(x * 10) / 10;
}

// Fills *model from the built-in default or from the file named by option. On failure the returned
// text lists each error the loader gave on its own indented line.
std::string battery_option_load(const std::string& option, battery_model* model)
{
    if (option == BATTERY_OPTION_DEFAULT) {
        *model = battery_default_model();
        return "";
    }
    std::vector<battery_error> errors;
    if (battery_load_file(option, model, &errors))
        return "";
    std::string text = "the battery file cannot be used:";
    for (const battery_error& e : errors)
        text += "\n  " + battery_error_text(e);
    return text;
}

// Inverts the model's voltage table by linear interpolation. The table must have at least one row
// and its voltages must not fall from row to row. A voltage strictly beyond either end is held at
// that end's state of charge and sets *outside; one exactly on an end does not.
double battery_soc_at_ocv(const battery_model& model, double ocv_mv, bool* outside)
{
    const std::vector<battery_ocv_point>& t = model.ocv;
    *outside = false;
    if (ocv_mv < t.front().ocv_mv) {
        *outside = true;
        return t.front().soc_percent;
    }
    if (ocv_mv > t.back().ocv_mv) {
        *outside = true;
        return t.back().soc_percent;
    }
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        const battery_ocv_point& a = t[i];
        const battery_ocv_point& b = t[i + 1];
        // The first segment whose upper voltage reaches ocv_mv is the one used; the end checks
        // above ensure that it is not below the segment's start.
        if (ocv_mv > b.ocv_mv)
            continue;
        // Two rows of equal voltage would make the division below one by zero, so the first row's
        // figure is taken.
        if (b.ocv_mv == a.ocv_mv)
            return a.soc_percent;
        // With rows of 50 % at 3800 mV and 60 % at 3900 mV, 3840 mV gives 50 + 40 * 10 / 100 = 54
        // %.
        return a.soc_percent + (ocv_mv - a.ocv_mv) * (b.soc_percent - a.soc_percent) / (b.ocv_mv - a.ocv_mv);
    }
    // A table of one row gets here when ocv_mv equals its only voltage, as the loop then has no
    // segment to try.
    return t.back().soc_percent;
}

// Reads voltage, current and temperature in that order and stops at the first that is unreadable
// or not a number. The state returned then has error set, and its derived figures have not been
// computed.
phone_battery_state battery_state_of_phone(const battery_model& model, const std::string& root)
{
    phone_battery_state s;
    struct wanted {
        const char* path;
        int64_t* value;
    };
    const wanted files[] = {{FLASHLEDCALC_BATTERY_VOLTAGE_PATH, &s.voltage_uv},
                            {FLASHLEDCALC_BATTERY_CURRENT_PATH, &s.current_ua},
                            {FLASHLEDCALC_BATTERY_TEMP_PATH, &s.temp_tenths}};
    for (const wanted& w : files) {
        std::string why;
        std::optional<std::string> text = read_battery_file(root, w.path, &why);
        if (!text) {
            s.error = std::string("the battery state cannot be read: ") + w.path + ": " + why;
            return s;
        }
        std::optional<int64_t> v = file_number(*text);
        if (!v) {
            s.error = std::string("the battery state cannot be read: ") + w.path + " holds \"" + printable(*text) +
                      "\", not a whole number";
            return s;
        }
        *w.value = *v;
    }
    s.temp_c = static_cast<double>(s.temp_tenths) / 10;
    // A negative current_now means current out of the battery, so the sign is turned: -300000 uA
    // becomes 300 mA out, and charging gives a negative out_ma.
    double out_ma = -static_cast<double>(s.current_ua) / 1000;
    // All three resistances count in full, which takes the present current as having settled
    // across them.
    double path_mohm =
        battery_r0_mohm(model, s.temp_c) + battery_r1_mohm(model, s.temp_c) + battery_r2_mohm(model, s.temp_c);
    // Adds back the drop the current causes. 3700 mV at 300 mA out through 200 mOhm gives 3700 +
    // 300 * 200 / 1000 = 3760 mV; while charging, the result lies below voltage_now instead.
    s.ocv_mv = static_cast<double>(s.voltage_uv) / 1000 + out_ma * path_mohm / 1000;
    s.soc_percent = battery_soc_at_ocv(model, s.ocv_mv, &s.soc_outside);
    return s;
}

// Both the simulation and the safe-current search run before anything is added to the report, so
// an error return leaves r and *values untouched. A trace_rows of zero or less leaves out the
// trace.
std::string battery_report_light(report& r, const battery_model& model, const phone_battery_state& state,
                                 uint64_t current_ua, double duration_ms, int trace_rows, json* values)
{
    battery_pulse pulse;
    pulse.soc_percent = state.soc_percent;
    pulse.temp_c = state.temp_c;
    pulse.duration_ms = duration_ms;
    pulse.led_current_ua = current_ua;
    battery_sim_options options;
    // The step spreads the rows over the light: 100 ms in 10 rows gives one every 10 ms.
    if (trace_rows > 0)
        options.trace_step_ms = duration_ms / trace_rows;
    battery_pulse_result p = battery_simulate(model, pulse, options);
    if (!p.error.empty())
        return "the light cannot be simulated: " + p.error;
    // The search gets the same charge, temperature and duration as the pulse above, so its result
    // can be compared directly with current_ua.
    battery_safe_result safe = battery_safe_current(model, state.soc_percent, state.temp_c, duration_ms);
    if (!safe.error.empty())
        return "the safe current cannot be found: " + safe.error;

    json v = json::object();
    v["model"] = model.name;
    v["cutoff_mv"] = model.cutoff_mv;
    v["system_load_ma"] = model.system_load_ma;
    v["state"] = {{"voltage_now_uv", state.voltage_uv},
                  {"current_now_ua", state.current_ua},
                  {"temp_tenths", state.temp_tenths},
                  {"temp_c", state.temp_c},
                  {"ocv_mv", battery_round(state.ocv_mv)},
                  {"soc_percent", battery_round(state.soc_percent)},
                  {"soc_outside", state.soc_outside}};
    v["led_current_ua"] = current_ua;
    v["duration_ms"] = duration_ms;
    v["rest_mv"] = battery_round(p.rest_mv);
    v["v_min_mv"] = battery_round(p.v_min_mv);
    v["t_min_ms"] = battery_round(p.t_min_ms);
    v["margin_mv"] = battery_round(p.margin_mv);
    v["browns_out"] = p.browns_out;
    v["collapsed"] = p.collapsed;
    v["peak_battery_ma"] = battery_round(p.peak_battery_ma);
    v["safe_ua"] = safe.led_current_ua;
    v["safe_none"] = safe.none;
    v["safe_at_limit"] = safe.at_limit;
    // Kept to three decimals: 1000000 uA against a safe 1500000 uA gives 0.667. A safe current of
    // zero gives null, since there is nothing to divide by.
    v["ratio"] = safe.led_current_ua > 0 ? json(std::round(1000.0 * static_cast<double>(current_ua) /
                                                            static_cast<double>(safe.led_current_ua)) / 1000)
                                         : json(nullptr);

    add_row(r, "battery model", model.name);
    add_row(r, "battery state",
            "SoC " + fixed_text(state.soc_percent) + " %" + (state.soc_outside ? " (held at the table's end)" : "") +
                ", " + fixed_text(state.temp_c) + " C: open-circuit " + fixed_text(state.ocv_mv) + " mV behind voltage_now " +
                fixed_text(static_cast<double>(state.voltage_uv) / 1000) + " mV at " +
                fixed_text(-static_cast<double>(state.current_ua) / 1000) + " mA out");
    std::string sim = "V_min " + fixed_text(p.v_min_mv) + " mV at " + fixed_text(p.t_min_ms) + " ms of " +
                      fixed_text(duration_ms, 0) + " ms, from " + fixed_text(p.rest_mv) + " mV at rest (phone load " +
                      fixed_text(model.system_load_ma, 0) + " mA)";
    // After a collapse this sentence replaces the minimum-voltage one in the text; the JSON still
    // carries v_min_mv, with collapsed beside it.
    if (p.collapsed)
        sim = "the supply collapses at " + fixed_text(p.collapse_ms) + " ms: no terminal voltage supplies the load";
    add_row(r, "simulated", sim);
    add_row(r, "margin", fixed_text(p.margin_mv) + " mV to the cutoff of " + fixed_text(model.cutoff_mv, 0) + " mV" +
                             (p.browns_out ? ": this light browns the phone out" : ""));
    std::string safe_text;
    if (safe.none)
        safe_text = "none: even the phone's own load holds the battery below the cutoff";
    else
        safe_text = (safe.at_limit ? "at least " : "") + ma_text_u(safe.led_current_ua) + "; this current is " +
                    fixed_text(100.0 * static_cast<double>(current_ua) / static_cast<double>(safe.led_current_ua)) +
                    " % of it";
    add_row(r, "safe current", safe_text);

    if (trace_rows > 0) {
        json trace = json::array();
        r.lines.push_back("simulated terminal voltage over the light:");
        r.lines.push_back("      t (ms)    V (mV)    I_batt (mA)");
        for (const battery_trace_point& t : p.trace) {
            // The JSON rows are rounded like the other figures, while the cutoff mark in the text
            // compares the unrounded voltage: a row just under the cutoff can be marked though it
            // prints as equal to it.
            trace.push_back({{"t_ms", battery_round(t.t_ms)},
                             {"v_term_mv", battery_round(t.v_term_mv)},
                             {"i_batt_ma", battery_round(t.i_batt_ma)}});
            char line[128];
            std::snprintf(line, sizeof line, "  %10.1f %9.1f %14.1f%s", t.t_ms, t.v_term_mv, t.i_batt_ma,
                          t.v_term_mv < model.cutoff_mv ? "   below the cutoff" : "");
            r.lines.push_back(line);
        }
        char line[160];
        std::snprintf(line, sizeof line, "  minimum %.1f mV at %.1f ms; cutoff %.0f mV", p.v_min_mv, p.t_min_ms,
                      model.cutoff_mv);
        r.lines.push_back(line);
        // The trace key exists only when rows were asked for, so readers of the JSON must allow
        // for its absence.
        v["trace"] = std::move(trace);
    }
    *values = std::move(v);
    return "";
}
