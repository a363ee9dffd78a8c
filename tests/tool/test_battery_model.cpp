// The battery and flash-pulse model against closed forms, hand calculations
// and hostile battery files.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/battery_model.h"

namespace {

// A battery whose every table is flat (two equal points), so each figure is
// one number: OCV, R0, R1, tau, R2 and tau2 as given (no [r2] for R2 = 0),
// the LED at a fixed forward voltage and efficiency.
struct flat {
    double ocv_mv = 4000;
    double r0_mohm = 100;
    double r1_mohm = 50;
    double tau_ms = 20;
    double r2_mohm = 0;
    double tau2_ms = 2000;
    double system_load_ma = 0;
    double cutoff_mv = 3000;
    double vf_mv = 3000;
    double efficiency_percent = 75;
    double capacity_mah = 100000;
};

battery_model flat_model(const flat& f)
{
    battery_model m;
    m.name = "flat";
    m.capacity_mah = f.capacity_mah;
    m.cutoff_mv = f.cutoff_mv;
    m.system_load_ma = f.system_load_ma;
    m.tau_ms = f.tau_ms;
    m.ocv = {{0, f.ocv_mv}, {100, f.ocv_mv}};
    m.r0 = {{-40, f.r0_mohm}, {80, f.r0_mohm}};
    m.r1 = {{-40, f.r1_mohm}, {80, f.r1_mohm}};
    m.tau2_ms = f.tau2_ms;
    if (f.r2_mohm > 0)
        m.r2 = {{-40, f.r2_mohm}, {80, f.r2_mohm}};
    m.led_vf.temps_c = {-40, 80};
    m.led_vf.led_ma = {0, 5000};
    m.led_vf.vf_mv = {{f.vf_mv, f.vf_mv}, {f.vf_mv, f.vf_mv}};
    m.driver_efficiency = {{0, f.efficiency_percent}, {5000, f.efficiency_percent}};
    return m;
}

battery_pulse constant_current(double soc, double load_ma, double duration_ms)
{
    battery_pulse p;
    p.soc_percent = soc;
    p.duration_ms = duration_ms;
    p.load = battery_load_kind::constant_current;
    p.load_current_ma = load_ma;
    return p;
}

battery_pulse led(double soc, double temp_c, double duration_ms, uint64_t led_ua)
{
    battery_pulse p;
    p.soc_percent = soc;
    p.temp_c = temp_c;
    p.duration_ms = duration_ms;
    p.led_current_ua = led_ua;
    return p;
}

std::string source_file(const std::string& rel)
{
    std::ifstream in(std::string(GB_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string all_errors(const std::vector<battery_error>& errors)
{
    std::string s;
    for (const battery_error& e : errors)
        s += battery_error_text(e) + "\n";
    return s;
}

} // namespace

// A constant-current step from rest: V(t) = OCV(soc(t)) - I_sys*(R0 + R1 + R2)
// - I*R0 - I*R1*(1 - exp(-t/tau)) - I*R2*(1 - exp(-t/tau2)), with the state
// of charge falling by the charge drawn. Each branch's update is exact for a
// constant current, so the simulation must match at every step, whatever
// the step.
TEST(BatteryModel, ConstantCurrentStepFollowsTheClosedForm)
{
    struct Case {
        const char* what;
        double load_ma, system_load_ma, tau_ms, r2_mohm, tau2_ms, duration_ms, step_ms, capacity_mah, soc;
        bool sloped_ocv; // OCV 3000 mV at 0 % to 4000 mV at 100 %: 10 mV per percent
        int intervals;   // of the trace, each a whole number of steps
    };
    const Case cases[] = {
        {"flash-length step, default step", 1500, 0, 20, 0, 2000, 200, 0, 100000, 50, false, 20},
        {"with the phone's own load", 1000, 400, 50, 0, 2000, 300, 0, 100000, 50, false, 20},
        {"steps five times tau", 2000, 300, 2, 0, 2000, 100, 10, 100000, 50, false, 10},
        // 1 A for 10 s from a 10 mAh cell: 27.8 % of its charge, 278 mV of OCV.
        {"long load on a small cell: the OCV follows the charge", 1000, 0, 100, 0, 2000, 10000, 0, 10, 80, true, 20},
        {"two branches, a flash", 1500, 500, 20, 80, 3000, 1000, 0, 100000, 50, false, 20},
        {"two branches, a torch of five slow time constants", 800, 300, 100, 40, 2000, 10000, 0, 3000, 30, true, 25},
        {"two branches, steps longer than both time constants", 1200, 0, 5, 60, 20, 400, 50, 100000, 50, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flat f;
        f.tau_ms = c.tau_ms;
        f.r2_mohm = c.r2_mohm;
        f.tau2_ms = c.tau2_ms;
        f.system_load_ma = c.system_load_ma;
        f.capacity_mah = c.capacity_mah;
        battery_model m = flat_model(f);
        if (c.sloped_ocv)
            m.ocv = {{0, 3000}, {100, 4000}};
        battery_sim_options o;
        o.step_ms = c.step_ms;
        o.trace_step_ms = c.duration_ms / c.intervals;
        battery_pulse_result r = battery_simulate(m, constant_current(c.soc, c.load_ma, c.duration_ms), o);
        ASSERT_EQ(r.error, "");
        ASSERT_FALSE(r.collapsed);

        const double i_a = c.load_ma / 1000, i_sys_a = c.system_load_ma / 1000;
        auto expected_mv = [&](double t_ms) {
            const double i_total = i_a + i_sys_a;
            const double soc = c.soc - 100 * i_total * (t_ms / 1000) / (c.capacity_mah * 3.6);
            const double ocv = c.sloped_ocv ? 3000 + 10 * soc : f.ocv_mv;
            return ocv - 1000 * (i_total * f.r0_mohm / 1000 + i_sys_a * (f.r1_mohm + c.r2_mohm) / 1000 +
                                 i_a * f.r1_mohm / 1000 * (1 - std::exp(-t_ms / c.tau_ms)) +
                                 i_a * c.r2_mohm / 1000 * (1 - std::exp(-t_ms / c.tau2_ms)));
        };
        ASSERT_EQ(r.trace.size(), static_cast<std::size_t>(c.intervals) + 1);
        for (std::size_t k = 0; k < r.trace.size(); ++k) {
            EXPECT_NEAR(r.trace[k].t_ms, c.duration_ms * static_cast<double>(k) / c.intervals, 1e-9);
            EXPECT_NEAR(r.trace[k].v_term_mv, expected_mv(r.trace[k].t_ms), 1e-6) << "at " << r.trace[k].t_ms;
            EXPECT_NEAR(r.trace[k].i_batt_ma, c.load_ma + c.system_load_ma, 1e-9);
        }
        EXPECT_NEAR(r.v_min_mv, expected_mv(c.duration_ms), 1e-6);
        // The lowest point is at the end, or where a settled RC pair first
        // reaches it (steps of five tau settle within the light).
        EXPECT_NEAR(expected_mv(r.t_min_ms), r.v_min_mv, 1e-6);
        EXPECT_NEAR(r.peak_battery_ma, c.load_ma + c.system_load_ma, 1e-9);
        EXPECT_NEAR(r.rest_mv, expected_mv(0) + c.load_ma * f.r0_mohm / 1000, 1e-9);
    }
}

// Under a constant power the terminal is the upper root of V^2 - e V + R0 P
// = 0 (e = OCV - R0*I_sys): it satisfies the circuit, and with the other
// root it makes the quadratic's sum e and product R0*P. No RC branch, so
// the terminal stands still through the light.
TEST(BatteryModel, ConstantPowerIsTheQuadraticsUpperRoot)
{
    struct Case {
        double ocv_mv, r0_mohm, system_load_ma, power_mw;
    };
    const Case cases[] = {
        {4000, 100, 0, 5000},   {3800, 150, 500, 6000}, {3400, 400, 500, 2000},
        {4200, 80, 0, 50000},   {3000, 1000, 200, 100}, {3600, 250, 1000, 1000},
        {3800, 0, 500, 4000},   {3800, 200, 500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ocv_mv << " mV, " << c.r0_mohm << " mOhm, " << c.system_load_ma
                                        << " mA, " << c.power_mw << " mW");
        flat f;
        f.ocv_mv = c.ocv_mv;
        f.r0_mohm = c.r0_mohm;
        f.r1_mohm = 0;
        f.system_load_ma = c.system_load_ma;
        f.cutoff_mv = 1000;
        battery_pulse p;
        p.load = battery_load_kind::constant_power;
        p.load_power_mw = c.power_mw;
        p.duration_ms = 100;
        battery_sim_options o;
        o.trace_step_ms = 50;
        battery_pulse_result r = battery_simulate(flat_model(f), p, o);
        ASSERT_EQ(r.error, "");
        ASSERT_FALSE(r.collapsed);
        const double v = r.v_min_mv / 1000, e = c.ocv_mv / 1000 - c.r0_mohm / 1000 * c.system_load_ma / 1000;
        const double rr = c.r0_mohm / 1000, pw = c.power_mw / 1000, i = r.peak_battery_ma / 1000;
        EXPECT_NEAR(i, c.system_load_ma / 1000 + pw / v, 1e-12);
        EXPECT_NEAR(v, c.ocv_mv / 1000 - rr * i, 1e-12);
        const double lower = e - v; // the other root, from the sum
        EXPECT_NEAR(v * lower, rr * pw, 1e-9);
        EXPECT_GE(v, lower);
        for (const battery_trace_point& q : r.trace)
            EXPECT_NEAR(q.v_term_mv, r.v_min_mv, 1e-9);
    }
    // The phone's own load alone pulls the terminal to 0: nothing is solved.
    flat f;
    f.ocv_mv = 3000;
    f.r0_mohm = 1000;
    f.system_load_ma = 3000;
    battery_pulse_result r = battery_simulate(flat_model(f), constant_current(50, 0, 100));
    EXPECT_TRUE(r.collapsed);
    EXPECT_EQ(r.collapse_ms, 0);
}

// With no phone load and no RC voltage, the largest power a source E behind
// R can give is E^2 / (4R), at V = E/2: just below it the load is solved,
// just above it the supply collapses.
TEST(BatteryModel, CollapseExactlyAboveOcvSquaredOverFourR)
{
    struct Case {
        double ocv_mv, r0_mohm;
    };
    const Case cases[] = {{4000, 100}, {3400, 400}, {3800, 1000}, {4350, 55}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ocv_mv << " mV behind " << c.r0_mohm << " mOhm");
        const double limit_mw = (c.ocv_mv / 1000) * (c.ocv_mv / 1000) / (4 * c.r0_mohm / 1000) * 1000;
        const double below = limit_mw * (1 - 1e-9), above = limit_mw * (1 + 1e-9);

        flat f;
        f.ocv_mv = c.ocv_mv;
        f.r0_mohm = c.r0_mohm;
        f.r1_mohm = 0;
        battery_model m = flat_model(f);
        battery_pulse p;
        p.load = battery_load_kind::constant_power;
        p.duration_ms = 50;
        p.load_power_mw = below;
        battery_pulse_result r = battery_simulate(m, p);
        ASSERT_EQ(r.error, "");
        EXPECT_FALSE(r.collapsed);
        EXPECT_NEAR(r.v_min_mv, c.ocv_mv / 2, c.ocv_mv * 1e-4);
        p.load_power_mw = above;
        r = battery_simulate(m, p);
        EXPECT_TRUE(r.collapsed);
        EXPECT_EQ(r.collapse_ms, 0);
        EXPECT_EQ(r.v_min_mv, 0);
        EXPECT_TRUE(r.browns_out);
        EXPECT_EQ(r.first_below_cutoff_ms, 0);
    }
}

// As the RC pair charges, the source falls until it can no longer supply
// the light: the supply collapses part-way, and the result says when. A
// shorter light of the same current ends before that and does not.
TEST(BatteryModel, CollapseDuringThePulseIsReportedWithItsTime)
{
    battery_model m = battery_default_model();
    battery_sim_options o;
    o.trace_step_ms = 1;
    battery_pulse_result r = battery_simulate(m, led(50, -20, 1000, 1000000), o);
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.collapsed);
    EXPECT_GT(r.collapse_ms, 0);
    EXPECT_LT(r.collapse_ms, 1000);
    EXPECT_EQ(r.v_min_mv, 0);
    EXPECT_EQ(r.t_min_ms, r.collapse_ms);
    EXPECT_TRUE(r.browns_out);
    EXPECT_LE(r.first_below_cutoff_ms, r.collapse_ms);
    ASSERT_FALSE(r.trace.empty());
    EXPECT_LT(r.trace.back().t_ms, r.collapse_ms); // the trace ends at the last solved step
    EXPECT_GT(r.trace.back().t_ms, r.collapse_ms - 2);

    battery_pulse_result shorter = battery_simulate(m, led(50, -20, 0.9 * r.collapse_ms, 1000000));
    EXPECT_FALSE(shorter.collapsed);
    EXPECT_GT(shorter.v_min_mv, 0);
    EXPECT_EQ(shorter.collapse_ms, -1);
    battery_pulse_result longer = battery_simulate(m, led(50, -20, 2000, 1000000));
    EXPECT_TRUE(longer.collapsed);
    EXPECT_NEAR(longer.collapse_ms, r.collapse_ms, 0.01);
}

// Tables: linear between points, held at the ends; the LED's forward voltage
// bilinear in current and temperature; the driver's input power from both.
TEST(BatteryModel, TablesInterpolateAndHoldTheirEnds)
{
    const battery_model m = battery_default_model();
    EXPECT_DOUBLE_EQ(battery_ocv_mv(m, 55), 3900);  // 3870 at 50 %, 3930 at 60 %
    EXPECT_DOUBLE_EQ(battery_ocv_mv(m, 100), 4350);
    EXPECT_DOUBLE_EQ(battery_ocv_mv(m, 0), 3400);
    EXPECT_DOUBLE_EQ(battery_r0_mohm(m, -15), 340);  // 400 at -20 C, 280 at -10 C
    EXPECT_DOUBLE_EQ(battery_r0_mohm(m, -40), 400);  // held below the first point
    EXPECT_DOUBLE_EQ(battery_r0_mohm(m, 90), 80);    // and above the last
    EXPECT_DOUBLE_EQ(battery_r1_mohm(m, 17.5), 70);  // 90 at 10 C, 50 at 25 C
    EXPECT_DOUBLE_EQ(battery_driver_efficiency_percent(m, 375), 86.5); // 85 at 250 mA, 88 at 500 mA
    EXPECT_DOUBLE_EQ(battery_driver_efficiency_percent(m, 3000), 80);

    // 375 mA at 2.5 C: halfway between the 250 and 500 mA rows and between
    // the -20 and 25 C columns: (3190 + 3080 + 3380 + 3270) / 4.
    EXPECT_DOUBLE_EQ(battery_led_vf_mv(m, 375, 2.5), 3230);
    EXPECT_DOUBLE_EQ(battery_led_vf_mv(m, 1000, 25), 3500);
    EXPECT_DOUBLE_EQ(battery_led_vf_mv(m, 10, -40), 2910);   // below both first points
    EXPECT_DOUBLE_EQ(battery_led_vf_mv(m, 3000, 90), 3720);  // above both last points
    // The driver draws 375 mA * 3.230 V / 0.865 = 1400.29 mW.
    EXPECT_NEAR(battery_led_input_mw(m, 375000, 2.5), 375 * 3.230 / 0.865, 1e-9);
    EXPECT_EQ(battery_led_input_mw(m, 0, 25), 0);

    battery_pulse_result r = battery_simulate(m, led(50, 2.5, 100, 375000));
    EXPECT_DOUBLE_EQ(r.led_vf_mv, 3230);
    EXPECT_DOUBLE_EQ(r.driver_efficiency_percent, 86.5);
    EXPECT_NEAR(r.load_power_mw, 375 * 3.230 / 0.865, 1e-9);
}

// A state beyond a table's points uses its end value, and the result says
// which tables did: -70 C is simulated with the -20 C resistances and says
// so; 2.5 A is beyond the LED's rows; within the tables nothing is held.
TEST(BatteryModel, ResultsSayWhichTablesHeldAnEnd)
{
    const battery_model m = battery_default_model();
    struct Case {
        double soc, temp_c;
        uint64_t led_ua;
        unsigned held;
        const char* text;
    };
    const Case cases[] = {
        {50, 25, 1000000, 0, ""},
        {50, -70, 100000, BATTERY_HELD_TEMPERATURE, "[r0], [r1], [r2], [led_vf] (temperature)"},
        {50, 61, 100000, BATTERY_HELD_TEMPERATURE, "[r0], [r1], [r2], [led_vf] (temperature)"},
        {50, 25, 2500000, BATTERY_HELD_VF_CURRENT | BATTERY_HELD_EFFICIENCY, "[led_vf], [driver_efficiency] (LED current)"},
        {50, 25, 10000, BATTERY_HELD_VF_CURRENT | BATTERY_HELD_EFFICIENCY, "[led_vf], [driver_efficiency] (LED current)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.temp_c << " C, " << c.led_ua << " uA");
        EXPECT_EQ(battery_held(m, c.soc, c.temp_c, c.led_ua), c.held);
        battery_pulse_result r = battery_simulate(m, led(c.soc, c.temp_c, 100, c.led_ua));
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.held, c.held);
        EXPECT_EQ(battery_held_text(r.held), c.text);
    }
    EXPECT_EQ(battery_rest(m, 50, -70).held, BATTERY_HELD_R0 | BATTERY_HELD_R1 | BATTERY_HELD_R2);
    EXPECT_DOUBLE_EQ(battery_rest(m, 50, -70).r0_mohm, 400);
    // A table that starts above 0 %: the empty cell is beyond it.
    battery_model partial = m;
    partial.ocv.erase(partial.ocv.begin());
    EXPECT_EQ(battery_held(partial, 2, 25, 0), BATTERY_HELD_OCV);
    EXPECT_EQ(battery_held_text(BATTERY_HELD_OCV | BATTERY_HELD_R2), "[ocv] (state of charge); [r2] (temperature)");
    // Over time the cell's temperature can leave the tables: the reading says so.
    battery_state s;
    std::string why;
    ASSERT_TRUE(battery_start(m, 50, 61, 61, {}, &s, &why)) << why;
    EXPECT_EQ(battery_read(m, s).held, BATTERY_HELD_R0 | BATTERY_HELD_R1 | BATTERY_HELD_R2);
}

// The resting state is what a phone publishes: the terminal under its own
// load with the RC pair settled, current_now negative out of the battery,
// temp in tenths. A light of no current leaves the terminal there.
TEST(BatteryModel, RestStateAsThePhonePublishesIt)
{
    const battery_model m = battery_default_model();
    struct Case {
        double soc, temp_c, terminal_mv;
        long long voltage_now_uv, temp_tenths;
    };
    const Case cases[] = {
        {50, 25, 3870 - 500 * 0.190, 3775000, 250},      // R0 100 + R1 50 + R2 40 mOhm
        {5, -20, 3600 - 500 * 1.090, 3055000, -200},     // R0 400 + R1 450 + R2 240 mOhm
        {100, 60, 4350 - 500 * 0.140, 4280000, 600},     // R0 80 + R1 33 + R2 27 mOhm
        {55, -12.5, 3900 - 500 * 0.8125, 3493750, -125}, // R0 310 + R1 322.5 + R2 180 mOhm
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.soc << " % at " << c.temp_c << " C");
        battery_rest_state s = battery_rest(m, c.soc, c.temp_c);
        ASSERT_TRUE(s.usable);
        EXPECT_NEAR(s.terminal_mv, c.terminal_mv, 1e-9);
        EXPECT_EQ(s.voltage_now_uv, c.voltage_now_uv);
        EXPECT_EQ(s.current_now_ua, -500000);
        EXPECT_EQ(s.temp_tenths, c.temp_tenths);

        battery_sim_options o;
        o.trace_step_ms = 100;
        battery_pulse_result r = battery_simulate(m, led(c.soc, c.temp_c, 1000, 0), o);
        ASSERT_EQ(r.error, "");
        EXPECT_DOUBLE_EQ(r.rest_mv, s.terminal_mv);
        ASSERT_EQ(r.trace.size(), 11u);
        EXPECT_DOUBLE_EQ(r.trace[0].v_term_mv, s.terminal_mv);
        // The phone's own load drains the cell a little: 0.5 A for 1 s is
        // 0.0046 % of 3000 mAh, 0.19 mV where the OCV is steepest (40 mV
        // per percent below 5 %).
        for (const battery_trace_point& q : r.trace)
            EXPECT_NEAR(q.v_term_mv, s.terminal_mv, 0.2) << "at " << q.t_ms;
        EXPECT_LE(r.trace.back().v_term_mv, s.terminal_mv);
    }
    battery_model heavy = m;
    heavy.system_load_ma = 10000;
    EXPECT_FALSE(battery_rest(heavy, 0, -20).usable); // 3400 mV - 10 A * 1.09 Ohm
    EXPECT_FALSE(battery_rest(m, 50, NAN).usable);
}

// Safe current by hand. A flat cell: OCV 4.0 V, R0 200 mOhm, R1 100 mOhm,
// tau 10 ms; phone load 200 mA; LED at 3.0 V through a 75 % driver, so the
// driver draws P = I_led * 3.0 / 0.75 = 4 V * I_led; cutoff 3.6 V; a light
// of 1000 ms = 100 tau, at whose end the RC pair has settled and the
// terminal is lowest: V = 4.0 - (0.2 + 0.1) * I_batt.
//   At V = 3.6 V: I_batt = (4.0 - 3.6) / 0.3 = 1.3333 A,
//   the driver's share 1.3333 - 0.2 = 1.1333 A at 3.6 V: P = 4.08 W,
//   I_led = 4.08 W / 4 V = 1.02 A.
// The search finds 1 020 000 uA, or the step below it when rounding puts
// the boundary a hair lower.
TEST(BatteryModel, SafeCurrentOfACaseWorkedByHand)
{
    flat f;
    f.ocv_mv = 4000;
    f.r0_mohm = 200;
    f.r1_mohm = 100;
    f.tau_ms = 10;
    f.system_load_ma = 200;
    f.vf_mv = 3000;
    f.efficiency_percent = 75;
    f.cutoff_mv = 3600;
    const battery_model m = flat_model(f);

    battery_safe_result s = battery_safe_current(m, 50, 25, 1000);
    ASSERT_EQ(s.error, "");
    EXPECT_FALSE(s.none);
    EXPECT_FALSE(s.at_limit);
    EXPECT_GE(s.led_current_ua, 1019000u);
    EXPECT_LE(s.led_current_ua, 1020000u);
    EXPECT_EQ(s.led_current_ua % BATTERY_SAFE_RESOLUTION_UA, 0u);
    EXPECT_GE(s.pulse.v_min_mv, 3600);
    EXPECT_LT(s.pulse.margin_mv, 1); // 1 mA more costs about 1 mV here
    EXPECT_LE(s.simulations, 14);    // 2 bounds and 11 halvings of 2000 steps
    battery_pulse_result next = battery_simulate(m, led(50, 25, 1000, s.led_current_ua + BATTERY_SAFE_RESOLUTION_UA));
    EXPECT_TRUE(next.browns_out);

    // A cutoff above the resting terminal (3940 mV): no current is safe.
    battery_model high = m;
    high.cutoff_mv = 3950;
    s = battery_safe_current(high, 50, 25, 1000);
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.none);
    EXPECT_EQ(s.led_current_ua, 0u);
    // A low cutoff: the bound itself is safe.
    battery_model low = m;
    low.cutoff_mv = 2500;
    s = battery_safe_current(low, 50, 25, 1000);
    EXPECT_TRUE(s.at_limit);
    EXPECT_EQ(s.led_current_ua, BATTERY_SAFE_MAX_UA);
    EXPECT_EQ(s.simulations, 2);
}

