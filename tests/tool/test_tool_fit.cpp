// fit battery and fit led as their users run them: a bench log in, a
// battery file out that the other commands read as it is.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "model/battery_model.h"
#include "pulse_synth.h"
#include "runner.h"

using namespace tooltest;

namespace {

// The default calibration, drawing the whole drop down to below the cutoff.
std::string aggressive_calibration()
{
    std::string text =
        read_file(std::string(GB_SOURCE_DIR) + "/profiles/default/system/etc/flashled_calc_parameters.cfg");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"ratio_vdrop_normal", "100"}, {"v_batt_min", "2800"}, {"max_if_flash", "2000000"}}) {
        std::size_t at = text.find("\n" + key + " = ");
        EXPECT_NE(at, std::string::npos) << key;
        std::size_t end = text.find('\n', at + 1);
        text.replace(at + 1, end - at - 1, key + " = " + value);
    }
    return text;
}

} // namespace

TEST(ToolFit, TheFittedFileGivesMarginTheKnownFilesVerdicts)
{
    folder f;
    battery_model known = pulsesynth::known_cell();
    write_file(f / "known.ini", battery_write_ini(known));
    // Measured at each temperature of the known file's tables, so that the
    // fitted tables can hold the same points.
    write_file(f / "pulses.csv", pulsesynth::log_from_model(known, {-20, -10, 0, 10, 25, 45, 60},
                                                            {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 5}, 1000, 30, 60,
                                                            pulsesynth::noise{}));
    int status = -1;
    json fit = run_json({"fit", "battery", f / "pulses.csv", "--battery", f / "known.ini", "--out", f / "fitted.ini",
                         "--svg", f / "fit.svg"},
                        &status);
    ASSERT_EQ(status, 0) << fit.dump(1);
    EXPECT_EQ(fit["values"]["pulses"].size(), 77u);
    EXPECT_EQ(fit["values"]["undetermined"].size(), 0u);
    EXPECT_EQ(read_file(f / "fitted.ini"), fit["values"]["battery_file"].get<std::string>());
    battery_model fitted;
    std::vector<battery_error> errors;
    ASSERT_TRUE(battery_load_file(f / "fitted.ini", &fitted, &errors));
    EXPECT_EQ(fitted.r2.size(), 7u);
    EXPECT_TRUE(has(read_file(f / "fit.svg"), "<svg")) << "and it parses: rendered in the run below";
    EXPECT_EQ(std::system(("rsvg-convert -o " + (f / "fit.png") + " " + (f / "fit.svg") + " 2>/dev/null || python3 -c "
                           "'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' " + (f / "fit.svg"))
                              .c_str()),
              0);

    write_file(f / "aggressive.cfg", aggressive_calibration());
    int s1 = -1, s2 = -1;
    json a = run_json({"margin", "--config", f / "aggressive.cfg", "--battery", f / "known.ini"}, &s1);
    json b = run_json({"margin", "--config", f / "aggressive.cfg", "--battery", f / "fitted.ini"}, &s2);
    EXPECT_EQ(s1, s2);
    const json& ca = a["values"]["cells"];
    const json& cb = b["values"]["cells"];
    ASSERT_EQ(ca.size(), cb.size());
    std::size_t counted = 0, browns = 0, differ = 0;
    for (std::size_t k = 0; k < ca.size(); ++k) {
        EXPECT_EQ(ca[k]["phone_off"], cb[k]["phone_off"]);
        if (ca[k]["phone_off"].get<bool>())
            continue;
        ++counted;
        browns += ca[k]["browns_out"].get<bool>();
        differ += ca[k]["browns_out"] != cb[k]["browns_out"];
        EXPECT_NEAR(ca[k]["margin_mv"].get<double>(), cb[k]["margin_mv"].get<double>(), 15.0) << ca[k].dump();
    }
    EXPECT_EQ(differ, 0u);
    // Both kinds of verdict are there to agree on, among the cells the phone
    // runs in.
    EXPECT_GT(browns, 0u);
    EXPECT_LT(browns, counted);
}

TEST(ToolFit, BadInputIsAnErrorNamingFileLineAndColumn)
{
    folder f;
    const std::string head = "time_s,current_ma,voltage_mv,temp_c,soc_percent\n";
    struct bad {
        std::string text;
        std::string where;
    } cases[] = {
        {"time_s,current_ma,temp_c\n0,0,25\n", ":1: the header has no column voltage_mv"},
        {head + "0,0,3800,25,50\n0.1,0,38OO,25,50\n", ":3:7: voltage_mv \"38OO\" is not a decimal number"},
        {head + "0,0,3800,25,50\n0.2,0,3800,25,50\n0.1,0,3800,25,50\n", ":4:1: time_s 0.1 goes back from 0.2"},
        {head + "0,0,3800,25,50\n1,0,3800,25,50\n2,0,3800,25,50\n", ": no pulse"},
    };
    for (const bad& c : cases) {
        write_file(f / "p.csv", c.text);
        run_result r = run({"fit", "battery", f / "p.csv"});
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_TRUE(has(r.err, f / "p.csv" + c.where)) << r.err;
        json j = run_json({"fit", "battery", f / "p.csv"});
        EXPECT_TRUE(has(j["error"].get<std::string>(), c.where)) << j["error"];
    }
    // A folder, and a command line that cannot be run.
    EXPECT_EQ(run({"fit", "battery", f.path}).status, 1);
    write_file(f / "p.csv", head + "0,0,3800,25,50\n");
    EXPECT_EQ(run({"fit", "battery", f / "p.csv", "--soc-start", "101"}).status, 2);
    // Where the file would go is the environment, not the command line.
    EXPECT_EQ(run({"fit", "battery", f / "p.csv", "--out", f / "no/such/folder.ini"}).status, 1);
    EXPECT_EQ(run({"fit", "led", f / "missing.csv"}).status, 1);
}

