/*
 * Puts one simulated light into its JSON values, its text rows and its notes. The three public
 * functions take the same battery_model and battery_light and only read them: the battery's state,
 * the pulse simulated on it and the safe current. JSON gets numbers, mostly rounded, and the rows
 * get formatted text with units. The trace appears in either form only when the light was traced,
 * and the notes are separate, so a caller that wants them must ask for them.
 */
#include "commands/battery_light.h"

#include <cmath>
#include <cstdio>

namespace {

std::string state_text(const phone_battery_state& state)
{
    // Stored in uV and uA, shown in mV and mA. The sign of the current becomes a word, with zero
    // counted as out: -350000 uA reads as 350 mA out.
    return "SoC " + fixed_text(state.soc_percent) + " %" + (state.soc_outside ? " (held at the table's end)" : "") +
           ", " + fixed_text(state.temp_c) + " C: open-circuit " + fixed_text(state.ocv_mv) + " mV behind voltage_now " +
           fixed_text(static_cast<double>(state.voltage_uv) / 1000) + " mV at " +
           fixed_text(std::fabs(static_cast<double>(state.current_ua)) / 1000) +
           (state.current_ua > 0 ? " mA in" : " mA out");
}

std::string simulated_text(const battery_model& model, const battery_light& l)
{
    const battery_pulse_result& p = l.pulse;
    // A collapsed pulse is told by its time alone, without the V_min figures.
    if (p.collapsed)
        return "the supply collapses at " + fixed_text(p.collapse_ms) + " ms: no terminal voltage supplies the load";
    return "V_min " + fixed_text(p.v_min_mv) + " mV at " + fixed_text(p.t_min_ms) + " ms of " +
           fixed_text(l.duration_ms, 0) + " ms, from " + fixed_text(p.rest_mv) + " mV at rest (phone load " +
           fixed_text(model.system_load_ma, 0) + " mA)";
}

std::string safe_text(const battery_light& l)
{
    // Both cases return before the ratio, which divides by the safe current; 300000 uA against a
    // safe 400000 uA is 75 % of it.
    if (l.safe.none)
        return "none: even the phone's own load holds the battery below the cutoff";
    if (l.safe.power_falls)
        return "unknown: " + battery_safe_unknown_text(l.safe);
    return (l.safe.at_limit ? "at least " : "") + ma_text_u(l.safe.led_current_ua) + "; this current is " +
           fixed_text(100.0 * static_cast<double>(l.current_ua) / static_cast<double>(l.safe.led_current_ua)) +
           " % of it";
}

void trace_lines(report& r, const battery_model& model, const battery_pulse_result& p)
{
    r.lines.push_back("simulated terminal voltage over the light:");
    r.lines.push_back("      t (ms)    V (mV)    I_batt (mA)");
    for (const battery_trace_point& t : p.trace) {
        char line[128];
        // The widths match the heading's columns of 12, 10 and 15 characters. A point exactly at
        // the cutoff is not marked, only one under it.
        std::snprintf(line, sizeof line, "  %10.1f %9.1f %14.1f%s", t.t_ms, t.v_term_mv, t.i_batt_ma,
                      t.v_term_mv < model.cutoff_mv ? "   below the cutoff" : "");
        r.lines.push_back(line);
    }
    // The minimum comes from the pulse result and is not searched for among the points printed
    // above.
    char line[160];
    std::snprintf(line, sizeof line, "  minimum %.1f mV at %.1f ms; cutoff %.0f mV", p.v_min_mv, p.t_min_ms,
                  model.cutoff_mv);
    r.lines.push_back(line);
}

} // namespace

json battery_light_values(const battery_model& model, const battery_light& l)
{
    const phone_battery_state& state = l.state;
    const battery_pulse_result& p = l.pulse;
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
                  {"soc_outside", state.soc_outside},
                  {"status", state.status}};
    // The key exists only when there is a conflict, so a reader tests for its presence.
    if (!state.sign_conflict.empty())
        v["state"]["sign_conflict"] = state.sign_conflict;
    v["held"] = battery_held_text(p.held);
    v["led_current_ua"] = l.current_ua;
    v["duration_ms"] = l.duration_ms;
    v["rest_mv"] = battery_round(p.rest_mv);
    v["v_min_mv"] = battery_round(p.v_min_mv);
    v["t_min_ms"] = battery_round(p.t_min_ms);
    v["margin_mv"] = battery_round(p.margin_mv);
    v["browns_out"] = p.browns_out;
    v["collapsed"] = p.collapsed;
    v["peak_battery_ma"] = battery_round(p.peak_battery_ma);
    // Null stands for a safe current that is not known; safe_unknown then gives the reason.
    v["safe_ua"] = l.safe.power_falls ? json(nullptr) : json(l.safe.led_current_ua);
    if (l.safe.power_falls)
        v["safe_unknown"] = battery_safe_unknown_text(l.safe);
    v["safe_none"] = l.safe.none;
    v["safe_at_limit"] = l.safe.at_limit;
    // A fraction to three decimals, where the text gives a percentage: 350000 / 900000 is 0.3889,
    // scaled to 388.9, rounded to 389 and stored as 0.389. A safe current of 0 gives null instead
    // of a division by zero.
    v["ratio"] = l.safe.led_current_ua > 0 ? json(std::round(1000.0 * static_cast<double>(l.current_ua) /
                                                              static_cast<double>(l.safe.led_current_ua)) / 1000)
                                           : json(nullptr);
    if (l.traced) {
        json trace = json::array();
        for (const battery_trace_point& t : p.trace)
            trace.push_back({{"t_ms", battery_round(t.t_ms)},
                             {"v_term_mv", battery_round(t.v_term_mv)},
                             {"i_batt_ma", battery_round(t.i_batt_ma)}});
        v["trace"] = std::move(trace);
    }
    return v;
}

void battery_light_notes(report& r, const battery_model& model, const battery_light& l)
{
    if (!l.state.sign_conflict.empty())
        note(r, l.state.sign_conflict);
    // An empty text means there is nothing to note.
    if (std::string held = battery_held_note(model, l.pulse.held, l.state.temp_c); !held.empty())
        note(r, held);
}

void battery_light_text(report& r, const battery_model& model, const battery_light& l)
{
    add_row(r, "battery model", model.name);
    add_row(r, "battery state", state_text(l.state));
    add_row(r, "simulated", simulated_text(model, l));
    add_row(r, "margin", fixed_text(l.pulse.margin_mv) + " mV to the cutoff of " + fixed_text(model.cutoff_mv, 0) +
                             " mV" + (l.pulse.browns_out ? ": this light browns the phone out" : ""));
    add_row(r, "safe current", safe_text(l));
    if (l.traced)
        trace_lines(r, model, l.pulse);
}
