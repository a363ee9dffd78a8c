// The battery fit on its own: reading bench logs, and fitting back the
// parameters of logs made from known cells.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "fit/battery_fit.h"
#include "pulse_synth.h"

namespace {

const std::vector<double> TEMPS = {-20, 0, 25, 60};
// In falling order: log_from_model discharges from each level to the next and charges back to the
// first. With the 4 temperatures this makes 44 pulses.
const std::vector<double> SOCS = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 5};

// A failed read is recorded but does not stop here, as ASSERT cannot be used in a function that
// returns a value; the fit still runs on what L holds. log gets its copy before the fit.
battery_fit_result fit_text(const std::string& text, const battery_fit_options& o, pulse_log* log = nullptr)
{
    pulse_log L;
    bench_csv_error e;
    EXPECT_TRUE(pulse_log_from_text(text, "pulses.csv", o, &L, &e)) << bench_csv_error_text(e);
    if (log != nullptr)
        *log = L;
    return battery_fit(L, o);
}

// Matches within 1 C, since the logged temperatures carry noise and a fitted one need not equal
// the nominal value. The pointer goes into r, so r must outlive it; null means no such
// temperature.
const fit_temperature* at_temp(const battery_fit_result& r, double temp)
{
    for (const fit_temperature& t : r.temperatures)
        if (std::fabs(t.temp_c - temp) < 1)
            return &t;
    return nullptr;
}

// Relative error: 41 against 40 gives 0.025. truth must be positive, as a negative one would give
// a negative result that passes every upper limit.
double rel(double fitted, double truth)
{
    return std::fabs(fitted - truth) / truth;
}

bool mentions(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// The fitted file is a battery file the model loads as it is.
void loads_back(const battery_fit_result& r)
{
    battery_model back;
    std::vector<battery_error> errors;
    // The round trip through text has to give back r.model as battery_equal sees it. ASSERT
    // returns from this helper alone, so the tests call it last.
    ASSERT_TRUE(battery_load_text(battery_fit_file_text(r, "pulses.csv"), "fitted.ini", &back, &errors))
        << (errors.empty() ? "" : battery_error_text(errors[0]));
    EXPECT_TRUE(battery_equal(back, r.model));
}

} // namespace

