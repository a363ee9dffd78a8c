// sim run: a scenario replayed on the living phone in virtual time, run as
// its users run it. The battery's closed forms hold through the library's
// own sequences (a constant load drains the charge by I t / Q, the cell
// warms towards ambient + P R_th with time constant R_th C_th), a flash the
// battery cannot hold is cut by the flash block and the library's next
// answer is the fault fallback, the phone shuts down when the model says;
// a shot takes its flash's time; a replay is byte for byte the same; a
// wrong line is named with its file and line before anything runs.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "model/battery_model.h"
#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// The scenario's run with --json: its one object.
json run_scenario(const folder& f, const std::string& text, std::vector<std::string> args, int* status)
{
    write_file(f / "scenario.txt", text);
    std::vector<std::string> all = {"sim", "run", f / "scenario.txt"};
    all.insert(all.end(), args.begin(), args.end());
    return run_json(all, status);
}

// The trace's row at t_ms (the test fails when there is none).
const json& row_at(const json& run, double t_ms)
{
    for (const json& r : run["values"]["trace"])
        if (std::fabs(r["time_ms"].get<double>() - t_ms) < 1e-6)
            return r;
    ADD_FAILURE() << "no trace row at " << t_ms << " ms";
    static const json none = json::object();
    return none;
}

// The reports of the scenario's commands, in order.
std::vector<json> reports_of(const json& run)
{
    std::vector<json> out;
    for (const json& l : run["values"]["lines"])
        if (l["kind"] == "command")
            out.push_back(l["report"]);
    return out;
}

std::vector<json> events_of(const json& run, const std::string& event, const std::string& cause = "")
{
    std::vector<json> out;
    for (const json& e : run["values"]["events"])
        if (e["event"] == event && (cause.empty() || e.value("cause", "") == cause))
            out.push_back(e);
    return out;
}

// A battery whose resistances are the same at every temperature, so that a
// constant current heats the cell by a constant power.
const char FLAT_BATTERY[] = "[r0]\n-20 = 100\n60 = 100\n[r1]\n-20 = 50\n60 = 50\n[r2]\n-20 = 40\n60 = 40\n";

} // namespace

// The charge falls by exactly the charge drawn over the capacity: I t / Q for
// the phone's own constant current, and the integral of the battery's
// current for the torch, whose driver draws a constant power (I_led Vf /
// efficiency over the terminal voltage, on top of the phone's load).
TEST(ToolScenario, ConstantLoadsDrainTheChargeByTheChargeDrawnOverTheCapacity)
{
    const battery_model model = battery_default_model();
    folder f;
    int status = 0;
    json phone_only = run_scenario(f, "load 1000\nwait 600000\n", {"--soc", "60"}, &status);
    ASSERT_EQ(status, 0) << phone_only.dump();
    const json& start = row_at(phone_only, 0);
    const json& end = row_at(phone_only, 600000);
    EXPECT_NEAR(start["soc_percent"].get<double>() - end["soc_percent"].get<double>(),
                100 * 1000.0 * 600 / 3600 / model.capacity_mah, 2e-5);
    EXPECT_NEAR(end["battery_ma"].get<double>(), 1000, 1e-3);

    json torch = run_scenario(f, "torch on --current 150000\nwait 600000\ntorch off\n", {"--soc", "60"}, &status);
    ASSERT_EQ(status, 0) << torch.dump();
    // A row shows the state as the time reached it, before the lines at that
    // moment: the torch is lit from the row after the first.
    const json& trace = torch["values"]["trace"];
    ASSERT_EQ(trace[0]["led_ma"].get<double>(), 0);
    double charge_mas = 0;
    for (std::size_t i = 1; i + 1 < trace.size() && trace[i + 1]["time_ms"].get<double>() <= 600000; ++i) {
        const json& a = trace[i];
        const json& b = trace[i + 1];
        EXPECT_EQ(a["led_ma"].get<double>(), 150);
        charge_mas += (a["battery_ma"].get<double>() + b["battery_ma"].get<double>()) / 2 *
                      (b["time_ms"].get<double>() - a["time_ms"].get<double>()) / 1000;
    }
    const json& lit = row_at(torch, 300000);
    double driver_ma = battery_led_input_mw(model, 150000, lit["temp_c"].get<double>()) /
                       (lit["voltage_mv"].get<double>() / 1000);
    EXPECT_NEAR(lit["battery_ma"].get<double>(), 150 + driver_ma, 1e-3) << "the phone's 150 mA and the driver's";
    double drop = trace[1]["soc_percent"].get<double>() - row_at(torch, 600000)["soc_percent"].get<double>();
    EXPECT_NEAR(drop, 100 * charge_mas / 3600 / model.capacity_mah, 2e-5);
    double total = trace[0]["soc_percent"].get<double>() - trace.back()["soc_percent"].get<double>();
    EXPECT_NEAR(torch["values"]["summary"]["charge_mah"].get<double>(), total / 100 * model.capacity_mah, 1e-3)
        << "the summary's charge is the cell's";
}

