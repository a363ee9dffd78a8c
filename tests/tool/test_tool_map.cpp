// map: the available current over a grid, from real requests of a fresh
// library on scratch phones that carry the calibration exactly as given.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// The default calibration with some keys given other values.
std::string calibration(const std::map<std::string, std::string>& changes = {})
{
    // Works on the text of the file, so comments, order and the other keys stay as they are. A key
    // can only be changed, not added: it must already stand at the start of a line in the default
    // file.
    std::string text = read_file(DEFAULT_CFG);
    for (const auto& [key, value] : changes) {
        std::size_t at = text.find("\n" + key + " = ");
        EXPECT_NE(at, std::string::npos) << key;
        std::size_t end = text.find('\n', at + 1);
        // The length leaves out the line's own newline. "vf_factory = 3100" is 17 characters; with
        // the newline before it at 100 and the one after it at 118, 118 - 100 - 1 = 17 are
        // replaced.
        text.replace(at + 1, end - at - 1, key + " = " + value);
    }
    return text;
}

// Walks the whole tree and lists folders as well as files, so an empty folder left behind also
// counts. The error code makes a folder that cannot be opened give an empty list instead of an
// exception.
std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        out.push_back(e.path().string());
    return out;
}

} // namespace

// Each sampled cell's current and source equal a single `avail` on a phone
// in the same state: the same calibration, no factory file, the same battery.
TEST(ToolMap, CellsEqualSingleAvailRequestsOnTheSameState)
{
    // One state described twice: map_args for the map, and the light, avail_args, status,
    // technology and current_ua for the phone that avail asks. The two halves must say the same,
    // or the cells are compared with answers to another question.
    struct avail_case {
        const char* name;
        std::map<std::string, std::string> changes;
        std::vector<std::string> map_args;
        std::string light;
        std::vector<std::string> avail_args;
        std::string status;
        std::string technology;
        int64_t current_ua;
    };
    // Where map_args gives no battery current, current_ua has to be the one the map assumes:
    // -150000 uA for a flash and -400000 uA for a torch. The case with if_flash_critical at 600000
    // puts the fallback above the 500000 uA long-flash limit, so that even the fallback has to be
    // cut.
    const std::vector<avail_case> cases = {
        {"flash 100 ms", {}, {"--duration", "100"}, "flash", {"--duration", "100"}, "Discharging", "Li-ion", -150000},
        {"red-eye while charging", {}, {"--mode", "redeye", "--duration", "95", "--charging", "--battery-current-ua", "1000000"},
         "flash", {"--duration", "95", "--redeye"}, "Charging", "Li-ion", 1000000},
        {"long flash", {}, {"--duration", "700"}, "flash", {"--duration", "700"}, "Discharging", "Li-ion", -150000},
        {"long flash, unknown battery", {}, {"--duration", "600", "--technology", "Unknown"}, "flash",
         {"--duration", "600"}, "Discharging", "Unknown", -150000},
        {"long flash, fallback above the limit", {{"if_flash_critical", "600000"}}, {"--duration", "1000"}, "flash",
         {"--duration", "1000"}, "Discharging", "Li-ion", -150000},
        {"torch", {}, {"--mode", "torch", "--duration", "5000"}, "torch", {"--duration", "5000"}, "Discharging",
         "Li-ion", -400000},
    };
    // The fallback's cause in avail's words, for each reason of the map.
    const std::map<std::string, std::string> cause = {{"no_current", "affords no current"},
                                                      {"not_above", "found no more"},
                                                      {"fault", "fault flag"},
                                                      {"long_flash", "long-flash limit"}};
    // Gathers the reasons met over all cases, so that the end of the test can tell whether the
    // sampled cells reached each kind of answer.
    std::set<std::string> reasons_seen;
    for (const avail_case& c : cases) {
        SCOPED_TRACE(c.name);
        folder f;
        write_file(f / "cal.cfg", calibration(c.changes));
        int status = -1;
        json m = run_json(with({"map", "--config", f / "cal.cfg", "--v-from", "3300", "--v-to", "4300", "--v-step", "250",
                                "--t-from", "-20", "--t-to", "60", "--t-step", "40"},
                               c.map_args),
                          &status);
        ASSERT_EQ(status, 0) << m.dump();
        // Five voltages, 3300 to 4300 mV in steps of 250, times the three temperatures -20, 20 and
        // 60 C make 15 cells. Without this check an empty list would pass the loop below
        // unnoticed.
        ASSERT_EQ(m["values"]["cells"].size(), 15u);

        phone p;
        p.write(CALCPARAM_CONFIG_PATH, calibration(c.changes));
        // A factory file's value would replace the calibration's vf_factory. The map is given no
        // such file, so the phone must not have one either.
        fs::remove(p.root() + CALCPARAM_FACTORY_PATH);
        for (const json& cell : m["values"]["cells"]) {
            int64_t mv = cell["v_batt_mv"], t = cell["t_batt_c"];
            SCOPED_TRACE(std::to_string(mv) + " mV, " + std::to_string(t) + " C");
            // The phone's files use other units than the map: 3300 mV is set as 3300000 uV, and
            // -20 C as -200 tenths. The state has to be set before each avail, which reads
            // whatever the phone holds at that moment.
            run_result set = run({"--root", p.root(), "sim", "set", "--voltage-uv", std::to_string(mv * 1000),
                                  "--temp-tenths", std::to_string(t * 10), "--current-ua", std::to_string(c.current_ua),
                                  "--status", c.status, "--technology", c.technology});
            ASSERT_EQ(set.status, 0) << set.err;
            json a = run_json(with({"--root", p.root(), "avail", c.light}, c.avail_args));
            EXPECT_EQ(a["values"]["current_ua"], cell["current_ua"]);
            EXPECT_EQ(a["values"]["source"], cell["source"]) << cell["reason"];
            std::string reason = cell["reason"];
            reasons_seen.insert(reason);
            // computed and ceiling cells are no fallback or long-flash answer and have no entry in
            // the table, so at() would throw for them.
            if (cause.count(reason) != 0) {
                EXPECT_TRUE(has(a["values"]["source_text"], cause.at(reason))) << a["values"]["source_text"];
            }
            if (reason == "ceiling") {
                EXPECT_EQ(cell["current_ua"], m["values"]["ceiling_ua"]);
            }
            // Both sides must agree on the duration after rounding as well: the case that asks 95
            // ms is worked out for 100 ms.
            EXPECT_EQ(a["values"]["duration_ms"], m["values"]["duration_ms"]);
        }
    }
    // If the grid or the calibration changes so that one of these no longer occurs, the comparison
    // above would still pass while covering less. fault is left out because no case sets a fault
    // flag.
    for (const char* r : {"computed", "ceiling", "no_current", "not_above", "long_flash"})
        EXPECT_EQ(reasons_seen.count(r), 1u) << "no sampled cell was " << r;
}

