// Long work and pictures: margin shows its progress on a terminal and thins
// its tables as map does; every picture is checked by parsing its SVG: the
// patterns per source, round ticks, the boundary and contour paths, and a
// bounded file for the finest grid.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <filesystem>
#include <set>
#include <sstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

std::size_t files_in(const std::string& dir)
{
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        ++n;
    return n;
}

} // namespace

// 21 states of charge need every 2nd for at most 16 columns, 81 temperatures
// every 5th (every 3rd rounded up to a round step) for at most 40 rows.
TEST(ToolLongWork, MarginTablesOfAFineGridAreThinned)
{
    run_result r = run({"margin", "--config", DEFAULT_CFG, "--soc-from", "0", "--soc-step", "5", "--t-step", "1"});
    ASSERT_NE(r.status, 2) << r.err;
    EXPECT_TRUE(has(r.out, "   C \\ SoC %        0       10       20")) << r.out;
    EXPECT_FALSE(has(r.out, "       5       10")) << r.out;
    EXPECT_TRUE(has(r.out, "\n      60 ")) << r.out;
    EXPECT_TRUE(has(r.out, "\n      55 ")) << r.out;
    EXPECT_FALSE(has(r.out, "\n      59 ")) << r.out;
    EXPECT_TRUE(has(r.out, "\n     -20 ")) << "counted from the coldest: " << r.out;
    EXPECT_TRUE(has(r.out, "the grid is 21 states of charge x 81 temperatures: the tables show every 2nd state of "
                           "charge and every 5th temperature; --csv FILE or --svg FILE holds every cell"))
        << r.out;
    std::size_t widest = 0;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        widest = std::max(widest, nl - at);
    EXPECT_LE(widest, 200u);
    EXPECT_EQ(r.err.find("margin: "), std::string::npos) << "no progress when standard error is not a terminal";

    run_result small = run({"margin", "--config", DEFAULT_CFG});
    EXPECT_FALSE(has(small.out, "the grid is")) << "the default grid is shown whole";
}