// Under a constant current the cell's temperature rises as
// T_ambient + P R_th (1 - exp(-t / (R_th C_th))), P = I^2 (R0 + R1 + R2)
// with both branches settled.
TEST(ToolScenario, TheCellWarmsTowardsAmbientPlusHeatTimesThermalResistance)
{
    folder f;
    write_file(f / "flat.ini", FLAT_BATTERY);
    ASSERT_EQ(run({"sim", "create", f / "p", "--current-ua", "-3000000"}).status, 0);
    int status = 0;
    json j = run_scenario(f, "wait 1800000\n", {"--from", f / "p", "--battery", f / "flat.ini", "--soc", "80"},
                          &status);
    ASSERT_EQ(status, 0) << j.dump();
    const battery_model model = battery_default_model();
    const double p_w = 3.0 * 3.0 * (0.100 + 0.050 + 0.040);
    const double r_th = model.thermal_resistance_k_per_w;
    const double tau_s = r_th * model.heat_capacity_j_per_k;
    for (double t_s : {0.0, tau_s / 2, tau_s, 2 * tau_s, 5 * tau_s}) {
        double expected = 25 + p_w * r_th * (1 - std::exp(-t_s / tau_s));
        EXPECT_NEAR(row_at(j, t_s * 1000)["temp_c"].get<double>(), expected, 2e-4) << "at " << t_s << " s";
    }
}

