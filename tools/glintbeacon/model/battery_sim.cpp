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

// What the phone draws under a load; off, only the charger is left.
load_si drawn_load(const battery_load& l, bool off)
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

// The cell's state at a moment.
struct cell {
    double t;     // s
    double soc;   // %
    double v1;    // V
    double v2;    // V
    double temp;  // C
};

// The supply under the load at one state of the cell: solved, or not (no
// terminal voltage supplies the load: a collapse).
struct terminal {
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
    terminal at_from;
    ramps r;
    double h = 0; // s
    cell to;
    terminal at_to;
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

    const figures& figures_at(double temp_c)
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
    terminal solve(const cell& c, double r_extra = 0)
    {
        const figures& f = figures_at(c.temp);
        terminal p;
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
    bool step(const cell& from, const terminal& at_from, double h, bool fallback, segment* s)
    {
        s->from = from;
        s->at_from = at_from;
        s->h = h;
        const figures f0 = figures_at(from.temp);
        ramps held_lines;
        held_lines.i0 = at_from.i;
        held_lines.heat0 = at_from.heat;
        held_lines.u1 = f0.r1 * at_from.i;
        held_lines.u2 = f0.r2 * at_from.i;
        cell predicted = advance_linear(from, held_lines, h);
        terminal p = solve(predicted);
        if (!p.solved && !fallback)
            return false;
        s->r = held_lines;
        if (p.solved) {
            const figures& f1 = figures_at(predicted.temp);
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
    terminal state_within(const segment& s, double f, cell* c)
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
            terminal p = state_within(s, mid, &c);
            (p.solved && p.v >= level_v ? lo : hi) = mid;
        }
        return hi;
    }
};

// --- A run of the engine ----------------------------------------------------------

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
    bool empty = false;         // it shut down because the cell was empty
    double charge_as = 0, energy_j = 0;
    std::size_t steps = 0;
    double next_hint_s = 0;
    std::vector<battery_sample> samples;
};

constexpr double STEP_MIN_S = BATTERY_STEP_MIN_MS / 1000;
constexpr double STEP_MAX_S = BATTERY_STEP_MAX_MS / 1000;

// The first step after the load changes: a share of the shortest time
// constant.
double first_step_s(const engine& e, const battery_model& m)
{
    double tau = e.tau1;
    if (!m.r2.empty())
        tau = std::min(tau, e.tau2);
    return std::max(STEP_MIN_S, BATTERY_FIRST_STEP_PER_TAU * tau);
}

// Whether t is the end, within rounding.
bool reached_end(double t, double t_end)
{
    return !(t_end - t > 1e-12 * std::max(1.0, std::fabs(t_end)));
}

// A run under way: the engine and how it runs, the state it has reached
// (the phone on or off), the step it tries next and the next sample.
struct run_state {
    engine* e = nullptr;
    const battery_model* m = nullptr;
    const run_setup* setup = nullptr;
    run_report* out = nullptr;
    double t_end = 0;
    cell c{};
    terminal p;
    bool off = false;
    bool fixed = false;     // fixed steps, fixed_steps of them
    double fixed_steps = 0;
    double h = 0;           // s
    // The samples: on the grid from sample_origin_s, the last at sample_end_s.
    std::size_t next_sample = 0, last_sample = 0;
    // The segments a step tries: the whole step and its two halves.
    segment whole, first, second;
};

// A run from (c, p): its end, its first step and its first sample.
run_state run_from(engine* e, const battery_model& m, const run_setup& setup, const cell& c, const terminal& p,
                   bool off, run_report* out)
{
    run_state r;
    r.e = e;
    r.m = &m;
    r.setup = &setup;
    r.out = out;
    r.c = c;
    r.p = p;
    r.off = off;
    r.t_end = c.t + setup.duration_s;
    r.fixed = setup.step_s > 0;
    r.fixed_steps = r.fixed && setup.duration_s > 0 ? std::ceil(setup.duration_s / setup.step_s) : 0;
    r.h = r.fixed ? setup.duration_s / std::max(1.0, r.fixed_steps)
                  : (setup.hint_s > 0 ? setup.hint_s : first_step_s(*e, m));
    if (setup.sample_s > 0) {
        const double span = setup.sample_end_s - setup.sample_origin_s;
        r.last_sample = span > 0 ? static_cast<std::size_t>(std::ceil(span / setup.sample_s - 1e-9)) : 0;
        const double from = (c.t - setup.sample_origin_s) / setup.sample_s;
        r.next_sample = from > 0 ? static_cast<std::size_t>(std::ceil(from - 1e-9)) : 0;
    }
    return r;
}