// On a terminal a margin that takes longer than a second says how far it
// has come; killed, it leaves nothing behind.
TEST(ToolLongWork, MarginShowsItsProgressOnATerminal)
{
    if (std::string(GB_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the tool runs under an emulator here";
    folder tmp;
    // 51 x 41 = 2091 cells of a 65.5 s torch: some seconds of work.
    terminal t = start_on_terminal({"margin", "--config", DEFAULT_CFG, "--mode", "torch", "--duration", "65535",
                                    "--soc-from", "0", "--soc-step", "2", "--t-step", "2", "--jobs", "2"},
                                   {"TMPDIR=" + tmp.path});
    read_terminal_until(t, " cells ");
    EXPECT_TRUE(has(t.seen, "margin: ")) << t.seen;
    EXPECT_TRUE(has(t.seen, " of 2085 cells ")) << "the 2085 cells the phone runs in: " << t.seen;
    kill(t.pid, SIGTERM);
    int status = finish_terminal(t);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(files_in(tmp.path), 0u);
}

namespace {

// A run's result, with the SVG it wrote parsed.
json picture(const folder& f, const std::vector<std::string>& args, const std::string& name, int* status = nullptr)
{
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--svg", f / name});
    run_result r = run(all);
    if (status != nullptr)
        *status = r.status;
    EXPECT_NE(r.status, 2) << r.err;
    return svg_facts(f / name, f);
}

double number(const json& attrs, const char* key)
{
    return std::stod(attrs.at(key).get<std::string>());
}

// The pattern over a cell: the fill of the mark rectangle that holds the
// cell's middle ("" none).
std::string pattern_over(const json& svg, const json& cell)
{
    double x = number(cell, "x") + number(cell, "width") / 2, y = number(cell, "y") + number(cell, "height") / 2;
    for (const json& m : svg["marks"])
        if (number(m, "x") <= x && x <= number(m, "x") + number(m, "width") && number(m, "y") <= y &&
            y <= number(m, "y") + number(m, "height"))
            return m["fill"];
    return "";
}

// Ticks at round values: equally spaced by 1, 2, 2.5 or 5 times a power of
// ten, each a whole multiple of the step.
bool round_ticks(const json& ticks)
{
    if (ticks.size() < 2)
        return false;
    double step = ticks[1].get<double>() - ticks[0].get<double>();
    double decade = std::pow(10, std::floor(std::log10(step)));
    double k = step / decade;
    bool nice = false;
    for (double m : {1.0, 2.0, 2.5, 5.0})
        nice = nice || std::fabs(k - m) < 1e-9;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        double v = ticks[i].get<double>();
        if (std::fabs(v / step - std::round(v / step)) > 1e-9)
            return false;
        if (i > 0 && std::fabs(v - ticks[i - 1].get<double>() - step) > 1e-9)
            return false;
    }
    return nice;
}

std::vector<const json*> paths_of(const json& svg, const std::string& cls)
{
    std::vector<const json*> out;
    for (const json& p : svg["paths"])
        if (p["class"].get<std::string>().find(cls) != std::string::npos && !p["d"].get<std::string>().empty())
            out.push_back(&p);
    return out;
}

} // namespace

// Every reason a current can have but a computed one has a pattern of its
// own, drawn the same in the legend on the colour of a cell it marks; the
// colour bar's ticks are round currents.
TEST(ToolPictures, MapHasAPatternPerSourceAndRoundTicks)
{
    folder f;
    // The default grid (computed, ceiling, no_current, not_above), a long
    // flash (long_flash) and the torch.
    std::map<std::string, std::set<std::string>> fills_of; // reason: the patterns over its cells
    std::map<std::string, std::string> drawing;            // pattern id: its drawing
    std::set<std::string> legends;
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"default.svg", {}}, {"long.svg", {"--duration", "700"}}, {"torch.svg", {"--mode", "torch"}}}) {
        SCOPED_TRACE(name);
        json svg = picture(f, with({"map", "--config", DEFAULT_CFG, "--v-to", "4500"}, args), name);
        EXPECT_TRUE(round_ticks(svg["scale_ticks"])) << svg["scale_ticks"];
        std::set<std::string> reasons;
        for (const json& c : svg["cell_list"]) {
            std::string reason = c["data-reason"];
            fills_of[reason].insert(pattern_over(svg, c));
            reasons.insert(reason);
        }
        for (const auto& [id, d] : svg["patterns"].items())
            drawing[id] = d;
        std::set<std::string> samples(svg["legend_patterns"].begin(), svg["legend_patterns"].end());
        std::set<std::string> marked;
        for (const std::string& r : reasons)
            if (r != "computed")
                marked.insert(*fills_of[r].begin());
        std::set<std::string> sampled;
        for (const std::string& s : samples)
            sampled.insert("url(#" + s + ")");
        EXPECT_EQ(sampled, marked) << "the legend shows exactly the patterns over the cells";
        legends.insert(samples.begin(), samples.end());
    }
    for (const char* reason : {"computed", "ceiling", "no_current", "not_above", "long_flash"})
        EXPECT_EQ(fills_of.count(reason), 1u) << "no cell was " << reason;
    EXPECT_EQ(fills_of["computed"], std::set<std::string>{""}) << "a computed current has no pattern";
    std::set<std::string> used;
    std::set<std::string> drawings;
    for (const auto& [reason, fills] : fills_of) {
        if (reason == "computed")
            continue;
        EXPECT_EQ(fills.size(), 1u) << reason << ": one pattern for all its cells";
        std::string fill = *fills.begin();
        EXPECT_NE(fill, "") << reason;
        EXPECT_EQ(used.count(fill), 0u) << reason << " shares its pattern";
        used.insert(fill);
        std::string id = fill.substr(5, fill.size() - 6);
        ASSERT_EQ(drawing.count(id), 1u) << id;
        EXPECT_EQ(drawings.count(drawing[id]), 0u) << reason << "'s pattern is drawn as another's";
        drawings.insert(drawing[id]);
    }
}