// Any number of workers gives the same table, CSV, SVG and JSON as one.
TEST(ToolMap, ParallelMapEqualsTheOneWorkerMap)
{
    folder f;
    // 151 voltages times 17 temperatures give 2567 cells, enough to be shared out among several
    // workers. At 700 ms the long-flash limit shows up among them.
    const std::vector<std::string> grid = {"map", "--config", DEFAULT_CFG, "--v-from", "3000", "--v-to", "4500",
                                           "--v-step", "10", "--t-from", "-20", "--t-to", "60", "--t-step", "5",
                                           "--duration", "700"};
    struct outcome {
        run_result text;
        std::string csv, svg, json;
    };
    // Each number of workers writes to a folder of its own. Since the printed text is compared
    // too, standard output must name neither that folder nor the number of workers.
    auto map_with = [&](const std::string& jobs) {
        outcome o;
        std::string dir = f / ("jobs-" + jobs);
        fs::create_directories(dir);
        o.text = run(with(grid, {"--jobs", jobs, "--csv", dir + "/m.csv", "--svg", dir + "/m.svg"}));
        EXPECT_EQ(o.text.status, 0) << o.text.err;
        o.csv = read_file(dir + "/m.csv");
        o.svg = read_file(dir + "/m.svg");
        o.json = run(with({"--json"}, with(grid, {"--jobs", jobs}))).out;
        return o;
    };
    outcome one = map_with("1");
    // Makes sure the one-worker result holds real cells before the others are measured against it;
    // equal but empty files would prove nothing.
    ASSERT_TRUE(has(one.csv, "\n20,4500,500000,limited,long_flash\n")) << one.csv.substr(0, 2000);
    for (const char* jobs : {"3", "8", "0"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        outcome many = map_with(jobs);
        EXPECT_EQ(many.text.out, one.text.out);
        EXPECT_EQ(many.text.err, "");
        // These compare inside EXPECT_TRUE so that a failure prints one short line instead of two
        // whole files.
        EXPECT_TRUE(many.csv == one.csv) << "the CSV differs";
        EXPECT_TRUE(many.svg == one.svg) << "the SVG differs";
        EXPECT_TRUE(many.json == one.json) << "the JSON differs";
    }
}

// Where a cell's value comes from, in the table's marker, the JSON and the
// CSV: the long-flash limit from 600 ms (after rounding up to 10 ms), the
// light's ceiling, and the fallback's two causes.
TEST(ToolMap, MarksLongFlashCeilingAndFallbackCells)
{
    struct marker_case {
        std::string mode, duration, mv, c;
        char marker;
        std::string reason;
    };
    // 590 and 591 ms lie on the two sides of the limit: 590 is a whole step of 10 ms and stays as
    // it is, while 591 is rounded up to 600 and is limited. The last two rows are the fallback's
    // two causes, each with a marker of its own.
    const std::vector<marker_case> cases = {
        {"flash", "590", "4000", "20", ' ', "computed"},
        {"flash", "591", "4000", "20", '#', "long_flash"},
        {"flash", "600", "4000", "20", '#', "long_flash"},
        {"flash", "100", "4300", "20", '^', "ceiling"},
        {"torch", "3000", "4300", "20", '^', "ceiling"},
        {"flash", "100", "3300", "20", '*', "no_current"},
        {"flash", "100", "3500", "-20", '=', "not_above"},
    };
    for (const marker_case& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.duration + " ms at " + c.mv + " mV, " + c.c + " C");
        // Each range starts and ends at the same value, so the grid has a single cell and cells[0]
        // is the one meant.
        std::vector<std::string> args = {"map", "--config", DEFAULT_CFG, "--mode", c.mode, "--duration", c.duration,
                                         "--v-from", c.mv, "--v-to", c.mv, "--t-from", c.c, "--t-to", c.c};
        json j = run_json(args);
        const json& cell = j["values"]["cells"][0];
        EXPECT_EQ(cell["reason"], c.reason);
        uint64_t ua = cell["current_ua"];
        if (c.reason == "long_flash") {
            EXPECT_EQ(ua, CHIP_LONG_FLASH_MAX_UA);
            EXPECT_EQ(cell["source"], "limited");
        }
        run_result text = run(args);
        ASSERT_EQ(text.status, 0) << text.err;
        // Rebuilds the table's text in whole numbers: tenths of a milliampere are cut, not
        // rounded. 250000 uA gives "250.0", and 1234567 uA would give 1234 and 567 / 100 = 5, so
        // "1234.5".
        std::string shown = std::to_string(ua / 1000) + "." + std::to_string(ua % 1000 / 100) + c.marker;
        // A cell is 9 characters wide with its marker: "250.0*" has 6 and gets 3 blanks before it.
        // The subtraction is unsigned, so shown must not be longer than 9; the flash ceiling's
        // "2000.0^" takes 7.
        std::string row = c.c + " C" + std::string(9 - shown.size(), ' ') + shown;
        while (row.back() == ' ')
            row.pop_back(); // a computed cell has no marker, and lines end without blanks
        EXPECT_TRUE(has(text.out, row + "\n")) << text.out;
        // A marker used in the table must also be explained beneath it.
        if (c.marker != ' ') {
            EXPECT_TRUE(has(text.out, std::string("\n  ") + c.marker + "  ")) << "a legend line: " << text.out;
        }
    }
}