// A flash whose dip crosses the flash block's threshold is cut there, at
// the moment the battery model finds; the flag stays latched until the
// library's next request reads it, and that answer is the fault fallback;
// the one after it is computed again. The cut is a brownout: status 1.
TEST(ToolScenario, AFlashTheBatteryCannotHoldIsCutAndTheNextAnswerIsTheFaultFallback)
{
    folder f;
    write_file(f / "aged.ini", "[ageing]\nresistance_scale = 2\n");
    int status = 0;
    json j = run_scenario(f,
                          "load camera\nwait 1000\nshot --duration 100\nwait 50\navail flash --duration 100\n"
                          "avail flash --duration 100\nwait 10\n",
                          {"--battery", f / "aged.ini", "--soc", "90", "--temp", "10"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(has(j["error"].get<std::string>(), "browned out")) << j["error"];
    std::vector<json> reports = reports_of(j);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["values"]["source"], "computed");
    const int64_t shot_ua = reports[0]["values"]["current_ua"].get<int64_t>();

    std::vector<json> cuts = events_of(j, "light_off", "under_voltage");
    ASSERT_EQ(cuts.size(), 1u);
    const double cut_ms = cuts[0]["time_ms"].get<double>();
    EXPECT_GT(cut_ms, 1000);
    EXPECT_LT(cut_ms, 1100);
    // The same loads on the model alone: the camera for a second, then the
    // LEDs at the library's current, as the chip's codes make it.
    battery_model model = battery_default_model();
    model.resistance_scale = 2;
    battery_load load;
    load.phone_ma = 150;
    battery_state s;
    std::string why;
    ASSERT_TRUE(battery_start(model, 90, 10, 10, load, &s, &why)) << why;
    load.phone_ma = model.system_load_ma;
    battery_set_load(model, &s, load);
    battery_advance(model, &s, 1000);
    load.led_ua = static_cast<uint64_t>(shot_ua);
    battery_set_load(model, &s, load);
    battery_advance_options watch;
    watch.watch_mv = 3200;
    battery_advance_result r = battery_advance(model, &s, 100, watch);
    ASSERT_GT(r.watch_ms, 1000);
    EXPECT_NEAR(cut_ms, r.watch_ms, 0.002);
    EXPECT_NEAR(j["values"]["summary"]["lowest_mv"].get<double>(), 3200, 0.01);

    EXPECT_EQ(row_at(j, 1120)["fault"], 8) << "latched until it is read";
    EXPECT_EQ(reports[1]["values"]["source"], "fallback");
    EXPECT_EQ(reports[1]["values"]["source_text"], "the calibrated fallback: a fault flag is set");
    EXPECT_EQ(reports[1]["values"]["current_ua"], reports[1]["values"]["fallback_ua"]);
    EXPECT_EQ(reports[2]["values"]["source"], "computed") << "the read that reported the flag cleared it";
    EXPECT_EQ(j["values"]["trace"].back()["fault"], 0);
}

// Drawn gradually below the cutoff, the phone shuts down at the moment the
// battery model finds; the run ends there and says which lines did not run.
TEST(ToolScenario, BelowTheCutoffThePhoneShutsDownWhenTheModelSays)
{
    folder f;
    int status = 0;
    json j = run_scenario(f, "wait 1000\nload 3000\nwait 3600000\nstatus\n", {"--soc", "15", "--temp", "25"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(has(j["error"].get<std::string>(), "the phone shut down")) << j["error"];
    const json& summary = j["values"]["summary"];
    EXPECT_EQ(summary["outcome"], "shut_down");

    const battery_model model = battery_default_model();
    battery_load load;
    load.phone_ma = 150;
    battery_state s;
    std::string why;
    ASSERT_TRUE(battery_start(model, 15, 25, 25, load, &s, &why)) << why;
    battery_advance(model, &s, 1000);
    load.phone_ma = 3000;
    ASSERT_TRUE(battery_set_load(model, &s, load));
    // The crossing is ill-conditioned (the terminal falls about 1 mV a second
    // there): the model is asked at fine fixed steps, where it has converged.
    battery_advance_options fine;
    fine.step_ms = 2;
    battery_advance_result r = battery_advance(model, &s, 3600000, fine);
    ASSERT_TRUE(r.shutdown);
    EXPECT_NEAR(summary["shutdown_ms"].get<double>(), r.shutdown_ms, 2.0);
    EXPECT_NEAR(summary["end_ms"].get<double>(), summary["shutdown_ms"].get<double>(), 1e-9);
    EXPECT_NEAR(summary["shutdown_mv"].get<double>(), model.cutoff_mv, 0.01);
    EXPECT_NEAR(j["values"]["trace"].back()["voltage_mv"].get<double>(), model.cutoff_mv, 0.01)
        << "the trace ends as the phone goes off";
    EXPECT_EQ(j["values"]["not_run"], json::array({4}));
    EXPECT_EQ(events_of(j, "shutdown").size(), 1u);
}

// A shot's exposure takes its flash's time: the flash runs its timer before
// the stop; with --sync the sensor's strobe lights the armed flash for the
// exposure. A strobe word lights an armed flash for its pulse and takes its
// time; commands take none.
TEST(ToolScenario, AShotTakesItsFlashsTimeAndTheSensorsStrobeLightsAnArmedFlash)
{
    folder f;
    int status = 0;
    json j = run_scenario(f,
                          "shot --duration 200\n"
                          "shot --duration 95 --sync\n"
                          "flash fire --current 500000 --duration 300 --sync\n"
                          "strobe 50\n"
                          "wait 100\n"
                          "flash fire --current 500000 --duration 40\n"
                          "wait 100\n",
                          {"--step", "1"}, &status);
    ASSERT_EQ(status, 0) << j.dump();
    struct step_time {
        double start, end;
    };
    const std::vector<step_time> expected = {{0, 200}, {200, 300}, {300, 300}, {300, 350},
                                             {350, 450}, {450, 450}, {450, 550}};
    const json& lines = j["values"]["lines"];
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i]["time_ms"].get<double>(), expected[i].start) << lines[i]["text"];
        EXPECT_EQ(lines[i]["end_ms"].get<double>(), expected[i].end) << lines[i]["text"];
    }
    std::vector<std::pair<double, std::string>> lights;
    for (const json& e : j["values"]["events"])
        lights.emplace_back(e["time_ms"].get<double>(), e["event"] == "light_on" ? "on" : e["cause"].get<std::string>());
    const std::vector<std::pair<double, std::string>> want = {{0, "on"},   {200, "timer"}, {200, "on"},
                                                              {300, "strobe_end"}, {300, "on"},  {350, "strobe_end"},
                                                              {450, "on"}, {490, "timer"}};
    EXPECT_EQ(lights, want);
    EXPECT_EQ(row_at(j, 100)["led_ma"].get<double>(), reports_of(j)[0]["values"]["current_ua"].get<double>() / 1000)
        << "the shot's flash at the library's answer";
    EXPECT_EQ(row_at(j, 320)["led_ma"].get<double>(), 500);
    EXPECT_EQ(row_at(j, 360)["led_ma"].get<double>(), 0) << "dark between strobe pulses";
}

