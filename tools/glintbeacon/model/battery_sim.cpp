// The battery model over time: the error-controlled integrator, one light
// (the pulse and its safe current) and the cell carried through time.
#include <algorithm>
#include <cmath>
#include <limits>

#include "model/battery_internal.h"
#include "model/battery_model.h"

using namespace battery_internal;

namespace {

// --- The cell's figures at one temperature, in ohms and watts --------------------

// What a load draws, in amperes and watts, and the charger.
struct load_si {
    double base_a = 0;      // constant current: the phone's own load and extra_ma
    uint64_t led_ua = 0;    // the LED, whose driver's power depends on the temperature
    double extra_w = 0;     // a further constant power
    double charger_a = 0;   // the charger's current limit
};

load_si load_of(const battery_load& l, bool off)
{
    load_si s;
    s.charger_a = l.charger_ma / 1000;
    if (off)
        return s; // the phone draws nothing; a charger still charges
    s.base_a = (l.phone_ma + l.extra_ma) / 1000;
    s.led_ua = l.led_ua;
    s.extra_w = l.extra_mw / 1000;
    return s;
}

struct figures {
    double temp_c = std::numeric_limits<double>::quiet_NaN();
    double r0 = 0, r1 = 0, r2 = 0; // ohm, aged
    double power_w = 0;            // the constant power drawn at this temperature
    unsigned held = 0;             // temperature and LED-current tables beyond their ends
};

// --- The integrator ---------------------------------------------------------------

struct cell {
    double t;     // s
    double soc;   // %
    double v1;    // V
    double v2;    // V
    double temp;  // C
};

struct point {
    bool solved = false;
    double v = 0;      // terminal, V
    double i = 0;      // out of the cell, A
    double heat = 0;   // W
    double power = 0;  // the constant power drawn, W
    bool cv = false;   // the charger holds the terminal
    unsigned held = 0;
};

// What a step takes as straight lines over it: the current out of the cell,
// the heat, and each branch's target (its resistance times the current,
// towards which it relaxes), from which the state at any moment within the
// step follows exactly.
struct ramps {
    double i0 = 0, i_slope = 0;       // A, A/s
    double heat0 = 0, heat_slope = 0; // W, W/s
    double u1 = 0, u1_slope = 0;      // V, V/s
    double u2 = 0, u2_slope = 0;
};

struct segment {
    cell from;
    point at_from;
    ramps r;
    double h = 0; // s
    cell to;
    point at_to;
};

struct engine {
    const battery_model* m = nullptr;
    double soc_per_as = 0;   // percent per ampere-second
    double tau1 = 0, tau2 = 0; // s
    bool thermal = false;
    double r_th = 0, tau_th = 0; // K/W, s
    double ambient = 0;
    double charge_v = 0;
    load_si load;
    figures fig;             // the last figures computed
    unsigned held = 0;       // everything held so far

    void set_load(const load_si& l)
    {
        load = l;
        fig.temp_c = std::numeric_limits<double>::quiet_NaN();
    }

    const figures& at(double temp_c)
    {
        if (temp_c == fig.temp_c)
            return fig;
        figures f;
        f.temp_c = temp_c;
        f.r0 = battery_r0_mohm(*m, temp_c) / 1000;
        f.r1 = battery_r1_mohm(*m, temp_c) / 1000;
        f.r2 = battery_r2_mohm(*m, temp_c) / 1000;
        f.power_w = load.extra_w + battery_led_input_mw(*m, load.led_ua, temp_c) / 1000;
        f.held = battery_held(*m, 50, temp_c, load.led_ua) & ~BATTERY_HELD_OCV;
        fig = f;
        return fig;
    }

    // The terminal under the load at this state. r_extra adds to R0 for the
    // settled solve (the branches then carry their share of the current).
    point solve(const cell& c, double r_extra = 0)
    {
        const figures& f = at(c.temp);
        point p;
        p.held = f.held;
        if (!m->ocv.empty() && (c.soc < m->ocv.front().soc_percent || c.soc > m->ocv.back().soc_percent))
            p.held |= BATTERY_HELD_OCV;
        held |= p.held;
        const double r0 = f.r0 + r_extra;
        const double e = battery_ocv_mv(*m, std::max(0.0, c.soc)) / 1000 - c.v1 - c.v2;
        p.power = f.power_w;
        solution_si s = solve_si(e, r0, load.base_a - load.charger_a, f.power_w);
        if (!s.solved)
            return p;
        p.solved = true;
        p.v = s.v;
        p.i = s.i;
        if (load.charger_a > 0 && p.i < 0) { // charging
            if (p.v > charge_v) {
                if (r0 > 0) {
                    // Held at the charge voltage; the charger gives the loads'
                    // current and the cell's, unless the cell alone is above it.
                    const double i_cell = (e - charge_v) / r0;
                    if (load.base_a + f.power_w / charge_v - i_cell >= 0) {
                        p.v = charge_v;
                        p.i = i_cell;
                        p.cv = true;
                    } else {
                        s = solve_si(e, r0, load.base_a, f.power_w);
                        p.v = s.v;
                        p.i = s.i;
                    }
                } else {
                    p.v = e; // no resistance to regulate across: the charger only feeds the loads
                    p.i = 0;
                }
            }
            if (c.soc >= 100 && p.i < 0) { // full: charging stops
                p.v = e;
                p.i = 0;
                p.cv = false;
            }
        }
        p.heat = p.i * p.i * f.r0 + (f.r1 > 0 ? c.v1 * c.v1 / f.r1 : 0) + (f.r2 > 0 ? c.v2 * c.v2 / f.r2 : 0);
        return p;
    }

