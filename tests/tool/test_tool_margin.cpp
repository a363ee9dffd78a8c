// margin, and the battery side of avail and shot: a calibration that asks too
// much browns out a cold, nearly empty battery and fails; a timid one is safe
// everywhere and leaves most of the battery unused; every cell is what one
// avail and one simulation of the same state give.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "model/battery_model.h"
#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

const json* cell_at(const json& margin, double soc, double temp)
{
    for (const json& c : margin["values"]["cells"])
        if (c["soc_percent"].get<double>() == soc && c["temp_c"].get<double>() == temp)
            return &c;
    return nullptr;
}

double tenth(double x)
{
    return std::round(x * 10) / 10;
}

} // namespace

// The whole drop, down to a floor below the phone's cutoff: fine when warm
// and full, a brown-out when cold and nearly empty, and the exit status
// says so.
TEST(ToolMargin, AnAggressiveCalibrationBrownsOutAColdNearlyEmptyBattery)
{
    folder f;
    write_file(f / "aggressive.cfg", calibration_with({{"ratio_vdrop_normal", "100"},
                                                       {"v_batt_min", "2800"},
                                                       {"max_if_flash", "2000000"}}));
    int status = 0;
    json j = run_json({"margin", "--config", f / "aggressive.cfg", "--svg", f / "map.svg"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(j["ok"]);
    EXPECT_TRUE(has(j["error"].get<std::string>(), "browns the phone out")) << j["error"];
    const json* cold = cell_at(j, 10, -20);
    ASSERT_NE(cold, nullptr);
    EXPECT_TRUE((*cold)["browns_out"]);
    EXPECT_LT((*cold)["margin_mv"].get<double>(), 0);
    EXPECT_GT((*cold)["ratio"].get<double>(), 1) << "more than the safe current";
    const json* warm = cell_at(j, 100, 20);
    ASSERT_NE(warm, nullptr);
    EXPECT_FALSE((*warm)["browns_out"]);
    std::size_t browns = 0;
    for (const json& c : j["values"]["cells"])
        browns += c["browns_out"].get<bool>() ? 1 : 0;
    EXPECT_EQ(j["values"]["summary"]["browns_out"], browns);
    EXPECT_GT(browns, 0u);
    EXPECT_LT(browns, j["values"]["cells"].size()) << "not every cell";

    // In the picture the cells that brown out, and only those, are red, and
    // each cell is the one of its grid point.
    json svg = svg_facts(f / "map.svg", f);
    ASSERT_TRUE(svg["cell_list"].is_array()) << svg.dump();
    std::size_t red = 0, marked = 0;
    for (const json& c : svg["cell_list"]) {
        bool says = has(c["title"], "browns out");
        std::string fill = c["fill"];
        int r = std::stoi(fill.substr(1, 2), nullptr, 16), b = std::stoi(fill.substr(5, 2), nullptr, 16);
        marked += says ? 1 : 0;
        red += r > b + 40 ? 1 : 0;
        EXPECT_EQ(says, r > b + 40) << c.dump();
        const json* at = cell_at(j, std::stod(c["data-soc-percent"].get<std::string>()),
                                 std::stod(c["data-temp-c"].get<std::string>()));
        ASSERT_NE(at, nullptr) << c.dump();
        EXPECT_EQ(says, (*at)["browns_out"].get<bool>()) << c.dump();
        EXPECT_EQ(c["data-state"], (*at)["browns_out"].get<bool>() ? "browns_out" : "safe") << c.dump();
    }
    EXPECT_EQ(svg["cells"], j["values"]["cells"].size());
    EXPECT_EQ(marked, browns);
    EXPECT_EQ(red, browns);

    // The same file passes on a grid that stays warm.
    run_result warm_only = run({"margin", "--config", f / "aggressive.cfg", "--t-from", "20"});
    EXPECT_EQ(warm_only.status, 0) << warm_only.err;
    EXPECT_TRUE(has(warm_only.out, "safe in all")) << warm_only.out;
}

// The cells are shared out among workers, each on a scratch phone of its
// own, and joined in grid order: one worker, the default number (several
// on a machine of several processors, for a grid of this size) and seven
// give the same table, CSV, picture and JSON, brown-outs and all.
TEST(ToolMargin, AnyNumberOfWorkersGivesTheSameOutput)
{
    folder f;
    write_file(f / "aggressive.cfg", calibration_with({{"ratio_vdrop_normal", "100"},
                                                       {"v_batt_min", "2800"},
                                                       {"max_if_flash", "2000000"}}));
    // 21 states of charge x 17 temperatures: 357 cells.
    const std::vector<std::string> grid = {"margin", "--config", f / "aggressive.cfg", "--soc-from", "0",
                                           "--soc-step", "5", "--t-step", "5"};
    struct output {
        run_result text;
        std::string csv, svg, json;
    };
    auto with_jobs = [&](const std::string& name, const std::vector<std::string>& jobs) {
        output o;
        std::vector<std::string> args = grid;
        args.insert(args.end(), jobs.begin(), jobs.end());
        std::vector<std::string> text = args;
        text.insert(text.end(), {"--csv", f / (name + ".csv"), "--svg", f / (name + ".svg")});
        o.text = run(text);
        o.csv = read_file(f / (name + ".csv"));
        o.svg = read_file(f / (name + ".svg"));
        args.insert(args.begin(), "--json");
        o.json = run(args).out;
        return o;
    };
    const output one = with_jobs("one", {"--jobs", "1"});
    ASSERT_EQ(one.text.status, 1) << "some cells brown out: " << one.text.err;
    EXPECT_TRUE(has(one.text.out, "browns out in ")) << one.text.out;
    json j = json::parse(one.json);
    ASSERT_EQ(j["values"]["cells"].size(), 357u);
    EXPECT_GT(j["values"]["summary"]["browns_out"].get<int>(), 0);
    for (const auto& [name, jobs] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"default", {}}, {"seven", {"--jobs", "7"}}}) {
        SCOPED_TRACE(name);
        const output many = with_jobs(name, jobs);
        EXPECT_EQ(many.text.status, one.text.status);
        EXPECT_EQ(many.text.out, one.text.out);
        EXPECT_EQ(many.text.err, one.text.err);
        EXPECT_TRUE(many.csv == one.csv) << "the CSV differs";
        EXPECT_TRUE(many.svg == one.svg) << "the SVG differs";
        EXPECT_TRUE(many.json == one.json) << "the JSON differs";
    }
    run_result none = run({"margin", "--config", f / "aggressive.cfg", "--jobs", "65"});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(has(none.err, "from 0 to 64")) << none.err;
}