// load, charger and ambient change the phone's surroundings at their moment:
// the battery's current follows the phone's load, a charger feeds it and
// charges the cell (and the power supply says Charging), the air cools it.
TEST(ToolScenario, TheScenariosWordsChangeTheLoadTheChargerAndTheAir)
{
    folder f;
    int status = 0;
    json j = run_scenario(f,
                          "load 800\nwait 100\ncharger 2000\nwait 100\nstatus\ncharger off\nload camera\nwait 100\n"
                          "status\nambient -20\nwait 60000\n",
                          {"--soc", "50", "--step", "10"}, &status);
    ASSERT_EQ(status, 0) << j.dump();
    EXPECT_NEAR(row_at(j, 50)["battery_ma"].get<double>(), 800, 1e-3);
    EXPECT_NEAR(row_at(j, 150)["battery_ma"].get<double>(), 800 - 2000, 1e-3) << "the charger feeds the load first";
    EXPECT_NEAR(row_at(j, 250)["battery_ma"].get<double>(), battery_default_model().system_load_ma, 1e-3);
    std::vector<json> reports = reports_of(j);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["values"]["battery"]["status"], "Charging");
    EXPECT_GT(reports[0]["values"]["battery"]["current_ua"].get<int64_t>(), 0);
    EXPECT_EQ(reports[1]["values"]["battery"]["status"], "Discharging");
    EXPECT_LT(reports[1]["values"]["battery"]["current_ua"].get<int64_t>(), 0);
    // A minute in -20 C air: the cell cools by (25 + 20) (1 - exp(-60 s / R_th C_th)), less its own heat.
    const battery_model model = battery_default_model();
    double cooled = 45 * (1 - std::exp(-60 / (model.thermal_resistance_k_per_w * model.heat_capacity_j_per_k)));
    EXPECT_NEAR(row_at(j, 300)["temp_c"].get<double>() - j["values"]["trace"].back()["temp_c"].get<double>(), cooled,
                0.1);
}

// The phone starts as its profile's files say, and the library loads the
// calibration given.
TEST(ToolScenario, ThePhoneAndItsCalibrationAreTheOnesGiven)
{
    folder f;
    std::string calibration =
        read_file(std::string(GB_SOURCE_DIR) + "/profiles/default/system/etc/flashled_calc_parameters.cfg");
    std::size_t at = calibration.find("\nif_flash_critical = ");
    ASSERT_NE(at, std::string::npos);
    calibration.replace(at + 1, calibration.find('\n', at + 1) - at - 1, "if_flash_critical = 100000");
    write_file(f / "timid.cfg", calibration);
    int status = 0;
    json j = run_scenario(f, "shot\n", {"--profile", "cold", "--soc", "3", "--config", f / "timid.cfg"}, &status);
    EXPECT_EQ(j["values"]["battery"]["temp_c"], -10) << "the cold profile's temp file";
    EXPECT_EQ(j["values"]["trace"][0]["temp_c"], -10);
    EXPECT_EQ(j["values"]["phone"]["config"], f / "timid.cfg");
    std::vector<json> reports = reports_of(j);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["values"]["source"], "fallback");
    EXPECT_EQ(reports[0]["values"]["current_ua"], 100000) << "the calibration given, not the profile's";
}