    // The state h after `from` with these straight lines: each branch's and
    // the temperature's exponential update is exact for a straight target.
    cell advance_linear(const cell& from, const ramps& r, double h) const
    {
        auto relax = [&](double v, double u, double u_slope, double tau) {
            if (!(tau > 0))
                return u + u_slope * h;
            const double one_minus_a = -std::expm1(-h / tau);
            return v * (1 - one_minus_a) + u * one_minus_a + u_slope * (h - tau * one_minus_a);
        };
        cell c;
        c.t = from.t + h;
        c.v1 = relax(from.v1, r.u1, r.u1_slope, tau1);
        c.v2 = relax(from.v2, r.u2, r.u2_slope, tau2);
        c.soc = from.soc - soc_per_as * (r.i0 * h + 0.5 * r.i_slope * h * h);
        c.temp = thermal ? ambient + relax(from.temp - ambient, r_th * r.heat0, r_th * r.heat_slope, tau_th) : from.temp;
        return c;
    }

    // One predictor-corrector step: the predictor holds the start's current,
    // heat and targets; the corrector takes each straight to the predicted
    // end. false when the predictor finds no solution and fallback is not
    // allowed (with it, the predictor's lines are held); at_to.solved false
    // when the end has none.
    bool step(const cell& from, const point& at_from, double h, bool fallback, segment* s)
    {
        s->from = from;
        s->at_from = at_from;
        s->h = h;
        const figures f0 = at(from.temp);
        ramps held_lines;
        held_lines.i0 = at_from.i;
        held_lines.heat0 = at_from.heat;
        held_lines.u1 = f0.r1 * at_from.i;
        held_lines.u2 = f0.r2 * at_from.i;
        cell predicted = advance_linear(from, held_lines, h);
        point p = solve(predicted);
        if (!p.solved && !fallback)
            return false;
        s->r = held_lines;
        if (p.solved) {
            const figures& f1 = at(predicted.temp);
            s->r.i_slope = (p.i - at_from.i) / h;
            s->r.heat_slope = (p.heat - at_from.heat) / h;
            s->r.u1_slope = (f1.r1 * p.i - held_lines.u1) / h;
            s->r.u2_slope = (f1.r2 * p.i - held_lines.u2) / h;
        }
        s->to = advance_linear(from, s->r, h);
        s->at_to = solve(s->to);
        return true;
    }

    // The state and the terminal at fraction f of a segment.
    point within(const segment& s, double f, cell* c)
    {
        if (f >= 1) {
            *c = s.to;
            return s.at_to;
        }
        *c = advance_linear(s.from, s.r, f * s.h);
        return solve(*c);
    }