// Sampled every half second, with rests of three: neither time constant
// can be seen, and the fit says so, with status 1.
TEST(ToolFit, AnUnidentifiableSetSaysSo)
{
    folder f;
    write_file(f / "coarse.csv", pulsesynth::log_from_model(pulsesynth::known_cell(), {25}, {90, 70, 50, 30}, 1000, 2,
                                                            3, pulsesynth::noise{}, 500));
    int status = -1;
    json j = run_json({"fit", "battery", f / "coarse.csv", "--out", f / "fitted.ini"}, &status);
    EXPECT_EQ(status, 1) << j.dump(1);
    EXPECT_TRUE(has(j["error"].get<std::string>(), "the data do not determine")) << j["error"];
    EXPECT_GT(j["values"]["undetermined"].size(), 0u);
    std::string warnings = j["values"]["warnings"].dump();
    EXPECT_TRUE(has(warnings, "one temperature only")) << warnings;
    EXPECT_TRUE(has(warnings, "too short to see") || has(warnings, "too far apart to see")) << warnings;
    // The file is written all the same, and loads.
    battery_model m;
    std::vector<battery_error> errors;
    EXPECT_TRUE(battery_load_file(f / "fitted.ini", &m, &errors));
}

// An LED that follows a diode with its series resistance, 1 mV of noise on
// each point: the sweep fits back to its curve, and the efficiency to the
// driver's that made the input power.
TEST(ToolFit, LedSweepFitsTheForwardVoltageAndTheDriversEfficiency)
{
    folder f;
    battery_model base = battery_default_model();
    const double b_mv = 169, r_mohm = 211;
    auto a_mv = [](double temp) { return 2113 - 2.4 * (temp - 25); };
    auto truth = [&](double ma, double temp) { return a_mv(temp) + b_mv * std::log(ma) + r_mohm * ma / 1000; };
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0, 1);
    std::string text = "current_ma,voltage_mv,temp_c,input_mw\n";
    for (double temp : {-20.0, 25.0, 60.0})
        for (double ma : {50.0, 100.0, 250.0, 500.0, 750.0, 1000.0, 1250.0, 1500.0, 2000.0})
            for (int rep = 0; rep < 3; ++rep) {
                double vf = truth(ma, temp) + g(rng);
                double p = ma * vf / 1000 / (battery_driver_efficiency_percent(base, ma) / 100);
                text += std::to_string(ma) + "," + std::to_string(vf) + "," + std::to_string(temp + 0.1 * g(rng)) +
                        "," + std::to_string(p) + "\n";
            }
    write_file(f / "sweep.csv", text);
    int status = -1;
    json j = run_json({"fit", "led", f / "sweep.csv", "--out", f / "led.ini", "--svg", f / "led.svg"}, &status);
    ASSERT_EQ(status, 0) << j.dump(1);
    ASSERT_EQ(j["values"]["temperatures"].size(), 3u);
    for (const json& t : j["values"]["temperatures"]) {
        double temp = t["temp_c"].get<double>();
        EXPECT_NEAR(t["b_mv"].get<double>(), b_mv, 0.02 * b_mv) << t.dump();
        EXPECT_NEAR(t["r_mohm"].get<double>(), r_mohm, 0.05 * r_mohm) << t.dump();
        EXPECT_NEAR(t["a_mv"].get<double>(), a_mv(temp), 10.0) << t.dump();
        EXPECT_LT(t["rms_mv"].get<double>(), 1.5) << "the noise: " << t.dump();
    }
    battery_model m;
    std::vector<battery_error> errors;
    ASSERT_TRUE(battery_load_file(f / "led.ini", &m, &errors));
    ASSERT_EQ(m.led_vf.temps_c.size(), 3u);
    // The table holds the curve at its rows (these currents are rows).
    for (double temp : m.led_vf.temps_c)
        for (double ma : {50.0, 250.0, 1000.0, 2000.0})
            EXPECT_NEAR(battery_led_vf_mv(m, ma, temp), truth(ma, temp), 2.0) << ma << " mA " << temp;
    for (double ma : {50.0, 250.0, 1000.0, 2000.0})
        EXPECT_NEAR(battery_driver_efficiency_percent(m, ma), battery_driver_efficiency_percent(base, ma), 0.2) << ma;
    // The rest of the battery is the base's.
    EXPECT_EQ(m.r0.size(), base.r0.size());
    EXPECT_EQ(m.ocv.size(), base.ocv.size());
}