// The moment of sample k: on the grid, the last at the end.
double sample_time(const run_state& r, std::size_t k)
{
    const run_setup& setup = *r.setup;
    return k >= r.last_sample ? setup.sample_end_s : setup.sample_origin_s + static_cast<double>(k) * setup.sample_s;
}

// Whether the next sample is due at or before t.
bool sample_due(const run_state& r, double t)
{
    return r.setup->sample_s > 0 && r.next_sample <= r.last_sample && sample_time(r, r.next_sample) <= t + 1e-12;
}

// A sample of the run at the cell's moment.
void add_sample(run_state* r, const cell& at, const terminal& q)
{
    r->out->samples.push_back({at.t * 1000, q.v * 1000, q.i * 1000, at.soc, at.temp, r->off});
}

// The lowest terminal voltage and the highest current while the phone is on.
void note_extremes(run_state* r, const cell& at, const terminal& q)
{
    if (r->off)
        return;
    if (q.v < r->out->v_min) {
        r->out->v_min = q.v;
        r->out->t_min = at.t;
    }
    r->out->i_peak = std::max(r->out->i_peak, q.i);
}

// The run's first moment; false when the supply has collapsed there.
bool note_start(run_state* r)
{
    const run_setup& setup = *r->setup;
    run_report* out = r->out;
    if (!r->p.solved) {
        out->collapsed = true;
        out->collapse_t = r->c.t;
        out->first_below_cutoff = r->c.t;
        return false;
    }
    note_extremes(r, r->c, r->p);
    if (!r->off && r->p.v < setup.cutoff_v && out->first_below_cutoff < 0)
        out->first_below_cutoff = r->c.t;
    if (!r->off && setup.watch_v > 0 && r->p.v < setup.watch_v && out->watch < 0)
        out->watch = r->c.t;
    if (sample_due(*r, r->c.t)) {
        add_sample(r, r->c, r->p);
        ++r->next_sample;
    }
    return true;
}

// How much of a segment the run keeps, and why it keeps no more.
struct segment_end {
    double cut = 1;        // the fraction of the segment kept
    bool shut = false;     // the phone shuts down at the cut: the terminal reached the cutoff
    bool collapse = false; // the end has no solution: the supply collapses there
    bool full = false;     // charging stops at the cut: the cell is full
    bool empty = false;    // the phone shuts down at the cut: the cell is empty
};

// Charging that carries the charge past full: the fraction of the segment
// at which the cell is full; 1 when it does not.
double full_charge_fraction(const engine& e, const segment& s)
{
    if (!(s.at_from.i < 0 && s.from.soc < 100 && s.to.soc > 100))
        return 1;
    double lo = 0, hi = 1;
    for (int k = 0; k < 60 && (hi - lo) * s.h > 1e-10; ++k) {
        const double mid = 0.5 * (lo + hi);
        (e.advance_linear(s.from, s.r, mid * s.h).soc > 100 ? hi : lo) = mid;
    }
    return hi;
}

// Discharge that carries the charge past empty: the fraction of the segment
// at which the cell is empty (0 when it is empty already); 1 when it does
// not. An empty cell runs no phone, whatever its terminal voltage.
double empty_charge_fraction(const engine& e, const segment& s)
{
    if (!(s.at_from.i > 0 && s.to.soc < 0))
        return 1;
    if (s.from.soc <= 0)
        return 0;
    double lo = 0, hi = 1;
    for (int k = 0; k < 60 && (hi - lo) * s.h > 1e-10; ++k) {
        const double mid = 0.5 * (lo + hi);
        (e.advance_linear(s.from, s.r, mid * s.h).soc < 0 ? hi : lo) = mid;
    }
    return hi;
}