    // The fraction of the segment at which the terminal falls to level_v,
    // given that it is above at the start and below (or unsolved) at the end.
    double crossing(const segment& s, double level_v)
    {
        double lo = 0, hi = 1;
        cell c;
        for (int k = 0; k < 60 && (hi - lo) * s.h > 1e-10; ++k) {
            const double mid = 0.5 * (lo + hi);
            point p = within(s, mid, &c);
            (p.solved && p.v >= level_v ? lo : hi) = mid;
        }
        return hi;
    }
};

// What a run reports, and how it runs.
struct run_setup {
    double duration_s = 0;
    double step_s = 0;          // >0: fixed steps
    double tolerance_v = BATTERY_TOLERANCE_MV / 1000;
    double hint_s = 0;          // the first step to try; 0: the first step after a change
    bool stop_at_cutoff = false; // the phone shuts down there
    double cutoff_v = 0;
    double watch_v = 0;
    double sample_s = 0;        // >0: samples at sample_origin_s + k * sample_s and at sample_end_s
    double sample_origin_s = 0;
    double sample_end_s = 0;
    std::size_t steps_max = BATTERY_STEPS_MAX;
};

struct run_report {
    std::string error;
    double v_min = std::numeric_limits<double>::infinity(), t_min = 0, i_peak = 0;
    double first_below_cutoff = -1;
    double watch = -1;
    bool collapsed = false;     // the supply collapsed (with stop_at_cutoff: and the phone shut down)
    double collapse_t = -1;
    bool shutdown = false;
    double shutdown_t = -1;
    double charge_as = 0, energy_j = 0;
    std::size_t steps = 0;
    double next_hint_s = 0;
    std::vector<battery_sample> samples;
};

double first_step_s(const engine& e, const battery_model& m)
{
    double tau = e.tau1;
    if (!m.r2.empty())
        tau = std::min(tau, e.tau2);
    return std::max(BATTERY_STEP_MIN_MS / 1000, BATTERY_FIRST_STEP_PER_TAU * tau);
}

bool reached(double t, double t_end)
{
    return !(t_end - t > 1e-12 * std::max(1.0, std::fabs(t_end)));
}

// Runs the engine from (c, p) for setup.duration_s, the phone on (off false)
// or off. On return c and p are the state at the end; or where the phone
// shut down (off turns true, the run stops there); or, for a run that does
// not stop at the cutoff, the last moment solved before the supply
// collapsed.
void run(engine& e, const battery_model& m, const run_setup& setup, cell* c, point* p, bool* off, run_report* out)
{
    const double t0 = c->t, t_end = c->t + setup.duration_s;
    const double h_min = BATTERY_STEP_MIN_MS / 1000, h_max = BATTERY_STEP_MAX_MS / 1000;
    const bool fixed = setup.step_s > 0;
    const double fixed_steps = fixed && setup.duration_s > 0 ? std::ceil(setup.duration_s / setup.step_s) : 0;
    double h = fixed ? setup.duration_s / std::max(1.0, fixed_steps)
                     : (setup.hint_s > 0 ? setup.hint_s : first_step_s(e, m));

    // The samples: on the grid from sample_origin_s, the last at sample_end_s.
    std::size_t next_sample = 0, last_sample = 0;
    auto sample_time = [&](std::size_t k) {
        return k >= last_sample ? setup.sample_end_s : setup.sample_origin_s + static_cast<double>(k) * setup.sample_s;
    };
    if (setup.sample_s > 0) {
        const double span = setup.sample_end_s - setup.sample_origin_s;
        last_sample = span > 0 ? static_cast<std::size_t>(std::ceil(span / setup.sample_s - 1e-9)) : 0;
        const double from = (t0 - setup.sample_origin_s) / setup.sample_s;
        next_sample = from > 0 ? static_cast<std::size_t>(std::ceil(from - 1e-9)) : 0;
    }
    auto add_sample = [&](const cell& at, const point& q) {
        out->samples.push_back({at.t * 1000, q.v * 1000, q.i * 1000, at.soc, at.temp, *off});
    };
    auto note = [&](const cell& at, const point& q) {
        if (*off)
            return;
        if (q.v < out->v_min) {
            out->v_min = q.v;
            out->t_min = at.t;
        }
        out->i_peak = std::max(out->i_peak, q.i);
    };

    if (!p->solved) {
        out->collapsed = true;
        out->collapse_t = c->t;
        out->first_below_cutoff = c->t;
        return;
    }
    note(*c, *p);
    if (!*off && p->v < setup.cutoff_v && out->first_below_cutoff < 0)
        out->first_below_cutoff = c->t;
    if (!*off && setup.watch_v > 0 && p->v < setup.watch_v && out->watch < 0)
        out->watch = c->t;
    if (setup.sample_s > 0 && next_sample <= last_sample && sample_time(next_sample) <= c->t + 1e-12) {
        add_sample(*c, *p);
        ++next_sample;
    }

    // Takes a segment as done: the crossings, the samples within it, the
    // shutdown (which cuts the segment at the cutoff), the collapse, a full
    // charge (which cuts it where charging stops).
    enum class taken { whole, cut, stop };
    auto accept = [&](const segment& s) {
        const bool end_above = s.at_to.solved && s.at_to.v >= setup.cutoff_v;
        double cut = 1;
        const bool crosses = !*off && !end_above && s.at_from.v >= setup.cutoff_v;
        if (crosses && (setup.stop_at_cutoff || out->first_below_cutoff < 0)) {
            cut = e.crossing(s, setup.cutoff_v);
            if (out->first_below_cutoff < 0)
                out->first_below_cutoff = s.from.t + cut * s.h;
        }
        const bool shut = setup.stop_at_cutoff && crosses;
        const bool collapse = !shut && !s.at_to.solved;
        // Charging that carries the charge past full stops where it is full.
        bool full = false;
        if (!collapse && s.at_from.i < 0 && s.from.soc < 100 && s.to.soc > 100) {
            double lo = 0, hi = 1;
            for (int k = 0; k < 60 && (hi - lo) * s.h > 1e-10; ++k) {
                const double mid = 0.5 * (lo + hi);
                (e.advance_linear(s.from, s.r, mid * s.h).soc > 100 ? hi : lo) = mid;
            }
            if (hi < cut) {
                full = true;
                cut = hi;
            }
        }
        const bool shut_here = shut && !full;
        if (!*off && setup.watch_v > 0 && out->watch < 0 && s.at_from.v >= setup.watch_v) {
            cell at;
            point end = full ? e.within(s, cut, &at) : s.at_to;
            if (!(end.solved && end.v >= setup.watch_v))
                out->watch = s.from.t + e.crossing(s, setup.watch_v) * s.h;
        }
        const double end = cut < 1 ? s.from.t + cut * s.h : s.to.t;
        while (setup.sample_s > 0 && next_sample <= last_sample && sample_time(next_sample) <= end + 1e-12) {
            cell at;
            point q = e.within(s, (sample_time(next_sample) - s.from.t) / s.h, &at);
            if (!q.solved)
                break;
            at.t = sample_time(next_sample);
            add_sample(at, q);
            ++next_sample;
        }
        if (collapse) {
            if (out->first_below_cutoff < 0)
                out->first_below_cutoff = s.to.t;
            out->collapsed = true;
            out->collapse_t = s.to.t;
            return taken::stop;
        }
        cell to = s.to;
        point q = s.at_to;
        if (cut < 1) {
            q = e.within(s, cut, &to);
            if (full) {
                to.soc = 100;
                q = e.solve(to);
            }
        }
        // The charge and energy over the kept part: the current straight.
        const double kept = cut * s.h;
        out->charge_as += s.at_from.i * kept + 0.5 * s.r.i_slope * kept * kept;
        if (q.solved)
            out->energy_j += 0.5 * (s.at_from.v * s.at_from.i + q.v * q.i) * kept;
        ++out->steps;
        if (reached(to.t, t_end))
            to.t = t_end;
        *c = to;
        *p = q;
        if (q.solved)
            note(to, q);
        if (shut_here) {
            out->shutdown = true;
            out->shutdown_t = to.t;
            out->collapsed = !q.solved; // the supply went before the terminal reached the cutoff
            *off = true;
            return taken::stop;
        }
        return full ? taken::cut : taken::whole;
    };

    segment big, first, second;
    std::size_t trials = 0;
    const std::size_t trials_max = 20 * setup.steps_max;
    for (double k = 0; !reached(c->t, t_end); ++k) {
        if (out->steps >= setup.steps_max || ++trials > trials_max) {
            out->error = "the light needs more than " + std::to_string(setup.steps_max) + " steps";
            return;
        }
        if (fixed) {
            e.step(*c, *p, h, true, &big);
            if (k + 1 >= fixed_steps)
                big.to.t = t_end;
            if (accept(big) == taken::stop)
                return;
            continue;
        }
        const double remaining = t_end - c->t;
        double try_h = std::min({h, remaining, h_max});
        if (remaining - try_h < 1e-9 * remaining)
            try_h = remaining;
        const bool truncated = try_h < h;
        const bool ok = e.step(*c, *p, try_h, false, &big) && big.at_to.solved &&
                        e.step(*c, *p, 0.5 * try_h, false, &first) && first.at_to.solved &&
                        e.step(first.to, first.at_to, 0.5 * try_h, false, &second) && second.at_to.solved;
        if (!ok) {
            if (try_h > h_min) {
                h = std::max(h_min, 0.25 * try_h);
                continue;
            }
            // No solution within the shortest step: the supply collapses
            // (or this last step is taken as it is).
            e.step(*c, *p, try_h, true, &big);
            const taken t = accept(big);
            if (t == taken::stop)
                return;
            if (t == taken::cut)
                h = first_step_s(e, m);
            continue;
        }
        const double err = std::max(std::fabs(second.at_to.v - big.at_to.v) / 3 / setup.tolerance_v,
                                    e.thermal ? std::fabs(second.to.temp - big.to.temp) / 3 / BATTERY_TOLERANCE_C : 0.0);
        if (err > 1 && try_h > h_min) {
            h = std::max(h_min, try_h * std::max(0.2, 0.9 * std::cbrt(1 / err)));
            continue;
        }
        const double grow = err > 0 ? std::min(4.0, std::max(0.2, 0.9 * std::cbrt(1 / err))) : 4.0;
        const double proposed = std::max(h_min, try_h * grow);
        h = truncated ? std::max(h, proposed) : proposed;
        taken t = accept(first);
        if (t == taken::whole)
            t = accept(second);
        if (t == taken::stop)
            return;
        if (t == taken::cut) // the current jumps here: start afresh
            h = first_step_s(e, m);
    }
    out->next_hint_s = fixed ? 0 : h;
}

// --- Checks of the values a run takes ----------------------------------------------

bool finite_in(double v, double lo, double hi)
{
    return std::isfinite(v) && v >= lo && v <= hi;
}

std::string load_problem(const battery_load& l)
{
    if (!finite_in(l.phone_ma, 0, BATTERY_LOAD_CURRENT_MAX_MA) || !finite_in(l.extra_ma, 0, BATTERY_LOAD_CURRENT_MAX_MA) ||
        !finite_in(l.charger_ma, 0, BATTERY_LOAD_CURRENT_MAX_MA))
        return "the load's currents must be between 0 and " + number_text(BATTERY_LOAD_CURRENT_MAX_MA) + " mA";
    if (!finite_in(l.extra_mw, 0, BATTERY_LOAD_POWER_MAX_MW))
        return "the load's power must be between 0 and " + number_text(BATTERY_LOAD_POWER_MAX_MW) + " mW";
    if (l.led_ua > BATTERY_LED_MAX_UA)
        return "the LED current must be at most " + std::to_string(BATTERY_LED_MAX_UA) + " uA";
    return "";
}

engine engine_for(const battery_model& m, bool thermal, double ambient_c)
{
    engine e;
    e.m = &m;
    e.soc_per_as = 100 / (battery_capacity_mah(m) * 3.6);
    e.tau1 = m.tau_ms / 1000;
    e.tau2 = m.tau2_ms / 1000;
    e.thermal = thermal;
    e.r_th = m.thermal_resistance_k_per_w;
    e.tau_th = m.thermal_resistance_k_per_w * m.heat_capacity_j_per_k;
    e.ambient = ambient_c;
    e.charge_v = m.charge_mv / 1000;
    return e;
}

} // namespace