// The bisection takes V_min to fall as the LED current rises, which holds
// while the driver's input power rises with it. A driver whose efficiency
// jumps from 2 to 80 % between 50 and 60 mA draws 7500 mW at 50 mA and less
// at 51 mA: the search says so and reports no bound.
TEST(BatteryModel, SafeCurrentSaysWhenThePowerFallsWithTheCurrent)
{
    battery_model m = flat_model(flat{});
    m.driver_efficiency = {{0, 2}, {50, 2}, {60, 80}, {5000, 90}};
    battery_safe_result s = battery_safe_current(m, 50, 25, 100);
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.power_falls);
    EXPECT_EQ(s.power_from_ua, 50000u);
    EXPECT_NEAR(s.power_from_mw, 7500, 1e-6);
    EXPECT_NEAR(s.power_to_mw, 51 * 3000.0 / (2 + 78 * 0.1) / 10, 1e-6);
    EXPECT_EQ(s.led_current_ua, 0u);
    EXPECT_FALSE(s.at_limit);
    EXPECT_FALSE(s.none);
    EXPECT_EQ(s.simulations, 1) << "only the light without LED current";

    // Flat and rising efficiencies keep the power rising: a bound, as before.
    for (const battery_model& rising : {flat_model(flat{}), battery_default_model()}) {
        for (double temp : {-20.0, 25.0, 60.0}) {
            battery_safe_result r = battery_safe_current(rising, 50, temp, 100);
            EXPECT_FALSE(r.power_falls) << rising.name << " at " << temp << " C";
            EXPECT_GT(r.led_current_ua, 0u);
        }
    }
}