// Where the segment ends for the run: at its end; where the terminal
// reaches the cutoff (the phone shuts down there; a run that does not stop
// at the cutoff is cut there once, where the terminal first falls below it,
// and goes on); where the supply collapses; where a charging cell is full;
// or, for a run that stops at the cutoff, where a discharging cell is empty
// (the phone shuts down there too). Notes when the terminal first fell
// below the cutoff.
segment_end where_segment_ends(run_state* r, const segment& s)
{
    const run_setup& setup = *r->setup;
    segment_end end;
    const bool end_above = s.at_to.solved && s.at_to.v >= setup.cutoff_v;
    const bool crosses = !r->off && !end_above && s.at_from.v >= setup.cutoff_v;
    if (crosses && (setup.stop_at_cutoff || r->out->first_below_cutoff < 0)) {
        end.cut = r->e->crossing(s, setup.cutoff_v);
        if (r->out->first_below_cutoff < 0)
            r->out->first_below_cutoff = s.from.t + end.cut * s.h;
    }
    const bool shut = setup.stop_at_cutoff && crosses;
    end.collapse = !shut && !s.at_to.solved;
    if (!end.collapse) {
        const double full_at = full_charge_fraction(*r->e, s);
        if (full_at < end.cut) {
            end.full = true;
            end.cut = full_at;
        }
    }
    end.shut = shut && !end.full;
    if (setup.stop_at_cutoff && !r->off && !end.collapse) {
        const double empty_at = empty_charge_fraction(*r->e, s);
        if (empty_at < end.cut) {
            end.cut = empty_at;
            end.shut = true;
            end.empty = true;
        }
    }
    return end;
}

// When the terminal first fell below the watch level within the segment.
void note_watch(run_state* r, const segment& s, const segment_end& end)
{
    const double watch_v = r->setup->watch_v;
    if (!r->off && watch_v > 0 && r->out->watch < 0 && s.at_from.v >= watch_v) {
        cell at;
        terminal at_end = end.full ? r->e->state_within(s, end.cut, &at) : s.at_to;
        if (!(at_end.solved && at_end.v >= watch_v))
            r->out->watch = s.from.t + r->e->crossing(s, watch_v) * s.h;
    }
}

// The samples due within the segment up to its cut, each from the
// segment's own update at its moment.
void sample_segment(run_state* r, const segment& s, double cut)
{
    const double end = cut < 1 ? s.from.t + cut * s.h : s.to.t;
    while (sample_due(*r, end)) {
        const double t = sample_time(*r, r->next_sample);
        cell at;
        terminal q = r->e->state_within(s, (t - s.from.t) / s.h, &at);
        if (!q.solved)
            break;
        at.t = t;
        add_sample(r, at, q);
        ++r->next_sample;
    }
}

// The run's state moves to the segment's cut, with the charge and the
// energy drawn over the part kept.
void keep_segment(run_state* r, const segment& s, const segment_end& end)
{
    cell to = s.to;
    terminal q = s.at_to;
    if (end.cut < 1) {
        q = r->e->state_within(s, end.cut, &to);
        if (end.full || end.empty) {
            to.soc = end.full ? 100 : 0;
            q = r->e->solve(to);
        }
    }
    // The current over the kept part is straight.
    const double kept = end.cut * s.h;
    r->out->charge_as += s.at_from.i * kept + 0.5 * s.r.i_slope * kept * kept;
    if (q.solved)
        r->out->energy_j += 0.5 * (s.at_from.v * s.at_from.i + q.v * q.i) * kept;
    ++r->out->steps;
    if (reached_end(to.t, r->t_end))
        to.t = r->t_end;
    r->c = to;
    r->p = q;
    if (q.solved)
        note_extremes(r, to, q);
}

// What taking a segment left: the segment whole, one cut short where the
// current jumps (the steps start afresh), or the run stopped.
enum class taken { whole, cut, stop };