// --- The pulse ------------------------------------------------------------------------------

battery_pulse_result battery_simulate(const battery_model& m, const battery_pulse& p, const battery_sim_options& o)
{
    battery_pulse_result r;
    std::vector<battery_error> problems = battery_check(m);
    if (!problems.empty()) {
        r.error = "the battery model is not usable: " + problems[0].reason;
        return r;
    }
    if (!std::isfinite(p.soc_percent) || p.soc_percent < 0 || p.soc_percent > 100) {
        r.error = "the state of charge must be between 0 and 100 %";
        return r;
    }
    if (!std::isfinite(p.temp_c) || p.temp_c < BATTERY_TEMP_MIN_C || p.temp_c > BATTERY_TEMP_MAX_C) {
        r.error = "the temperature must be between " + number_text(BATTERY_TEMP_MIN_C) + " and " +
                  number_text(BATTERY_TEMP_MAX_C) + " C";
        return r;
    }
    if (!std::isfinite(p.duration_ms) || p.duration_ms < 0 || p.duration_ms > BATTERY_DURATION_MAX_MS) {
        r.error = "the duration must be between 0 and " + number_text(BATTERY_DURATION_MAX_MS) + " ms";
        return r;
    }
    if (!std::isfinite(o.step_ms) || o.step_ms < 0 || !std::isfinite(o.trace_step_ms) || o.trace_step_ms < 0) {
        r.error = "the step and the trace step must be 0 or more";
        return r;
    }
    if (!(o.tolerance_mv > 0) || !std::isfinite(o.tolerance_mv)) {
        r.error = "the tolerance must be above 0";
        return r;
    }

    battery_load load;
    load.phone_ma = m.system_load_ma;
    switch (p.load) {
    case battery_load_kind::led:
        if (p.led_current_ua > BATTERY_LED_MAX_UA) {
            r.error = "the LED current must be at most " + std::to_string(BATTERY_LED_MAX_UA) + " uA";
            return r;
        }
        if (p.led_current_ua > 0) {
            const double led_ma = static_cast<double>(p.led_current_ua) / 1000;
            r.led_vf_mv = battery_led_vf_mv(m, led_ma, p.temp_c);
            r.driver_efficiency_percent = battery_driver_efficiency_percent(m, led_ma);
            r.load_power_mw = battery_led_input_mw(m, p.led_current_ua, p.temp_c);
        }
        load.led_ua = p.led_current_ua;
        break;
    case battery_load_kind::constant_current:
        if (!std::isfinite(p.load_current_ma) || p.load_current_ma < 0 ||
            p.load_current_ma > BATTERY_LOAD_CURRENT_MAX_MA) {
            r.error = "the load current must be between 0 and " + number_text(BATTERY_LOAD_CURRENT_MAX_MA) + " mA";
            return r;
        }
        load.extra_ma = p.load_current_ma;
        break;
    case battery_load_kind::constant_power:
        if (!std::isfinite(p.load_power_mw) || p.load_power_mw < 0 || p.load_power_mw > BATTERY_LOAD_POWER_MAX_MW) {
            r.error = "the load power must be between 0 and " + number_text(BATTERY_LOAD_POWER_MAX_MW) + " mW";
            return r;
        }
        r.load_power_mw = p.load_power_mw;
        load.extra_mw = p.load_power_mw;
        break;
    default:
        r.error = "unknown load kind";
        return r;
    }
    if (o.step_ms > 0 && p.duration_ms > 0 && !(std::ceil(p.duration_ms / o.step_ms) <= static_cast<double>(BATTERY_STEPS_MAX))) {
        r.error = "the step is too short: more than " + std::to_string(BATTERY_STEPS_MAX) + " steps";
        return r;
    }
    if (o.trace_step_ms > 0 && p.duration_ms / o.trace_step_ms + 2 > static_cast<double>(BATTERY_TRACE_MAX_POINTS)) {
        r.error = "the trace step is too short: more than " + std::to_string(BATTERY_TRACE_MAX_POINTS) + " points";
        return r;
    }

    battery_rest_state rest = battery_rest(m, p.soc_percent, p.temp_c);
    r.ocv_mv = rest.ocv_mv;
    r.r0_mohm = rest.r0_mohm;
    r.r1_mohm = rest.r1_mohm;
    r.r2_mohm = rest.r2_mohm;
    r.rest_mv = rest.terminal_mv;

    // At rest under the phone's own load, the light on at t = 0; the cell
    // held at its temperature.
    engine e = engine_for(m, false, p.temp_c);
    e.set_load(load_of(load, false));
    const figures f = e.at(p.temp_c);
    const double i_sys_a = m.system_load_ma / 1000;
    cell c{0, p.soc_percent, i_sys_a * f.r1, i_sys_a * f.r2, p.temp_c};
    point at = e.solve(c);

    run_setup setup;
    setup.duration_s = p.duration_ms / 1000;
    setup.step_s = o.step_ms / 1000;
    setup.tolerance_v = o.tolerance_mv / 1000;
    setup.cutoff_v = m.cutoff_mv / 1000;
    setup.sample_s = o.trace_step_ms / 1000;
    setup.sample_end_s = setup.duration_s;
    run_report out;
    bool off = false;
    run(e, m, setup, &c, &at, &off, &out);
    if (!out.error.empty()) {
        r.error = out.error;
        return r;
    }
    r.steps = out.steps;
    r.held = e.held | rest.held;
    r.collapsed = out.collapsed;
    r.collapse_ms = out.collapsed ? out.collapse_t * 1000 : -1;
    r.first_below_cutoff_ms = out.first_below_cutoff >= 0 ? out.first_below_cutoff * 1000 : -1;
    r.v_min_mv = out.collapsed ? 0 : out.v_min * 1000;
    r.t_min_ms = out.collapsed ? r.collapse_ms : out.t_min * 1000;
    r.peak_battery_ma = out.i_peak * 1000;
    r.margin_mv = r.v_min_mv - m.cutoff_mv;
    r.browns_out = r.collapsed || r.v_min_mv < m.cutoff_mv;
    for (const battery_sample& s : out.samples)
        r.trace.push_back({s.t_ms, s.v_term_mv, s.i_batt_ma});
    return r;
}