// Every range is checked before anything runs: nothing is made under TMPDIR.
TEST(ToolMap, RefusesRangesAndFileNamesBeforeAnythingRuns)
{
    // This folder is passed as TMPDIR to the runs that must be refused, so anything they made for
    // scratch would be found in it afterwards.
    folder tmp;
    struct refusal {
        std::vector<std::string> args;
        std::string says;
    };
    // The largest steps follow from the ranges: 5000 - 2000 = 3000 mV and 100 - (-40) = 140 C. The
    // pair ending at 2147483647, the largest signed 32-bit number, must be turned away by the
    // range check before anything is counted or stepped with it.
    const std::vector<refusal> cases = {
        {{"--v-from", "1999"}, "from 2000 to 5000"},
        {{"--v-to", "5001"}, "from 2000 to 5000"},
        {{"--v-from", "-1000"}, "from 2000 to 5000"},
        {{"--v-from", "2147483000", "--v-to", "2147483647"}, "from 2000 to 5000"},
        {{"--t-from", "-41"}, "from -40 to 100"},
        {{"--t-to", "300000000"}, "from -40 to 100"},
        {{"--v-step", "0"}, "from 1 to 3000"},
        {{"--t-step", "-1"}, "from 1 to 140"},
        {{"--v-step", "0x10"}, "decimal"},
        {{"--v-from", "4000", "--v-to", "3000"}, "--v-from 4000 mV is above --v-to 3000 mV"},
        {{"--t-from", "50", "--t-to", "0"}, "--t-from 50 C is above --t-to 0 C"},
        {{"--duration", "70000"}, "from 0 to 65535"},
        {{"--jobs", "65"}, "from 0 to 64"},
        {{"--svg", ""}, "--svg needs a file name"},
        {{"--csv", ""}, "--csv needs a file name"},
        {{"--compare", ""}, "--compare needs a file name"},
        {{"--factory", ""}, "--factory needs a file name"},
        {{"--csv", DEFAULT_CFG}, "it would be overwritten"},
        {{"--technology", ""}, "--technology needs a word"},
        {{"--scale-min", "100", "--svg", tmp / "x.svg"}, "needs both --scale-min and --scale-max"},
        {{"--scale-min", "900", "--scale-max", "900", "--svg", tmp / "x.svg"}, "--scale-min must be below --scale-max"},
        {{"--compare", DEFAULT_CFG, "--scale-min", "10", "--scale-max", "900", "--svg", tmp / "x.svg"},
         "from below 0 to above 0"},
        {{"--scale-min", "0", "--scale-max", "900"}, "--scale-min requires --svg"},
        {{"--mode", "strobe"}, "strobe"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        run_result r = run(with({"map", "--config", DEFAULT_CFG}, c.args), {"", {"TMPDIR=" + tmp.path}, ""});
        // Status 2 and an empty standard output together: the whole command line is judged before
        // a first line of the table is printed.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // JSON holds every cell, so a grid too large for it is refused too.
    int status = 0;
    // The full ranges in steps of 1 give 3001 voltages times 141 temperatures, 423141 cells. The
    // ranges are valid by themselves; only --json makes this grid too large.
    json j = run_json({"map", "--config", DEFAULT_CFG, "--v-from", "2000", "--v-to", "5000", "--v-step", "1",
                       "--t-from", "-40", "--t-to", "100", "--t-step", "1"},
                      &status, {"", {"TMPDIR=" + tmp.path}, ""});
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(has(j["error"], "--json prints at most 150000 cells and this grid has 423141")) << j["error"];
    // One look at the end serves all the runs above, as they shared this TMPDIR.
    EXPECT_EQ(files_in(tmp.path), std::vector<std::string>{}) << "nothing ran";

    // Files that cannot be read are named with the system's reason.
    run_result r = run({"map", "--config", tmp / "missing.cfg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "cannot read " + (tmp / "missing.cfg") + ": No such file or directory")) << r.err;
    r = run({"map", "--config", tmp.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "it is a folder")) << r.err;
    // /dev/zero opens without trouble and never ends, so it has to be refused by its kind before
    // anyone tries to read it through.
    r = run({"map", "--config", "/dev/zero"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "it is not a regular file")) << r.err;
    // An output that cannot be written is said before the grid runs.
    r = run({"map", "--config", DEFAULT_CFG, "--svg", tmp.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "cannot write " + tmp.path + ": it is a folder")) << r.err;
    EXPECT_EQ(r.out, "") << "nothing ran";
}

// A calibration the library holds as not valid is named, never the scratch
// phone it was loaded on.
TEST(ToolMap, NamesTheInvalidCalibration)
{
    folder f;
    std::string text = calibration();
    // 11 is the length of "\neff_h = 85", the newline before the key included; the newline after
    // it stays and closes the line above. The search holds the default value: if that changes,
    // find gives npos and erase throws, so change the two together.
    text.erase(text.find("\neff_h = 85"), 11);
    write_file(f / "broken.cfg", text);
    run_result r = run({"map", "--config", f / "broken.cfg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "the required key eff_h is missing")) << r.err;
    EXPECT_TRUE(has(r.err, "glintbeacon check-config " + (f / "broken.cfg"))) << r.err;
    EXPECT_FALSE(has(r.err, "glintbeacon-map-")) << r.err;
}

// The calibration runs as given: vf_factory is the file's unless a factory
// file is given, and every form says which value was in effect.
TEST(ToolMap, UsesTheCalibrationsOwnVfFactoryUnlessAFactoryFileIsGiven)
{
    folder f;
    write_file(f / "vf2800.cfg", calibration({{"vf_factory", "2800"}}));
    write_file(f / "vf3600.cfg", calibration({{"vf_factory", "3600"}}));
    // The low byte comes first: 0x0c * 256 + 0x3c = 3072 + 60 = 3132.
    write_file(f / "factory", "3c 0c\n"); // 0x0c3c = 3132 mV
    write_file(f / "not-hex", "zz\n");
    // Returns only the values, so that the cells of two calibrations can be compared without the
    // rest of the object.
    auto map_of = [&](const std::string& cfg, const std::vector<std::string>& extra) {
        json j = run_json(with({"map", "--config", f / cfg}, extra));
        EXPECT_EQ(j["status"], 0) << j.dump();
        return j["values"];
    };
    // The same two calibrations are mapped twice. On their own they must give different cells,
    // which shows that vf_factory matters at all; with a factory file they must give equal ones,
    // as its 3132 mV stands in for both 2800 and 3600.
    json low = map_of("vf2800.cfg", {});
    json high = map_of("vf3600.cfg", {});
    EXPECT_EQ(low["vf_factory_mv"], 2800);
    EXPECT_EQ(high["vf_factory_mv"], 3600);
    EXPECT_EQ(low["vf_factory_from"], "calibration file");
    EXPECT_NE(low["cells"], high["cells"]) << "the forward voltage changes the map";

    json low_factory = map_of("vf2800.cfg", {"--factory", f / "factory"});
    json high_factory = map_of("vf3600.cfg", {"--factory", f / "factory"});
    EXPECT_EQ(low_factory["vf_factory_mv"], 3132);
    EXPECT_EQ(low_factory["vf_factory_from"], "factory file");
    EXPECT_EQ(low_factory["cells"], high_factory["cells"]) << "the factory value replaces both";

    run_result text = run({"map", "--config", f / "vf2800.cfg", "--csv", f / "m.csv", "--svg", f / "m.svg"});
    EXPECT_TRUE(has(text.out, "vf_factory        2800 mV, the calibration file's, with no factory file")) << text.out;
    EXPECT_TRUE(has(read_file(f / "m.csv"), "\n# vf_factory_mv: 2800 (the calibration file's, with no factory file)\n"))
        << read_file(f / "m.csv");
    EXPECT_TRUE(has(svg_facts(f / "m.svg", f)["text"], "vf_factory 2800 mV"));
    text = run({"map", "--config", f / "vf2800.cfg", "--factory", f / "factory"});
    EXPECT_TRUE(has(text.out, "3132 mV, from the factory file " + (f / "factory"))) << text.out;
    // A factory file that cannot be understood does not stop the map. It goes on with the
    // calibration's 2800 mV, and the output has to say so and pass on the library's own message.
    text = run({"map", "--config", f / "vf2800.cfg", "--factory", f / "not-hex"});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(has(text.out, "2800 mV, the calibration file's: the library did not take the factory file")) << text.out;
    EXPECT_TRUE(has(text.out, "Failed to read value for vf_factory")) << text.out;
}

// The CSV starts with every condition; its write is checked to the end.
TEST(ToolMap, CsvHoldsTheConditionsAndAFailedWriteFails)
{
    folder f;
    // The options given here differ from the defaults, so a header that printed fixed text instead
    // of the run's conditions would fail. The 95 ms asked become 100, and the header names both.
    run_result r = run({"map", "--config", DEFAULT_CFG, "--mode", "redeye", "--duration", "95", "--charging",
                        "--technology", "Unknown", "--battery-current-ua", "500000", "--csv", f / "m.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string csv = read_file(f / "m.csv");
    for (const std::string& line :
         {"# calibration: " + DEFAULT_CFG, std::string("# mode: redeye"), std::string("# duration_ms: 100 (asked 95)"),
          std::string("# battery_current_ua: 500000"), std::string("# charging: yes"), std::string("# technology: Unknown"),
          std::string("# factory_file: none"), std::string("# vf_factory_mv: 3100 ("), std::string("# fallback_ua: 250000"),
          std::string("t_batt_c,v_batt_mv,current_ua,source,reason\n60,3300,250000,fallback,no_current\n")})
        EXPECT_TRUE(has(csv, line)) << line << "\n" << csv;
    // at is the start of a line and nl its end; a line counts unless it starts with #. What
    // remains is the line of column names and the cells.
    std::size_t rows = 0;
    for (std::size_t at = 0, nl; (nl = csv.find('\n', at)) != std::string::npos; at = nl + 1)
        rows += csv[at] != '#';
    // The default grid has 9 temperatures, 60 down to -20 C, and 12 voltages: 9 * 12 = 108.
    EXPECT_EQ(rows, 1u + 108u) << "the column names, then one line per cell";
    EXPECT_EQ(csv.rfind("# ", 0), 0u) << "the conditions come first";

    // /dev/full can be opened, but writing to it fails with "No space left on device". A tool that
    // checked only the opening, or did not check the last buffered write, would report success
    // here.
    r = run({"map", "--config", DEFAULT_CFG, "--csv", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "cannot write /dev/full: No space left on device")) << r.err;
    r = run({"map", "--config", DEFAULT_CFG, "--svg", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "cannot write /dev/full: No space left on device")) << r.err;
    r = run({"map", "--config", DEFAULT_CFG, "--csv", f / "no-such-folder/m.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "No such file or directory")) << r.err;
}

// --compare of a file with itself is zero everywhere, in every form.
TEST(ToolMap, CompareOfAFileWithItselfIsAllZeros)
{
    folder f;
    std::vector<std::string> args = {"map", "--config", DEFAULT_CFG, "--compare", DEFAULT_CFG, "--duration", "700"};
    run_result r = run(with(args, {"--csv", f / "d.csv", "--svg", f / "d.svg"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "108 cells: no cell differs")) << r.out;
    EXPECT_FALSE(has(r.out, "+")) << r.out;
    std::string csv = read_file(f / "d.csv");
    std::size_t lines = 0;
    // Starts at the newline before the first line that begins with 6, the 60 C rows being first,
    // and then goes from newline to newline. The text between two of them is one line; after the
    // last newline there is no further one and the loop ends.
    for (std::size_t at = csv.find("\n6"); at != std::string::npos; at = csv.find('\n', at + 1)) {
        std::size_t end = csv.find('\n', at + 1);
        if (end == std::string::npos)
            break;
        std::string line = csv.substr(at + 1, end - at - 1);
        if (line.empty() || line[0] == '#' || line[0] == 't')
            continue;
        ++lines;
        // The difference is the last column, so the text from the last comma on must be exactly
        // ",0".
        EXPECT_EQ(line.substr(line.rfind(',')), ",0") << line;
    }
    EXPECT_EQ(lines, 108u);
    json svg = svg_facts(f / "d.svg", f);
    EXPECT_EQ(svg["cells"], 108);
    EXPECT_EQ(svg["fills"].size(), 1u) << "a uniform difference is drawn in one colour";
    json j = run_json(args);
    for (const json& c : j["values"]["cells"])
        EXPECT_EQ(c["difference_ua"], 0);

    // A real difference: a higher forward voltage affords less current.
    write_file(f / "vf3600.cfg", calibration({{"vf_factory", "3600"}}));
    // The difference is the other file's current minus the first file's, so it is negative where
    // the other calibration affords less. lowest starts at 0 and can only fall, so the check after
    // the loop needs at least one cell that is really lower.
    j = run_json({"map", "--config", DEFAULT_CFG, "--compare", f / "vf3600.cfg"});
    int64_t lowest = 0;
    for (const json& c : j["values"]["cells"]) {
        EXPECT_EQ(c["difference_ua"].get<int64_t>(),
                  c["other_current_ua"].get<int64_t>() - c["current_ua"].get<int64_t>());
        lowest = std::min(lowest, c["difference_ua"].get<int64_t>());
    }
    EXPECT_LT(lowest, 0);
    EXPECT_EQ(j["values"]["other"]["vf_factory_mv"], 3600);
}

// The SVG parses, holds one cell per grid point, labels each cell in the
// colour that contrasts with it, and fits any grid.
TEST(ToolMap, SvgIsReadableAtAnySize)
{
    folder f;
    // Draws the default calibration with the given extra arguments and returns what svg_facts
    // reads from the picture, so the checks look at the drawing and not at the tool's text.
    auto svg_of = [&](const std::string& name, const std::vector<std::string>& args) {
        run_result r = run(with({"map", "--config", DEFAULT_CFG, "--svg", f / name}, args));
        EXPECT_EQ(r.status, 0) << r.err;
        return svg_facts(f / name, f);
    };
    json normal = svg_of("default.svg", {});
    EXPECT_EQ(normal["cells"], 108);
    EXPECT_EQ(normal["points"].size(), 108u) << "one cell per grid point";
    EXPECT_EQ(normal["labels"], 108);
    EXPECT_NE(normal["darkest_label"], normal["lightest_label"]);
    EXPECT_TRUE(normal["texts_inside"]);
    for (const char* condition : {"Available current (mA)", "flashled_calc_parameters.cfg", "flash for 100 ms",
                                  "-150.0 mA", "discharging", "technology Li-ion", "vf_factory 3100 mV",
                                  "the 250.0 mA fallback", "at the light's ceiling"})
        EXPECT_TRUE(has(normal["text"], condition)) << condition;

    // 700 ms is above the 600 ms where the long-flash limit starts, so the picture has to explain
    // the limit in words.
    json limited = svg_of("limited.svg", {"--duration", "700", "--mode", "redeye", "--charging"});
    EXPECT_TRUE(has(limited["text"], "limited to 500.0 mA by the chip's long-flash limit")) << limited["text"];
    EXPECT_TRUE(has(limited["text"], "charging")) << limited["text"];

    json one = svg_of("one.svg", {"--v-from", "3800", "--v-to", "3800", "--t-from", "25", "--t-to", "25"});
    EXPECT_EQ(one["cells"], 1);
    EXPECT_TRUE(one["texts_inside"]);
    // A single cell is far narrower than the line of conditions, so the text has to set the width:
    // 0.62 * 12 = 7.44 units for each character of that line.
    EXPECT_GE(one["width"].get<double>(), 0.62 * 12 * std::string("vf_factory 3100 mV, the calibration file's, with "
                                                                   "no factory file; fallback 250.0 mA").size());

    // Up to 3300 mV each cell is the 250 mA fallback. With no spread there is nothing for a colour
    // scale to show, so one fill and one sentence are expected.
    json uniform = svg_of("uniform.svg", {"--v-from", "2000", "--v-to", "3300"});
    EXPECT_EQ(uniform["fills"].size(), 1u);
    EXPECT_TRUE(has(uniform["text"], "every cell: 250.0 mA")) << uniform["text"];

    // The same uniform grid, but a scale fixed by hand must be drawn from end to end even though
    // the cells use a single point of it. That is what makes pictures of different calibrations
    // comparable.
    json fixed = svg_of("fixed.svg", {"--v-from", "2000", "--v-to", "3300", "--scale-min", "0", "--scale-max", "1500"});
    EXPECT_TRUE(has(fixed["text"], "1500.0 mA")) << "the fixed scale's top";
    EXPECT_TRUE(has(fixed["text"], "0.0 mA")) << "the fixed scale's bottom";

    // 301 columns: too narrow for any label, and a tick every 20th.
    json fine = svg_of("fine.svg", {"--v-from", "3000", "--v-to", "3300", "--v-step", "1", "--t-from", "20", "--t-to",
                                    "40", "--t-step", "1"});
    // 301 voltages times 21 temperatures are 6321 cells, and each is still drawn although the size
    // of the picture is bounded below.
    EXPECT_EQ(fine["cells"], 301 * 21);
    EXPECT_EQ(fine["labels"], 0) << "no labels in cells too small for them";
    EXPECT_LE(fine["width"].get<double>(), 1600);
    EXPECT_LE(fine["height"].get<double>(), 1200);
    EXPECT_TRUE(fine["texts_inside"]);
    EXPECT_FALSE(has(fine["text"], "3001")) << "the axis ticks are thinned to round values";
    EXPECT_TRUE(has(fine["text"], "3100")) << fine["text"];
}

// A fine grid's table is thinned to round steps and says so: 51 voltages
// need every 4th at most 16 columns, which is rounded up to every 5th; 41
// temperatures are more than the 40 rows a table shows.
TEST(ToolMap, FineGridTableStaysReadable)
{
    run_result r = run({"map", "--config", DEFAULT_CFG, "--v-from", "3000", "--v-to", "3050", "--v-step", "1",
                        "--t-from", "-20", "--t-to", "20", "--t-step", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t widest = 0;
    // Finds the length of the longest line, since one line that is too wide is enough to wrap the
    // table.
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        widest = std::max(widest, nl - at);
    EXPECT_LE(widest, 200u);
    EXPECT_TRUE(has(r.out, "  T\\V mV     3000     3005     3010")) << r.out;
    // Every 2nd of the 41 temperatures counted from -20 C gives -20, -18 and so on to 20, so 20 C
    // is shown and 19 C is not. Counting from the coldest matters once the last step does not land
    // on the hottest.
    EXPECT_TRUE(has(r.out, "\n    20 C ")) << "the hottest row, counted from the coldest: " << r.out;
    EXPECT_FALSE(has(r.out, "\n    19 C ")) << r.out;
    EXPECT_TRUE(has(r.out, "the grid is 51 voltages x 41 temperatures: the table shows every 5th voltage and "
                           "every 2nd temperature; --csv FILE or --svg FILE holds every cell"))
        << r.out;
    EXPECT_EQ(r.err, "") << "no progress when standard error is not a terminal";
}

// In a shell the map runs in children of its own: the same output, and the
// shell's phone is left as it was.
TEST(ToolMap, InAShellGivesTheSameOutputAndLeavesThePhoneAlone)
{
    phone p;
    // Maps each regular file's path to its contents, so comparing two snapshots shows files that
    // were added, removed or changed. Folders have no contents to read and are passed over.
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const std::string& file : files_in(p.root()))
            if (fs::is_regular_file(file))
                files[file] = read_file(file);
        return files;
    };
    // The phone as the shell's own commands leave it, with no map between them.
    const std::string torch_on = "torch on --current 50000\n", torch_off = "torch off\n";
    // This session runs before the snapshot because the torch commands themselves write to the
    // phone. Repeating the same commands with a map in between must lead to the same files.
    ASSERT_EQ(run({"--root", p.root(), "shell"}, {torch_on + torch_off, {}, ""}).status, 0);
    std::map<std::string, std::string> before = snapshot();
    const std::string line = "map --config " + DEFAULT_CFG + " --duration 700 --v-step 50";
    run_result alone = run({"map", "--config", DEFAULT_CFG, "--duration", "700", "--v-step", "50"});
    // The map runs while the shell has the torch on, between the two torch commands, so a map that
    // touched the shell's phone or library state could show in the final files.
    run_result shell = run({"--root", p.root(), "shell"}, {torch_on + line + "\n" + torch_off, {}, ""});
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_TRUE(has(shell.out, alone.out)) << shell.out;
    run_result shell_json = run({"--root", p.root(), "--json", "shell"}, {line + "\n", {}, ""});
    run_result alone_json = run({"--root", p.root(), "--json", "map", "--config", DEFAULT_CFG, "--duration", "700",
                                 "--v-step", "50"});
    json a = json::parse(alone_json.out), s = json::parse(shell_json.out);
    // The shell adds the line it read to its object. That is the one difference allowed between
    // the two.
    s.erase("input_line");
    EXPECT_EQ(a, s);
    EXPECT_TRUE(snapshot() == before) << "the shell's phone is untouched";
}

// A map killed while it runs leaves no scratch folder and no worker behind;
// on a terminal it shows its progress once it takes longer than a second.
TEST(ToolMap, KilledMapLeavesNothingBehind)
{
    if (std::string(GB_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the tool runs under an emulator here";
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        folder tmp;
        // The largest grid with only two workers, so that it is still running when the progress
        // appears. It is run as text because --json refuses this many cells.
        terminal t = start_on_terminal({"map", "--config", DEFAULT_CFG, "--v-from", "2000", "--v-to", "5000",
                                        "--v-step", "1", "--t-from", "-40", "--t-to", "100", "--t-step", "1",
                                        "--jobs", "2"},
                                       {"TMPDIR=" + tmp.path});
        // The progress line comes after a second, while the workers run.
        read_terminal_until(t, " cells (");
        EXPECT_TRUE(has(t.seen, "map: ")) << t.seen;
        EXPECT_TRUE(has(t.seen, " of 423141 cells (")) << t.seen;
        // Proves there is something to clean up, without which the empty folder at the end would
        // mean nothing.
        EXPECT_FALSE(files_in(tmp.path).empty()) << "the map is running";
        kill(t.pid, sig);
        int status = finish_terminal(t);
        // The tool must clean up and still end as killed by the signal, not with an ordinary exit
        // status, so that whoever started it can tell it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(files_in(tmp.path), std::vector<std::string>{});
    }
}

// --json holds the conditions and every cell, and fits the schema.
TEST(ToolMap, JsonHoldsTheConditionsAndEveryCell)
{
    folder f;
    std::string lines;
    // Two runs that succeed and two that fail: a missing file and a voltage out of range. Their
    // objects are joined as lines, since failures have to fit the schema as well.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"map", "--config", DEFAULT_CFG, "--duration", "700", "--v-step", "200"},
          std::vector<std::string>{"map", "--config", DEFAULT_CFG, "--compare", DEFAULT_CFG, "--t-step", "40"},
          std::vector<std::string>{"map", "--config", f / "missing.cfg"},
          std::vector<std::string>{"map", "--config", DEFAULT_CFG, "--v-from", "1"}}) {
        run_result r = run(with({"--json"}, args));
        EXPECT_EQ(r.err, "");
        lines += r.out;
    }
    // Only the first line is parsed here: the object of the 700 ms run, which the checks below
    // describe.
    json j = json::parse(lines.substr(0, lines.find('\n')));
    const json& v = j["values"];
    EXPECT_EQ(v["mode"], "flash");
    EXPECT_EQ(v["duration_ms"], 700);
    EXPECT_EQ(v["battery_current_ua"], -150000);
    EXPECT_EQ(v["charging"], false);
    EXPECT_EQ(v["technology"], "Li-ion");
    EXPECT_EQ(v["vf_factory_mv"], 3100);
    EXPECT_EQ(v["factory_file"], nullptr);
    EXPECT_EQ(v["voltages_mv"], json::parse("[3300,3500,3700,3900,4100,4300]"));
    EXPECT_EQ(v["temperatures_c"], json::parse("[60,50,40,30,20,10,0,-10,-20]"));
    // Steps of 200 mV leave 6 voltages, and 6 * 9 temperatures = 54 cells.
    ASSERT_EQ(v["cells"].size(), 54u);
    // Cells go from the hottest row down and from the lowest voltage up, so the first one is 60 C
    // at 3300 mV. Even at 700 ms it is a plain fallback: 250000 uA is below the 500000 uA limit,
    // so nothing is cut.
    EXPECT_EQ(v["cells"][0], json::parse(R"({"v_batt_mv":3300,"t_batt_c":60,"current_ua":250000,"source":"fallback",)"
                                         R"("reason":"no_current"})"));
    EXPECT_TRUE(has(v["reasons"]["long_flash"], "long-flash limit"));

    write_file(f / "objects.jsonl", lines);
    std::string check = std::string(GB_PYTHON) + " " + GB_SOURCE_DIR + "/tests/tool/check_json_schema.py " +
                        GB_SOURCE_DIR + "/docs/json.schema.json " + (f / "objects.jsonl") + " > " + (f / "check.txt") +
                        " 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << read_file(f / "check.txt");
}