// Takes a segment as done: the crossings, the samples within it, the
// shutdown (which cuts the segment at the cutoff), the collapse, a full
// charge (which cuts it where charging stops).
taken take_segment(run_state* r, const segment& s)
{
    const segment_end end = where_segment_ends(r, s);
    note_watch(r, s, end);
    sample_segment(r, s, end.cut);
    if (end.collapse) {
        if (r->out->first_below_cutoff < 0)
            r->out->first_below_cutoff = s.to.t;
        r->out->collapsed = true;
        r->out->collapse_t = s.to.t;
        return taken::stop;
    }
    keep_segment(r, s, end);
    if (end.shut) {
        r->out->shutdown = true;
        r->out->shutdown_t = r->c.t;
        r->out->collapsed = !r->p.solved; // the supply went before the terminal reached the cutoff
        r->out->empty = end.empty;
        r->off = true;
        return taken::stop;
    }
    return end.full ? taken::cut : taken::whole;
}

// After segments were taken: false when the run stops.
bool go_on_after(run_state* r, taken t)
{
    if (t == taken::stop)
        return false;
    if (t == taken::cut) // the current jumps here: start afresh
        r->h = first_step_s(*r->e, *r->m);
    return true;
}

// Fixed step number k, the last one ending on the end; false when the run
// stops.
bool fixed_step(run_state* r, double k)
{
    segment& s = r->whole;
    r->e->step(r->c, r->p, r->h, true, &s);
    if (k + 1 >= r->fixed_steps)
        s.to.t = r->t_end;
    return take_segment(r, s) != taken::stop;
}

// A step of try_h found no solution: a shorter one is tried next, or, at
// the shortest step, the step is taken as it is (the supply collapses, or
// this last step ends the run). false when the run stops.
bool unsolved_step(run_state* r, double try_h)
{
    if (try_h > STEP_MIN_S) {
        r->h = std::max(STEP_MIN_S, 0.25 * try_h);
        return true;
    }
    segment& s = r->whole;
    r->e->step(r->c, r->p, try_h, true, &s);
    return go_on_after(r, take_segment(r, s));
}

// The difference of the two halves from the whole step, as a share of the
// tolerance the halves' own error (a third of it) is allowed: of the
// terminal voltage and, with heat, of the cell's temperature.
double step_error(const run_state& r, const segment& whole, const segment& halves_end)
{
    return std::max(std::fabs(halves_end.at_to.v - whole.at_to.v) / 3 / r.setup->tolerance_v,
                    r.e->thermal ? std::fabs(halves_end.to.temp - whole.to.temp) / 3 / BATTERY_TOLERANCE_C : 0.0);
}

// One error-controlled step of at most r->h (to the end, when that is
// near): taken whole and as two halves, the halves kept when they agree
// within the tolerance, otherwise tried again shorter; the next step grows
// or shrinks with the error. false when the run stops.
bool controlled_step(run_state* r)
{
    engine& e = *r->e;
    const double remaining = r->t_end - r->c.t;
    double try_h = std::min({r->h, remaining, STEP_MAX_S});
    if (remaining - try_h < 1e-9 * remaining)
        try_h = remaining;
    const bool truncated = try_h < r->h;
    segment &whole = r->whole, &first = r->first, &second = r->second;
    const bool solved = e.step(r->c, r->p, try_h, false, &whole) && whole.at_to.solved &&
                        e.step(r->c, r->p, 0.5 * try_h, false, &first) && first.at_to.solved &&
                        e.step(first.to, first.at_to, 0.5 * try_h, false, &second) && second.at_to.solved;
    if (!solved)
        return unsolved_step(r, try_h);
    const double err = step_error(*r, whole, second);
    if (err > 1 && try_h > STEP_MIN_S) {
        r->h = std::max(STEP_MIN_S, try_h * std::max(0.2, 0.9 * std::cbrt(1 / err)));
        return true;
    }
    const double grow = err > 0 ? std::min(4.0, std::max(0.2, 0.9 * std::cbrt(1 / err))) : 4.0;
    const double proposed = std::max(STEP_MIN_S, try_h * grow);
    r->h = truncated ? std::max(r->h, proposed) : proposed;
    taken t = take_segment(r, first);
    if (t == taken::whole)
        t = take_segment(r, second);
    return go_on_after(r, t);
}