// --- The safe current --------------------------------------------------------------------------

battery_safe_result battery_safe_current(const battery_model& m, double soc_percent, double temp_c, double duration_ms)
{
    battery_safe_result out;
    battery_pulse pulse;
    pulse.soc_percent = soc_percent;
    pulse.temp_c = temp_c;
    pulse.duration_ms = duration_ms;
    pulse.load = battery_load_kind::led;
    // true when the light at k resolution steps keeps the phone up.
    auto safe_at = [&](uint64_t k, battery_pulse_result* result) {
        pulse.led_current_ua = k * BATTERY_SAFE_RESOLUTION_UA;
        *result = battery_simulate(m, pulse);
        ++out.simulations;
        return result->error.empty() && !result->browns_out;
    };
    static_assert(BATTERY_SAFE_MAX_UA % BATTERY_SAFE_RESOLUTION_UA == 0, "the bound is a whole number of steps");
    uint64_t lo = 0, hi = BATTERY_SAFE_MAX_UA / BATTERY_SAFE_RESOLUTION_UA;
    battery_pulse_result at_lo, probe;
    if (!safe_at(lo, &at_lo)) {
        out.error = at_lo.error;
        out.none = at_lo.error.empty();
        out.pulse = at_lo;
        return out;
    }
    // The bisection holds only while more LED current draws more power
    // (the model and the pulse are known good now).
    double before = 0;
    for (uint64_t k = 1; k <= hi; ++k) {
        double now = battery_led_input_mw(m, k * BATTERY_SAFE_RESOLUTION_UA, temp_c);
        if (now < before) {
            out.power_falls = true;
            out.power_from_ua = (k - 1) * BATTERY_SAFE_RESOLUTION_UA;
            out.power_from_mw = before;
            out.power_to_mw = now;
            out.pulse = battery_pulse_result{};
            return out;
        }
        before = now;
    }
    if (safe_at(hi, &probe)) {
        out.at_limit = true;
        out.led_current_ua = BATTERY_SAFE_MAX_UA;
        out.pulse = probe;
        return out;
    }
    if (!probe.error.empty()) {
        out.error = probe.error;
        return out;
    }
    // lo is safe, hi is not.
    while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (safe_at(mid, &probe)) {
            lo = mid;
            at_lo = probe;
        } else {
            hi = mid;
        }
    }
    out.led_current_ua = lo * BATTERY_SAFE_RESOLUTION_UA;
    out.pulse = at_lo;
    return out;
}

