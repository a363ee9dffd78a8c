// margin: is a calibration safe on a battery, and how much does it leave
// unused? Over a grid of state of charge and temperature, each cell's
// resting battery state goes into a scratch phone holding the calibration,
// the library is asked for the light's current with a real request, and
// that light is simulated on the battery model beside the largest current
// that would have been safe.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <glintbeacon_constants.h>

#include "phone/availability.h"
#include "model/battery_model.h"
#include "analysis/battery_phone.h"
#include "check/calibration_check.h"
#include "phone/cell_pool.h"
#include "cli/command.h"
#include "base/files.h"
#include "render/heat_svg.h"
#include "analysis/margin_grid.h"
#include "cli/numbers.h"
#include "phone/phone.h"
#include "phone/scratch.h"

namespace {

// Grid bounds: the temperatures a phone's battery reports, and a bounded
// number of cells (each is one request and some fifteen simulations).
constexpr int64_t MARGIN_TEMP_MIN_C = -40;
constexpr int64_t MARGIN_TEMP_MAX_C = 100;
constexpr std::size_t MARGIN_CELLS_MAX = 2500;
// The light's length when none is given: a flash, and the longest torch the
// library sizes a current for.
constexpr uint16_t MARGIN_FLASH_MS = 100;

struct margin_options {
    std::string config;
    std::string battery = BATTERY_OPTION_DEFAULT;
    std::optional<uint16_t> duration;
    std::string mode = "flash";
    int64_t soc_min = 10, soc_max = 100, soc_step = 10;
    int64_t temp_min = -20, temp_max = 60, temp_step = 10;
    std::string csv;
    std::string svg;
    int jobs = 0;
};

struct cell {
    double soc = 0;
    double temp = 0;
    battery_rest_state rest;
    bool off = false;          // the phone's own load holds the battery below the cutoff: it is not running
    bool asked = false;
    grid_answer answer;
    double duration_ms = 0;    // the light simulated
    battery_pulse_result pulse;
    battery_safe_result safe;
    std::optional<double> ratio; // the library's current over the safe one
};

// A calibration is a small text file; anything else (a folder, a device, a
// pipe, a file beyond any calibration's size) is refused before reading.
std::optional<std::string> read_calibration(const std::string& path, std::string* why)
{
    file_read_result f = file_read(path, CALIBRATION_FILE_MAX);
    switch (f.problem) {
    case file_problem::none: return std::move(f.bytes);
    case file_problem::cannot_open:
    case file_problem::link:
    case file_problem::cannot_stat:
    case file_problem::cannot_read: *why = std::strerror(f.error); break;
    case file_problem::folder: *why = "it is a folder"; break;
    case file_problem::not_regular: *why = "it is not a regular file"; break;
    case file_problem::too_large: *why = "it is larger than a calibration can be"; break;
    }
    return std::nullopt;
}

std::vector<int64_t> steps(int64_t from, int64_t to, int64_t step)
{
    std::vector<int64_t> out;
    for (int64_t v = from; v <= to; v += step)
        out.push_back(v);
    if (out.back() != to)
        out.push_back(to);
    return out;
}

std::string base_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The span of temperatures every temperature table of the model covers.
void model_temps(const battery_model& m, double* lo, double* hi)
{
    *lo = std::max({m.r0.front().temp_c, m.r1.front().temp_c, m.led_vf.temps_c.front()});
    *hi = std::min({m.r0.back().temp_c, m.r1.back().temp_c, m.led_vf.temps_c.back()});
    if (!m.r2.empty()) {
        *lo = std::max(*lo, m.r2.front().temp_c);
        *hi = std::min(*hi, m.r2.back().temp_c);
    }
}

// One grid of the cells for people: hottest row first.
void grid_lines(report& r, const std::string& title, const std::vector<int64_t>& socs,
                const std::vector<int64_t>& temps, const std::vector<cell>& cells,
                const std::function<std::string(const cell&)>& text)
{
    r.lines.push_back(title);
    std::string head = "   C \\ SoC %";
    for (int64_t s : socs)
        head += pad_left(std::to_string(s), 9);
    add_table_line(r, head);
    for (std::size_t ti = temps.size(); ti-- > 0;) {
        std::string line = pad_left(std::to_string(temps[ti]), 8) + "    ";
        for (std::size_t si = 0; si < socs.size(); ++si)
            line += pad_left(text(cells[ti * socs.size() + si]), 9);
        add_table_line(r, line);
    }
}

std::string mark(const cell& c)
{
    return c.off ? "" : c.pulse.browns_out ? "!" : " ";
}

// Blue for the share of the safe current left unused, red for a brown-out.
std::string cell_fill(const cell& c)
{
    if (c.off)
        return "#bdbdbd";
    if (c.pulse.browns_out) {
        if (!c.ratio)
            return "#67001f";
        return heat_mix("#f4a582", "#b2182b", *c.ratio - 1);
    }
    double unused = c.ratio ? 1 - std::min(*c.ratio, 1.0) : 1;
    return unused < 0.5 ? heat_mix("#f7f7f7", "#92c5de", unused / 0.5)
                        : heat_mix("#92c5de", "#2166ac", (unused - 0.5) / 0.5);
}

std::string ratio_text(const cell& c, const char* at_most)
{
    if (!c.ratio)
        return "-";
    return (c.safe.at_limit ? std::string(at_most) : "") + fixed_text(*c.ratio * 100, 0) + " %";
}

std::string picture(const margin_options& o, const battery_model& model, const std::vector<int64_t>& socs,
                    const std::vector<int64_t>& temps, const std::vector<cell>& cells, const std::string& light_text,
                    const std::string& verdict)
{
    // Rows are temperatures, hottest first; cell i of the picture is the
    // cell at its row's temperature and its column's state of charge.
    const std::size_t nc = socs.size(), nr = temps.size();
    auto at = [&](std::size_t i) -> const cell& { return cells[(nr - 1 - i / nc) * nc + i % nc]; };
    heat_map m;
    m.title = {"margin: " + base_name(o.config) + " on " + model.name,
               light_text + "; cutoff " + fixed_text(model.cutoff_mv, 0) + " mV; phone load " +
                   fixed_text(model.system_load_ma, 0) + " mA",
               verdict};
    m.x_title = "state of charge (%)";
    m.y_title = "battery temperature (C)";
    for (int64_t s : socs)
        m.columns.push_back(std::to_string(s));
    for (std::size_t ti = nr; ti-- > 0;)
        m.rows.push_back(std::to_string(temps[ti]));
    for (std::size_t i = 0; i < nc * nr; ++i) {
        const cell& c = at(i);
        m.labels.push_back(c.off ? "off" : fixed_text(c.pulse.margin_mv, 0) + " mV\n" + ratio_text(c, "\u2264"));
    }
    m.cell_fill = [&](std::size_t i) { return cell_fill(at(i)); };
    // A cell whose safe current is beyond the search leaves at least the
    // headroom its colour shows, maybe more: it is hatched.
    m.patterns.push_back({"beyond", heat_pattern_style::hatch,
                          "safe current beyond the " + fixed_text(static_cast<double>(BATTERY_SAFE_MAX_UA) / 1000, 0) +
                              " mA searched: at least this much is left unused"});
    for (std::size_t i = 0; i < nc * nr; ++i)
        m.marks.push_back(!at(i).off && at(i).safe.at_limit ? 1 : 0);
    m.cell_attributes = [&](std::size_t i) {
        const cell& c = at(i);
        return " data-soc-percent=\"" + fixed_text(c.soc, 0) + "\" data-temp-c=\"" + fixed_text(c.temp, 0) +
               "\" data-state=\"" + (c.off ? "off" : c.pulse.browns_out ? "browns_out" : "safe") + "\"";
    };
    m.cell_tooltip = [&](std::size_t i) {
        const cell& c = at(i);
        std::string where = "SoC " + fixed_text(c.soc, 0) + " %, " + fixed_text(c.temp, 0) + " C";
        if (c.off)
            return where + ": the phone's own load holds the battery below the cutoff";
        return where + ": library " + fixed_text(static_cast<double>(c.answer.a.current_ua) / 1000) + " mA, safe " +
               fixed_text(static_cast<double>(c.safe.led_current_ua) / 1000) + " mA, V_min " + fixed_text(c.pulse.v_min_mv) +
               " mV" + (c.pulse.browns_out ? ": browns out" : "");
    };
    m.swatch_title = "library current / safe current: blue leaves headroom unused, red browns out";
    for (double ratio : {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0}) {
        cell c;
        c.ratio = ratio;
        c.pulse.browns_out = ratio > 1;
        m.swatches.push_back({cell_fill(c), fixed_text(ratio * 100, 0) + " %"});
    }
    m.swatches.push_back({"#bdbdbd", "off"});
    return heat_svg(m);
}

std::string csv_text(const std::vector<cell>& cells)
{
    std::string out = "soc_percent,temp_c,voltage_now_uv,current_now_ua,temp_tenths,phone_off,result,current_ua,"
                      "source,duration_ms,v_min_mv,t_min_ms,margin_mv,collapsed,browns_out,safe_ua,safe_at_limit,ratio\n";
    for (const cell& c : cells) {
        char line[512];
        std::snprintf(line, sizeof line, "%g,%g,%lld,%lld,%lld,%d,%lld,%llu,%s,%g,%.1f,%.1f,%.1f,%d,%d,%llu,%d,%s\n",
                      c.soc, c.temp, c.rest.voltage_now_uv, c.rest.current_now_ua, c.rest.temp_tenths, c.off ? 1 : 0,
                      static_cast<long long>(c.answer.a.result), static_cast<unsigned long long>(c.answer.a.current_ua),
                      c.asked ? source_kind(c.answer.a.source) : "", c.duration_ms, c.pulse.v_min_mv, c.pulse.t_min_ms,
                      c.pulse.margin_mv, c.pulse.collapsed ? 1 : 0, c.pulse.browns_out ? 1 : 0,
                      static_cast<unsigned long long>(c.safe.led_current_ua), c.safe.at_limit ? 1 : 0,
                      c.ratio ? fixed_text(*c.ratio, 3).c_str() : "");
        out += line;
    }
    return out;
}

void margin(report& r, const margin_options& o)
{
    // Everything is checked before anything runs.
    if (o.soc_min > o.soc_max)
        return fail(r, "--soc-from " + std::to_string(o.soc_min) + " is above --soc-to " + std::to_string(o.soc_max),
                    EXIT_USAGE);
    if (o.temp_min > o.temp_max)
        return fail(r, "--t-from " + std::to_string(o.temp_min) + " is above --t-to " +
                           std::to_string(o.temp_max), EXIT_USAGE);
    battery_model model;
    if (std::string e = battery_option_load(o.battery, &model); !e.empty())
        return fail(r, e, EXIT_USAGE);
    double lo = 0, hi = 0;
    model_temps(model, &lo, &hi);
    if (static_cast<double>(o.temp_min) < lo || static_cast<double>(o.temp_max) > hi)
        return fail(r, "the battery model's temperature tables cover " + fixed_text(lo, 0) + " to " + fixed_text(hi, 0) +
                           " C, and --t-from/--t-to ask for " + std::to_string(o.temp_min) + " to " +
                           std::to_string(o.temp_max) + " C (give a battery file whose [r0], [r1], [r2] and [led_vf] "
                           "reach further)", EXIT_USAGE);
    std::vector<int64_t> socs = steps(o.soc_min, o.soc_max, o.soc_step);
    std::vector<int64_t> temps = steps(o.temp_min, o.temp_max, o.temp_step);
    if (socs.size() * temps.size() > MARGIN_CELLS_MAX)
        return fail(r, "the grid has " + std::to_string(socs.size() * temps.size()) + " cells, more than " +
                           std::to_string(MARGIN_CELLS_MAX) + ": use larger steps or narrower ranges", EXIT_USAGE);
    std::string why;
    std::optional<std::string> calibration = read_calibration(o.config, &why);
    if (!calibration)
        return fail(r, "cannot read the calibration " + o.config + ": " + why, EXIT_USAGE);
    light l = o.mode == "torch" ? light::torch : o.mode == "redeye" ? light::redeye : light::flash;
    uint16_t duration = o.duration.value_or(l == light::torch ? CHIP_TORCH_MAX_MS : MARGIN_FLASH_MS);

    // The scratch phone: the default profile with the calibration under test.
    std::string error;
    std::string folder = scratch_folder("margin-phone", &error);
    if (folder.empty())
        return fail(r, error);
    std::string base = folder + "/phone";
    if (std::string e = phone_create(base, "default", false, {}); !e.empty())
        return fail(r, e);
    if (std::string e = phone_write(base, CALCPARAM_CONFIG_PATH, *calibration); !e.empty())
        return fail(r, e);

    // Each cell's resting state, as the phone publishes it.
    std::vector<cell> cells;
    std::vector<phone_state> states;
    std::vector<std::size_t> asked;
    for (int64_t t : temps)
        for (int64_t s : socs) {
            cell c;
            c.soc = static_cast<double>(s);
            c.temp = static_cast<double>(t);
            c.rest = battery_rest(model, c.soc, c.temp);
            c.off = !c.rest.usable || c.rest.terminal_mv < model.cutoff_mv;
            if (c.rest.usable) {
                phone_state st;
                st.voltage_uv = c.rest.voltage_now_uv;
                st.current_ua = c.rest.current_now_ua;
                st.temp_tenths = c.rest.temp_tenths;
                states.push_back(st);
                asked.push_back(cells.size());
                c.asked = true;
            }
            cells.push_back(c);
        }

    std::vector<grid_answer> answers;
    if (!grid_ask(base, o.config, l, duration, states, o.jobs, &answers, &error))
        return fail(r, error);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        cell& c = cells[asked[i]];
        c.answer = answers[i];
        if (c.answer.a.result != 0)
            return fail(r, "the availability request failed at SoC " + fixed_text(c.soc, 0) + " %, " + fixed_text(c.temp, 0) +
                               " C (result " + std::to_string(c.answer.a.result) + "): " + c.answer.error);
        // The flash timer runs the duration the current was sized for; the
        // torch stays on as long as it was asked for.
        c.duration_ms = l == light::torch ? duration : c.answer.a.duration_ms;
        battery_pulse p;
        p.soc_percent = c.soc;
        p.temp_c = c.temp;
        p.duration_ms = c.duration_ms;
        p.led_current_ua = c.answer.a.current_ua;
        c.pulse = battery_simulate(model, p);
        if (!c.pulse.error.empty())
            return fail(r, "the light cannot be simulated: " + c.pulse.error);
        c.safe = battery_safe_current(model, c.soc, c.temp, c.duration_ms);
        if (!c.safe.error.empty())
            return fail(r, "the safe current cannot be found: " + c.safe.error);
        if (c.safe.led_current_ua > 0)
            c.ratio = static_cast<double>(c.answer.a.current_ua) / static_cast<double>(c.safe.led_current_ua);
    }

