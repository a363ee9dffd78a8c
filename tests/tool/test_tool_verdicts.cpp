// Verdicts that mean something: a margin that judged no cell is not a pass,
// a cell where the phone is off at rest is neither asked nor simulated, a
// safe-current search whose assumption fails says so, and margin and map
// name the same inputs and the vf_factory in effect in every form.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;

namespace {

// The CSV's lines that are not comments, each split at its commas.
std::vector<std::vector<std::string>> csv_rows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            fields.push_back(line.substr(at, comma - at));
        fields.push_back(line.substr(at));
        rows.push_back(fields);
    }
    return rows;
}

} // namespace

// Each row one real run: the exit status and what it says. At SoC 0 % and
// -20 C the phone's own 500 mA through the cold cell's resistances holds
// the default battery below its cutoff at rest: the phone is off there.
TEST(ToolVerdicts, AVerdictOverNoCaseIsNotAPass)
{
    folder f;
    write_file(f / "high-cutoff.ini", "[battery]\ncutoff_mv = 4400\n");
    struct row {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* err;  // in standard error
        const char* out;  // in standard output
    };
    const std::vector<row> rows = {
        {"every cell off at rest",
         {"margin", "--config", DEFAULT_CFG, "--soc-from", "0", "--soc-to", "0", "--t-from", "-20", "--t-to", "-20"},
         1, "nothing was judged: the phone is off at rest in the grid's one cell", "nothing judged"},
        {"a cutoff above every resting voltage",
         {"margin", "--config", DEFAULT_CFG, "--battery", f / "high-cutoff.ini", "--mode", "torch"}, 1,
         "nothing was judged: the phone is off at rest in every one of the 90 cells", "nothing judged"},
        {"some cells off, the rest judged",
         {"margin", "--config", DEFAULT_CFG, "--soc-from", "0", "--soc-to", "5", "--soc-step", "5", "--t-from", "-20",
          "--t-to", "-10"},
         1, "browns the phone out in", "(1 more: the phone is off at rest)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        run_result got = run(r.args);
        EXPECT_EQ(got.status, r.status) << got.err;
        EXPECT_TRUE(has(got.err, r.err)) << got.err;
        EXPECT_TRUE(has(got.out, r.out)) << got.out;
        int status = 0;
        json j = run_json(r.args, &status);
        EXPECT_EQ(status, r.status);
        EXPECT_FALSE(j["ok"]);
    }
}

// A cell where the phone is off at rest carries its resting state and
// nothing else in every form: no request, no simulation, no safe current.
TEST(ToolVerdicts, CellsOffAtRestAreNeitherAskedNorSimulated)
{
    folder f;
    const std::vector<std::string> args = {"margin", "--config", DEFAULT_CFG, "--soc-from", "0", "--soc-to", "5",
                                           "--soc-step", "5", "--t-from", "-20", "--t-to", "-10"};
    int status = 0;
    json j = run_json(args, &status);
    const json& cells = j["values"]["cells"];
    ASSERT_EQ(cells.size(), 4u) << j.dump();
    std::size_t off = 0;
    for (const json& c : cells) {
        SCOPED_TRACE(c.dump());
        bool is_off = c["soc_percent"] == 0 && c["temp_c"] == -20;
        EXPECT_EQ(c["phone_off"], is_off);
        off += is_off;
        for (const char* key : {"current_ua", "source", "v_min_mv", "margin_mv", "browns_out", "safe_ua", "ratio"})
            EXPECT_EQ(c.contains(key), !is_off) << key;
        EXPECT_TRUE(c.contains("voltage_now_uv"));
    }
    EXPECT_EQ(off, 1u);
    EXPECT_EQ(j["values"]["summary"]["phone_off"], 1);
    EXPECT_EQ(j["values"]["summary"]["counted"], 3);

    run_result text = run(with(args, {"--csv", f / "m.csv"}));
    std::vector<std::vector<std::string>> rows = csv_rows(read_file(f / "m.csv"));
    ASSERT_EQ(rows.size(), 5u);
    const std::vector<std::string>& names = rows[0];
    auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[i];
        ASSERT_EQ(row.size(), names.size());
        bool is_off = row[column("phone_off")] == "1";
        SCOPED_TRACE(row[column("soc_percent")] + " %, " + row[column("temp_c")] + " C");
        EXPECT_EQ(is_off, row[column("soc_percent")] == "0" && row[column("temp_c")] == "-20");
        EXPECT_FALSE(row[column("voltage_now_uv")].empty());
        for (const char* name : {"result", "current_ua", "source", "v_min_mv", "browns_out", "safe_ua", "ratio"})
            EXPECT_EQ(row[column(name)].empty(), is_off) << name;
    }
    EXPECT_TRUE(has(text.out, "off")) << text.out;
}