// --- The battery over time ------------------------------------------------------------------

namespace {

std::string state_problem(const battery_state& s)
{
    if (!std::isfinite(s.t_ms) || !std::isfinite(s.soc_percent) || !std::isfinite(s.v1_mv) ||
        !std::isfinite(s.v2_mv) || !finite_in(s.temp_c, BATTERY_TEMP_MIN_C, BATTERY_TEMP_MAX_C) ||
        !finite_in(s.ambient_c, BATTERY_TEMP_MIN_C, BATTERY_TEMP_MAX_C) || !std::isfinite(s.next_step_ms))
        return "the battery state holds a value out of its range";
    return load_problem(s.load);
}

cell cell_of(const battery_state& s)
{
    return {s.t_ms / 1000, s.soc_percent, s.v1_mv / 1000, s.v2_mv / 1000, s.temp_c};
}

void store(const cell& c, battery_state* s)
{
    s->t_ms = c.t * 1000;
    s->soc_percent = c.soc;
    s->v1_mv = c.v1 * 1000;
    s->v2_mv = c.v2 * 1000;
    s->temp_c = c.temp;
}

} // namespace

battery_reading battery_read(const battery_model& m, const battery_state& s)
{
    battery_reading r;
    r.off = s.off;
    r.temp_c = s.temp_c;
    r.soc_percent = s.soc_percent;
    if (!battery_check(m).empty() || !state_problem(s).empty())
        return r;
    engine e = engine_for(m, true, s.ambient_c);
    e.set_load(load_of(s.load, s.off));
    point p = e.solve(cell_of(s));
    r.solved = p.solved;
    r.held = p.held;
    r.ocv_mv = battery_ocv_mv(m, std::max(0.0, s.soc_percent));
    r.load_power_mw = p.power * 1000;
    if (!p.solved)
        return r;
    r.v_term_mv = p.v * 1000;
    r.i_batt_ma = p.i * 1000;
    r.heat_mw = p.heat * 1000;
    r.charging = p.i < 0;
    r.holding_voltage = p.cv;
    r.voltage_now_uv = std::llround(p.v * 1e6);
    r.current_now_ua = -std::llround(p.i * 1e6);
    r.temp_tenths = std::llround(s.temp_c * 10);
    r.capacity_percent = static_cast<int>(std::lround(std::min(100.0, std::max(0.0, s.soc_percent))));
    return r;
}