// The error-controlled steps against fixed steps ten times finer than the
// 1 ms steps the simulator once took, on the default battery in the hard
// cases (cold and nearly empty, flash and torch lengths): at the current
// that takes it to the cutoff, V_min within 0.01 mV. 1 % short of the
// current that collapses the supply the terminal falls steeply into the fold
// and fixed steps converge slowly (0.1 ms ones are some tenths of a mV off
// there, 1 ms ones some mV): the steps are held to their own result at a
// hundredth of the tolerance, V_min and the collapse time, and to the fixed
// steps' more loosely.
TEST(BatteryModel, ErrorControlledStepsAgreeWithFineFixedSteps)
{
    const battery_model m = battery_default_model();
    struct Case {
        double soc, temp_c, duration_ms;
    };
    const Case cases[] = {{5, -20, 100}, {100, -20, 100}, {20, 0, 1000}, {50, -20, 5000}, {10, -10, 60000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.soc << " % at " << c.temp_c << " C for " << c.duration_ms << " ms");
        battery_safe_result safe = battery_safe_current(m, c.soc, c.temp_c, c.duration_ms);
        ASSERT_EQ(safe.error, "");
        ASSERT_FALSE(safe.at_limit);
        // The current at which the supply collapses within the light.
        uint64_t lo = safe.led_current_ua, hi = BATTERY_LED_MAX_UA;
        ASSERT_TRUE(battery_simulate(m, led(c.soc, c.temp_c, c.duration_ms, hi)).collapsed);
        while (hi - lo > 1000) {
            uint64_t mid = lo + (hi - lo) / 2;
            (battery_simulate(m, led(c.soc, c.temp_c, c.duration_ms, mid)).collapsed ? hi : lo) = mid;
        }
        battery_sim_options fine, tight;
        fine.step_ms = 0.1;
        tight.tolerance_mv = BATTERY_TOLERANCE_MV / 100;
        {
            battery_pulse p = led(c.soc, c.temp_c, c.duration_ms, safe.led_current_ua);
            battery_pulse_result a = battery_simulate(m, p), b = battery_simulate(m, p, fine);
            ASSERT_EQ(a.error, "");
            ASSERT_FALSE(a.collapsed);
            ASSERT_FALSE(b.collapsed);
            EXPECT_NEAR(a.v_min_mv, b.v_min_mv, 0.01);
            EXPECT_LT(a.steps, b.steps / 5); // far fewer steps
        }
        {
            battery_pulse p = led(c.soc, c.temp_c, c.duration_ms, lo * 99 / 100);
            battery_pulse_result a = battery_simulate(m, p), b = battery_simulate(m, p, tight);
            ASSERT_FALSE(a.collapsed);
            ASSERT_FALSE(b.collapsed);
            EXPECT_NEAR(a.v_min_mv, b.v_min_mv, 0.01);
            EXPECT_NEAR(a.v_min_mv, battery_simulate(m, p, fine).v_min_mv, 1.0);
        }
        // Late in a long light the supply's margin to collapse changes only
        // as the charge drains, microvolts per second, so a nanovolt moves
        // the collapse by a millisecond: its time is compared in a flash.
        if (c.duration_ms > 1000)
            continue;
        battery_pulse p = led(c.soc, c.temp_c, c.duration_ms, hi);
        battery_pulse_result a = battery_simulate(m, p), b = battery_simulate(m, p, tight);
        ASSERT_TRUE(a.collapsed);
        ASSERT_TRUE(b.collapsed);
        EXPECT_NEAR(a.collapse_ms, b.collapse_ms, 0.05);
        battery_pulse_result f = battery_simulate(m, p, fine);
        ASSERT_TRUE(f.collapsed);
        EXPECT_NEAR(a.collapse_ms, f.collapse_ms, 0.5);
    }
}