// The whole message is compared, so its wording and position are part of the test. Positions count
// from 1 in the file as it stands: comment lines count, and the column is that of the field's
// first character after blanks, as in 4:6 for "0.5, 1x". The second time_s stands at 19, after 7
// characters for "time_s," and 11 for "current_ma,".
TEST(BenchCsv, BadInputNamesFileLineAndColumn)
{
    const std::vector<bench_csv_column> cols = {
        {"time_s", true, -1e9, 1e9}, {"current_ma", true, -100, 100}, {"soc_percent", false, 0, 100}};
    struct bad {
        const char* text;
        const char* error;
    } cases[] = {
        {"time_s,voltage_mv\n0,1\n", "f.csv:1: the header has no column current_ma (it names time_s, voltage_mv)"},
        {"# bench 7\ntime_s,current_ma\n0,1\n0.5, 1x\n", "f.csv:4:6: current_ma \"1x\" is not a decimal number"},
        {"time_s,current_ma\n0,1\n1,nan\n", "f.csv:3:3: current_ma \"nan\" is not a decimal number"},
        {"time_s,current_ma\n0,1\n1,0x10\n", "f.csv:3:3: current_ma \"0x10\" is not a decimal number"},
        {"time_s,current_ma\n0,1\n2,1\n1.5,1\n", "f.csv:4:1: time_s 1.5 goes back from 2 on the row before"},
        {"time_s,current_ma\n0,1\n0,1\n", "f.csv:3:1: time_s 0 does not advance from 0 on the row before"},
        {"time_s,current_ma\n0,1\n1\n", "f.csv:3: the row has 1 fields, the header 2"},
        {"time_s,current_ma\n0,\n", "f.csv:2:3: current_ma is empty"},
        {"time_s,current_ma\n0,101\n", "f.csv:2:3: current_ma 101 is outside -100 to 100"},
        {"time_s,current_ma,time_s\n", "f.csv:1:19: the header names time_s twice"},
        {"time_s,current_ma\n", "f.csv: it has a header but no rows"},
        {"# only a comment\n\n", "f.csv: it has no header line (and no rows)"},
        {std::string("time_s,current_ma\n0,1\0\n", 22).c_str(), "f.csv: it holds a NUL byte: not a text file"},
    };
    for (const bad& c : cases) {
        bench_csv_table t;
        bench_csv_error e;
        std::string text = c.text;
        if (std::string(c.error).find("NUL") != std::string::npos)
            text = std::string("time_s,current_ma\n0,1\0\n", 22);
        EXPECT_FALSE(bench_csv_read_text(text, "f.csv", cols, 0, &t, &e)) << c.text;
        EXPECT_EQ(bench_csv_error_text(e), c.error);
    }
    // What it takes: a byte-order mark, CRLF, blanks around fields, other
    // columns ignored, the optional column absent.
    bench_csv_table t;
    bench_csv_error e;
    ASSERT_TRUE(bench_csv_read_text("\xEF\xBB\xBFtime_s, step ,current_ma\r\n0, 7, -1.5e1\r\n0.001,7,+2\r\n", "f.csv", cols,
                                    0, &t, &e))
        << bench_csv_error_text(e);
    ASSERT_EQ(t.rows(), 2u);
    // values follows the order of cols, not of the file: current_ma is third in the text but index
    // 1 here, and its first row, -1.5e1, reads as -15.
    EXPECT_EQ(t.values[1][0], -15);
    EXPECT_EQ(t.values[1][1], 2);
    EXPECT_FALSE(t.present[2]);
    EXPECT_EQ(t.ignored, std::vector<std::string>{"step"});
    EXPECT_EQ(t.lines, (std::vector<long>{2, 3}));
}

// The state of charge comes either from a soc_percent column or from counting charge from
// soc_start with capacity_mah; neither and both are refused. o keeps its settings from case to
// case, so the text with the column meets the count as well.
TEST(BatteryFit, APulseLogNeedsItsStateOfCharge)
{
    battery_fit_options o;
    pulse_log L;
    bench_csv_error e;
    const std::string text = "time_s,current_ma,voltage_mv,temp_c\n0,0,3800,25\n";
    EXPECT_FALSE(pulse_log_from_text(text, "p.csv", o, &L, &e));
    EXPECT_NE(e.reason.find("--soc-start and --capacity-mah"), std::string::npos) << e.reason;
    o.soc_start = 50;
    o.capacity_mah = 3000;
    EXPECT_TRUE(pulse_log_from_text(text, "p.csv", o, &L, &e)) << e.reason;
    EXPECT_FALSE(pulse_log_from_text("time_s,current_ma,voltage_mv,temp_c,soc_percent\n0,0,3800,25,50\n", "p.csv", o, &L, &e));
    EXPECT_NE(e.reason.find("soc_percent column"), std::string::npos) << e.reason;
    // Counting past empty says where.
    o.soc_start = 1;
    o.capacity_mah = 10;
    EXPECT_FALSE(pulse_log_from_text("time_s,current_ma,voltage_mv,temp_c\n0,1000,3800,25\n10,1000,3700,25\n100,1000,3600,25\n",
                                     "p.csv", o, &L, &e));
    EXPECT_EQ(e.line, 3);
}

TEST(BatteryFit, AFileWithoutAPulseSaysSo)
{
    battery_fit_options o;
    o.base = battery_default_model();
    // A rest, and a load with no rest after it.
    std::string text = "time_s,current_ma,voltage_mv,temp_c,soc_percent\n";
    // Seconds 0 to 4 are at rest, 5 to 9 under 1000 mA up to the end of the log. The text itself
    // reads without error; it is the fit that finds nothing to use, so the message is in r.error.
    for (int k = 0; k < 10; ++k)
        text += std::to_string(k) + "," + (k < 5 ? "0" : "1000") + ",3800,25,50\n";
    battery_fit_result r = fit_text(text, o);
    EXPECT_NE(r.error.find("no pulse"), std::string::npos) << r.error;
    EXPECT_TRUE(mentions(r.notes, "not fitted")) << "the load without a rest after it is named";
}