bool battery_start(const battery_model& m, double soc_percent, double temp_c, double ambient_c,
                   const battery_load& load, battery_state* state, std::string* error)
{
    std::string discard;
    if (error == nullptr)
        error = &discard;
    std::vector<battery_error> problems = battery_check(m);
    if (!problems.empty()) {
        *error = "the battery model is not usable: " + problems[0].reason;
        return false;
    }
    if (!finite_in(soc_percent, 0, 100)) {
        *error = "the state of charge must be between 0 and 100 %";
        return false;
    }
    if (!finite_in(temp_c, BATTERY_TEMP_MIN_C, BATTERY_TEMP_MAX_C) ||
        !finite_in(ambient_c, BATTERY_TEMP_MIN_C, BATTERY_TEMP_MAX_C)) {
        *error = "the temperatures must be between " + number_text(BATTERY_TEMP_MIN_C) + " and " +
                 number_text(BATTERY_TEMP_MAX_C) + " C";
        return false;
    }
    if (std::string p = load_problem(load); !p.empty()) {
        *error = p;
        return false;
    }
    battery_state s;
    s.soc_percent = soc_percent;
    s.temp_c = temp_c;
    s.ambient_c = ambient_c;
    s.load = load;
    // Settled: each branch carries its resistance times the current, which
    // is the solve with R0 + R1 + R2 and no branch voltage.
    engine e = engine_for(m, true, ambient_c);
    e.set_load(load_of(load, false));
    const figures f = e.at(temp_c);
    point p = e.solve(cell_of(s), f.r1 + f.r2);
    if (p.solved) {
        s.v1_mv = p.i * f.r1 * 1000;
        s.v2_mv = p.i * f.r2 * 1000;
    }
    *state = s;
    if (!p.solved || p.v * 1000 < m.cutoff_mv) {
        state->off = true;
        state->off_ms = 0;
        state->collapsed = !p.solved;
        *error = p.solved ? "the load holds the terminal at " + number_text(std::round(p.v * 1e4) / 10) +
                                " mV, below the cutoff of " + number_text(m.cutoff_mv) + " mV: the phone cannot run"
                          : "no terminal voltage supplies the load: the phone cannot run";
        return false;
    }
    return true;
}

bool battery_set_load(const battery_model& m, battery_state* s, const battery_load& load)
{
    if (!load_problem(load).empty())
        return !s->off;
    s->load = load;
    s->next_step_ms = 0;
    if (s->off)
        return false;
    battery_reading r = battery_read(m, *s);
    if (!r.solved || r.v_term_mv < m.cutoff_mv) {
        s->off = true;
        s->off_ms = s->t_ms;
        s->collapsed = !r.solved;
        return false;
    }
    return true;
}