// The steps from the run's start to its end; false when the run stopped
// before it (a shutdown, a collapse, too many steps).
bool run_steps(run_state* r)
{
    const std::size_t steps_max = r->setup->steps_max, trials_max = 20 * steps_max;
    std::size_t trials = 0;
    for (double k = 0; !reached_end(r->c.t, r->t_end); ++k) {
        if (r->out->steps >= steps_max || ++trials > trials_max) {
            r->out->error = "the light needs more than " + std::to_string(steps_max) + " steps";
            return false;
        }
        if (!(r->fixed ? fixed_step(r, k) : controlled_step(r)))
            return false;
    }
    return true;
}

// Runs the engine from (c, p) for setup.duration_s, the phone on (off false)
// or off. On return c and p are the state at the end; or where the phone
// shut down (off turns true, the run stops there); or, for a run that does
// not stop at the cutoff, the last moment solved before the supply
// collapsed.
void integrate(engine& e, const battery_model& m, const run_setup& setup, cell* c, terminal* p, bool* off,
               run_report* out)
{
    run_state r = run_from(&e, m, setup, *c, *p, *off, out);
    if (note_start(&r) && run_steps(&r))
        out->next_hint_s = r.fixed ? 0 : r.h;
    *c = r.c;
    *p = r.p;
    *off = r.off;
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

std::string model_problem(const battery_model& m)
{
    const std::vector<battery_error> problems = battery_check(m);
    return problems.empty() ? "" : "the battery model is not usable: " + problems[0].reason;
}

// Fixed steps of step_ms (0: none) over the duration, more than a run takes.
std::string fixed_steps_problem(double duration_ms, double step_ms)
{
    if (step_ms > 0 && duration_ms > 0 && !(std::ceil(duration_ms / step_ms) <= static_cast<double>(BATTERY_STEPS_MAX)))
        return "the step is too short: more than " + std::to_string(BATTERY_STEPS_MAX) + " steps";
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

// --- The pulse's steps ----------------------------------------------------------------

// The pulse's state of charge, temperature, duration and options.
std::string pulse_problem(const battery_pulse& p, const battery_sim_options& o)
{
    if (!finite_in(p.soc_percent, 0, 100))
        return "the state of charge must be between 0 and 100 %";
    if (!finite_in(p.temp_c, BATTERY_TEMP_MIN_C, BATTERY_TEMP_MAX_C))
        return "the temperature must be between " + number_text(BATTERY_TEMP_MIN_C) + " and " +
               number_text(BATTERY_TEMP_MAX_C) + " C";
    if (!finite_in(p.duration_ms, 0, BATTERY_DURATION_MAX_MS))
        return "the duration must be between 0 and " + number_text(BATTERY_DURATION_MAX_MS) + " ms";
    if (!std::isfinite(o.step_ms) || o.step_ms < 0 || !std::isfinite(o.trace_step_ms) || o.trace_step_ms < 0)
        return "the step and the trace step must be 0 or more";
    if (!(o.tolerance_mv > 0) || !std::isfinite(o.tolerance_mv))
        return "the tolerance must be above 0";
    return "";
}

// The pulse's load on the phone's own, and (into r) the load's constants;
// "" or what is wrong with it.
std::string pulse_load(const battery_model& m, const battery_pulse& p, battery_pulse_result* r, battery_load* load)
{
    load->phone_ma = m.system_load_ma;
    switch (p.load) {
    case battery_load_kind::led:
        if (p.led_current_ua > BATTERY_LED_MAX_UA)
            return "the LED current must be at most " + std::to_string(BATTERY_LED_MAX_UA) + " uA";
        if (p.led_current_ua > 0) {
            const double led_ma = static_cast<double>(p.led_current_ua) / 1000;
            r->led_vf_mv = battery_led_vf_mv(m, led_ma, p.temp_c);
            r->driver_efficiency_percent = battery_driver_efficiency_percent(m, led_ma);
            r->load_power_mw = battery_led_input_mw(m, p.led_current_ua, p.temp_c);
        }
        load->led_ua = p.led_current_ua;
        return "";
    case battery_load_kind::constant_current:
        if (!finite_in(p.load_current_ma, 0, BATTERY_LOAD_CURRENT_MAX_MA))
            return "the load current must be between 0 and " + number_text(BATTERY_LOAD_CURRENT_MAX_MA) + " mA";
        load->extra_ma = p.load_current_ma;
        return "";
    case battery_load_kind::constant_power:
        if (!finite_in(p.load_power_mw, 0, BATTERY_LOAD_POWER_MAX_MW))
            return "the load power must be between 0 and " + number_text(BATTERY_LOAD_POWER_MAX_MW) + " mW";
        r->load_power_mw = p.load_power_mw;
        load->extra_mw = p.load_power_mw;
        return "";
    }
    return "unknown load kind";
}

// Fixed steps or trace points, more than a pulse takes.
std::string pulse_steps_problem(const battery_pulse& p, const battery_sim_options& o)
{
    if (std::string steps = fixed_steps_problem(p.duration_ms, o.step_ms); !steps.empty())
        return steps;
    if (o.trace_step_ms > 0 && p.duration_ms / o.trace_step_ms + 2 > static_cast<double>(BATTERY_TRACE_MAX_POINTS))
        return "the trace step is too short: more than " + std::to_string(BATTERY_TRACE_MAX_POINTS) + " points";
    return "";
}

// What the run found, as the pulse's result.
void pulse_outcome(const battery_model& m, const run_report& out, battery_pulse_result* r)
{
    r->steps = out.steps;
    r->collapsed = out.collapsed;
    r->collapse_ms = out.collapsed ? out.collapse_t * 1000 : -1;
    r->first_below_cutoff_ms = out.first_below_cutoff >= 0 ? out.first_below_cutoff * 1000 : -1;
    r->v_min_mv = out.collapsed ? 0 : out.v_min * 1000;
    r->t_min_ms = out.collapsed ? r->collapse_ms : out.t_min * 1000;
    r->peak_battery_ma = out.i_peak * 1000;
    r->margin_mv = r->v_min_mv - m.cutoff_mv;
    r->browns_out = r->collapsed || r->v_min_mv < m.cutoff_mv;
    for (const battery_sample& s : out.samples)
        r->trace.push_back({s.t_ms, s.v_term_mv, s.i_batt_ma});
}

} // namespace

// --- The pulse ------------------------------------------------------------------------------

battery_pulse_result battery_simulate(const battery_model& m, const battery_pulse& p, const battery_sim_options& o)
{
    battery_pulse_result r;
    battery_load load;
    r.error = model_problem(m);
    if (r.error.empty())
        r.error = pulse_problem(p, o);
    if (r.error.empty())
        r.error = pulse_load(m, p, &r, &load);
    if (r.error.empty())
        r.error = pulse_steps_problem(p, o);
    if (!r.error.empty())
        return r;

    battery_rest_state rest = battery_rest(m, p.soc_percent, p.temp_c);
    r.ocv_mv = rest.ocv_mv;
    r.r0_mohm = rest.r0_mohm;
    r.r1_mohm = rest.r1_mohm;
    r.r2_mohm = rest.r2_mohm;
    r.rest_mv = rest.terminal_mv;

    // At rest under the phone's own load, the light on at t = 0; the cell
    // held at its temperature.
    engine e = engine_for(m, false, p.temp_c);
    e.set_load(drawn_load(load, false));
    const figures f = e.figures_at(p.temp_c);
    const double i_sys_a = m.system_load_ma / 1000;
    cell c{0, p.soc_percent, i_sys_a * f.r1, i_sys_a * f.r2, p.temp_c};
    terminal at = e.solve(c);

    run_setup setup;
    setup.duration_s = p.duration_ms / 1000;
    setup.step_s = o.step_ms / 1000;
    setup.tolerance_v = o.tolerance_mv / 1000;
    setup.cutoff_v = m.cutoff_mv / 1000;
    setup.sample_s = o.trace_step_ms / 1000;
    setup.sample_end_s = setup.duration_s;
    run_report out;
    bool off = false;
    integrate(e, m, setup, &c, &at, &off, &out);
    if (!out.error.empty()) {
        r.error = out.error;
        return r;
    }
    r.held = e.held | rest.held;
    pulse_outcome(m, out, &r);
    return r;
}

// --- The safe current --------------------------------------------------------------------------

namespace {

// Whether the driver's input power falls somewhere as the LED current rises
// by the resolution's steps, up to steps of them: true with the first such
// step in out (power_falls, power_from_ua, power_from_mw, power_to_mw).
bool input_power_falls(const battery_model& m, double temp_c, uint64_t steps, battery_safe_result* out)
{
    double before = 0;
    for (uint64_t k = 1; k <= steps; ++k) {
        double now = battery_led_input_mw(m, k * BATTERY_SAFE_RESOLUTION_UA, temp_c);
        if (now < before) {
            out->power_falls = true;
            out->power_from_ua = (k - 1) * BATTERY_SAFE_RESOLUTION_UA;
            out->power_from_mw = before;
            out->power_to_mw = now;
            return true;
        }
        before = now;
    }
    return false;
}

} // namespace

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
    if (input_power_falls(m, temp_c, hi, &out)) {
        out.pulse = battery_pulse_result{};
        return out;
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

cell cell_of_state(const battery_state& s)
{
    return {s.t_ms / 1000, s.soc_percent, s.v1_mv / 1000, s.v2_mv / 1000, s.temp_c};
}

void store_cell(const cell& c, battery_state* s)
{
    s->t_ms = c.t * 1000;
    s->soc_percent = c.soc;
    s->v1_mv = c.v1 * 1000;
    s->v2_mv = c.v2 * 1000;
    s->temp_c = c.temp;
}

// What is wrong with an advance's state, duration or options ("" for nothing).
std::string advance_problem(const battery_model& m, const battery_state& s, double duration_ms,
                            const battery_advance_options& o)
{
    if (std::string p = model_problem(m); !p.empty())
        return p;
    if (std::string p = state_problem(s); !p.empty())
        return p;
    if (!finite_in(duration_ms, 0, BATTERY_ADVANCE_MAX_MS))
        return "the duration must be between 0 and " + number_text(BATTERY_ADVANCE_MAX_MS) + " ms";
    if (!finite_in(o.watch_mv, 0, 1e6) || !finite_in(o.sample_step_ms, 0, BATTERY_ADVANCE_MAX_MS) ||
        !finite_in(o.step_ms, 0, BATTERY_ADVANCE_MAX_MS) || !(o.tolerance_mv > 0) || !std::isfinite(o.tolerance_mv))
        return "the options must be finite and not negative, the tolerance above 0";
    if (o.sample_step_ms > 0 && duration_ms / o.sample_step_ms + 2 > static_cast<double>(BATTERY_TRACE_MAX_POINTS))
        return "the sample step is too short: more than " + std::to_string(BATTERY_TRACE_MAX_POINTS) + " samples";
    return fixed_steps_problem(duration_ms, o.step_ms);
}

// An advance from the state's moment t0_s: the phone shuts down at the
// cutoff, the samples fall on the grid from t0_s.
run_setup advance_setup(const battery_model& m, const battery_state& s, double duration_ms,
                        const battery_advance_options& o, double t0_s)
{
    run_setup setup;
    setup.duration_s = duration_ms / 1000;
    setup.step_s = o.step_ms / 1000;
    setup.tolerance_v = o.tolerance_mv / 1000;
    setup.hint_s = s.next_step_ms / 1000;
    setup.stop_at_cutoff = true;
    setup.cutoff_v = m.cutoff_mv / 1000;
    setup.watch_v = o.watch_mv / 1000;
    setup.sample_s = o.sample_step_ms / 1000;
    setup.sample_origin_s = t0_s;
    setup.sample_end_s = t0_s + setup.duration_s;
    return setup;
}

// One part of an advance (on, then off after a shutdown) added to the
// whole: the lowest terminal voltage of either, the watch level's crossing
// of the first, the sums, the step hint of the last, the samples without a
// moment twice.
void add_part(run_report* total, const run_report& part, bool first)
{
    if (first || part.v_min < total->v_min) {
        total->v_min = part.v_min;
        total->t_min = part.t_min;
    }
    if (first)
        total->watch = part.watch;
    total->charge_as += part.charge_as;
    total->energy_j += part.energy_j;
    total->steps += part.steps;
    total->next_hint_s = part.next_hint_s;
    for (const battery_sample& q : part.samples)
        if (total->samples.empty() || q.t_ms > total->samples.back().t_ms)
            total->samples.push_back(q);
}

// The state at the advance's end (c, at t_end when it got there) and what
// the advance found.
void end_advance(const cell& c, double t_end, run_report* total, unsigned held, battery_state* s,
                 battery_advance_result* r)
{
    store_cell(c, s);
    if (reached_end(c.t, t_end))
        s->t_ms = t_end * 1000;
    s->next_step_ms = r->shutdown ? 0 : total->next_hint_s * 1000;
    if (r->shutdown) {
        s->off = true;
        s->off_ms = r->shutdown_ms;
        s->collapsed = r->collapsed;
        s->empty = r->empty;
    }
    r->to_ms = s->t_ms;
    r->v_min_mv = std::isfinite(total->v_min) ? total->v_min * 1000 : 0;
    r->t_min_ms = total->t_min * 1000;
    r->watch_ms = total->watch >= 0 ? total->watch * 1000 : -1;
    r->charge_out_mah = total->charge_as / 3.6;
    r->energy_out_mwh = total->energy_j / 3.6;
    r->steps = total->steps;
    r->held = held;
    r->samples = std::move(total->samples);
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
    e.set_load(drawn_load(s.load, s.off));
    terminal p = e.solve(cell_of_state(s));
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
    if (std::string p = model_problem(m); !p.empty()) {
        *error = p;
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
    e.set_load(drawn_load(load, false));
    const figures f = e.figures_at(temp_c);
    terminal p = e.solve(cell_of_state(s), f.r1 + f.r2);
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
    r.error = advance_problem(m, *s, duration_ms, o);
    if (!r.error.empty())
        return r;

    engine e = engine_for(m, true, s->ambient_c);
    bool off = s->off;
    e.set_load(drawn_load(s->load, off));
    cell c = cell_of_state(*s);
    terminal p = e.solve(c);
    if (!off && (!p.solved || p.v * 1000 < m.cutoff_mv)) {
        // A load set without battery_set_load, or a state given whole.
        off = true;
        r.shutdown = true;
        r.shutdown_ms = s->t_ms;
        r.collapsed = !p.solved;
        e.set_load(drawn_load(s->load, true));
        p = e.solve(c);
    }

    run_setup setup = advance_setup(m, *s, duration_ms, o, c.t);
    const double t_end = c.t + setup.duration_s;
    run_report total;
    // On, then (after a shutdown) off for the rest of the time.
    for (int part = 0; part < 2; ++part) {
        run_report out;
        const bool was_off = off;
        integrate(e, m, setup, &c, &p, &off, &out);
        if (!out.error.empty()) {
            r.error = out.error;
            return r;
        }
        add_part(&total, out, part == 0);
        if (!(out.shutdown && !was_off))
            break;
        r.shutdown = true;
        r.shutdown_ms = out.shutdown_t * 1000;
        r.collapsed = out.collapsed;
        r.empty = out.empty;
        e.set_load(drawn_load(s->load, true));
        p = e.solve(c);
        if (reached_end(c.t, t_end))
            break;
        setup.duration_s = t_end - c.t;
        setup.hint_s = 0;
    }
    end_advance(c, t_end, &total, e.held, s, &r);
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