// Noise: 1 mV on the voltage, 2 mA on the current, 0.1 C on the temperature.
TEST(BatteryFit, ALogFromTheModelFitsBackToItsBattery)
{
    battery_model truth = pulsesynth::known_cell();
    // A 30 s pulse is 7.5 times the 4 s tau2, over the seven that the mirrored relaxation needs.
    // The log has a soc_percent column, so o sets neither soc_start nor capacity_mah.
    std::string text = pulsesynth::log_from_model(truth, TEMPS, SOCS, 1000, 30, 60, pulsesynth::noise{});
    battery_fit_options o;
    o.base = truth;
    battery_fit_result r = fit_text(text, o);
    ASSERT_EQ(r.error, "");
    // One pulse for each temperature and level: the long 1 A steps between levels must not be
    // taken for pulses.
    EXPECT_EQ(r.pulses.size(), TEMPS.size() * SOCS.size());
    ASSERT_EQ(r.temperatures.size(), TEMPS.size());
    ASSERT_TRUE(r.second_branch);
    EXPECT_LT(rel(r.tau_ms.value, truth.tau_ms), 0.10) << r.tau_ms.value;
    EXPECT_LT(rel(r.tau2_ms.value, truth.tau2_ms), 0.10) << r.tau2_ms.value;
    std::printf("tau %.2f +- %.2f ms (true %.0f); tau2 %.1f +- %.1f ms (true %.0f)\n", r.tau_ms.value, r.tau_ms.sigma,
                truth.tau_ms, r.tau2_ms.value, r.tau2_ms.sigma, truth.tau2_ms);
    for (double temp : TEMPS) {
        const fit_temperature* t = at_temp(r, temp);
        ASSERT_NE(t, nullptr) << temp;
        double r0 = battery_r0_mohm(truth, temp), r1 = battery_r1_mohm(truth, temp), r2 = battery_r2_mohm(truth, temp);
        EXPECT_LT(rel(t->r0_mohm.value, r0), 0.02) << temp << " C R0 " << t->r0_mohm.value;
        EXPECT_LT(rel(t->r1_mohm.value, r1), 0.10) << temp << " C R1 " << t->r1_mohm.value;
        EXPECT_LT(rel(t->r2_mohm.value, r2), 0.10) << temp << " C R2 " << t->r2_mohm.value;
        std::printf("%5.0f C: R0 %.2f +- %.2f (true %.0f), R1 %.2f +- %.2f (true %.0f), R2 %.2f +- %.2f (true %.0f) mOhm\n",
                    temp, t->r0_mohm.value, t->r0_mohm.sigma, r0, t->r1_mohm.value, t->r1_mohm.sigma, r1,
                    t->r2_mohm.value, t->r2_mohm.sigma, r2);
        EXPECT_TRUE(t->r0_mohm.determined && t->r1_mohm.determined && t->r2_mohm.determined);
    }
    double worst_ocv = 0;
    for (const fit_pulse& p : r.pulses)
        worst_ocv = std::max(worst_ocv, std::fabs(p.ocv_mv - battery_ocv_mv(truth, p.soc_percent)));
    EXPECT_LT(worst_ocv, 5.0);
    std::printf("OCV: worst of %zu pulses %.2f mV from the truth; RMS residual %.3f mV, worst %.2f mV\n", r.pulses.size(),
                worst_ocv, r.rms_mv, r.worst_mv);
    // The residual is the noise.
    EXPECT_LT(r.rms_mv, 1.5) << "1 mV of noise, and 2 mA of it through R0 (0.8 mV at -20 C)";
    EXPECT_TRUE(r.undetermined.empty());
    EXPECT_EQ(r.ocv_temp_c, 25.0);
    // The table's points are the pulses' states of charge at 25 C.
    ASSERT_EQ(r.model.ocv.size(), SOCS.size());
    for (const battery_ocv_point& q : r.model.ocv)
        EXPECT_NEAR(q.ocv_mv, battery_ocv_mv(truth, q.soc_percent), 5.0) << q.soc_percent;
    loads_back(r);
}

