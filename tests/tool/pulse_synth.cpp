/*
 * Builds bench logs as CSV text for a battery whose true parameters are known. Both generators go
 * through current segments at each temperature, ask segment_times for the sample offsets, compute
 * the voltage and pass it to writer::row, which adds the noise and appends a line. The clock t0
 * runs on from segment to segment, so segments must be written in time order and t0 advanced after
 * each.
 */
#include "pulse_synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace pulsesynth {

namespace {

// An aggregate: the generators set rng, g and n by position, so the order of these members
// matters. All draws come from this one rng, so a seed gives the same log again with the same
// standard library.
struct writer {
    std::mt19937 rng;
    std::normal_distribution<double> g{0, 1};
    noise n;
    std::string out = "time_s,current_ma,voltage_mv,temp_c\n";
    bool soc = false;
    void row(double t, double i, double v, double temp, double soc_percent = -1)
    {
        char buf[160];
        // Time gets no noise, as it has to keep advancing. k is the length written so far; the
        // optional last field starts there, over the terminating NUL.
        int k = std::snprintf(buf, sizeof buf, "%.4f,%.2f,%.2f,%.2f", t, i + n.current_ma * g(rng),
                              v + n.voltage_mv * g(rng), temp + n.temp_c * g(rng));
        if (soc)
            std::snprintf(buf + k, sizeof buf - static_cast<std::size_t>(k), ",%.4f", soc_percent);
        out += buf;
        out += "\n";
    }
};

} // namespace

battery_model known_cell()
{
    battery_model m = battery_default_model();
    m.name = "known cell";
    m.tau2_ms = 4000;
    m.r2 = {{-20, 240}, {0, 90}, {25, 40}, {60, 25}};
    return m;
}

std::vector<double> segment_times(double length_s, double finest_ms)
{
    // Offsets in whole multiples of the finest step (so that the model's
    // trace has a point at each), from the start and, as a logger's
    // pre-trigger buffer keeps them, towards the end.
    std::vector<long> from_edge;
    for (long k = 0, at = 0; k < 200 + 180 + 180 + 100000; ++k) {
        from_edge.push_back(at);
        at += k < 200 ? 1 : k < 200 + 180 ? 10 : k < 200 + 180 + 180 ? 100 : 1000;
    }
    const long n = std::lround(length_s * 1000 / finest_ms);
    std::vector<long> ticks;
    for (long o : from_edge) {
        // Walks the first half only; each offset o also gives n - o - 1 near the far edge. With n
        // = 10 it takes 0 to 4, mirrors them to 9 to 5 and stops at 5. The end n is not a sample,
        // because the next segment starts there and would repeat the time. A length of 0 steps
        // gives an empty list.
        if (o >= n - o)
            break;
        ticks.push_back(o);
        if (n - o - 1 > o)
            ticks.push_back(n - o - 1);
    }
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    std::vector<double> t;
    for (long k : ticks)
        t.push_back(static_cast<double>(k) * finest_ms / 1000);
    return t;
}