// The safe-current search takes the driver's input power to rise with the
// LED current. A driver whose efficiency jumps from 2 % at 50 mA to 80 % at
// 60 mA draws less power at 51 mA than at 50: margin, avail and shot say the
// safe current is unknown and why, and report no bound.
TEST(ToolVerdicts, ASafeCurrentSearchWhoseAssumptionFailsSaysSo)
{
    folder f;
    write_file(f / "falls.ini", "[driver_efficiency]\n0 = 2\n50 = 2\n60 = 80\n2000 = 90\n");
    const std::vector<std::string> args = {"margin", "--config", DEFAULT_CFG, "--battery", f / "falls.ini",
                                           "--soc-from", "40", "--soc-to", "70", "--soc-step", "30", "--t-from", "20",
                                           "--t-to", "20"};
    int status = 0;
    json j = run_json(args, &status);
    EXPECT_EQ(status, 0) << "the lights themselves are safe: " << j.dump();
    ASSERT_EQ(j["values"]["cells"].size(), 2u);
    for (const json& c : j["values"]["cells"]) {
        EXPECT_TRUE(c["safe_ua"].is_null()) << c.dump();
        EXPECT_TRUE(c["ratio"].is_null()) << c.dump();
        EXPECT_TRUE(has(c["safe_unknown"], "at 50.0 mA and less")) << c.dump();
        EXPECT_FALSE(c["browns_out"]);
    }
    EXPECT_TRUE(j["values"]["summary"]["ratio_max"].is_null());
    run_result text = run(with(args, {"--csv", f / "m.csv"}));
    EXPECT_TRUE(has(text.out, "the safe current is unknown in 2 cells")) << text.out;
    EXPECT_TRUE(has(text.out, "finds no bound")) << text.out;
    std::vector<std::vector<std::string>> rows = csv_rows(read_file(f / "m.csv"));
    ASSERT_EQ(rows.size(), 3u);
    std::size_t safe = static_cast<std::size_t>(std::find(rows[0].begin(), rows[0].end(), "safe_ua") - rows[0].begin());
    ASSERT_LT(safe, rows[0].size());
    EXPECT_EQ(rows[1][safe], "") << "no bound is written";

    phone p;
    for (const std::vector<std::string>& light : {std::vector<std::string>{"avail", "flash", "--duration", "100"},
                                                  std::vector<std::string>{"shot", "--duration", "100"}}) {
        SCOPED_TRACE(light[0]);
        json a = run_json(with(with({"--root", p.root()}, light), {"--battery", f / "falls.ini"}));
        const json& b = a["values"]["battery"];
        EXPECT_TRUE(b["safe_ua"].is_null()) << b.dump();
        EXPECT_TRUE(b["ratio"].is_null()) << b.dump();
        EXPECT_TRUE(has(b["safe_unknown"], "finds no bound")) << b.dump();
        run_result t = run(with(with({"--root", p.root()}, light), {"--battery", f / "falls.ini"}));
        EXPECT_TRUE(has(t.out, "safe current      unknown: the model's driver draws")) << t.out;
    }
}

// margin and map run the calibration as given: no factory file unless
// --factory names one, and both say which vf_factory was in effect and name
// every input file in every form.
TEST(ToolVerdicts, MarginAndMapAgreeOnTheFactoryFileAndNameEveryInput)
{
    folder f;
    std::string text = read_file(DEFAULT_CFG);
    std::size_t at = text.find("\nvf_factory = ");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, "vf_factory = 2800");
    write_file(f / "vf2800.cfg", text);
    write_file(f / "factory", "3c 0c\n"); // 0x0c3c = 3132 mV
    write_file(f / "not-hex", "zz\n");
    write_file(f / "cell.ini", "[battery]\nname = our cell\n");
    const std::vector<std::string> margin = {"margin", "--config", f / "vf2800.cfg", "--battery", f / "cell.ini",
                                             "--soc-from", "50", "--soc-to", "50", "--t-from", "20", "--t-to", "20"};
    const std::vector<std::string> map = {"map", "--config", f / "vf2800.cfg", "--v-from", "3800", "--v-to", "3800",
                                          "--t-from", "20", "--t-to", "20"};
    struct row {
        const char* name;
        std::vector<std::string> factory;
        int vf_mv;
        const char* from;
        const char* says; // in the text of both
    };
    const std::vector<row> rows = {
        {"no factory file", {}, 2800, "calibration file", "the calibration file's, with no factory file"},
        {"a factory file", {"--factory", f / "factory"}, 3132, "factory file", "from the factory file "},
        {"a factory file the library does not take", {"--factory", f / "not-hex"}, 2800, "calibration file",
         "the calibration file's: the library did not take the factory file"},
    };
    const std::vector<std::string> units = with(margin, {"--units", "3"});
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const std::vector<std::string>& command : {margin, units, map}) {
            SCOPED_TRACE(command.size() > margin.size() ? "margin --units" : command[0]);
            json j = run_json(with(command, r.factory));
            EXPECT_EQ(j["values"]["vf_factory_mv"], r.vf_mv) << j.dump();
            EXPECT_EQ(j["values"]["vf_factory_from"], r.from);
            EXPECT_EQ(j["values"]["factory_file"], r.factory.empty() ? json(nullptr) : json(r.factory[1]));
            std::vector<std::string> files = with(command, r.factory);
            files.insert(files.end(), {"--csv", f / "out.csv", "--svg", f / "out.svg"});
            run_result t = run(files);
            std::string csv = read_file(f / "out.csv");
            std::string svg = svg_facts(f / "out.svg", f)["text"];
            for (const std::string* form : {&t.out, &csv, &svg}) {
                EXPECT_TRUE(has(*form, r.says)) << *form;
                EXPECT_TRUE(has(*form, std::to_string(r.vf_mv))) << *form;
                EXPECT_TRUE(has(*form, f / "vf2800.cfg")) << *form;
                if (!r.factory.empty()) {
                    EXPECT_TRUE(has(*form, r.factory[1])) << *form;
                }
                if (command[0] == "margin") {
                    EXPECT_TRUE(has(*form, f / "cell.ini")) << *form;
                }
            }
        }
    }
    json j = run_json(margin);
    EXPECT_EQ(j["values"]["battery_file"], f / "cell.ini");
    EXPECT_EQ(j["values"]["battery"], "our cell");
    j = run_json({"margin", "--config", f / "vf2800.cfg", "--soc-from", "50", "--soc-to", "50"});
    EXPECT_TRUE(j["values"]["battery_file"].is_null()) << "the built-in model";
    run_result none = run(with(margin, {"--factory", f / "missing"}));
    EXPECT_NE(none.status, 0);
    EXPECT_TRUE(has(none.err, "cannot read the factory file " + (f / "missing"))) << none.err;
}