TEST(BatteryFit, ALogFromTheClosedFormFitsBack)
{
    pulsesynth::closed_cell cell;
    // Runs from 3250 mV at empty to about 4350 mV at full, with a knee near empty from the last
    // term; at 50 % it gives about 3837.5 mV.
    cell.ocv_mv = [](double s) {
        double x = s / 100;
        return 3500 + 650 * x + 200 * x * x * x * x - 250 * std::exp(-s / 4);
    };
    cell.tau1_s = 0.15;
    // A 10 s pulse lasts 1.25 times this tau2 and builds about 71 % of the R2 drop, so here the
    // pulses do not settle. After 40 s of rest, five times tau2, under 1 % of it is left for the
    // next pulse.
    cell.tau2_s = 8;
    cell.temps = {{0, 180, 120, 60}, {25, 90, 45, 25}, {45, 70, 30, 18}};
    std::string text = pulsesynth::log_closed_form(cell, 4, pulsesynth::noise{});
    battery_fit_options o;
    o.base = battery_default_model();
    // This log has no soc_percent column, so charge is counted from here. Both values must be
    // those the log was made with, or the OCV points shift along the curve.
    o.soc_start = 100;
    o.capacity_mah = cell.capacity_mah;
    pulse_log L;
    battery_fit_result r = fit_text(text, o, &L);
    ASSERT_EQ(r.error, "");
    // Per level a discharge and a charge pulse; the 20 % discharges are not pulses.
    EXPECT_EQ(r.pulses.size(), 3u * 4u * 2u);
    ASSERT_EQ(r.temperatures.size(), 3u);
    ASSERT_TRUE(r.second_branch);
    std::printf("tau %.2f +- %.2f ms (true %.0f); tau2 %.1f +- %.1f ms (true %.0f)\n", r.tau_ms.value, r.tau_ms.sigma,
                cell.tau1_s * 1000, r.tau2_ms.value, r.tau2_ms.sigma, cell.tau2_s * 1000);
    EXPECT_LT(rel(r.tau_ms.value, cell.tau1_s * 1000), 0.10);
    EXPECT_LT(rel(r.tau2_ms.value, cell.tau2_s * 1000), 0.10);
    for (const auto& T : cell.temps) {
        const fit_temperature* t = at_temp(r, T.temp_c);
        ASSERT_NE(t, nullptr) << T.temp_c;
        std::printf("%5.0f C: R0 %.2f +- %.2f (true %.0f), R1 %.2f +- %.2f (true %.0f), R2 %.2f +- %.2f (true %.0f) mOhm\n",
                    T.temp_c, t->r0_mohm.value, t->r0_mohm.sigma, T.r0_mohm, t->r1_mohm.value, t->r1_mohm.sigma,
                    T.r1_mohm, t->r2_mohm.value, t->r2_mohm.sigma, T.r2_mohm);
        EXPECT_LT(rel(t->r0_mohm.value, T.r0_mohm), 0.02) << T.temp_c;
        EXPECT_LT(rel(t->r1_mohm.value, T.r1_mohm), 0.10) << T.temp_c;
        EXPECT_LT(rel(t->r2_mohm.value, T.r2_mohm), 0.10) << T.temp_c;
    }
    double worst_ocv = 0;
    // Compared at the pulse's own state of charge, not at the nominal level, so the small drift
    // from the pulses' net charge does not count as an error.
    for (const fit_pulse& p : r.pulses)
        worst_ocv = std::max(worst_ocv, std::fabs(p.ocv_mv - cell.ocv_mv(p.soc_percent)));
    std::printf("OCV: worst of %zu pulses %.2f mV from the truth; RMS residual %.3f mV, worst %.2f mV\n", r.pulses.size(),
                worst_ocv, r.rms_mv, r.worst_mv);
    EXPECT_LT(worst_ocv, 5.0);
    loads_back(r);
}