    // The verdict.
    std::size_t browns = 0, off = 0, counted = 0;
    const cell* worst = nullptr;
    const cell* most = nullptr;
    const cell* least = nullptr;
    for (const cell& c : cells) {
        if (c.off) {
            ++off;
            continue;
        }
        ++counted;
        if (c.pulse.browns_out)
            ++browns;
        if (worst == nullptr || c.pulse.margin_mv < worst->pulse.margin_mv)
            worst = &c;
        // Where the safe current is beyond the search, the ratio is only an
        // upper bound: the most used cell is an exact one when there is one.
        bool better = most == nullptr || (most->safe.at_limit && !c.safe.at_limit) ||
                      (most->safe.at_limit == c.safe.at_limit && *c.ratio > *most->ratio);
        if (c.ratio && better)
            most = &c;
        if (c.ratio && (least == nullptr || *c.ratio < *least->ratio))
            least = &c;
    }
    std::string light_text = std::string(l == light::torch ? "torch" : l == light::redeye ? "flash with red-eye reduction" : "flash") +
                             " " + std::to_string(duration) + " ms";
    auto cells_text = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " cell" : " cells"); };
    std::string verdict = browns == 0 ? (counted == 1 ? "safe in its " : "safe in all ") + cells_text(counted)
                                      : "browns out in " + std::to_string(browns) + " of " + cells_text(counted);
    if (off > 0)
        verdict += " (" + std::to_string(off) + " more: the phone is off at rest)";
    auto where = [](const cell& c) { return "SoC " + fixed_text(c.soc, 0) + " %, " + fixed_text(c.temp, 0) + " C"; };

    // Values.
    json jc = json::array();
    for (const cell& c : cells) {
        json one = {{"soc_percent", c.soc},
                    {"temp_c", c.temp},
                    {"voltage_now_uv", c.rest.voltage_now_uv},
                    {"current_now_ua", c.rest.current_now_ua},
                    {"temp_tenths", c.rest.temp_tenths},
                    {"phone_off", c.off}};
        if (c.asked) {
            one["current_ua"] = c.answer.a.current_ua;
            one["source"] = source_kind(c.answer.a.source);
            one["duration_ms"] = c.duration_ms;
            one["v_min_mv"] = battery_round(c.pulse.v_min_mv);
            one["t_min_ms"] = battery_round(c.pulse.t_min_ms);
            one["margin_mv"] = battery_round(c.pulse.margin_mv);
            one["collapsed"] = c.pulse.collapsed;
            one["browns_out"] = c.pulse.browns_out;
            one["safe_ua"] = c.safe.led_current_ua;
            one["safe_at_limit"] = c.safe.at_limit;
            one["safe_none"] = c.safe.none;
            one["ratio"] = c.ratio ? json(std::round(*c.ratio * 1000) / 1000) : json(nullptr);
        }
        jc.push_back(std::move(one));
    }
    r.values["config"] = o.config;
    r.values["battery"] = model.name;
    r.values["cutoff_mv"] = model.cutoff_mv;
    r.values["system_load_ma"] = model.system_load_ma;
    r.values["mode"] = o.mode;
    r.values["duration_asked_ms"] = duration;
    r.values["grid"] = {{"soc_percent", socs}, {"temp_c", temps}};
    r.values["cells"] = std::move(jc);
    r.values["summary"] = {
        {"cells", cells.size()},
        {"counted", counted},
        {"browns_out", browns},
        {"phone_off", off},
        {"worst_margin_mv", worst != nullptr ? json(battery_round(worst->pulse.margin_mv)) : json(nullptr)},
        {"ratio_max", most != nullptr ? json(std::round(*most->ratio * 1000) / 1000) : json(nullptr)},
        {"ratio_min", least != nullptr ? json(std::round(*least->ratio * 1000) / 1000) : json(nullptr)}};

    // For people.
    add_row(r, "calibration", o.config);
    add_row(r, "battery", model.name + " (cutoff " + fixed_text(model.cutoff_mv, 0) + " mV, phone load " +
                              fixed_text(model.system_load_ma, 0) + " mA)");
    add_row(r, "light", light_text);
    add_row(r, "grid", "SoC " + std::to_string(socs.front()) + " to " + std::to_string(socs.back()) + " %, " +
                           std::to_string(temps.front()) + " to " + std::to_string(temps.back()) + " C: " +
                           cells_text(cells.size()));
    add_row(r, "verdict", verdict);
    if (worst != nullptr)
        add_row(r, "worst margin", fixed_text(worst->pulse.margin_mv) + " mV at " + where(*worst) + ": library " +
                                       fixed_text(static_cast<double>(worst->answer.a.current_ua) / 1000) + " mA, safe " +
                                       fixed_text(static_cast<double>(worst->safe.led_current_ua) / 1000) + " mA");
    if (most != nullptr)
        add_row(r, "most used", ratio_text(*most, "<=") + " of the safe current at " + where(*most));
    if (least != nullptr)
        add_row(r, "least used", ratio_text(*least, "<=") + " of the safe current at " + where(*least));
    grid_lines(r, "library current (mA); ! browns out, off: the phone is off at rest", socs, temps, cells,
               [](const cell& c) { return c.off ? "off" : fixed_text(static_cast<double>(c.answer.a.current_ua) / 1000) + mark(c); });
    grid_lines(r, "margin to the cutoff (mV)", socs, temps, cells,
               [](const cell& c) { return c.off ? "off" : fixed_text(c.pulse.margin_mv, 0) + mark(c); });
    grid_lines(r, "library current / safe current (%); <= where the safe current is at least the 2 A searched", socs,
               temps, cells, [](const cell& c) { return c.off ? "off" : ratio_text(c, "<=") + mark(c); });
    bool at_limit = false;
    for (const cell& c : cells)
        at_limit = at_limit || (!c.off && c.safe.at_limit);
    if (at_limit)
        note(r, "where the safe current reaches the " + std::to_string(BATTERY_SAFE_MAX_UA) +
                    " uA searched, the ratio is an upper bound");
    note(r, "the margin is the battery model's answer, to be confirmed on hardware");

    if (!o.csv.empty()) {
        if (std::string why = file_write(o.csv, csv_text(cells)); !why.empty())
            return fail(r, "cannot write " + o.csv + ": " + why);
        r.values["csv"] = o.csv;
    }
    if (!o.svg.empty()) {
        std::string svg = picture(o, model, socs, temps, cells, light_text, verdict);
        if (std::string why = file_write(o.svg, svg); !why.empty())
            return fail(r, "cannot write " + o.svg + ": " + why);
        r.values["svg"] = o.svg;
    }
    if (browns > 0)
        fail(r, "the calibration browns the phone out in " + std::to_string(browns) + " of " + std::to_string(counted) +
                    " cells; the worst margin is " + fixed_text(worst->pulse.margin_mv) + " mV at " + where(*worst));
}

} // namespace

