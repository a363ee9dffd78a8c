/*
 * Carries one battery model through time in a shared cell and hands it out as callbacks. A start
 * is worked out from the phone's file texts, overridden by given values, and the cell is built
 * from the result. Each callback that takes an LED current puts it on top of the base load before
 * it advances or reads the model, so even a read changes the cell and the order of calls matters.
 * The reading at a shutdown is kept aside, because the state itself is off by then.
 */
#include "living/battery.h"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// The callbacks of one living_battery hold this same cell, so copies of that living_battery share
// it too. state.load is the load in force, LED included, while base stays without the LED.
struct cell {
    battery_model model;
    battery_load base; // the phone's own load and the charger; the LED's is added
    battery_state state;
    living_battery_gauge at_shutdown;
};

bool same_load(const battery_load& a, const battery_load& b)
{
    return a.phone_ma == b.phone_ma && a.led_ua == b.led_ua && a.extra_ma == b.extra_ma && a.extra_mw == b.extra_mw &&
           a.charger_ma == b.charger_ma;
}

living_battery_gauge gauge_of(const battery_reading& now)
{
    living_battery_gauge g;
    g.voltage_mv = now.solved ? now.v_term_mv : 0;
    g.current_ma = now.i_batt_ma;
    g.soc_percent = now.soc_percent;
    g.temp_c = now.temp_c;
    g.off = now.off;
    return g;
}

// The state, off, read as it was on under its load: the moment of the shutdown.
void keep_shutdown(cell& c, battery_state off)
{
    off.off = false;
    c.at_shutdown = gauge_of(battery_read(c.model, off));
}

// Sets a new load at the state's moment; false when the phone is off after it.
bool set_load(cell& c, const battery_load& load)
{
    if (same_load(load, c.state.load))
        return !c.state.off;
    bool was_on = !c.state.off;
    battery_state before = c.state;
    battery_set_load(c.model, &c.state, load);
    if (was_on && c.state.off) {
        // The old state gets the new load, so the kept voltage is the one that load pulled the
        // cell to. The was_on test keeps later loads on a phone already off from overwriting it.
        before.load = load;
        keep_shutdown(c, before);
    }
    return !c.state.off;
}

// Puts the LED's current on the cell's load; false when the phone is off.
bool load_led(cell& c, int64_t led_ua)
{
    battery_load load = c.base;
    load.led_ua = led_ua > 0 ? static_cast<uint64_t>(led_ua) : 0;
    return set_load(c, load);
}

bool number(const std::string& text, double* v)
{
    const char* p = text.c_str();
    char* end = nullptr;
    double x = std::strtod(p, &end);
    // strtod leaves end at the start when there is no number. Text after the number, such as a
    // file's newline, is ignored.
    if (end == p)
        return false;
    *v = x;
    return true;
}

} // namespace

living_battery_start living_battery_start_from_files(const battery_model& model, const std::string& voltage_now,
                                                     const std::string& current_now, const std::string& temp,
                                                     const std::string& status, std::string* notes)
{
    living_battery_start s;
    s.phone_ma = model.system_load_ma;
    double tenths = 0;
    // The file counts in tenths: 315 gives 31.5 C for both the cell and the air.
    if (number(temp, &tenths))
        s.temp_c = s.ambient_c = tenths / 10;
    else
        *notes += "no temperature in the phone's temp file: 25 C assumed; ";
    double ua = 0;
    bool have_current = number(current_now, &ua);
    bool charging = status.rfind("Charging", 0) == 0;
    // Negative current flows out of the cell: -250000 uA makes the phone's load 250 mA in place of
    // the model's.
    if (have_current && ua < 0 && !charging)
        s.phone_ma = -ua / 1000;
    // The charger feeds the phone as well as the cell: 1200000 uA going in with a 300 mA phone
    // makes a 1500 mA charger.
    if (charging && have_current && ua > 0)
        s.charger_ma = ua / 1000 + s.phone_ma;
    double uv = 0;
    if (!number(voltage_now, &uv)) {
        *notes += "no voltage in the phone's voltage_now file: 80 % charge assumed; ";
        return s;
    }
    // The terminal voltage of the settled cell rises with its charge: the
    // charge that reads the file's voltage is found by halving.
    auto reads_mv = [&](double soc) {
        battery_load load;
        load.phone_ma = s.phone_ma;
        load.charger_ma = s.charger_ma;
        battery_state st;
        std::string why;
        if (!battery_start(model, soc, s.temp_c, s.ambient_c, load, &st, &why))
            return 0.0;
        return battery_read(model, st).v_term_mv;
    };
    double want = uv / 1000;
    double lo = 0, hi = 100;
    // Both ends are tried first, so that the halving below starts with the wanted voltage between
    // lo and hi.
    if (reads_mv(hi) <= want) {
        s.soc_percent = 100;
        *notes += "voltage_now is at or above the model's full cell: 100 % charge; ";
        return s;
    }
    if (reads_mv(lo) >= want) {
        s.soc_percent = 0;
        *notes += "voltage_now is at or below the model's empty cell: 0 % charge; ";
        return s;
    }
    for (int i = 0; i < 40; ++i) {
        double mid = (lo + hi) / 2;
        (reads_mv(mid) < want ? lo : hi) = mid;
    }
    s.soc_percent = (lo + hi) / 2;
    return s;
}