TEST(BatteryModel, TraceAtFixedStepsEndsOnTheLightsEnd)
{
    const battery_model m = battery_default_model();
    battery_sim_options o;
    o.trace_step_ms = 30;
    battery_pulse_result r = battery_simulate(m, led(50, 25, 100, 1000000), o);
    ASSERT_EQ(r.error, "");
    const double times[] = {0, 30, 60, 90, 100};
    ASSERT_EQ(r.trace.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_NEAR(r.trace[k].t_ms, times[k], 1e-9);
    for (std::size_t k = 1; k < 5; ++k) {
        EXPECT_LT(r.trace[k].v_term_mv, r.trace[k - 1].v_term_mv); // the RC pair charges: falling
        EXPECT_GT(r.trace[k].i_batt_ma, r.trace[k - 1].i_batt_ma); // constant power: rising
    }
    EXPECT_LT(r.trace[0].v_term_mv, r.rest_mv); // the ohmic step as the light comes on
    EXPECT_NEAR(r.trace.back().v_term_mv, r.v_min_mv, 1e-9);
    EXPECT_NEAR(r.trace.back().i_batt_ma, r.peak_battery_ma, 1e-9);
    EXPECT_NEAR(r.margin_mv, r.v_min_mv - m.cutoff_mv, 1e-9);

    battery_pulse_result none = battery_simulate(m, led(50, 25, 100, 1000000));
    EXPECT_TRUE(none.trace.empty());
    EXPECT_EQ(none.v_min_mv, r.v_min_mv);
}

TEST(BatteryModel, PulsesOutsideTheLimitsAreRefused)
{
    const battery_model m = battery_default_model();
    battery_model broken = m;
    broken.ocv.clear();
    struct Case {
        const char* what;
        battery_pulse pulse;
        double step_ms;
        const battery_model* model;
    };
    battery_pulse nan_soc = led(NAN, 25, 100, 1000);
    battery_pulse high_soc = led(100.5, 25, 100, 1000);
    battery_pulse hot = led(50, 200, 100, 1000);
    battery_pulse negative = led(50, 25, -1, 1000);
    battery_pulse too_long = led(50, 25, BATTERY_DURATION_MAX_MS + 1, 1000);
    battery_pulse huge_led = led(50, 25, 100, BATTERY_LED_MAX_UA + 1);
    battery_pulse inf_current = constant_current(50, INFINITY, 100);
    battery_pulse negative_power = led(50, 25, 100, 0);
    negative_power.load = battery_load_kind::constant_power;
    negative_power.load_power_mw = -1;
    battery_pulse ordinary = led(50, 25, 60000, 1000);
    const Case cases[] = {
        {"state of charge NaN", nan_soc, 0, &m},
        {"state of charge above 100 %", high_soc, 0, &m},
        {"200 C", hot, 0, &m},
        {"negative duration", negative, 0, &m},
        {"longer than the library sizes", too_long, 0, &m},
        {"LED current above 10 A", huge_led, 0, &m},
        {"infinite load current", inf_current, 0, &m},
        {"negative load power", negative_power, 0, &m},
        {"more steps than allowed", ordinary, 1e-5, &m},
        {"no OCV table", ordinary, 0, &broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        battery_sim_options o;
        o.step_ms = c.step_ms;
        battery_pulse_result r = battery_simulate(*c.model, c.pulse, o);
        EXPECT_NE(r.error, "");
        EXPECT_TRUE(r.trace.empty());
    }
    EXPECT_NE(battery_safe_current(broken, 50, 25, 100).error, "");
    EXPECT_NE(battery_safe_current(m, 50, 25, -5).error, "");
}

// --- Battery files ------------------------------------------------------------

TEST(BatteryFile, WrittenModelLoadsBackEqual)
{
    battery_model m = battery_default_model();
    battery_model odd = m;
    odd.name = "bench cell #7, 0.1 C rest";
    odd.cutoff_mv = 3123.456;
    odd.tau_ms = 37.5;
    odd.tau2_ms = 12345.5;
    odd.r2 = {{-30, 500}, {0, 120.25}, {50, 20}};
    odd.r0[2].r_mohm = 0.1 + 0.2; // needs all 17 digits
    odd.led_vf.temps_c = {-12.5, 0, 33.3};
    odd.ocv[0].soc_percent = 0.25;
    for (const battery_model& want : {m, odd}) {
        battery_model got;
        std::vector<battery_error> errors;
        ASSERT_TRUE(battery_load_text(battery_write_ini(want), "written.ini", &got, &errors)) << all_errors(errors);
        EXPECT_TRUE(battery_equal(got, want));
    }
    EXPECT_TRUE(battery_check(m).empty()) << all_errors(battery_check(m));
}

// The complete example in docs/battery-model.md is the built-in default.
TEST(BatteryFile, DocumentedExampleIsTheDefault)
{
    const std::string doc = source_file("docs/battery-model.md");
    const std::string open = "<!-- the built-in default -->\n```ini\n";
    std::size_t start = doc.find(open);
    ASSERT_NE(start, std::string::npos) << "the doc marks its complete example";
    start += open.size();
    std::size_t end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    battery_model got;
    std::vector<battery_error> errors;
    ASSERT_TRUE(battery_load_text(doc.substr(start, end - start), "docs/battery-model.md", &got, &errors))
        << all_errors(errors);
    EXPECT_TRUE(battery_equal(got, battery_default_model())) << battery_write_ini(got);

    // Every default figure of the [battery] section is in the doc's tables too.
    for (const char* figure : {"| `capacity_mah` | mAh | 3000 |", "| `cutoff_mv` | mV | 3000 |",
                                      "| `system_load_ma` | mA | 500 |", "| `tau_ms` | ms | 100 |",
                                      "| `tau2_ms` | ms | 10000 |"})
        EXPECT_NE(doc.find(figure), std::string::npos) << figure;
}

// A file starts from the default: a key replaces its value, a section its
// whole table. Comments, blanks, indentation, CRLF and a byte-order mark
// are fine.
TEST(BatteryFile, PartialFileReplacesWhatItGives)
{
    const std::string text = "\xEF\xBB\xBF# bench cell\r\n"
                             "[battery]\r\n"
                             "  cutoff_mv = 3200   ; the phone's own threshold\r\n"
                             "\n"
                             "; R0 by temperature\n"
                             "[r0]\n"
                             "\t-20 = 350\n"
                             "25 = 90\n"
                             "[led_vf]\n"
                             "temps_c = -20, 60\n"
                             "0 = 2700, 2600\n"
                             "2000 = 3700 3500\n";
    battery_model got;
    std::vector<battery_error> errors;
    ASSERT_TRUE(battery_load_text(text, "bench.ini", &got, &errors)) << all_errors(errors);
    battery_model want = battery_default_model();
    want.name = "bench.ini"; // no name given: the file's
    want.cutoff_mv = 3200;
    want.r0 = {{-20, 350}, {25, 90}};
    want.led_vf.temps_c = {-20, 60};
    want.led_vf.led_ma = {0, 2000};
    want.led_vf.vf_mv = {{2700, 2600}, {3700, 3500}};
    EXPECT_TRUE(battery_equal(got, want)) << battery_write_ini(got);
    EXPECT_TRUE(battery_load_text("", "cells/empty.ini", &got, &errors)); // nothing given: the default
    want = battery_default_model();
    want.name = "empty.ini";
    EXPECT_TRUE(battery_equal(got, want));
    EXPECT_TRUE(battery_load_text("[battery]\nname = bench cell 7\n", "cells/named.ini", &got, &errors));
    EXPECT_EQ(got.name, "bench cell 7");
}

// tau_ms and [r1] are the first branch, tau2_ms and [r2] the second. A file
// that gives [r1] without [r2] has one branch, as files written before the
// second branch do; one that gives neither keeps the default's.
TEST(BatteryFile, SecondBranchIsOptional)
{
    battery_model two = battery_default_model();
    two.r2 = {{-20, 300}, {25, 40}, {60, 25}};
    battery_model one = two;
    one.r2.clear();
    const std::vector<battery_resistance_point> given = {{-20, 300}, {25, 40}};
    struct Case {
        const char* what;
        std::string text;
        std::vector<battery_resistance_point> r2;
    };
    const Case cases[] = {
        {"first branch only", "[battery]\ntau_ms = 80\n[r1]\n-20 = 400\n25 = 50\n", {}},
        {"both branches", "[battery]\ntau2_ms = 5000\n[r1]\n-20 = 400\n25 = 50\n[r2]\n-20 = 300\n25 = 40\n", given},
        {"second branch only", "[r2]\n-20 = 300\n25 = 40\n", given},
        {"neither", "[battery]\ncutoff_mv = 3100\n", battery_default_model().r2},
        {"explicitly none", "[r1]\n-20 = 400\n25 = 50\n[r2]\n-20 = 0\n25 = 0\n", {{-20, 0}, {25, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        battery_model got;
        std::vector<battery_error> errors;
        ASSERT_TRUE(battery_load_text(c.text, "branches.ini", &got, &errors)) << all_errors(errors);
        ASSERT_EQ(got.r2.size(), c.r2.size());
        for (std::size_t k = 0; k < c.r2.size(); ++k) {
            EXPECT_EQ(got.r2[k].temp_c, c.r2[k].temp_c);
            EXPECT_EQ(got.r2[k].r_mohm, c.r2[k].r_mohm);
        }
    }
    // The written file of a one-branch model has no [r2], and loads back
    // with one branch; of a two-branch model, both.
    for (const battery_model& want : {one, two}) {
        const std::string text = battery_write_ini(want);
        EXPECT_EQ(text.find("[r2]") != std::string::npos, !want.r2.empty());
        battery_model got;
        std::vector<battery_error> errors;
        ASSERT_TRUE(battery_load_text(text, "written.ini", &got, &errors)) << all_errors(errors);
        EXPECT_TRUE(battery_equal(got, want));
    }
    // R2 = 0 given as a table is the same light as no second branch.
    flat f;
    f.r2_mohm = 0;
    battery_model none = flat_model(f);
    battery_model zeros = none;
    zeros.r2 = {{-40, 0}, {80, 0}};
    const battery_pulse p = constant_current(50, 1500, 2000);
    EXPECT_DOUBLE_EQ(battery_simulate(none, p).v_min_mv, battery_simulate(zeros, p).v_min_mv);
    EXPECT_EQ(battery_r2_mohm(none, 25), 0);
}

TEST(BatteryFile, ErrorsNameTheLineAndTheReason)
{
    struct Case {
        const char* text;
        int line;
        const char* reason;
    };
    const std::string long_line = "[battery]\nname = " + std::string(200, 'x') + "\n";
    const std::string long_key = "[battery]\n" + std::string(60, 'k') + " = 1\n";
    const char nul_text[] = "[battery]\ncutoff_mv = 3\0"
                            "000\n";
    const std::string nul(nul_text, sizeof nul_text - 1);
    const Case cases[] = {
        {"[cell]\ncutoff_mv = 3000\n", 1, "unknown section [cell]"},
        {"[battery]\ncapacity = 3000\n", 2, "unknown key capacity in [battery]"},
        {"[battery]\ncutoff_mv = 3.1V\n", 2, "bad number: \"3.1V\""},
        {"[battery]\ncutoff_mv = nan\n", 2, "bad number: \"nan\""},
        {"[battery]\ncutoff_mv = -inf\n", 2, "bad number: \"-inf\""},
        {"[battery]\ncutoff_mv = 0x10\n", 2, "bad number: \"0x10\""},
        {"[battery]\ncutoff_mv =\n", 2, "the value is empty"},
        {"[battery]\ncutoff_mv = 1e999\n", 2, "beyond the range of a number"},
        {"[battery]\ncutoff_mv = 1e300\n", 2, "out of range: cutoff_mv = 1e+300 is not between 1000 and 5000 mV"},
        {"[battery]\ncutoff_mv = 99999\n", 2, "out of range: cutoff_mv = 99999"},
        {"[battery]\ntau_ms = -5\n", 2, "out of range: tau_ms = -5 is not between 1 and 100000 ms"},
        {"[battery]\nname = a;b\n", 2, "a control character or a ';'"},
        {"[battery]\ncutoff_mv = 3000\ncutoff_mv = 3100\n", 3, "given twice in [battery] (first on line 2)"},
        {"[ocv]\n0 = 3400\n50 = 3800\n40 = 3700\n", 4, "table not increasing: soc_percent 40"},
        {"[ocv]\n0 = 3400\n50 = 3800\n50 = 3850\n", 4, "key 50 given twice in [ocv] (first on line 3)"},
        {"[ocv]\n0 = 3400\n50 = 3800\n50.0 = 3850\n", 4, "table not increasing: soc_percent 50"},
        {"[ocv]\n0 = 3400\n50 = 3800\n100 = 3700\n", 4, "ocv_mv 3700 falls below the row before, 3800"},
        {"[ocv]\n0 = 3400\n120 = 4400\n", 3, "out of range: soc_percent = 120"},
        {"[r0]\nwarm = 100\n", 2, "the key is the temp_c: bad number"},
        {"[battery]\n[ocv]\n# none yet\n", 2, "[ocv] has 0 points; a table needs at least two"},
        {"[r1]\n25 = 50\n", 1, "[r1] has 1 point; a table needs at least two"},
        {"[r2]\n25 = 50\n", 1, "[r2] has 1 point; a table needs at least two"},
        {"[r2]\n25 = 50\n0 = 90\n", 3, "table not increasing: temp_c 0"},
        {"[battery]\ntau2_ms = 0\n", 2, "out of range: tau2_ms = 0 is not between 1 and 1000000 ms"},
        {"[driver_efficiency]\n100 = 0\n", 2, "out of range: efficiency_percent = 0"},
        {"[driver_efficiency]\n100 = 150\n", 2, "out of range: efficiency_percent = 150"},
        {"[led_vf]\n100 = 2900 2800\n", 2, "before temps_c"},
        {"[led_vf]\ntemps_c = -20 25 60\n100 = 2900 2800\n", 3, "2 forward voltages for 3 temperatures"},
        {"[led_vf]\ntemps_c = 25\n100 = 2900\n500 = 3100\n", 1, "[led_vf] has 1 temperature in temps_c"},
        {"[led_vf]\ntemps_c = 25 -20\n", 2, "table not increasing: temp_c -20"},
        {"[led_vf]\ntemps_c = -20 25\n100 = 2900 2800\ntemps_c = 0 1\n", 4, "key temps_c given twice in [led_vf] (first on line 2)"},
        {"[ocv]\n0 = 3400\n100 = 4300\n[ocv]\n", 4, "section [ocv] given twice (first on line 1)"},
        {"[battery]\njust some words\n", 2, "neither a [section] header nor a key = value line"},
        {"[battery]\ncutoff_mv: 3100\n", 2, "not a key = value line: a ':' does not separate"},
        {"[battery]\nname: cell = 7\n", 2, "not a key = value line"},
        // Out of range in the smaller unit: what the value likely meant.
        {"[battery]\ncutoff_mv = 3.1\n", 2, "it reads as volts: 3.1 V is 3100 mV"},
        {"[battery]\ncapacity_mah = 3\n", 2, "it reads as ampere-hours: 3 Ah is 3000 mAh"},
        {"[battery]\ntau_ms = 0.1\n", 2, "it reads as seconds: 0.1 s is 100 ms"},
        {"[ocv]\n0 = 3.4\n100 = 4.35\n", 2, "it reads as volts: 3.4 V is 3400 mV"},
        {"[r0]\n298 = 100\n", 2, "it reads as kelvin: 298 K is 24.85 C"},
        {"[driver_efficiency]\n100 = 0.85\n", 2, "it reads as a fraction: 0.85 is 85 %"},
        {"[ageing]\ncapacity_scale = 80\n", 2, "it is a factor, not a percentage: 80 % is 0.8"},
        {"[ageing]\nfade = 0.8\n", 2, "unknown key fade in [ageing]"},
        {"[battery\ncutoff_mv = 3000\n", 1, "a section header without its closing ]"},
        {"cutoff_mv = 3000\n", 1, "outside any section"},
        {long_line.c_str(), 2, "the line is longer than 190 characters"},
        {long_key.c_str(), 2, "the key is longer than 48 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        battery_model m = battery_default_model();
        m.name = "untouched";
        std::vector<battery_error> errors;
        EXPECT_FALSE(battery_load_text(c.text, "bad.ini", &m, &errors));
        EXPECT_EQ(m.name, "untouched"); // a failed load leaves the model alone
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].file, "bad.ini");
        EXPECT_EQ(errors[0].line, c.line) << all_errors(errors);
        EXPECT_NE(errors[0].reason.find(c.reason), std::string::npos) << all_errors(errors);
    }
    std::vector<battery_error> errors;
    battery_model m;
    EXPECT_FALSE(battery_load_text(nul, "nul.ini", &m, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(battery_error_text(errors[0]), "nul.ini:2: holds a NUL byte: not a text file");
}

// Values in range that read as a slip of the unit, or run against their
// key's physics, load with a warning naming the line and the likely unit.
TEST(BatteryFile, LikelySlipsOfTheUnitAreWarnedOf)
{
    struct Case {
        const char* what;
        const char* text;
        int line;
        const char* warning;
    };
    const Case cases[] = {
        {"resistances in ohms", "[r0]\n-20 = 0.4\n25 = 0.1\n", 2, "in ohms? 0.4 Ohm is 400 mOhm"},
        {"a resistance rising as it warms", "[r1]\n-20 = 400\n25 = 50\n45 = 60\n", 4,
         "r1_mohm rises from 50 at 25 C to 60 at 45 C"},
        {"the capacity in Ah", "[battery]\ncapacity_mah = 50\n", 2, "in ampere-hours? 50 Ah is 50000 mAh"},
        {"the phone's load in A", "[battery]\nsystem_load_ma = 0.5\n", 2, "in amperes? 0.5 A is 500 mA"},
        {"the slow time constant in s", "[battery]\ntau2_ms = 10\n", 2, "in seconds? 10 s is 10000 ms"},
        {"the state of charge as fractions", "[ocv]\n0 = 3400\n0.5 = 3800\n1 = 4300\n", 4, "1 is 100 %"},
        {"the efficiency as a fraction", "[driver_efficiency]\n100 = 1\n2000 = 80\n", 2, "as a fraction, 1 is 100 %"},
        {"LED currents in A", "[driver_efficiency]\n0.1 = 80\n2 = 85\n", 3, "in amperes? 2 A is 2000 mA"},
        {"a forward voltage falling with the current", "[led_vf]\ntemps_c = 0 50\n100 = 2900 2800\n1000 = 2800 2700\n",
         4, "an LED's forward voltage rises with its current"},
        {"a forward voltage rising as it warms", "[led_vf]\ntemps_c = 0 50\n100 = 2900 3000\n1000 = 3500 3400\n", 3,
         "falls as it warms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        battery_model m;
        std::vector<battery_error> errors, warnings;
        ASSERT_TRUE(battery_load_text(c.text, "cell.ini", &m, &errors, &warnings)) << all_errors(errors);
        ASSERT_FALSE(warnings.empty());
        // One for each row (or column) it reads on.
        const std::string what = c.what;
        EXPECT_EQ(warnings.size(), what == "resistances in ohms" || what.find("falling with") != std::string::npos ? 2u : 1u)
            << all_errors(warnings);
        EXPECT_EQ(warnings[0].file, "cell.ini");
        EXPECT_EQ(warnings[0].line, c.line);
        EXPECT_NE(warnings[0].reason.find(c.warning), std::string::npos) << warnings[0].reason;
    }
    // The default as a file, and a big cell's small resistances, warn of nothing.
    battery_model big = battery_default_model();
    big.capacity_mah = 100000;
    for (auto* t : {&big.r0, &big.r1, &big.r2})
        for (battery_resistance_point& q : *t)
            q.r_mohm /= 20;
    for (const battery_model& want : {battery_default_model(), big}) {
        battery_model m;
        std::vector<battery_error> errors, warnings;
        ASSERT_TRUE(battery_load_text(battery_write_ini(want), "fine.ini", &m, &errors, &warnings));
        EXPECT_TRUE(warnings.empty()) << all_errors(warnings);
    }
}

TEST(BatteryFile, EveryProblemIsReportedUpToTheLimit)
{
    battery_model m;
    std::vector<battery_error> errors;
    EXPECT_FALSE(battery_load_text("[battery]\ncutoff_mv = x\ntau_ms = 0\nnoise\n", "three.ini", &m, &errors));
    ASSERT_EQ(errors.size(), 3u) << all_errors(errors);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_EQ(errors[1].line, 3);
    EXPECT_EQ(errors[2].line, 4);

    std::string many = "[battery]\n";
    for (int k = 0; k < 200; ++k)
        many += "nonsense line\n";
    errors.clear();
    EXPECT_FALSE(battery_load_text(many, "many.ini", &m, &errors));
    ASSERT_EQ(errors.size(), BATTERY_ERRORS_MAX);
    EXPECT_NE(errors.back().reason.find("more problems follow"), std::string::npos);
}

// Files that are not battery files: refused before reading, never a crash.
TEST(BatteryFile, HostileFilesAreRefused)
{
    char dir_template[] = "/tmp/gb-battery-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string d = dir;
    const std::string big = d + "/big.ini", fifo = d + "/fifo", good = d + "/good.ini";
    {
        std::ofstream out(big);
        out << "[battery]\n";
        for (std::size_t k = 0; k < BATTERY_FILE_MAX_BYTES / 10; ++k)
            out << "# padding\n";
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream out(good);
        out << "[battery]\ncutoff_mv = 3300\n";
    }
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {d, "not a regular file (a directory)"},
        {"/dev/zero", "not a regular file (a device, pipe or socket)"},
        {fifo, "not a regular file (a device, pipe or socket)"},
        {d + "/missing.ini", "cannot open: No such file or directory"},
        {big, "larger than 65536 bytes"},
        {"", "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        battery_model m;
        std::vector<battery_error> errors;
        EXPECT_FALSE(battery_load_file(c.path, &m, &errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].file, c.path);
        EXPECT_EQ(errors[0].line, 0);
        EXPECT_NE(errors[0].reason.find(c.reason), std::string::npos) << errors[0].reason;
    }
    battery_model m;
    std::vector<battery_error> errors;
    EXPECT_TRUE(battery_load_file(good, &m, &errors)) << all_errors(errors);
    EXPECT_EQ(m.cutoff_mv, 3300);
    unlink(big.c_str());
    unlink(fifo.c_str());
    unlink(good.c_str());
    rmdir(dir);
}

// Mangled versions of a whole file: whatever loads is a usable model, and
// nothing crashes (the sanitizer builds run this too).
TEST(BatteryFile, MangledFilesLoadAsUsableModelsOrNotAtAll)
{
    const std::string base = battery_write_ini(battery_default_model());
    const char alphabet[] = "[]=;#-+.eE0123456789 \t\r\nabcxyz,\xEF\xBB\xBF\x01\x7f";
    std::mt19937 rng(15);
    int loaded = 0;
    for (int k = 0; k < 3000; ++k) {
        std::string t = base;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits && !t.empty(); ++e) {
            const std::size_t at = rng() % t.size();
            const char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 4) {
            case 0: t[at] = c; break;
            case 1: t.insert(at, 1, c); break;
            case 2: t.erase(at, 1 + rng() % 20); break;
            default: t.insert(at, t.substr(rng() % t.size(), rng() % 80)); break;
            }
        }
        battery_model m;
        std::vector<battery_error> errors;
        if (battery_load_text(t, "mangled.ini", &m, &errors)) {
            ++loaded;
            EXPECT_TRUE(battery_check(m).empty()) << t;
            battery_pulse_result r = battery_simulate(m, led(30, 0, 100, 1000000));
            EXPECT_EQ(r.error, "") << t;
        } else {
            EXPECT_FALSE(errors.empty());
            EXPECT_LE(errors.size(), BATTERY_ERRORS_MAX);
        }
    }
    EXPECT_GT(loaded, 0); // some mangling leaves a valid file (a comment changed, say)
}

// --- The battery over time ----------------------------------------------------

namespace {

battery_load current_load(double ma)
{
    battery_load l;
    l.extra_ma = ma;
    return l;
}

battery_state started(const battery_model& m, double soc, double temp_c, double ambient_c, const battery_load& l)
{
    battery_state s;
    std::string why;
    EXPECT_TRUE(battery_start(m, soc, temp_c, ambient_c, l, &s, &why)) << why;
    return s;
}

} // namespace

// Charge counted out of the cell: a constant current I for t lowers the
// state of charge by exactly I*t/Q, in one advance or in many, and so does a
// torch (a constant power) on a cell whose terminal stands still (flat OCV,
// no branches), at the current the terminal gives it. An aged cell's Q is
// its capacity times capacity_scale.
TEST(BatteryOverTime, ChargeDrawnLowersTheStateOfChargeByItOverTheCapacity)
{
    flat f;
    f.capacity_mah = 3000;
    f.cutoff_mv = 2500;
    battery_model m = flat_model(f);
    m.ocv = {{0, 3400}, {100, 4400}}; // 10 mV per percent
    struct Case {
        const char* what;
        double load_ma, duration_ms, capacity_scale;
        int pieces;
    };
    const Case cases[] = {
        {"1 A for ten minutes", 1000, 600000, 1, 1},
        {"in 600 advances of a second", 1000, 600000, 1, 600},
        {"250 mA for an hour", 250, 3600000, 1, 7},
        {"an aged cell of 80 %", 1000, 600000, 0.8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m.capacity_scale = c.capacity_scale;
        battery_state s = started(m, 90, 25, 25, current_load(c.load_ma));
        double drawn = 0;
        for (int k = 0; k < c.pieces; ++k) {
            battery_advance_result r = battery_advance(m, &s, c.duration_ms / c.pieces);
            ASSERT_EQ(r.error, "");
            EXPECT_FALSE(r.shutdown);
            drawn += r.charge_out_mah;
        }
        const double q_mah = 3000 * c.capacity_scale, expected_mah = c.load_ma * c.duration_ms / 3.6e6;
        EXPECT_NEAR(drawn, expected_mah, 1e-9);
        EXPECT_NEAR(s.soc_percent, 90 - 100 * expected_mah / q_mah, 1e-9);
        EXPECT_NEAR(s.t_ms, c.duration_ms, 1e-6);
    }

    // The torch: 1 A at 3 V through a 75 % driver is 4 W, drawn at the
    // terminal's 4 V - R0 * I, I = 4 W / V: V = (4 + sqrt(16 - 1.6)) / 2.
    f.r1_mohm = 0;
    battery_model still = flat_model(f);
    battery_load torch;
    torch.led_ua = 1000000;
    battery_state s = started(still, 80, 25, 25, torch);
    const double v = (4 + std::sqrt(16 - 1.6)) / 2, i = 4 / v;
    EXPECT_NEAR(battery_read(still, s).v_term_mv, v * 1000, 1e-9);
    battery_advance_result r = battery_advance(still, &s, 600000);
    ASSERT_EQ(r.error, "");
    EXPECT_NEAR(r.charge_out_mah, i * 600 / 3.6, 1e-9);
    EXPECT_NEAR(s.soc_percent, 80 - 100 * (i * 600 / 3.6) / 3000, 1e-9);
    EXPECT_NEAR(r.energy_out_mwh, 4.0 * 600 / 3.6, 1e-6); // 4 W for 600 s
}

// A lumped cell: C_th dT/dt = P - (T - T_amb) / R_th. With a constant
// current and no branches, P = I^2 * R0 is constant and
// T(t) = T_amb + P * R_th + (T0 - T_amb - P * R_th) * exp(-t / (R_th * C_th)).
// A change of the ambient temperature sets off the same approach to it.
TEST(BatteryOverTime, CellTemperatureApproachesAmbientPlusHeatTimesThermalResistance)
{
    flat f;
    f.r0_mohm = 200;
    f.r1_mohm = 0;
    f.cutoff_mv = 2000;
    battery_model m = flat_model(f);
    m.heat_capacity_j_per_k = 40;
    m.thermal_resistance_k_per_w = 10; // 400 s
    struct Case {
        double load_ma, temp0_c, ambient_c;
    };
    const Case cases[] = {{2000, 25, 25}, {1500, 5, 20}, {0, 40, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.load_ma << " mA from " << c.temp0_c << " C in " << c.ambient_c << " C");
        battery_state s = started(m, 50, c.temp0_c, c.ambient_c, current_load(c.load_ma));
        const double p_w = (c.load_ma / 1000) * (c.load_ma / 1000) * 0.2, tau_s = 400;
        EXPECT_NEAR(battery_read(m, s).heat_mw, p_w * 1000, 1e-9);
        battery_advance_options o;
        o.sample_step_ms = 100000;
        battery_advance_result r = battery_advance(m, &s, 2000000, o);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.samples.size(), 21u);
        for (const battery_sample& q : r.samples) {
            const double t_s = q.t_ms / 1000;
            const double want = c.ambient_c + p_w * 10 + (c.temp0_c - c.ambient_c - p_w * 10) * std::exp(-t_s / tau_s);
            EXPECT_NEAR(q.temp_c, want, 1e-3) << "at " << t_s << " s";
        }
    }
    // The ambient steps down by 20 C: the cell follows it over 400 s.
    battery_state s = started(m, 50, 25, 25, current_load(0));
    s.ambient_c = 5;
    battery_advance(m, &s, 400000);
    EXPECT_NEAR(s.temp_c, 5 + 20 * std::exp(-1.0), 1e-3);
}

// Below the cutoff the phone shuts down at the moment the terminal reaches
// it. No branches and an OCV falling 10 mV per percent under a constant
// current: V(t) = OCV(soc0 - 100 I t / Q) - I R0, a straight line. With a
// flat OCV and one branch: V(t) = OCV - I R0 - I R1 (1 - exp(-t / tau)).
TEST(BatteryOverTime, ThePhoneShutsDownWhenTheTerminalReachesTheCutoff)
{
    {
        flat f;
        f.r1_mohm = 0;
        f.capacity_mah = 100;
        f.cutoff_mv = 3500;
        battery_model m = flat_model(f);
        m.ocv = {{0, 3000}, {100, 4000}};
        // 1 A from 80 %: V(0) = 3800 - 100 = 3700 mV, falling 10 mV per
        // percent, a percent every 3.6 s: the cutoff 200 mV on, at 72 s.
        battery_state s = started(m, 80, 25, 25, current_load(1000));
        battery_advance_options o;
        o.sample_step_ms = 10000;
        battery_advance_result r = battery_advance(m, &s, 100000, o);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.shutdown);
        EXPECT_FALSE(r.collapsed);
        EXPECT_NEAR(r.shutdown_ms, 72000, 1e-3);
        EXPECT_TRUE(s.off);
        EXPECT_NEAR(s.off_ms, 72000, 1e-3);
        EXPECT_NEAR(s.t_ms, 100000, 1e-6); // the advance goes on with the phone off
        EXPECT_NEAR(r.charge_out_mah, 72 / 3.6, 1e-6);
        EXPECT_NEAR(s.soc_percent, 60, 1e-6);
        battery_reading now = battery_read(m, s);
        EXPECT_NEAR(now.v_term_mv, 3600, 1e-6); // off: nothing drawn, the terminal at the OCV
        EXPECT_EQ(now.current_now_ua, 0);
        EXPECT_NEAR(r.v_min_mv, 3500, 1e-3);
        for (const battery_sample& q : r.samples)
            EXPECT_EQ(q.off, q.t_ms > 72000) << q.t_ms;
        // Off stays off: a new load does not draw.
        EXPECT_FALSE(battery_set_load(m, &s, current_load(500)));
        EXPECT_EQ(battery_read(m, s).current_now_ua, 0);
    }
    {
        flat f;
        f.r0_mohm = 100;
        f.r1_mohm = 150;
        f.tau_ms = 2000;
        f.cutoff_mv = 3600;
        battery_model m = flat_model(f);
        battery_state s = started(m, 50, 25, 25, current_load(500)); // settled: 4000 - 125 = 3875 mV
        EXPECT_NEAR(battery_read(m, s).v_term_mv, 3875, 1e-9);
        // 2 A: V jumps to 4000 - 200 - 75 = 3725 mV, then the branch goes
        // from 75 mV towards 300 mV; the cutoff is 125 mV below the jump:
        // 75 + 225 (1 - exp(-t/tau)) = 200 at t = -tau ln(1 - 125/225).
        EXPECT_TRUE(battery_set_load(m, &s, current_load(2000)));
        EXPECT_NEAR(battery_read(m, s).v_term_mv, 3725, 1e-9);
        battery_advance_result r = battery_advance(m, &s, 10000);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.shutdown);
        EXPECT_NEAR(r.shutdown_ms, -2000 * std::log(1 - 125.0 / 225.0), 1e-3);
        // A load that takes the terminal below the cutoff at once shuts it
        // down at that moment.
        battery_state t = started(m, 50, 25, 25, current_load(500));
        EXPECT_FALSE(battery_set_load(m, &t, current_load(5000)));
        EXPECT_TRUE(t.off);
        EXPECT_EQ(t.off_ms, 0);
    }
    {
        // An empty cell runs no phone, though its terminal stays above the
        // cutoff: 100 mA from 5 % of 100 mAh lasts 180 s, ending at
        // 3500 - 10 = 3490 mV.
        flat f;
        f.r1_mohm = 0;
        f.capacity_mah = 100;
        f.cutoff_mv = 3000;
        battery_model m = flat_model(f);
        m.ocv = {{0, 3500}, {100, 4200}};
        battery_state s = started(m, 5, 25, 25, current_load(100));
        battery_advance_result r = battery_advance(m, &s, 3600000);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.shutdown);
        EXPECT_TRUE(r.empty);
        EXPECT_FALSE(r.collapsed);
        EXPECT_NEAR(r.shutdown_ms, 180000, 1e-3);
        EXPECT_NEAR(r.charge_out_mah, 5, 1e-6);
        EXPECT_EQ(s.soc_percent, 0);
        EXPECT_TRUE(s.off && s.empty);
        EXPECT_NEAR(r.v_min_mv, 3490, 1e-6);
        // One already empty shuts down at once.
        battery_state e = s;
        e.off = false;
        e.empty = false;
        r = battery_advance(m, &e, 1000);
        EXPECT_TRUE(r.shutdown && r.empty);
        EXPECT_NEAR(r.shutdown_ms, s.t_ms, 1e-9);
        // A cutoff reached first is no empty cell: 3490 + 7 mV a percent
        // reaches 3504 mV at 2 %, 3 mAh or 108 s on.
        m.cutoff_mv = 3504;
        battery_state c = started(m, 5, 25, 25, current_load(100));
        r = battery_advance(m, &c, 3600000);
        EXPECT_TRUE(r.shutdown);
        EXPECT_FALSE(r.empty);
        EXPECT_NEAR(r.shutdown_ms, 108000, 1e-3);
    }
}

// The RC branches carry over from one light to the next: two constant
// current pulses with a gap follow the superposition of their step
// responses, V1(t) = R1 * sum of I_k * (1 - exp(-(t - t_k) / tau)) over the
// current's steps I_k at t_k, and so does the second, slow branch.
TEST(BatteryOverTime, BranchesCarryAcrossLights)
{
    flat f;
    f.r1_mohm = 60;
    f.tau_ms = 200;
    f.r2_mohm = 40;
    f.tau2_ms = 5000;
    f.cutoff_mv = 2000;
    const battery_model m = flat_model(f);
    battery_state s = started(m, 50, 25, 25, current_load(0));
    // 1.5 A for 300 ms, off for 200 ms, 1 A for 1 s.
    struct piece {
        double ma, ms;
    };
    const piece pieces[] = {{1500, 300}, {0, 200}, {1000, 1000}};
    struct edge {
        double t_s, step_a;
    };
    std::vector<edge> edges;
    double t = 0, last_a = 0;
    for (const piece& p : pieces) {
        edges.push_back({t, p.ma / 1000 - last_a});
        last_a = p.ma / 1000;
        battery_set_load(m, &s, current_load(p.ma));
        battery_advance_options o;
        o.sample_step_ms = 50;
        battery_advance_result r = battery_advance(m, &s, p.ms, o);
        ASSERT_EQ(r.error, "");
        t += p.ms / 1000;
        for (const battery_sample& q : r.samples) {
            const double ts = q.t_ms / 1000;
            double v1 = 0, v2 = 0;
            for (const edge& e : edges) {
                if (ts < e.t_s)
                    continue;
                v1 += 0.060 * e.step_a * (1 - std::exp(-(ts - e.t_s) / 0.2));
                v2 += 0.040 * e.step_a * (1 - std::exp(-(ts - e.t_s) / 5.0));
            }
            const double i = p.ma / 1000;
            EXPECT_NEAR(q.v_term_mv, 4000 - 1000 * (i * 0.1 + v1 + v2), 1e-6) << "at " << ts << " s";
        }
    }
}

// A charger: up to its current into the phone, the loads first and the rest
// into the cell (the state of charge rises by it over the capacity), the
// terminal held at charge_mv once it gets there, and no more charge at 100 %.
// Unplugged, the cell supplies the load again.
TEST(BatteryOverTime, ChargerFeedsTheLoadAndChargesTheCell)
{
    flat f;
    f.r1_mohm = 0;
    f.capacity_mah = 1000;
    f.cutoff_mv = 3000;
    battery_model m = flat_model(f);
    m.ocv = {{0, 3400}, {100, 4200}};
    m.charge_mv = 4250;
    battery_load l = current_load(300);
    l.charger_ma = 1300; // 1 A into the cell
    battery_state s = started(m, 20, 25, 25, l);
    battery_reading r = battery_read(m, s);
    EXPECT_NEAR(r.i_batt_ma, -1000, 1e-9);
    EXPECT_GT(r.current_now_ua, 0); // into the battery: positive, as the power-supply class shows it
    EXPECT_TRUE(r.charging);
    EXPECT_FALSE(r.holding_voltage);
    EXPECT_NEAR(r.v_term_mv, 3400 + 0.2 * 800 + 100, 1e-9);
    battery_advance_result a = battery_advance(m, &s, 360000); // 100 mAh: 10 %
    EXPECT_NEAR(a.charge_out_mah, -100, 1e-9);
    EXPECT_NEAR(s.soc_percent, 30, 1e-9);
    // Constant current until OCV + 100 mV reaches 4250 mV (OCV 4150 mV,
    // 93.75 %, after 2295 s), then held there with the current falling.
    battery_advance(m, &s, 2400000);
    r = battery_read(m, s);
    EXPECT_TRUE(r.holding_voltage);
    EXPECT_NEAR(r.v_term_mv, 4250, 1e-9);
    EXPECT_GT(r.i_batt_ma, -1000);
    EXPECT_LT(r.i_batt_ma, 0);
    battery_advance(m, &s, 36000000);
    r = battery_read(m, s);
    EXPECT_NEAR(s.soc_percent, 100, 1e-9); // full: charging stops
    EXPECT_NEAR(r.i_batt_ma, 0, 1e-9);
    EXPECT_FALSE(r.charging);
    // A load beyond the charger's current: the cell gives the rest.
    l.extra_ma = 2000;
    battery_set_load(m, &s, l);
    EXPECT_NEAR(battery_read(m, s).i_batt_ma, 700, 1e-9);
    l.charger_ma = 0;
    battery_set_load(m, &s, l);
    EXPECT_NEAR(battery_read(m, s).i_batt_ma, 2000, 1e-9);
}

// The same calls give the same numbers, bit for bit; advancing in pieces
// gives the state of one advance within the tolerance; a ten-minute torch
// takes a few hundred steps, not 600 000.
TEST(BatteryOverTime, AdvancesAreDeterministicAndPiecesAgreeWithOneAdvance)
{
    const battery_model m = battery_default_model();
    battery_load torch;
    torch.phone_ma = m.system_load_ma;
    torch.led_ua = 750000;
    auto ten_minutes = [&](int pieces, battery_state* s) {
        *s = started(m, 60, 10, 10, torch);
        std::size_t steps = 0;
        for (int k = 0; k < pieces; ++k)
            steps += battery_advance(m, s, 600000.0 / pieces).steps;
        return steps;
    };
    battery_state a, b, c;
    const std::size_t steps = ten_minutes(1, &a);
    ten_minutes(1, &b);
    ten_minutes(6000, &c);
    EXPECT_EQ(a.soc_percent, b.soc_percent);
    EXPECT_EQ(a.v1_mv, b.v1_mv);
    EXPECT_EQ(a.temp_c, b.temp_c);
    EXPECT_EQ(battery_read(m, a).voltage_now_uv, battery_read(m, b).voltage_now_uv);
    EXPECT_NEAR(battery_read(m, a).v_term_mv, battery_read(m, c).v_term_mv, 0.01);
    EXPECT_NEAR(a.soc_percent, c.soc_percent, 1e-5);
    EXPECT_NEAR(a.temp_c, c.temp_c, 1e-3);
    EXPECT_LT(steps, 2000u);
    EXPECT_GT(a.temp_c, 10); // the current warmed the cell
}

TEST(BatteryOverTime, BadStatesAndArgumentsAreRefused)
{
    const battery_model m = battery_default_model();
    battery_state s;
    std::string why;
    EXPECT_FALSE(battery_start(m, 120, 25, 25, {}, &s, &why));
    EXPECT_NE(why, "");
    EXPECT_FALSE(battery_start(m, 50, NAN, 25, {}, &s, &why));
    battery_load huge;
    huge.extra_ma = -1;
    EXPECT_FALSE(battery_start(m, 50, 25, 25, huge, &s, &why));
    // A load the cell cannot carry even settled: the phone cannot run.
    battery_load heavy = current_load(20000);
    EXPECT_FALSE(battery_start(m, 5, -20, -20, heavy, &s, &why));
    EXPECT_TRUE(s.off);
    battery_model broken = m;
    broken.ocv.clear();
    EXPECT_FALSE(battery_start(broken, 50, 25, 25, {}, &s, &why));

    s = started(m, 50, 25, 25, current_load(100));
    EXPECT_NE(battery_advance(m, &s, -1).error, "");
    EXPECT_NE(battery_advance(m, &s, INFINITY).error, "");
    EXPECT_NE(battery_advance_to(m, &s, -5).error, "");
    battery_advance_options tiny;
    tiny.sample_step_ms = 1e-3;
    EXPECT_NE(battery_advance(m, &s, 1e6, tiny).error, "");
    EXPECT_NE(battery_advance(broken, &s, 10).error, "");
    battery_state bad = s;
    bad.temp_c = NAN;
    EXPECT_NE(battery_advance(m, &bad, 10).error, "");
    EXPECT_FALSE(battery_read(m, bad).solved);
    EXPECT_EQ(s.t_ms, 0); // nothing advanced
    EXPECT_EQ(battery_advance_to(m, &s, 2500).error, "");
    EXPECT_NEAR(s.t_ms, 2500, 1e-9);
}

// --- Against an independent solver --------------------------------------------

// Reference values for hard cases (cold, nearly empty, long torches, near
// the fold, collapses) from a general-purpose ODE solver at tight tolerances
// (scipy's solve_ivp, Radau, relative tolerance 1e-12), on a cell built from
// docs/battery-model.md alone: battery_reference.py beside this file
// computed them from the documented default and prints these rows again.
// The default battery; each light from rest under the phone's own load.
TEST(BatteryReference, PulsesAgreeWithAGeneralPurposeSolver)
{
    struct Case {
        const char* what;
        double soc, temp_c, duration_ms;
        uint64_t led_ua;
        double v_min_mv, t_min_ms, collapse_ms; // v_min_mv 0: it collapses
    };
    const Case cases[] = {
        {"cold, nearly empty flash", 5, -20, 100, 150000, 2920.537686, 100.000000, -1.000000},
        {"cold, full, a strong flash", 100, -20, 100, 1500000, 0.000000, 50.221539, 50.221539},
        {"cold, half full, a long flash near the fold", 50, -20, 1280, 780000, 1820.066190, 1280.000000, -1.000000},
        {"freezing, a 1 s flash", 20, 0, 1000, 1000000, 3019.188658, 1000.000000, -1.000000},
        {"empty at the gauge, warm", 0, 25, 1280, 1000000, 3104.415166, 1280.000000, -1.000000},
        {"hot, full, the strongest flash", 100, 60, 1280, 2000000, 4009.897846, 1280.000000, -1.000000},
        {"between table points", 37, 2.5, 3000, 1200000, 3012.036456, 3000.000000, -1.000000},
        {"cold torch, a minute", 10, -10, 60000, 500000, 2823.917163, 60000.000000, -1.000000},
        {"the longest torch, warm", 30, 25, 65535, 1500000, 3313.359286, 65535.000000, -1.000000},
        {"the longest torch, cold and nearly empty", 15, -20, 65535, 150000, 2960.674875, 65535.000000, -1.000000},
        {"collapse within a flash", 50, -20, 1000, 1000000, 0.000000, 145.133842, 145.133842},
        {"collapse late in a torch", 40, -10, 30000, 1100000, 0.000000, 12785.613003, 12785.613003},
    };
    const battery_model m = battery_default_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        battery_pulse_result r = battery_simulate(m, led(c.soc, c.temp_c, c.duration_ms, c.led_ua));
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.collapsed, c.collapse_ms >= 0);
        if (c.collapse_ms >= 0) {
            // Late in a long light the collapse moves a lot for a little:
            // a tenth of a millisecond in 13 s.
            EXPECT_NEAR(r.collapse_ms, c.collapse_ms, 0.1);
            continue;
        }
        EXPECT_NEAR(r.v_min_mv, c.v_min_mv, 0.01);
        EXPECT_NEAR(r.t_min_ms, c.t_min_ms, 1e-6);
    }
}