// status says where the vf_factory in effect comes from, as the library's
// load saw the factory file.
TEST(ToolVerdicts, StatusSaysWhereTheVfFactoryComesFrom)
{
    struct row {
        const char* name;
        const char* factory; // nullptr: none
        int vf_mv;
        const char* state;
        const char* says;
    };
    const std::vector<row> rows = {
        {"read", "3c 0c\n", 3132, "read", "3132 mV in effect, from the factory file "},
        {"absent", nullptr, 3100, "absent", "3100 mV in effect, the calibration file's: there is no factory file "},
        {"malformed", "zz\n", 3100, "malformed", "does not hold two hexadecimal bytes, so the library did not take it"},
        {"one byte", "3c\n", 3100, "malformed", "does not hold two hexadecimal bytes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        phone p;
        if (r.factory != nullptr)
            p.write(CALCPARAM_FACTORY_PATH, r.factory);
        else
            std::remove((p.root() + CALCPARAM_FACTORY_PATH).c_str());
        json j = run_json({"--root", p.root(), "status"});
        EXPECT_EQ(j["values"]["vf_factory_mv"], r.vf_mv);
        EXPECT_EQ(j["values"]["factory_file_state"], r.state);
        EXPECT_EQ(j["values"]["vf_factory_from"], std::string(r.state) == "read" ? "factory file" : "calibration file");
        EXPECT_EQ(j["values"]["factory_file"], p.root() + CALCPARAM_FACTORY_PATH);
        run_result t = run({"--root", p.root(), "status"});
        EXPECT_TRUE(has(t.out, r.says)) << t.out;
        EXPECT_FALSE(has(t.out, "a factory file replaces")) << t.out;
    }
}

// What these verdicts print fits the documented schema: status with each
// factory state, a light beyond the battery tables with a current of the
// wrong sign, a safe current unknown, a margin that judged nothing.
TEST(ToolVerdicts, TheirJsonFitsTheSchema)
{
    folder f;
    write_file(f / "falls.ini", "[driver_efficiency]\n0 = 2\n50 = 2\n60 = 80\n2000 = 90\n");
    write_file(f / "factory", "3c 0c\n");
    phone p;
    p.write(CALCPARAM_FACTORY_PATH, "zz\n");
    ASSERT_EQ(run({"--root", p.root(), "sim", "set", "--temp-tenths", "-700", "--current-ua", "150000"}).status, 0);
    const std::string r = p.root();
    std::string lines;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--root", r, "status"},
             {"--root", r, "avail", "flash", "--duration", "100", "--battery", f / "falls.ini"},
             {"--root", r, "shot", "--battery", "default"},
             {"--root", r, "avail", "torch", "--duration", "100", "--explain", "--battery", "default"},
             {"margin", "--config", DEFAULT_CFG, "--battery", f / "falls.ini", "--soc-step", "45", "--t-step", "40",
              "--factory", f / "factory"},
             {"margin", "--config", DEFAULT_CFG, "--soc-from", "0", "--soc-to", "0", "--t-from", "-20", "--t-to", "-20"},
             {"margin", "--config", DEFAULT_CFG, "--units", "2", "--soc-step", "45", "--t-step", "40", "--factory",
              f / "factory"}}) {
        run_result got = run(with({"--json"}, args));
        EXPECT_NE(got.status, 2) << got.out;
        lines += got.out;
    }
    write_file(f / "objects.jsonl", lines);
    std::string check = std::string(GB_PYTHON) + " " + GB_SOURCE_DIR + "/tests/tool/check_json_schema.py " +
                        GB_SOURCE_DIR + "/docs/json.schema.json " + (f / "objects.jsonl") + " > " + (f / "check.txt") +
                        " 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << read_file(f / "check.txt");
}