std::string log_from_model(const battery_model& model, const std::vector<double>& temps_c,
                           const std::vector<double>& socs, double pulse_ma, double pulse_s, double rest_s,
                           const noise& n, double finest_ms)
{
    battery_model m = model;
    m.system_load_ma = 0;
    writer w{std::mt19937(n.seed), {}, n};
    w.soc = true;
    w.out = "time_s,current_ma,voltage_mv,temp_c,soc_percent\n";
    double t0 = 0;
    for (double temp : temps_c)
        for (std::size_t si = 0; si < socs.size(); ++si) {
            const double soc = socs[si];
            // One trace long enough for the pulse and for the relaxation's mirror.
            battery_pulse p;
            p.soc_percent = soc;
            p.temp_c = temp;
            p.duration_ms = std::max(pulse_s, rest_s) * 1000;
            p.load = battery_load_kind::constant_current;
            p.load_current_ma = pulse_ma;
            battery_sim_options o;
            o.trace_step_ms = finest_ms;
            battery_pulse_result r = battery_simulate(m, p, o);
            auto on_at = [&](double t_s) {
                std::size_t k = static_cast<std::size_t>(std::llround(t_s * 1000 / finest_ms));
                return r.trace.at(k).v_term_mv;
            };
            // mA s over mAh times 3600, in percent: 1000 mA for 30 s from 3000 mAh takes 0.28.
            auto soc_at = [&](double t_s) { return soc - 100 * pulse_ma * t_s / (3600 * m.capacity_mah); };
            double r0 = battery_r0_mohm(m, temp), rc = battery_r1_mohm(m, temp) + battery_r2_mohm(m, temp);
            double i_a = pulse_ma / 1000;
            double rest_v = battery_rest(m, soc, temp).terminal_mv;
            for (double t : segment_times(rest_s, finest_ms))
                w.row(t0 + t, 0, rest_v, temp, soc);
            t0 += rest_s;
            for (double t : segment_times(pulse_s, finest_ms))
                w.row(t0 + t, pulse_ma, on_at(t), temp, soc_at(t));
            t0 += pulse_s;
            // Mirrored: the polarisation left is the settled one less what
            // the same time under load would have built.
            double soc_end = soc_at(pulse_s);
            for (double t : segment_times(rest_s, finest_ms)) {
                // What the branches have built up after t under load: OCV less the R0 drop less
                // the terminal voltage. At t = 0 it is 0, so the rest starts the full i_a * rc
                // below OCV; as it nears i_a * rc the voltage returns to OCV. R0 has no drop here,
                // as no current flows.
                double built = battery_ocv_mv(m, soc_at(t)) - i_a * r0 - on_at(t);
                w.row(t0 + t, 0, battery_ocv_mv(m, soc_end) - i_a * rc + built, temp, soc_end);
            }
            t0 += rest_s;
            // To the next level (after the last, back to the first: charged
            // at the next temperature): 1 A, then an hour's rest. Not fitted
            // (too long for a pulse), so written with the branches settled
            // under the load and relaxing after it.
            double next = si + 1 < socs.size() ? socs[si + 1] : socs.front();
            double step_ma = next < soc_end ? 1000 : -1000;
            // Counted from soc_end, not from the nominal level, so the step lands on next. From
            // 99.72 to 90 % of 3000 mAh at 1 A it takes about 1050 s.
            double step_s = std::fabs(soc_end - next) / 100 * 3600 * m.capacity_mah / 1000;
            double r1 = battery_r1_mohm(m, temp), r2 = battery_r2_mohm(m, temp);
            double si_a = step_ma / 1000;
            for (double t : segment_times(step_s, finest_ms)) {
                double s = soc_end - 100 * step_ma * t / (3600 * m.capacity_mah);
                w.row(t0 + t, step_ma,
                      battery_ocv_mv(m, s) - si_a * (r0 + r1 * -std::expm1(-t * 1000 / m.tau_ms) +
                                                     r2 * -std::expm1(-t * 1000 / m.tau2_ms)),
                      temp, s);
            }
            t0 += step_s;
            for (double t : segment_times(3600, finest_ms))
                w.row(t0 + t, 0,
                      battery_ocv_mv(m, next) - si_a * (r1 * std::exp(-t * 1000 / m.tau_ms) + r2 * std::exp(-t * 1000 / m.tau2_ms)),
                      temp, next);
            t0 += 3600;
        }
    return w.out;
}

std::string log_closed_form(const closed_cell& cell, int levels, const noise& n)
{
    writer w{std::mt19937(n.seed), {}, n};
    struct segment {
        double ma, s;
    };
    double t0 = 0, soc = 100;
    for (std::size_t ti = 0; ti < cell.temps.size(); ++ti) {
        const closed_cell::at_temp& T = cell.temps[ti];
        std::vector<segment> plan;
        if (ti == 0)
            plan.push_back({0, 600});
        plan.push_back({1500, 0.1 * 3600 * cell.capacity_mah / 1500}); // from 100 % to 90 %
        plan.push_back({0, 1800});
        // The levels are 90, 70, 50 and 30 %; more than 4 would count below empty.
        for (int l = 0; l < levels; ++l) {
            plan.push_back({1000, 10});
            plan.push_back({0, 40});
            plan.push_back({-750, 10});
            plan.push_back({0, 40});
            plan.push_back({1500, 0.2 * 3600 * cell.capacity_mah / 1500});
            plan.push_back({0, 1800});
        }
        // Back to full.
        double drawn = 0.1 + 0.2 * levels; // of the capacity, the pulses' own charge aside
        // A level's pulses take 1000 mA * 10 s and give back 750 mA * 10 s. The 2500 mA s between
        // them are not recharged here, but soc keeps them: after 4 levels of a 3000 mAh cell the
        // next temperature starts at about 99.91 %.
        plan.push_back({-1500, drawn * 3600 * cell.capacity_mah / 1500});
        plan.push_back({0, 7200}); // soaked at the next temperature
        // Each edge of the current since the soak began.
        std::vector<std::pair<double, double>> edges; // time, current step (A)
        double i_prev = 0, start = t0;
        for (const segment& s : plan) {
            double i_a = s.ma / 1000;
            edges.push_back({t0, i_a - i_prev});
            i_prev = i_a;
            for (double t : segment_times(s.s)) {
                double at = t0 + t;
                double v1 = 0, v2 = 0;
                // Superposition: each edge starts its own exponential. A 1 A pulse is an edge of
                // +1 at its start and -1 at its end, so the rest after it shows the difference of
                // the two.
                for (const auto& [te, di] : edges) {
                    v1 += di * T.r1_mohm * -std::expm1(-(at - te) / cell.tau1_s);
                    v2 += di * T.r2_mohm * -std::expm1(-(at - te) / cell.tau2_s);
                }
                double soc_now = soc - 100 * s.ma * t / (3600 * cell.capacity_mah);
                w.row(at, s.ma, cell.ocv_mv(soc_now) - T.r0_mohm * i_a - v1 - v2, T.temp_c);
            }
            soc -= 100 * s.ma * s.s / (3600 * cell.capacity_mah);
            t0 += s.s;
        }
        (void)start;
    }
    return w.out;
}

} // namespace pulsesynth