// The same scenario gives the same output, byte for byte, in every form.
TEST(ToolScenario, AReplayIsTheSameOnEveryRun)
{
    folder f;
    const std::string burst = std::string(GB_SOURCE_DIR) + "/docs/scenarios/burst.txt";
    std::vector<run_result> runs;
    std::vector<std::string> csv, svg;
    for (int i = 0; i < 2; ++i) {
        for (bool as_json : {false, true}) {
            std::vector<std::string> args = {"sim", "run", burst, "--soc", "8.5", "--temp", "-10", "--csv",
                                             f / "t.csv", "--svg", f / "t.svg"};
            if (as_json)
                args.insert(args.begin(), "--json");
            runs.push_back(run(args));
            csv.push_back(read_file(f / "t.csv"));
            svg.push_back(read_file(f / "t.svg"));
            fs::remove(f / "t.csv");
            fs::remove(f / "t.svg");
        }
    }
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].status, 1) << runs[0].err << "this burst browns out";
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(runs[i].status, runs[i - 2].status);
        EXPECT_EQ(runs[i].out, runs[i - 2].out);
        EXPECT_EQ(runs[i].err, runs[i - 2].err);
    }
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(csv[i], csv[0]);
        EXPECT_EQ(svg[i], svg[0]);
    }
    EXPECT_TRUE(has(csv[0], "time_ms,voltage_mv,battery_ma,led_ma,soc_percent,temp_c,fault\n"));
    EXPECT_FALSE(has(runs[1].out, "glintbeacon-scenario-")) << "no scratch folder's name in the output";
}