// A fine grid gets contour lines at round currents, and the finest grid the
// map allows stays a small file: equal neighbours of a row are one
// rectangle.
TEST(ToolPictures, FineMapsHaveContoursAndTheFinestStaysSmall)
{
    folder f;
    json fine = picture(f, {"map", "--config", DEFAULT_CFG, "--v-from", "3000", "--v-to", "4500", "--v-step", "2",
                            "--t-from", "-20", "--t-to", "60", "--t-step", "1"},
                        "fine.svg");
    std::vector<const json*> contours = paths_of(fine, "contour");
    ASSERT_FALSE(contours.empty()) << "contour lines on a fine grid";
    json levels = json::array();
    for (const json* c : contours)
        if (levels.empty() || levels.back() != std::stod((*c)["data-level"].get<std::string>()))
            levels.push_back(std::stod((*c)["data-level"].get<std::string>()));
    EXPECT_TRUE(round_ticks(levels)) << levels;
    EXPECT_TRUE(has(fine["text"], "contour lines at 500.0 mA")) << fine["text"];
    json coarse = picture(f, {"map", "--config", DEFAULT_CFG}, "coarse.svg");
    EXPECT_TRUE(paths_of(coarse, "contour").empty()) << "a grid with labels needs none";

    // 3001 x 141 = 423 141 cells.
    run_result r = run({"map", "--config", DEFAULT_CFG, "--v-from", "2000", "--v-to", "5000", "--v-step", "1",
                        "--t-from", "-40", "--t-to", "100", "--t-step", "1", "--svg", f / "finest.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::uintmax_t bytes = fs::file_size(f / "finest.svg");
    EXPECT_LT(bytes, 4u * 1024 * 1024) << "a few MB at most";
    json finest = svg_facts(f / "finest.svg", f);
    EXPECT_LT(finest["cells"].get<int>(), 423141 / 10) << "equal neighbours joined";
    EXPECT_FALSE(paths_of(finest, "contour").empty());
    EXPECT_EQ(finest["cells_covered"], 423141) << "the runs hold every cell";
}

// A comparison whose differences all have one sign is drawn on that side of
// the scale only; a cell whose two answers' reasons differ has a mark of its
// own, and the legend counts what the CSV holds.
TEST(ToolPictures, CompareIsOneSidedAndCountsAsTheCsvDoes)
{
    folder f;
    std::string text = read_file(DEFAULT_CFG);
    std::size_t at = text.find("\nvf_factory = ");
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, "vf_factory = 3600");
    write_file(f / "vf3600.cfg", text);
    struct row {
        const char* name;
        std::string first, second;
        int sign; // of every difference
    };
    const std::vector<row> rows = {{"a higher forward voltage affords less", DEFAULT_CFG, f / "vf3600.cfg", -1},
                                   {"a lower one affords more", f / "vf3600.cfg", DEFAULT_CFG, 1}};
    json plain = picture(f, {"map", "--config", DEFAULT_CFG}, "plain.svg");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        run_result csv_run = run({"map", "--config", r.first, "--compare", r.second, "--csv", f / "d.csv"});
        ASSERT_EQ(csv_run.status, 0) << csv_run.err;
        json svg = picture(f, {"map", "--config", r.first, "--compare", r.second}, "d.svg");
        ASSERT_FALSE(svg["scale_ticks"].empty());
        for (const json& t : svg["scale_ticks"])
            EXPECT_GE(t.get<double>() * r.sign, 0) << svg["scale_ticks"];
        EXPECT_TRUE(round_ticks(svg["scale_ticks"])) << svg["scale_ticks"];
        // The CSV's own counts.
        std::istringstream csv(read_file(f / "d.csv"));
        std::size_t reasons = 0, currents = 0;
        for (std::string line; std::getline(csv, line);) {
            if (line.empty() || line[0] == '#' || line[0] == 't')
                continue;
            std::vector<std::string> v;
            for (std::istringstream l(line); std::getline(l, line, ',');)
                v.push_back(line);
            ASSERT_EQ(v.size(), 9u);
            reasons += v[4] != v[7];
            currents += v[8] != "0";
        }
        ASSERT_GT(reasons, 0u);
        EXPECT_TRUE(has(svg["text"], "(reason and other_reason in the CSV): " + std::to_string(reasons) + " cells"))
            << svg["text"];
        EXPECT_TRUE(has(svg["text"], std::to_string(currents) + " differ in current")) << svg["text"];
        EXPECT_TRUE(has(csv_run.out, "reasons differ (" + std::to_string(reasons) + " cells")) << csv_run.out;
        // Its mark is not the ceiling's, and each marked cell is one whose reasons differ.
        ASSERT_EQ(svg["patterns"].size(), 1u);
        EXPECT_NE(svg["patterns"].begin().value(), plain["patterns"]["ceiling"]);
        std::size_t marked = 0;
        for (const json& c : svg["cell_list"])
            marked += pattern_over(svg, c) != "";
        EXPECT_EQ(marked, reasons);
        EXPECT_FALSE(has(svg["text"], "~")) << "the pattern marks the cells; their labels are the differences";
        EXPECT_TRUE(has(svg["text"], "vf_factory of the first: ")) << svg["text"];
        EXPECT_TRUE(has(svg["text"], "vf_factory of the second: ")) << svg["text"];
    }
}

