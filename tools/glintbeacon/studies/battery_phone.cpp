/*
 * Links the battery model to a phone's real or simulated battery. A model is loaded from the
 * option first. The phone's voltage, current and temperature files then give a terminal reading,
 * which is corrected for the drop across the model's resistances to an open-circuit voltage and
 * looked up in the OCV table for a charge. That state feeds the pulse simulation and the
 * safe-current search. Failures travel as text, in a returned string, an error field or *why, so
 * callers test for an empty string before using the results.
 */
#include "studies/battery_phone.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <glintbeacon_constants.h>

#include "base/escape.h"
#include "phone/phone.h"
#include "render/report.h"

namespace {

// One battery file: of the simulated phone at root, or of the device.
std::optional<std::string> read_battery_file(const std::string& root, const char* path, std::string* why)
{
    if (!root.empty())
        return phone_read(root, path, why);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    // An empty file comes back as "", not as nullopt; file_number then refuses it.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's number: an optional sign and digits, then nothing but white space.
std::optional<int64_t> file_number(const std::string& text)
{
    std::size_t i = 0;
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' '))
        --end;
    bool negative = false;
    if (i < end && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    // A lone sign or empty text has no digits left. At most 18 digits keeps the value below 10^18,
    // well inside int64_t, so neither the loop nor the negation can overflow.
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

double battery_round(double x)
{
    // Halves go away from zero: 2.25 becomes 22.5, then 23, then 2.3, and -2.25 becomes -2.3.
    return std::round(x * 10) / 10;
}

std::string battery_safe_unknown_text(const battery_safe_result& safe)
{
    char text[256];
    // The lower power belongs to the current one search step above power_from_ua, so the second
    // current is derived here. snprintf cuts a text that outgrows the buffer instead of
    // overrunning it.
    std::snprintf(text, sizeof text,
                  "the model's driver draws %.1f mW at %.1f mA and less, %.1f mW, at %.1f mA: the search for the "
                  "safe current takes the power to rise with the LED current, so it finds no bound",
                  safe.power_from_mw, static_cast<double>(safe.power_from_ua) / 1000, safe.power_to_mw,
                  static_cast<double>(safe.power_from_ua + BATTERY_SAFE_RESOLUTION_UA) / 1000);
    return text;
}

std::string battery_option_load(const std::string& option, battery_model* model,
                                std::vector<std::string>* warnings)
{
    if (option == BATTERY_OPTION_DEFAULT) {
        *model = battery_default_model();
        return "";
    }
    std::vector<battery_error> errors, slips;
    // Slips are passed on only when the file loads; after a failure only the errors are reported.
    if (battery_load_file(option, model, &errors, &slips)) {
        for (const battery_error& w : slips)
            warnings->push_back(battery_error_text(w));
        return "";
    }
    std::string text = "the battery file cannot be used:";
    for (const battery_error& e : errors)
        text += "\n  " + battery_error_text(e);
    return text;
}

// The span is the overlap of the tables: the highest first temperature and the lowest last one,
// which relies on non-empty tables sorted by rising temperature. Tables of -20 to 60 C and 0 to 45
// C give 0 to 45 C.
void battery_temp_span(const battery_model& m, double* lo, double* hi)
{
    *lo = std::max({m.r0.front().temp_c, m.r1.front().temp_c, m.led_vf.temps_c.front()});
    *hi = std::min({m.r0.back().temp_c, m.r1.back().temp_c, m.led_vf.temps_c.back()});
    // r2 is optional, and front() or back() on an empty vector is undefined.
    if (!m.r2.empty()) {
        *lo = std::max(*lo, m.r2.front().temp_c);
        *hi = std::min(*hi, m.r2.back().temp_c);
    }
}

std::string battery_held_note(const battery_model& model, unsigned held, double temp_c)
{
    if (held == 0)
        return "";
    std::string text = "the battery model's tables do not reach this light: " + battery_held_text(held) +
                       " held at their ends, not extrapolated";
    if ((held & BATTERY_HELD_TEMPERATURE) != 0) {
        double lo = 0, hi = 0;
        battery_temp_span(model, &lo, &hi);
        // The span is an overlap, so a held temperature lies below lo or above hi; whatever is not
        // cold is taken as too warm.
        bool cold = temp_c < lo;
        text += "; " + fixed_text(temp_c, 1) + " C lies beyond the " + fixed_text(lo, 0) + " to " +
                fixed_text(hi, 0) + " C they cover, so it is simulated with the figures of their " +
                (cold ? "coldest" : "warmest") + " rows, " + fixed_text(cold ? lo : hi, 0) + " C" +
                (cold ? ", which is optimistic: a colder cell's resistances are higher" : "");
    }
    return text;
}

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
    // Needs voltages that never fall along the table. The first segment whose upper end reaches
    // ocv_mv is the one that holds it.
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        const battery_ocv_point& a = t[i];
        const battery_ocv_point& b = t[i + 1];
        if (ocv_mv > b.ocv_mv)
            continue;
        // Avoids a division by zero. In a sorted table this happens only when the table starts
        // flat: a later flat stretch is caught by the segment leading up to it, which already
        // gives its lowest charge.
        if (b.ocv_mv == a.ocv_mv)
            return a.soc_percent;
        // Between 3700 mV at 40 % and 3800 mV at 60 %, 3750 mV gives 40 + 50 * 20 / 100 = 50 %.
        return a.soc_percent + (ocv_mv - a.ocv_mv) * (b.soc_percent - a.soc_percent) / (b.ocv_mv - a.ocv_mv);
    }
    // A one-point table has no segments, so a voltage equal to its point ends up here.
    return t.back().soc_percent;
}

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
    // The first file that fails ends the read with s.error set; the derived fields then keep their
    // zero defaults and say nothing about the battery.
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
    // The status only checks the current's sign: a phone without one is read all the same.
    std::string why;
    if (std::optional<std::string> status = read_battery_file(root, FLASHLEDCALC_BATTERY_STATUS_PATH, &why)) {
        s.status = status->substr(0, status->find_first_of("\r\n"));
        // Any other status, "Full" for instance, is not checked, and a current of zero never
        // conflicts. A conflict is only reported: the current is used below with its sign
        // unchanged.
        bool discharging = s.status == "Discharging" || s.status == "Not charging";
        bool charging = s.status == "Charging";
        if ((discharging && s.current_ua > 0) || (charging && s.current_ua < 0))
            s.sign_conflict = std::string("current_now is ") + (s.current_ua > 0 ? "+" : "") +
                              std::to_string(s.current_ua) + " uA while status says \"" + printable(s.status) +
                              "\": the tool takes a negative current_now as current out of the battery and a "
                              "positive one as current into it, so it reads this battery as " +
                              (s.current_ua > 0 ? "charging" : "discharging") + " at " +
                              fixed_text(std::fabs(static_cast<double>(s.current_ua)) / 1000, 1) +
                              " mA; a phone that reports the other sign needs its current_now negated";
    }
    s.temp_c = static_cast<double>(s.temp_tenths) / 10;
    // The sign is flipped so that current out of the battery is positive. A charging battery gives
    // a negative value, which puts the open-circuit voltage below the terminal voltage.
    double out_ma = -static_cast<double>(s.current_ua) / 1000;
    double path_mohm =
        battery_r0_mohm(model, s.temp_c) + battery_r1_mohm(model, s.temp_c) + battery_r2_mohm(model, s.temp_c);
    // mA times mOhm is uV, hence the second division by 1000. With 3800000 uV, -500000 uA and 150
    // mOhm, the result is 3800 + 500 * 150 / 1000 = 3875 mV.
    s.ocv_mv = static_cast<double>(s.voltage_uv) / 1000 + out_ma * path_mohm / 1000;
    s.soc_percent = battery_soc_at_ocv(model, s.ocv_mv, &s.soc_outside);
    return s;
}