// Every wrong line is named with its file and line, and nothing runs:
// status 1. A wrong command line is status 2; a file it names that cannot
// be used or written, status 1, as everywhere in the tool.
TEST(ToolScenario, WrongLinesAreNamedWithTheirFileAndLineAndNothingRuns)
{
    const struct {
        const char* line;
        const char* says;
    } cases[] = {
        {"wait 1e3", "'1e3' is not a decimal number"},
        {"wait -5", "'-5' is not a decimal number"},
        {"wait 1.0005", "more than three decimals"},
        {"wait", "wait takes one value"},
        {"wait 10 20", "wait takes one value"},
        {"load lots", "'lots' is not a decimal number"},
        {"charger 0", "a charger of 0 mA"},
        {"ambient 100", "out of range"},
        {"strobe 0", "a pulse of 0 ms lights nothing"},
        {"exit now", "exit takes nothing"},
        {"torch on --current abc", "'abc' is not a decimal number"},
        {"torch sideways", "torch"},
        {"avail flash --duration 100 --explain", "--explain looks at the phone apart from the living phone"},
        {"shot --battery default", "--battery looks at the phone apart"},
        {"sim show", "sim show is not one of a scenario's commands"},
        {"check-config x.cfg", "check-config is not one of a scenario's commands"},
        {"shell", "unknown command 'shell'"},
        {"dance", "unknown command 'dance'"},
        {"status --json", "--json and -v are given to the whole run"},
        {"torch 'on", "a quote (') is not closed"},
    };
    folder f;
    for (const auto& c : cases) {
        write_file(f / "bad.txt", std::string("# a comment\nwait 10\n") + c.line + "\nshot\n");
        run_result r = run({"sim", "run", f / "bad.txt", "--csv", f / "t.csv"});
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_TRUE(has(r.err, f / "bad.txt" + ":3: ")) << c.line << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << c.line << ": " << r.err;
        EXPECT_FALSE(fs::exists(f / "t.csv")) << c.line << ": nothing ran";
    }
    // Every wrong line at once, in the JSON's errors.
    write_file(f / "bad.txt", "wait x\nstatus\nload\nbogus\n");
    int status = 0;
    json j = run_json({"sim", "run", f / "bad.txt"}, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(j["values"]["errors"].size(), 3u);
    EXPECT_TRUE(has(j["values"]["errors"][1].get<std::string>(), f / "bad.txt" + ":3: "));

    write_file(f / "good.txt", "wait 10\n");
    struct refused_line {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<refused_line> refused = {
        // The command line itself: status 2.
        {{"sim", "run", f / "good.txt", "--soc", "101"}, 2},
        {{"sim", "run", f / "good.txt", "--step", "0"}, 2},
        {{"sim", "run", f / "good.txt", "--step", "0.0001"}, 2},
        {{"sim", "run", f / "good.txt", "--step", "0x10"}, 2},
        {{"sim", "run", f / "good.txt", "--csv", f / "good.txt"}, 2},
        {{"sim", "run", f / "good.txt", "--svg", "-"}, 2},
        {{"sim", "run", f / "good.txt", "--csv", f / "t", "--svg", f / "t"}, 2},
        {{"sim", "run", f / "good.txt", "--profile", "nope"}, 2},
        {{"sim", "run"}, 2},
        // A file it names that cannot be used or written: status 1.
        {{"sim", "run", f / "missing.txt"}, 1},
        {{"sim", "run", f.path}, 1},
        {{"sim", "run", f / "good.txt", "--battery", f / "missing.ini"}, 1},
        {{"sim", "run", f / "good.txt", "--config", f / "missing.cfg"}, 1},
        {{"sim", "run", f / "good.txt", "--csv", f / "no-folder/t.csv"}, 1},
        {{"sim", "run", f / "good.txt", "--from", f / "not-a-phone"}, 1},
    };
    for (const refused_line& c : refused) {
        run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << c.args.back();
    }
    EXPECT_EQ(read_file(f / "good.txt"), "wait 10\n") << "an output naming the scenario is refused before it is written";
}

// Where the battery starts is read the same in sim run and sim mount: a
// decimal number with an optional point, nothing around it, no exponent, no
// hexadecimal, nan or inf, within the range a living battery starts in;
// anything else is the command line's mistake, status 2, and nothing runs
// or mounts.
TEST(ToolScenario, TheStartingStateTakesDecimalNumbersOnlyInBothCommands)
{
    const struct {
        const char* option;
        const char* value;
        const char* says;
    } cases[] = {
        {"--soc", "0x10", "--soc: '0x10' is not a decimal number: a decimal number from 0 to 100 is expected"},
        {"--soc", "1e1", "--soc: '1e1' is not a decimal number: a decimal number from 0 to 100 is expected"},
        {"--soc", " 10", "--soc: ' 10' is not a decimal number"},
        {"--soc", "10 ", "--soc: '10 ' is not a decimal number"},
        {"--soc", "nan", "--soc: 'nan' is not a decimal number"},
        {"--soc", "inf", "--soc: 'inf' is not a decimal number"},
        {"--soc", "1e999", "--soc: '1e999' is not a decimal number"},
        {"--soc", "100.001", "--soc: '100.001' is out of range: a decimal number from 0 to 100 is expected"},
        {"--soc", "-0.5", "--soc: '-0.5' is out of range"},
        {"--temp", "0x10", "--temp: '0x10' is not a decimal number: a decimal number from -40 to 80 is expected"},
        {"--temp", "nan", "--temp: 'nan' is not a decimal number"},
        {"--temp", "-40.5", "--temp: '-40.5' is out of range: a decimal number from -40 to 80 is expected"},
        {"--ambient", "1e1", "--ambient: '1e1' is not a decimal number: a decimal number from -40 to 80 is expected"},
        {"--ambient", "80.5", "--ambient: '80.5' is out of range"},
    };
    folder f;
    write_file(f / "good.txt", "wait 10\n");
    fs::create_directory(f / "m");
    for (const auto& c : cases)
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"sim", "run", f / "good.txt", "--csv", f / "t.csv"},
              std::vector<std::string>{"sim", "mount", f / "m"}}) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {c.option, c.value});
            run_result r = run(args);
            EXPECT_EQ(r.status, 2) << command[1] << " " << c.option << " '" << c.value << "': " << r.err;
            EXPECT_TRUE(has(r.err, c.says)) << command[1] << " " << c.option << " '" << c.value << "': " << r.err;
        }
    EXPECT_FALSE(fs::exists(f / "t.csv")) << "nothing ran";
    EXPECT_TRUE(fs::is_empty(f / "m")) << "nothing was mounted";

    // Numbers written plainly are taken as written, and -0 is 0.
    int status = -1;
    json j = run_json({"sim", "run", f / "good.txt", "--soc", "+8.50", "--temp", "-10", "--ambient", "035"}, &status);
    EXPECT_EQ(status, 0) << j.dump();
    const json& battery = j["values"]["battery"];
    EXPECT_EQ(battery["soc_percent"], 8.5);
    EXPECT_EQ(battery["temp_c"], -10.0);
    EXPECT_EQ(battery["ambient_c"], 35.0);
    run_result zero = run({"sim", "run", f / "good.txt", "--soc", "-0", "--temp", "-0"});
    EXPECT_TRUE(has(zero.out, "from 0.0 % charge at 0.0 C in 0.0 C air")) << zero.out << zero.err;
    EXPECT_FALSE(has(zero.out, "-0.0")) << zero.out;
    json zero_json = run_json({"sim", "run", f / "good.txt", "--soc", "-0", "--temp", "-0"}, &status);
    for (const char* key : {"soc_percent", "temp_c", "ambient_c"})
        EXPECT_FALSE(std::signbit(zero_json["values"]["battery"][key].get<double>())) << key;
}