// margin's picture: each cell's label gives the library's current beside the
// margin and the share, in labels of a readable size; the brown-out boundary
// is a line; only a cell whose safe current cannot be known is hatched.
TEST(ToolPictures, MarginShowsCurrentsTheBoundaryAndHatchesOnlyTheUnknown)
{
    folder f;
    int status = 0;
    const std::vector<std::string> args = {"margin", "--config", DEFAULT_CFG};
    json j = run_json(args);
    json svg = picture(f, args, "m.svg", &status);
    EXPECT_EQ(status, 1) << "the default calibration browns a cold, nearly empty battery out";
    const json& cells = svg["cell_list"];
    ASSERT_EQ(cells.size(), 90u);
    ASSERT_EQ(svg["label_list"].size(), 90u);
    std::size_t browns = 0;
    for (const json& l : svg["label_list"]) {
        const json& c = cells[l["cell"].get<std::size_t>()];
        SCOPED_TRACE(c.dump());
        const json* cell = nullptr;
        for (const json& one : j["values"]["cells"])
            if (one["soc_percent"].get<double>() == std::stod(c["data-soc-percent"].get<std::string>()) &&
                one["temp_c"].get<double>() == std::stod(c["data-temp-c"].get<std::string>()))
                cell = &one;
        ASSERT_NE(cell, nullptr);
        uint64_t ua = (*cell)["current_ua"];
        char current[32];
        std::snprintf(current, sizeof current, ua % 1000 == 0 ? "%.0f mA\n" : "%.1f mA\n", static_cast<double>(ua) / 1000);
        EXPECT_EQ(l["text"].get<std::string>().rfind(current, 0), 0u) << l["text"];
        EXPECT_TRUE(has(l["text"], " mV\n")) << l["text"];
        EXPECT_GE(l["size"].get<double>(), 11.0) << "labels a person reads at a glance";
        browns += (*cell)["browns_out"].get<bool>();
    }
    EXPECT_GT(browns, 0u);
    EXPECT_EQ(paths_of(svg, "boundary").size(), 2u) << "the boundary: its halo and its line";
    EXPECT_TRUE(has(svg["text"], "the brown-out boundary")) << svg["text"];
    EXPECT_EQ(svg["marks"].size(), 0u) << "every share is known: nothing is hatched";

    // A timid calibration browns nothing out: no boundary.
    std::string timid = read_file(DEFAULT_CFG);
    std::size_t at = timid.find("\nif_flash_critical = ");
    timid.replace(at + 1, timid.find('\n', at + 1) - at - 1, "if_flash_critical = 25000");
    write_file(f / "timid.cfg", timid);
    json safe = picture(f, {"margin", "--config", f / "timid.cfg", "--t-from", "0"}, "safe.svg", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(paths_of(safe, "boundary").empty());

    // A driver whose power falls as the current rises: every share unknown, hatched.
    write_file(f / "falls.ini", "[driver_efficiency]\n0 = 2\n50 = 2\n60 = 80\n2000 = 90\n");
    json unknown = picture(f, {"margin", "--config", DEFAULT_CFG, "--battery", f / "falls.ini", "--t-from", "0"},
                           "unknown.svg");
    std::size_t hatched = 0;
    for (const json& c : unknown["cell_list"])
        hatched += pattern_over(unknown, c) != "";
    EXPECT_EQ(hatched, unknown["cell_list"].size());
    EXPECT_TRUE(has(unknown["text"], "safe current unknown")) << unknown["text"];
}

// The shot's trace starts at the battery's rest before the light, so that
// the step as the load comes on shows.
TEST(ToolPictures, TheShotTraceShowsTheRestBeforeTheLight)
{
    phone p("cold");
    folder f;
    json j = run_json({"--root", p.root(), "shot", "--duration", "200", "--battery", "default", "--svg", f / "t.svg"});
    ASSERT_TRUE(j["ok"]) << j.dump();
    json svg = svg_facts(f / "t.svg", f);
    ASSERT_EQ(svg["polylines"].size(), 1u);
    std::istringstream points(svg["polylines"][0].get<std::string>());
    std::vector<std::pair<double, double>> xy;
    for (std::string pt; points >> pt;)
        xy.push_back({std::stod(pt.substr(0, pt.find(','))), std::stod(pt.substr(pt.find(',') + 1))});
    ASSERT_GE(xy.size(), 4u);
    double light_on = -1;
    for (const json& l : svg["lines"])
        if (l["class"] == "light-on")
            light_on = std::stod(l["x1"].get<std::string>());
    ASSERT_GE(light_on, 0) << "the moment the light comes on is marked";
    EXPECT_LT(xy[0].first, light_on) << "the trace starts before the light";
    EXPECT_EQ(xy[0].second, xy[1].second) << "at rest";
    EXPECT_EQ(xy[1].first, light_on);
    EXPECT_EQ(xy[2].first, light_on) << "the step is at t = 0";
    double rest = j["values"]["battery"]["rest_mv"], first = j["values"]["battery"]["trace"][0]["v_term_mv"];
    EXPECT_GT(rest - first, 100) << "a cold cell's ohmic step is large";
    EXPECT_GT(xy[2].second, xy[1].second + 20) << "and it shows: lower voltage, lower on the picture";
    EXPECT_TRUE(has(svg["text"], "at rest ")) << svg["text"];
}