TEST(ToolMargin, ATimidCalibrationIsSafeEverywhereAndLeavesMostUnused)
{
    folder f;
    write_file(f / "timid.cfg", calibration_with({{"ratio_vdrop_normal", "40"},
                                                  {"max_if_flash", "500000"},
                                                  {"if_flash_critical", "25000"}}));
    int status = 0;
    json j = run_json({"margin", "--config", f / "timid.cfg"}, &status);
    EXPECT_EQ(status, 0) << j.dump();
    EXPECT_TRUE(j["ok"]);
    for (const json& c : j["values"]["cells"]) {
        EXPECT_FALSE(c["browns_out"]) << c.dump();
        EXPECT_GT(c["margin_mv"].get<double>(), 0) << c.dump();
        EXPECT_LT(c["ratio"].get<double>(), 0.5) << c.dump();
    }
    EXPECT_LT(j["values"]["summary"]["ratio_max"].get<double>(), 0.5);
}

// A cell of margin is one avail on a phone in the cell's resting state plus
// one simulation of that current: the resting state the model gives, the
// library's answer, V_min and the safe current all agree. avail --battery and
// shot --battery on that phone find the same light from the phone's files.
TEST(ToolMargin, EachCellIsOneAvailAndOneSimulationOfTheSameState)
{
    const battery_model model = battery_default_model();
    struct row {
        const char* mode;
        std::vector<std::string> avail;
        double soc;
        double temp;
    };
    const row rows[] = {
        {"flash", {"avail", "flash", "--duration", "100"}, 10, -20},
        {"flash", {"avail", "flash", "--duration", "100"}, 50, 20},
        {"redeye", {"avail", "flash", "--duration", "100", "--redeye"}, 90, 0},
        {"torch", {"avail", "torch", "--duration", "3000"}, 30, 60},
    };
    folder f;
    write_file(f / "calibration.cfg", default_calibration());
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " at " + std::to_string(r.soc) + " %, " + std::to_string(r.temp) + " C");
        json m = run_json({"margin", "--config", f / "calibration.cfg", "--mode", r.mode, "--soc-from", "10",
                           "--soc-to", "90", "--soc-step", "20", "--t-from", "-20", "--t-to", "60",
                           "--t-step", "20"});
        // The default calibration's fallback browns a cold, nearly empty
        // battery out: the verdict fails there, every cell is still given.
        ASSERT_TRUE(m["values"].contains("cells")) << m.dump();
        const json* c = cell_at(m, r.soc, r.temp);
        ASSERT_NE(c, nullptr);

        // The resting state the phone was given.
        battery_rest_state rest = battery_rest(model, r.soc, r.temp);
        EXPECT_EQ((*c)["voltage_now_uv"], rest.voltage_now_uv);
        EXPECT_EQ((*c)["current_now_ua"], rest.current_now_ua);
        EXPECT_EQ((*c)["temp_tenths"], rest.temp_tenths);

        // The library's answer on a phone in that state, with the
        // calibration as given and no factory file, as margin runs it.
        phone p;
        fs::remove(p.root() + CALCPARAM_FACTORY_PATH);
        ASSERT_EQ(run({"--root", p.root(), "sim", "set", "--voltage-uv", std::to_string(rest.voltage_now_uv),
                       "--current-ua", std::to_string(rest.current_now_ua), "--temp-tenths",
                       std::to_string(rest.temp_tenths)})
                      .status,
                  0);
        std::vector<std::string> ask = {"--root", p.root()};
        ask.insert(ask.end(), r.avail.begin(), r.avail.end());
        json a = run_json(ask);
        ASSERT_TRUE(a["ok"]) << a.dump();
        EXPECT_EQ((*c)["current_ua"], a["values"]["current_ua"]);
        EXPECT_EQ((*c)["source"], a["values"]["source"]);

        // That light, simulated.
        battery_pulse pulse;
        pulse.soc_percent = r.soc;
        pulse.temp_c = r.temp;
        pulse.duration_ms = (*c)["duration_ms"].get<double>();
        pulse.led_current_ua = a["values"]["current_ua"].get<uint64_t>();
        battery_pulse_result sim = battery_simulate(model, pulse);
        ASSERT_EQ(sim.error, "");
        EXPECT_EQ((*c)["v_min_mv"].get<double>(), tenth(sim.v_min_mv));
        EXPECT_EQ((*c)["margin_mv"].get<double>(), tenth(sim.margin_mv));
        EXPECT_EQ((*c)["browns_out"], sim.browns_out);
        battery_safe_result safe = battery_safe_current(model, r.soc, r.temp, pulse.duration_ms);
        EXPECT_EQ((*c)["safe_ua"], safe.led_current_ua);

        // From the phone's own files: the state of charge found again, the
        // same light. The torch is simulated for as long as it was asked.
        ask.insert(ask.end(), {"--battery", "default"});
        json b = run_json(ask);
        ASSERT_TRUE(b["ok"]) << b.dump();
        const json& bv = b["values"]["battery"];
        EXPECT_NEAR(bv["state"]["soc_percent"].get<double>(), r.soc, 0.05);
        EXPECT_NEAR(bv["v_min_mv"].get<double>(), (*c)["v_min_mv"].get<double>(), 0.15);
        EXPECT_EQ(bv["browns_out"], (*c)["browns_out"]);
        if (std::string(r.mode) == "flash") {
            json shot = run_json({"--root", p.root(), "shot", "--duration", "100", "--battery", "default"});
            ASSERT_TRUE(shot["ok"]) << shot.dump();
            EXPECT_EQ(shot["values"]["battery"]["v_min_mv"], bv["v_min_mv"]);
        }
    }
}