battery_advance_result battery_advance(const battery_model& m, battery_state* s, double duration_ms,
                                       const battery_advance_options& o)
{
    battery_advance_result r;
    r.from_ms = s->t_ms;
    r.to_ms = s->t_ms;
    std::vector<battery_error> problems = battery_check(m);
    if (!problems.empty()) {
        r.error = "the battery model is not usable: " + problems[0].reason;
        return r;
    }
    if (std::string p = state_problem(*s); !p.empty()) {
        r.error = p;
        return r;
    }
    if (!finite_in(duration_ms, 0, BATTERY_ADVANCE_MAX_MS)) {
        r.error = "the duration must be between 0 and " + number_text(BATTERY_ADVANCE_MAX_MS) + " ms";
        return r;
    }
    if (!finite_in(o.watch_mv, 0, 1e6) || !finite_in(o.sample_step_ms, 0, BATTERY_ADVANCE_MAX_MS) ||
        !finite_in(o.step_ms, 0, BATTERY_ADVANCE_MAX_MS) || !(o.tolerance_mv > 0) || !std::isfinite(o.tolerance_mv)) {
        r.error = "the options must be finite and not negative, the tolerance above 0";
        return r;
    }
    if (o.sample_step_ms > 0 && duration_ms / o.sample_step_ms + 2 > static_cast<double>(BATTERY_TRACE_MAX_POINTS)) {
        r.error = "the sample step is too short: more than " + std::to_string(BATTERY_TRACE_MAX_POINTS) + " samples";
        return r;
    }
    if (o.step_ms > 0 && duration_ms > 0 && !(std::ceil(duration_ms / o.step_ms) <= static_cast<double>(BATTERY_STEPS_MAX))) {
        r.error = "the step is too short: more than " + std::to_string(BATTERY_STEPS_MAX) + " steps";
        return r;
    }

    engine e = engine_for(m, true, s->ambient_c);
    bool off = s->off;
    e.set_load(load_of(s->load, off));
    cell c = cell_of(*s);
    point p = e.solve(c);
    if (!off && (!p.solved || p.v * 1000 < m.cutoff_mv)) {
        // A load set without battery_set_load, or a state given whole.
        off = true;
        r.shutdown = true;
        r.shutdown_ms = s->t_ms;
        r.collapsed = !p.solved;
        e.set_load(load_of(s->load, true));
        p = e.solve(c);
    }

    run_setup setup;
    setup.duration_s = duration_ms / 1000;
    setup.step_s = o.step_ms / 1000;
    setup.tolerance_v = o.tolerance_mv / 1000;
    setup.hint_s = s->next_step_ms / 1000;
    setup.stop_at_cutoff = true;
    setup.cutoff_v = m.cutoff_mv / 1000;
    setup.watch_v = o.watch_mv / 1000;
    setup.sample_s = o.sample_step_ms / 1000;
    setup.sample_origin_s = c.t;
    const double t_end = c.t + setup.duration_s;
    setup.sample_end_s = t_end;
    run_report total;
    // On, then (after a shutdown) off for the rest of the time.
    for (int part = 0; part < 2; ++part) {
        run_report out;
        const bool was_off = off;
        run(e, m, setup, &c, &p, &off, &out);
        if (!out.error.empty()) {
            r.error = out.error;
            return r;
        }
        if (part == 0 || out.v_min < total.v_min) {
            total.v_min = out.v_min;
            total.t_min = out.t_min;
        }
        if (part == 0)
            total.watch = out.watch;
        total.charge_as += out.charge_as;
        total.energy_j += out.energy_j;
        total.steps += out.steps;
        total.next_hint_s = out.next_hint_s;
        for (const battery_sample& q : out.samples)
            if (total.samples.empty() || q.t_ms > total.samples.back().t_ms)
                total.samples.push_back(q);
        if (!(out.shutdown && !was_off))
            break;
        r.shutdown = true;
        r.shutdown_ms = out.shutdown_t * 1000;
        r.collapsed = out.collapsed;
        e.set_load(load_of(s->load, true));
        p = e.solve(c);
        if (reached(c.t, t_end))
            break;
        setup.duration_s = t_end - c.t;
        setup.hint_s = 0;
    }
    store(c, s);
    if (reached(c.t, t_end))
        s->t_ms = t_end * 1000;
    s->next_step_ms = r.shutdown ? 0 : total.next_hint_s * 1000;
    if (r.shutdown) {
        s->off = true;
        s->off_ms = r.shutdown_ms;
        s->collapsed = r.collapsed;
    }
    r.to_ms = s->t_ms;
    r.v_min_mv = std::isfinite(total.v_min) ? total.v_min * 1000 : 0;
    r.t_min_ms = total.t_min * 1000;
    r.watch_ms = total.watch >= 0 ? total.watch * 1000 : -1;
    r.charge_out_mah = total.charge_as / 3.6;
    r.energy_out_mwh = total.energy_j / 3.6;
    r.steps = total.steps;
    r.held = e.held;
    r.samples = std::move(total.samples);
    return r;
}

battery_advance_result battery_advance_to(const battery_model& m, battery_state* s, double t_ms,
                                          const battery_advance_options& o)
{
    if (!std::isfinite(t_ms) || t_ms < s->t_ms) {
        battery_advance_result r;
        r.from_ms = r.to_ms = s->t_ms;
        r.error = "the moment is before the state's own";
        return r;
    }
    return battery_advance(m, s, t_ms - s->t_ms, o);
}