void living_battery_start_given(living_battery_start* start, std::optional<double> soc_percent,
                                std::optional<double> temp_c, std::optional<double> ambient_c)
{
    if (soc_percent)
        start->soc_percent = *soc_percent;
    if (temp_c)
        start->temp_c = *temp_c;
    // A given air temperature wins, then a given cell temperature: temp_c 5 alone puts the air at
    // 5 C too. With neither, the start's own air temperature stays.
    start->ambient_c = ambient_c ? *ambient_c : temp_c ? *temp_c : start->ambient_c;
}

bool living_battery_make(const battery_model& model, const living_battery_start& start, living_battery* out,
                         std::string* error)
{
    auto c = std::make_shared<cell>();
    c->model = model;
    c->base.phone_ma = start.phone_ma;
    c->base.charger_ma = start.charger_ma;
    if (!battery_start(model, start.soc_percent, start.temp_c, start.ambient_c, c->base, &c->state, error))
        return false;
    living_battery b;
    b.name = model.name.empty() ? "the default battery" : model.name;
    b.advance = [c](int64_t dt_us, int64_t led_ua, double watch_mv) {
        living_battery_step step;
        bool was_on = !c->state.off;
        if (!load_led(*c, led_ua)) {
            // The new load took the terminal below the cutoff at once.
            step.off = true;
            // Only the call that switched the phone off reports the voltage; later calls on a
            // phone already off just say off.
            if (was_on && c->at_shutdown.voltage_mv > 0) {
                step.v_min_mv = c->at_shutdown.voltage_mv;
                step.v_min_us = 0;
            }
            return step;
        }
        const double from = c->state.t_ms;
        battery_state before = c->state;
        battery_advance_options o;
        o.watch_mv = watch_mv;
        battery_advance_result r = battery_advance(c->model, &c->state, static_cast<double>(dt_us) / 1000, o);
        if (!r.error.empty()) {
            // Not advanced: the battery stands, time goes on.
            step.went_us = dt_us;
            return step;
        }
        double stop = -1;
        if (r.watch_ms >= 0) {
            stop = r.watch_ms;
            step.watched = true;
        }
        // The earlier event ends the step, and at a tie the shutdown wins.
        if (r.shutdown && (stop < 0 || r.shutdown_ms <= stop)) {
            stop = r.shutdown_ms;
            step.watched = false;
            step.off = true;
        }
        if (stop >= 0) {
            // The state at the crossing, where the chip changes the load, or
            // at the shutdown: what happened after it did not.
            c->state = before;
            // The rerun replaces r, so the lowest voltage, energy and charge below cover only the
            // time up to stop.
            r = battery_advance_to(c->model, &c->state, stop);
            if (step.off)
                keep_shutdown(*c, c->state);
        }
        // Model times are absolute ms, while the step reports us since its start: from 5000 and
        // stop 5120.5 give 120500.
        step.went_us = stop < 0 ? dt_us : static_cast<int64_t>(std::llround((stop - from) * 1000));
        step.v_min_mv = r.v_min_mv;
        step.v_min_us = r.v_min_mv > 0 ? static_cast<int64_t>(std::llround((r.t_min_ms - from) * 1000)) : -1;
        step.energy_mwh = r.energy_out_mwh;
        step.charge_mah = r.charge_out_mah;
        return step;
    };
    b.read = [c](int64_t led_ua) {
        living_battery_reading r;
        load_led(*c, led_ua);
        battery_reading now = battery_read(c->model, c->state);
        r.voltage_uv = now.voltage_now_uv;
        r.current_ua = now.current_now_ua;
        r.temp_tenths = now.temp_tenths;
        return r;
    };
    b.gauge = [c](int64_t led_ua) {
        load_led(*c, led_ua);
        return gauge_of(battery_read(c->model, c->state));
    };
    b.at_shutdown = [c] { return c->at_shutdown; };
    b.conditions = [c] {
        living_conditions now;
        now.phone_ma = c->base.phone_ma;
        now.charger_ma = c->base.charger_ma;
        now.ambient_c = c->state.ambient_c;
        return now;
    };
    b.set_conditions = [c](const living_conditions& now) {
        c->base.phone_ma = now.phone_ma;
        c->base.charger_ma = now.charger_ma;
        c->state.ambient_c = now.ambient_c;
        battery_load load = c->base;
        // The LED current in force is carried over, since base has none. New conditions alone can
        // shut the phone down, and then this returns false.
        load.led_ua = c->state.load.led_ua;
        return set_load(*c, load);
    };
    *out = std::move(b);
    return true;
}