TEST(ToolMargin, RangesAndFilesAreCheckedBeforeAnythingRuns)
{
    folder f;
    write_file(f / "ok.cfg", default_calibration());
    write_file(f / "bad.ini", "[battery]\ncutoff_mv = 1\n");
    std::string incomplete = default_calibration();
    incomplete.erase(incomplete.find("\nv_batt_min = "), std::string("\nv_batt_min = 3400").size());
    write_file(f / "incomplete.cfg", incomplete);
    const std::string ok = f / "ok.cfg";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const row rows[] = {
        {{"--soc-from", "101"}, 2, "from 0 to 100"},
        {{"--soc-from", "60", "--soc-to", "40"}, 2, "--soc-from 60 is above --soc-to 40"},
        {{"--soc-step", "0"}, 2, "from 1 to 100"},
        {{"--t-from", "-41"}, 2, "from -40 to 100"},
        {{"--t-from", "-30"}, 2, "tables cover -20 to 60 C"},
        {{"--t-to", "70"}, 2, "tables cover -20 to 60 C"},
        {{"--t-from", "30", "--t-to", "20"}, 2, "--t-from 30 is above --t-to 20"},
        {{"--soc-step", "1", "--t-step", "1"}, 2, "more than 2500"},
        {{"--duration", "0"}, 2, "from 1 to 65535"},
        {{"--duration", "1e2"}, 2, "not a decimal number"},
        {{"--mode", "strobe"}, 2, "strobe"},
        // A battery file that cannot be used is a bad input, not a bad command line.
        {{"--battery", f / "bad.ini"}, 1, "bad.ini:2:"},
        {{"--battery", f / "missing.ini"}, 1, "missing.ini"},
        // So is an output that cannot be written, said before the grid runs.
        {{"--svg", f.path}, 1, "cannot write " + f.path + ": it is a folder"},
        {{"--csv", f / "none/m.csv"}, 1, "No such file or directory"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {"margin", "--config", ok};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result got = run(args);
        EXPECT_EQ(got.status, r.status) << r.args.front() << ": " << got.err;
        EXPECT_TRUE(has(got.err, r.says)) << r.args.front() << ": " << got.err;
        EXPECT_EQ(got.out, "") << "nothing ran: " << got.out;
    }
    run_result none = run({"margin", "--config", f / "missing.cfg"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(has(none.err, "cannot read the calibration")) << none.err;
    run_result dir = run({"margin", "--config", f.path});
    EXPECT_EQ(dir.status, 1);
    EXPECT_TRUE(has(dir.err, "it is a folder")) << dir.err;
    run_result invalid = run({"margin", "--config", f / "incomplete.cfg"});
    EXPECT_EQ(invalid.status, 1);
    EXPECT_TRUE(has(invalid.err, "v_batt_min is missing")) << invalid.err;
    EXPECT_TRUE(has(invalid.err, f / "incomplete.cfg")) << "the file under test is named: " << invalid.err;
}

// The table, the CSV and the picture hold the same cells as the JSON; the
// JSON of every new output fits the documented schema.
TEST(ToolMargin, TableCsvPictureAndJsonAgree)
{
    folder f;
    write_file(f / "c.cfg", default_calibration());
    std::vector<std::string> args = {"margin", "--config", f / "c.cfg", "--soc-from", "20", "--soc-to", "80",
                                     "--soc-step", "30", "--t-from", "0", "--t-to", "40", "--t-step", "20",
                                     "--csv", f / "m.csv", "--svg", f / "m.svg"};
    run_result text = run(args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(has(text.out, "safe in all 9 cells")) << text.out;
    EXPECT_TRUE(has(text.out, "confirmed on hardware")) << text.out;
    EXPECT_TRUE(has(text.out, "\n      40    ")) << "a table's row: " << text.out;
    EXPECT_FALSE(has(text.out, " \n")) << "lines end without blanks, as the map's do: " << text.out;
    args.insert(args.begin(), "--json");
    run_result js = run(args);
    json j = json::parse(js.out);
    const json& cells = j["values"]["cells"];
    ASSERT_EQ(cells.size(), 9u);

    std::istringstream csv(read_file(f / "m.csv"));
    std::string line;
    while (std::getline(csv, line) && line.rfind("# ", 0) == 0) {
    } // the conditions come first
    EXPECT_EQ(line.rfind("soc_percent,temp_c,", 0), 0u) << line;
    std::vector<std::string> names;
    for (std::istringstream h(line); std::getline(h, line, ',');)
        names.push_back(line);
    std::size_t rows = 0;
    while (std::getline(csv, line)) {
        ASSERT_LT(rows, cells.size());
        const json& c = cells[rows++];
        std::vector<std::string> fields;
        for (std::istringstream l(line); std::getline(l, line, ',');)
            fields.push_back(line);
        ASSERT_EQ(fields.size(), names.size());
        for (const char* key : {"soc_percent", "temp_c", "voltage_now_uv", "current_ua", "margin_mv", "safe_ua"}) {
            std::size_t i = std::find(names.begin(), names.end(), key) - names.begin();
            ASSERT_LT(i, names.size()) << key;
            EXPECT_EQ(std::stod(fields[i]), c[key].get<double>()) << key << ": " << line;
        }
    }
    EXPECT_EQ(rows, cells.size());
    // Each cell's library current appears in the table.
    std::string current_text = std::to_string(cells[0]["current_ua"].get<uint64_t>() / 1000);
    EXPECT_TRUE(has(text.out, current_text)) << text.out;

    json svg = svg_facts(f / "m.svg", f);
    ASSERT_TRUE(svg["cell_list"].is_array()) << svg.dump();
    // State of charge across, rising to the right; temperature up, the
    // hottest row on top.
    std::set<std::pair<std::string, std::string>> points;
    std::map<double, std::set<double>> x_of_soc, y_of_temp;
    for (const json& c : svg["cell_list"]) {
        points.insert({c["data-soc-percent"].get<std::string>(), c["data-temp-c"].get<std::string>()});
        x_of_soc[std::stod(c["data-soc-percent"].get<std::string>())].insert(std::stod(c["x"].get<std::string>()));
        y_of_temp[std::stod(c["data-temp-c"].get<std::string>())].insert(std::stod(c["y"].get<std::string>()));
        EXPECT_TRUE(has(c["title"], "SoC " + c["data-soc-percent"].get<std::string>() + " %, " +
                                        c["data-temp-c"].get<std::string>() + " C: library "))
            << "each cell's tooltip names its point: " << c.dump();
    }
    EXPECT_EQ(svg["cells"], cells.size());
    EXPECT_EQ(points.size(), cells.size()) << "one cell per grid point";
    auto one_line = [](const std::map<double, std::set<double>>& at, int sign) {
        double last = 0;
        bool first = true;
        for (const auto& [value, places] : at) {
            if (places.size() != 1 || (!first && (*places.begin() - last) * sign <= 0))
                return false;
            last = *places.begin();
            first = false;
        }
        return true;
    };
    EXPECT_TRUE(one_line(x_of_soc, 1)) << "each state of charge a column, rising to the right";
    EXPECT_TRUE(one_line(y_of_temp, -1)) << "each temperature a row, the hottest on top";
    EXPECT_TRUE(has(svg["text"], "margin: c.cfg on typical single-cell")) << "the title names the file and the battery";
    EXPECT_TRUE(has(svg["text"], "safe in all 9 cells")) << "and the verdict";
    EXPECT_TRUE(has(svg["text"], "200 % off")) << "the legend: " << svg["text"];
    EXPECT_TRUE(svg["texts_inside"]);

    // Every new output against the schema.
    phone p;
    std::string lines = js.out;
    for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
             {"--json", "--root", p.root(), "avail", "flash", "--duration", "100", "--explain", "--battery", "default"},
             {"--json", "--root", p.root(), "avail", "torch", "--duration", "100", "--battery", "default"},
             {"--json", "--root", p.root(), "shot", "--duration", "100", "--battery", "default", "--svg", f / "s.svg"},
             {"--json", "margin", "--config", f / "c.cfg", "--soc-from", "50", "--soc-to", "50"}}) {
        run_result got = run(a);
        EXPECT_EQ(got.status, 0) << got.err;
        lines += got.out;
    }
    write_file(f / "objects.jsonl", lines);
    std::string check = std::string(GB_PYTHON) + " " + GB_SOURCE_DIR + "/tests/tool/check_json_schema.py " +
                        GB_SOURCE_DIR + "/docs/json.schema.json " + (f / "objects.jsonl") + " > " + (f / "check.txt") +
                        " 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << read_file(f / "check.txt");
    std::string doc = read_file(std::string(GB_SOURCE_DIR) + "/docs/json.md");
    EXPECT_TRUE(has(doc, "### `margin`"));
}

TEST(ToolShot, TheSimulatedTraceRunsToTheMinimumAndIsDrawn)
{
    phone p("cold");
    folder f;
    json j = run_json({"--root", p.root(), "shot", "--duration", "200", "--battery", "default", "--svg", f / "t.svg"});
    ASSERT_TRUE(j["ok"]) << j.dump();
    const json& b = j["values"]["battery"];
    const json& trace = b["trace"];
    ASSERT_EQ(trace.size(), 11u) << "every tenth of the light, both ends included";
    EXPECT_EQ(trace.front()["t_ms"], 0.0);
    EXPECT_EQ(trace.back()["t_ms"], 200.0);
    for (const json& t : trace)
        EXPECT_GE(t["v_term_mv"].get<double>(), b["v_min_mv"].get<double>()) << t.dump();
    EXPECT_EQ(b["led_current_ua"], j["values"]["current_ua"]);
    EXPECT_EQ(b["duration_ms"], 200.0);
    std::string svg = read_file(f / "t.svg");
    EXPECT_TRUE(has(svg, "<polyline")) << svg.substr(0, 200);
    EXPECT_TRUE(has(svg, "cutoff 3000.0 mV"));

    run_result no_battery = run({"--root", p.root(), "shot", "--duration", "100", "--svg", f / "x.svg"});
    EXPECT_EQ(no_battery.status, 2);
    EXPECT_TRUE(has(no_battery.err, "needs --battery")) << no_battery.err;
    EXPECT_EQ(p.file(CHIP_PATH_FLASH_TIMER), "19") << "refused before anything was set";
    EXPECT_FALSE(fs::exists(f / "x.svg"));
}