void add_margin_command(CLI::App& app, invocation& inv, const session&)
{
    auto o = std::make_shared<margin_options>();
    CLI::App* cmd = add_command(app, "margin",
                                "Whether a calibration keeps the phone above its cutoff over a grid of state of "
                                "charge and temperature, on a battery model, and how much it leaves unused");
    cmd->add_option("--config", o->config, "The calibration file under test")->type_name("FILE")->required();
    cmd->add_option("--battery", o->battery, "A battery file, or 'default' for the built-in model")
        ->type_name("FILE")
        ->capture_default_str();
    add_optional_number(cmd, "--duration", o->duration,
                        "The light's duration in ms (default: 100 for a flash, 3000 for the torch)", 1, UINT16_MAX);
    cmd->add_option("--mode", o->mode, "The light")->check(CLI::IsMember({"flash", "redeye", "torch"}))->capture_default_str();
    add_number(cmd, "--soc-from", o->soc_min, "Lowest state of charge, %", 0, 100);
    add_number(cmd, "--soc-to", o->soc_max, "Highest state of charge, %", 0, 100);
    add_number(cmd, "--soc-step", o->soc_step, "State-of-charge step, %", 1, 100);
    add_number(cmd, "--t-from", o->temp_min, "Lowest battery temperature, C", MARGIN_TEMP_MIN_C, MARGIN_TEMP_MAX_C);
    add_number(cmd, "--t-to", o->temp_max, "Highest battery temperature, C", MARGIN_TEMP_MIN_C, MARGIN_TEMP_MAX_C);
    add_number(cmd, "--t-step", o->temp_step, "Temperature step, C", 1, MARGIN_TEMP_MAX_C - MARGIN_TEMP_MIN_C);
    cmd->add_option("--csv", o->csv, "Write every cell to this CSV file")->type_name("FILE");
    cmd->add_option("--svg", o->svg, "Draw the heat map into this SVG file")->type_name("FILE");
    add_number(cmd, "--jobs", o->jobs, POOL_JOBS_HELP, 0, POOL_JOBS_MAX);
    // The library runs in workers, each on a scratch phone.
    choose(inv, cmd, runs_on::tool, [o](report& r) { margin(r, *o); });
}