// Over time, from rest under the phone's own load (500 mA) with the torch
// on at 0, the cell warming in air of its own temperature: the state of
// charge, temperature and terminal voltage after ten minutes, and the
// moment a torch takes the phone to its cutoff.
TEST(BatteryReference, TheBatteryOverTimeAgreesWithAGeneralPurposeSolver)
{
    struct Case {
        const char* what;
        double soc, temp_c, ambient_c, duration_ms;
        uint64_t led_ua;
        double soc_end, temp_end_c, v_end_mv, cutoff_ms; // at the cutoff when it is reached
    };
    const Case cases[] = {
        {"ten-minute torch", 60, 10, 10, 600000, 750000, 52.584188845, 13.301038810, 3511.548420, -1.000000},
        {"ten-minute torch, cold", 12, -10, -10, 600000, 300000, 7.210981687, -6.835225931, 3084.902080, -1.000000},
        {"torch to the cutoff", 12, -10, -10, 600000, 400000, 11.885289682, -9.826953924, 3000.000000, 12393.015652},
    };
    const battery_model m = battery_default_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        battery_load camera;
        camera.phone_ma = m.system_load_ma;
        battery_state s = started(m, c.soc, c.temp_c, c.ambient_c, camera);
        battery_load torch = camera;
        torch.led_ua = c.led_ua;
        ASSERT_TRUE(battery_set_load(m, &s, torch));
        battery_advance_result r = battery_advance(m, &s, c.duration_ms);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.shutdown, c.cutoff_ms >= 0);
        if (c.cutoff_ms >= 0) {
            EXPECT_NEAR(r.shutdown_ms, c.cutoff_ms, 0.1);
            EXPECT_NEAR(c.soc - 100 * r.charge_out_mah / m.capacity_mah, c.soc_end, 1e-6);
            continue;
        }
        EXPECT_NEAR(s.soc_percent, c.soc_end, 1e-5);
        EXPECT_NEAR(s.temp_c, c.temp_end_c, 1e-4);
        EXPECT_NEAR(battery_read(m, s).v_term_mv, c.v_end_mv, 0.01);
    }
}
