// Verdicts that mean something: a margin that judged no cell is not a pass,
// a cell where the phone is off at rest is neither asked nor simulated, a
// safe-current search whose assumption fails says so, and margin and map
// name the same inputs and the vf_factory in effect in every form.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;

namespace {

const std::string DEFAULT_CFG = std::string(GB_SOURCE_DIR) + "/profiles/default/system/etc/flashled_calc_parameters.cfg";

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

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
         1, "nothing was judged: the phone is off at rest in every one of the 1 cell", "nothing judged"},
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
