// margin --units: a calibration over production units. With no spread every
// unit is the typical phone of plain margin; a spread that makes every unit
// worse never lowers a cell's share; a cell's share counts the units whose
// own margin browns out there; the output is the seed's, whatever the
// number of workers; and every form holds the same cells.
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "model/battery_model.h"
#include "model/spread.h"
#include "runner.h"

using namespace tooltest;

namespace {

// Asks for the whole drop down to a floor below the cutoff: it browns out
// a cold, nearly empty battery, by more the colder and emptier.
std::string aggressive()
{
    return calibration_with({{"ratio_vdrop_normal", "100"}, {"v_batt_min", "2800"}, {"max_if_flash", "2000000"}});
}

// A spread file of four sections, each "normal MEAN SD MIN MAX" or
// "uniform MIN MAX".
std::string spread_file(const std::vector<std::string>& sections)
{
    static const char* const names[] = {"resistance_scale", "capacity_scale", "led_vf_offset_mv",
                                        "vf_factory_error_mv"};
    std::string text;
    for (std::size_t q = 0; q < sections.size(); ++q) {
        std::istringstream in(sections[q]);
        std::string kind, a, b, c, d;
        in >> kind >> a >> b >> c >> d;
        text += std::string("[") + names[q] + "]\ndistribution = " + kind + "\n";
        text += kind == "uniform" ? "min = " + a + "\nmax = " + b + "\n"
                                  : "mean = " + a + "\nsd = " + b + "\nmin = " + c + "\nmax = " + d + "\n";
    }
    return text;
}

const json* cell_at(const json& out, double soc, double temp)
{
    for (const json& c : out["values"]["cells"])
        if (c["soc_percent"].get<double>() == soc && c["temp_c"].get<double>() == temp)
            return &c;
    return nullptr;
}

spread_unit unit_of(const json& drawn)
{
    spread_unit u;
    for (int q = 0; q < SPREAD_QUANTITIES; ++q)
        u.v[q] = drawn[spread_info(q).name].get<double>();
    return u;
}

// A small grid with brown-outs, safe cells and, at 0 %, cells where the
// phone is off at rest in the cold.
const std::vector<std::string> GRID = {"--soc-from", "0", "--soc-to", "40", "--soc-step", "10",
                                       "--t-from",   "-20", "--t-to", "0", "--t-step", "10"};

std::vector<std::string> margin_args(const std::string& config, const std::vector<std::string>& more)
{
    std::vector<std::string> args = {"margin", "--config", config};
    args.insert(args.end(), GRID.begin(), GRID.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

// No spread: every unit is the typical one, so each cell's share is all or
// nothing as plain margin's verdict there, the worst unit is plain margin's
// light, and every unit's factory file holds the typical vf_factory.
TEST(ToolMarginUnits, WithNoSpreadEveryUnitIsTheNominalResult)
{
    folder f;
    write_file(f / "c.cfg", aggressive());
    write_file(f / "none.ini", spread_file({"normal 1 0 1 1", "normal 1 0 1 1", "uniform 0 0", "normal 0 0 0 0"}));
    int status = 0;
    json nominal = run_json(margin_args(f / "c.cfg", {}), &status);
    ASSERT_EQ(status, 1) << "the grid's cold, empty corner browns out: " << nominal.dump();
    json units = run_json(margin_args(f / "c.cfg", {"--units", "6", "--spread", f / "none.ini"}), &status);
    ASSERT_EQ(status, 1) << units.dump();
    const json& v = units["values"];
    for (const json& d : v["drawn"])
        EXPECT_EQ(d["vf_factory_mv"], v["typical_vf_factory_mv"]) << d.dump();
    ASSERT_EQ(v["cells"].size(), nominal["values"]["cells"].size());
    std::size_t browning = 0, off = 0;
    for (const json& n : nominal["values"]["cells"]) {
        SCOPED_TRACE(n.dump());
        const json* c = cell_at(units, n["soc_percent"], n["temp_c"]);
        ASSERT_NE(c, nullptr);
        if (n["phone_off"].get<bool>()) {
            ++off;
            EXPECT_EQ((*c)["counted"], 0);
            EXPECT_EQ((*c)["units_off"], 6);
            EXPECT_TRUE((*c)["worst"].is_null());
            continue;
        }
        EXPECT_EQ((*c)["counted"], 6);
        EXPECT_EQ((*c)["browns_out"], n["browns_out"].get<bool>() ? 6 : 0);
        browning += n["browns_out"].get<bool>() ? 1 : 0;
        const json& w = (*c)["worst"];
        EXPECT_EQ(w["unit"], 0) << "the first of equals";
        for (const char* key : {"current_ua", "source", "duration_ms", "v_min_mv", "t_min_ms", "margin_mv", "collapsed",
                                "browns_out"})
            EXPECT_EQ(w[key], n[key]) << key;
    }
    EXPECT_GT(browning, 0u);
    EXPECT_GT(off, 0u);
    EXPECT_EQ(v["summary"]["cells_browning_out"], browning);
}

// Every unit made worse the same way: its LED's forward voltage higher by
// the same step (the factory error moved down by it, so every factory file
// holds what it held and the library answers as before), or, with a
// calibration that always answers with its fallback, its cell's
// resistance higher (where no unit's phone is off at rest, which more
// resistance would bring about). No cell's share falls, and the whole
// count rises.
TEST(ToolMarginUnits, ASpreadThatMovesEveryUnitOneWayMovesTheShareOneWay)
{
    folder f;
    write_file(f / "aggressive.cfg", aggressive());
    // A battery floor above every resting voltage: the library always
    // answers with its fallback, 500 mA, whatever the battery shows.
    write_file(f / "fallback.cfg", calibration_with({{"v_batt_min", "4500"}, {"if_flash_critical", "500000"}}));
    struct sweep {
        const char* name;
        std::string config;
        std::string t_from;
        std::function<std::vector<std::string>(int)> spread;
    };
    const sweep sweeps[] = {
        {"LED forward voltage", f / "aggressive.cfg", "-20",
         [](int d) {
             const std::string up = std::to_string(d), down = std::to_string(-d);
             return std::vector<std::string>{
                 "normal 1 0.05 0.85 1.25", "normal 1 0.015 0.95 1.03",
                 "normal " + up + " 40 " + std::to_string(d - 100) + " " + std::to_string(d + 100),
                 "normal " + down + " 0 " + down + " " + down};
         }},
        {"cell resistance", f / "fallback.cfg", "-10",
         [](int d) {
             const double mean = 1 + d / 500.0;
             return std::vector<std::string>{"normal " + std::to_string(mean) + " 0.1 " + std::to_string(mean - 0.3) +
                                                 " " + std::to_string(mean + 0.3),
                                             "normal 1 0.015 0.95 1.03", "uniform -150 150", "normal 0 10 -30 30"};
         }},
    };
    for (const sweep& s : sweeps) {
        SCOPED_TRACE(s.name);
        std::map<std::pair<double, double>, int64_t> last, off;
        std::vector<int64_t> totals;
        std::vector<std::string> factory;
        for (int d : {-100, -50, 0, 50, 100, 150}) {
            const std::string file = f / ("s" + std::to_string(d) + ".ini");
            write_file(file, spread_file(s.spread(d)));
            json j = run_json({"margin", "--config", s.config, "--soc-from", "10", "--soc-to", "40", "--t-from",
                               s.t_from, "--t-to", "0", "--units", "40", "--seed", "3", "--spread", file});
            ASSERT_TRUE(j["values"].contains("cells")) << j.dump();
            std::string files;
            for (const json& u : j["values"]["drawn"])
                files += std::to_string(u["vf_factory_mv"].get<int>()) + " ";
            if (std::string(s.name) == "LED forward voltage") {
                if (!factory.empty()) {
                    EXPECT_EQ(files, factory.back()) << "the factory files stay as they were";
                }
                factory.push_back(files);
            }
            for (const json& c : j["values"]["cells"]) {
                auto at = std::make_pair(c["soc_percent"].get<double>(), c["temp_c"].get<double>());
                const int64_t browns = c["browns_out"].get<int64_t>();
                if (last.count(at)) {
                    EXPECT_GE(browns, last[at]) << "at SoC " << at.first << " %, " << at.second << " C, step " << d;
                    EXPECT_EQ(c["units_off"].get<int64_t>(), off[at]) << "the same units counted";
                }
                last[at] = browns;
                off[at] = c["units_off"].get<int64_t>();
            }
            totals.push_back(j["values"]["summary"]["browns_out"].get<int64_t>());
        }
        EXPECT_GT(totals.back(), totals.front()) << "the spread moved something";
    }
}

// A cell's share is the count of units whose own margin browns out there:
// each unit's cell and LED written as a battery file of its own and run
// through plain margin (the factory error and the LED offset held at 0, so
// that each unit's factory file holds the typical value plain margin's
// phone has); and, with the LED offset and factory error spread too, each
// unit asked by avail on a phone holding its factory file, its light
// simulated on its own model.
TEST(ToolMarginUnits, TheShareCountsTheUnitsWhoseOwnMarginBrownsOut)
{
    folder f;
    write_file(f / "c.cfg", aggressive());
    write_file(f / "cells.ini",
               spread_file({"normal 1.05 0.2 0.5 1.6", "normal 1 0.05 0.8 1.2", "uniform 0 0", "normal 0 0 0 0"}));
    json units = run_json(margin_args(f / "c.cfg", {"--units", "9", "--seed", "11", "--spread", f / "cells.ini"}));
    ASSERT_TRUE(units["values"].contains("cells")) << units.dump();
    std::map<std::pair<double, double>, std::pair<int, int>> counts; // counted, browns
    std::map<std::pair<double, double>, double> worst;
    for (const json& d : units["values"]["drawn"]) {
        const battery_model model = spread_unit_model(battery_default_model(), unit_of(d));
        const std::string file = f / ("unit" + std::to_string(d["unit"].get<int>()) + ".ini");
        write_file(file, battery_write_ini(model));
        json one = run_json(margin_args(f / "c.cfg", {"--battery", file}));
        ASSERT_TRUE(one["values"].contains("cells")) << one.dump();
        for (const json& c : one["values"]["cells"]) {
            if (c["phone_off"].get<bool>())
                continue;
            auto at = std::make_pair(c["soc_percent"].get<double>(), c["temp_c"].get<double>());
            counts[at].first += 1;
            counts[at].second += c["browns_out"].get<bool>() ? 1 : 0;
            worst[at] = worst.count(at) ? std::min(worst[at], c["margin_mv"].get<double>()) : c["margin_mv"].get<double>();
        }
    }
    std::size_t partial = 0;
    for (const json& c : units["values"]["cells"]) {
        auto at = std::make_pair(c["soc_percent"].get<double>(), c["temp_c"].get<double>());
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(c["counted"], counts[at].first);
        EXPECT_EQ(c["browns_out"], counts[at].second);
        EXPECT_EQ(c["units_off"], 9 - counts[at].first);
        if (counts[at].first > 0) {
            EXPECT_EQ(c["worst"]["margin_mv"].get<double>(), worst[at]);
        }
        partial += counts[at].second > 0 && counts[at].second < counts[at].first ? 1 : 0;
    }
    EXPECT_GT(partial, 0u) << "some cell where some units brown out and some do not";

    // The LED and the factory file: a unit at a cell is avail on a phone
    // with the unit's factory file and resting state, and that light on the
    // unit's model.
    write_file(f / "led.ini",
               spread_file({"normal 1 0.05 0.85 1.25", "normal 1 0.015 0.95 1.03", "uniform -150 150",
                            "normal 0 25 -60 60"}));
    const std::vector<std::string> small = {"margin", "--config", f / "c.cfg", "--soc-from", "20", "--soc-to", "30",
                                            "--t-from", "-20", "--t-to", "-10", "--t-step", "10",
                                            "--units", "6", "--seed", "5", "--spread", f / "led.ini"};
    json led = run_json(small);
    ASSERT_TRUE(led["values"].contains("cells")) << led.dump();
    std::vector<phone> phones(6);
    std::size_t browns_seen = 0;
    for (const json& c : led["values"]["cells"]) {
        SCOPED_TRACE(c.dump());
        const double soc = c["soc_percent"].get<double>(), temp = c["temp_c"].get<double>();
        int browns = 0;
        for (const json& d : led["values"]["drawn"]) {
            const int k = d["unit"].get<int>();
            const battery_model model = spread_unit_model(battery_default_model(), unit_of(d));
            const int mv = d["vf_factory_mv"].get<int>();
            char factory[16];
            std::snprintf(factory, sizeof factory, "%02x %02x\n", mv & 0xff, mv >> 8);
            phones[k].write(CALCPARAM_FACTORY_PATH, factory);
            phones[k].write(CALCPARAM_CONFIG_PATH, aggressive());
            const battery_rest_state rest = battery_rest(model, soc, temp);
            ASSERT_EQ(run({"--root", phones[k].root(), "sim", "set", "--voltage-uv", std::to_string(rest.voltage_now_uv),
                           "--current-ua", std::to_string(rest.current_now_ua), "--temp-tenths",
                           std::to_string(rest.temp_tenths)})
                          .status,
                      0);
            json a = run_json({"--root", phones[k].root(), "avail", "flash", "--duration", "100"});
            ASSERT_TRUE(a["ok"]) << a.dump();
            battery_pulse p;
            p.soc_percent = soc;
            p.temp_c = temp;
            p.duration_ms = 100;
            p.led_current_ua = a["values"]["current_ua"].get<uint64_t>();
            const battery_pulse_result r = battery_simulate(model, p);
            ASSERT_EQ(r.error, "");
            browns += r.browns_out ? 1 : 0;
            if (c["worst"]["unit"] == k) {
                EXPECT_EQ(c["worst"]["current_ua"], a["values"]["current_ua"]);
                EXPECT_EQ(c["worst"]["margin_mv"].get<double>(), std::round(r.margin_mv * 10) / 10);
            }
        }
        EXPECT_EQ(c["browns_out"], browns);
        browns_seen += static_cast<std::size_t>(browns);
    }
    EXPECT_GT(browns_seen, 0u);
}

// The units come from the seed, are shared out among workers and joined in
// order: one worker, the default and seven give the same table, CSV,
// picture and JSON; another seed gives other units.
TEST(ToolMarginUnits, TheSeedDecidesAndTheWorkersDoNot)
{
    folder f;
    write_file(f / "c.cfg", aggressive());
    struct output {
        run_result text;
        std::string csv, svg, json;
    };
    auto with = [&](const std::string& name, const std::vector<std::string>& more) {
        std::vector<std::string> args = margin_args(f / "c.cfg", {"--units", "30", "--seed", "9"});
        args.insert(args.end(), more.begin(), more.end());
        output o;
        std::vector<std::string> text = args;
        text.insert(text.end(), {"--csv", f / (name + ".csv"), "--svg", f / (name + ".svg")});
        o.text = run(text);
        o.csv = read_file(f / (name + ".csv"));
        o.svg = read_file(f / (name + ".svg"));
        args.insert(args.begin(), "--json");
        o.json = run(args).out;
        return o;
    };
    const output one = with("one", {"--jobs", "1"});
    ASSERT_EQ(one.text.status, 1) << one.text.err;
    EXPECT_TRUE(has(one.text.out, "browns out ")) << one.text.out;
    for (const auto& [name, jobs] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"default", {}}, {"seven", {"--jobs", "7"}}}) {
        SCOPED_TRACE(name);
        const output many = with(name, jobs);
        EXPECT_EQ(many.text.status, one.text.status);
        EXPECT_EQ(many.text.out, one.text.out);
        EXPECT_EQ(many.text.err, one.text.err);
        EXPECT_TRUE(many.csv == one.csv) << "the CSV differs";
        EXPECT_TRUE(many.svg == one.svg) << "the SVG differs";
        EXPECT_TRUE(many.json == one.json) << "the JSON differs";
    }
    json a = json::parse(one.json);
    json b = run_json(margin_args(f / "c.cfg", {"--units", "30", "--seed", "10"}));
    EXPECT_NE(a["values"]["drawn"], b["values"]["drawn"]);
    EXPECT_EQ(a["values"]["seed"], 9);
    json d = run_json(margin_args(f / "c.cfg", {"--units", "30"}));
    EXPECT_EQ(d["values"]["seed"], 1) << "the default seed";
}

TEST(ToolMarginUnits, OptionsAndTheSpreadFileAreCheckedBeforeAnythingRuns)
{
    folder f;
    write_file(f / "c.cfg", default_calibration());
    write_file(f / "bad.ini", "[led_vf_offset_mv]\ndistribution = uniform\nmin = 10\nmax = -10\n");
    write_file(f / "typo.ini", "[led_offset]\ndistribution = uniform\n");
    struct row {
        std::vector<std::string> args;
        const char* says;
        int status = 2; // the command line; 1: a spread file that cannot be used
    };
    const row rows[] = {
        {{"--spread", f / "bad.ini"}, "--spread needs --units"},
        {{"--seed", "4"}, "--seed needs --units"},
        {{"--units", "0"}, "from 1 to 100000"},
        {{"--units", "100001"}, "from 1 to 100000"},
        {{"--units", "12", "--seed", "-1"}, "from 0 to"},
        {{"--units", "20000"}, "more than 1000000: use fewer units or a smaller grid"},
        {{"--units", "5", "--spread", f / "bad.ini"}, "bad.ini:1: [led_vf_offset_mv] min 10 is above max -10", 1},
        {{"--units", "5", "--spread", f / "typo.ini"}, "typo.ini:1: unknown section [led_offset]", 1},
        {{"--units", "5", "--spread", f / "missing.ini"}, "missing.ini: cannot open", 1},
        {{"--units", "5", "--spread", f.path}, "not a regular file", 1},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {"margin", "--config", f / "c.cfg"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result got = run(args);
        EXPECT_EQ(got.status, r.status) << r.args.front() << ": " << got.err;
        EXPECT_TRUE(has(got.err, r.says)) << r.args.front() << ": " << got.err;
        EXPECT_EQ(got.out, "") << "nothing ran: " << got.out;
    }
}

// The table, the CSV and the picture hold the same cells as the JSON; a
// calibration that never browns out passes for every unit, with a share's
// interval that is not nothing.
TEST(ToolMarginUnits, TableCsvPictureAndJsonAgree)
{
    folder f;
    write_file(f / "c.cfg", aggressive());
    std::vector<std::string> args =
        margin_args(f / "c.cfg", {"--units", "25", "--csv", f / "u.csv", "--svg", f / "u.svg"});
    run_result text = run(args);
    ASSERT_EQ(text.status, 1) << text.err;
    args.insert(args.begin(), "--json");
    json j = json::parse(run(args).out);
    const json& cells = j["values"]["cells"];
    ASSERT_EQ(cells.size(), 15u);
    EXPECT_TRUE(has(text.out, "25 units, drawn with seed 1 from the typical spread")) << text.out;
    EXPECT_TRUE(has(text.err, "the calibration browns out " + std::to_string(j["values"]["summary"]["browns_out"].get<int>()) +
                                  " of "))
        << text.err;
    EXPECT_EQ(j["values"]["interval"]["method"], "wilson");

    // The CSV: the conditions, then one row per cell, in the JSON's order.
    std::istringstream csv(read_file(f / "u.csv"));
    std::string line;
    while (std::getline(csv, line) && line.rfind("# ", 0) == 0) {
    }
    std::vector<std::string> names;
    for (std::istringstream h(line); std::getline(h, line, ',');)
        names.push_back(line);
    std::size_t rows = 0;
    while (std::getline(csv, line)) {
        ASSERT_LT(rows, cells.size());
        const json& c = cells[rows++];
        std::vector<std::string> fields;
        for (std::istringstream l(line + ","); std::getline(l, line, ',');)
            fields.push_back(line);
        ASSERT_EQ(fields.size(), names.size()) << line;
        auto field = [&](const char* key) {
            return fields[std::find(names.begin(), names.end(), key) - names.begin()];
        };
        EXPECT_EQ(std::stod(field("soc_percent")), c["soc_percent"].get<double>());
        EXPECT_EQ(std::stoi(field("browns_out")), c["browns_out"].get<int>());
        EXPECT_EQ(std::stoi(field("counted")), c["counted"].get<int>());
        if (c["worst"].is_null()) {
            EXPECT_EQ(field("share"), "");
            continue;
        }
        EXPECT_NEAR(std::stod(field("share_high")), c["share_high"].get<double>(), 1e-6);
        EXPECT_EQ(std::stoi(field("worst_unit")), c["worst"]["unit"].get<int>());
        EXPECT_EQ(std::stod(field("worst_margin_mv")), c["worst"]["margin_mv"].get<double>());
    }
    EXPECT_EQ(rows, cells.size());

    // The picture: red where some unit browns out, blue where none does,
    // grey where every unit is off; each rectangle is its grid point's.
    json svg = svg_facts(f / "u.svg", f);
    ASSERT_TRUE(svg["cell_list"].is_array()) << svg.dump();
    EXPECT_EQ(svg["cells"], cells.size());
    for (const json& r : svg["cell_list"]) {
        const json* c = cell_at(j, std::stod(r["data-soc-percent"].get<std::string>()),
                                std::stod(r["data-temp-c"].get<std::string>()));
        ASSERT_NE(c, nullptr) << r.dump();
        const std::string fill = r["fill"];
        const int red = std::stoi(fill.substr(1, 2), nullptr, 16), blue = std::stoi(fill.substr(5, 2), nullptr, 16);
        const int browns = (*c)["browns_out"].get<int>();
        EXPECT_EQ(r["data-browns-out"], std::to_string(browns));
        if ((*c)["counted"] == 0) {
            EXPECT_EQ(r["data-state"], "off");
            EXPECT_TRUE(has(r["title"], "every unit's phone is off at rest")) << r.dump();
            continue;
        }
        EXPECT_EQ(browns > 0, red > blue) << r.dump();
        EXPECT_TRUE(has(r["title"], std::to_string(browns) + " of ")) << r.dump();
    }
    EXPECT_TRUE(has(svg["text"], "margin over 25 units: c.cfg")) << svg["text"];
    EXPECT_TRUE(svg["texts_inside"]);

    // Each cell's share appears in the table.
    const json* cold = cell_at(j, 10, -20);
    ASSERT_NE(cold, nullptr);
    char share[16];
    std::snprintf(share, sizeof share, "%.1f", (*cold)["share"].get<double>() * 100);
    EXPECT_TRUE(has(text.out, share)) << text.out;

    // A timid calibration: safe for every unit; no brown-out in 25 units
    // still leaves an upper bound of some 13 %.
    write_file(f / "timid.cfg", calibration_with({{"ratio_vdrop_normal", "40"},
                                                  {"max_if_flash", "500000"},
                                                  {"if_flash_critical", "25000"}}));
    int status = 0;
    json timid = run_json({"margin", "--config", f / "timid.cfg", "--soc-step", "45", "--t-step", "40", "--units", "25"},
                          &status);
    EXPECT_EQ(status, 0) << timid.dump();
    for (const json& c : timid["values"]["cells"]) {
        EXPECT_EQ(c["browns_out"], 0);
        EXPECT_NEAR(c["share_high"].get<double>(), 0.1332, 0.0001) << c.dump();
    }

    // Every unit's phone off at rest in every cell: nothing was judged,
    // which is no pass.
    json none = run_json({"margin", "--config", f / "timid.cfg", "--soc-from", "0", "--soc-to", "0", "--t-from", "-20",
                          "--t-to", "-20", "--units", "5"},
                         &status);
    EXPECT_EQ(status, 1) << none.dump();
    EXPECT_TRUE(has(none["error"].get<std::string>(), "no unit was judged")) << none.dump();
    EXPECT_EQ(none["values"]["cells"][0]["units_off"], 5);
    EXPECT_TRUE(none["values"]["cells"][0]["share"].is_null());

    std::string lines = j.dump() + "\n" + timid.dump() + "\n" + none.dump() + "\n";
    write_file(f / "objects.jsonl", lines);
    std::string check = std::string(GB_PYTHON) + " " + GB_SOURCE_DIR + "/tests/tool/check_json_schema.py " +
                        GB_SOURCE_DIR + "/docs/json.schema.json " + (f / "objects.jsonl") + " > " + (f / "check.txt") +
                        " 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << read_file(f / "check.txt");
}