std::string battery_light_simulate(const battery_model& model, const phone_battery_state& state, uint64_t current_ua,
                                   double duration_ms, int trace_rows, battery_light* light)
{
    // state.error is not looked at here, so the caller must have checked it.
    battery_pulse pulse;
    pulse.soc_percent = state.soc_percent;
    pulse.temp_c = state.temp_c;
    pulse.duration_ms = duration_ms;
    pulse.led_current_ua = current_ua;
    battery_sim_options options;
    // Without rows the default step stays, and the division by zero is avoided. 400 ms in 20 rows
    // gives a step of 20 ms.
    if (trace_rows > 0)
        options.trace_step_ms = duration_ms / trace_rows;
    // The request is stored before the simulation runs, so it is there even when an error is
    // returned.
    light->state = state;
    light->current_ua = current_ua;
    light->duration_ms = duration_ms;
    light->traced = trace_rows > 0;
    light->pulse = battery_simulate(model, pulse, options);
    if (!light->pulse.error.empty())
        return "the light cannot be simulated: " + light->pulse.error;
    // The search gets the same charge, temperature and duration but not current_ua: its result is
    // a bound to compare the requested current with. It is skipped when the pulse fails, leaving
    // light->safe as it was.
    light->safe = battery_safe_current(model, state.soc_percent, state.temp_c, duration_ms);
    if (!light->safe.error.empty())
        return "the safe current cannot be found: " + light->safe.error;
    return "";
}
