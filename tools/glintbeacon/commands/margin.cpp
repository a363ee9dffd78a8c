// margin: is a calibration safe on a battery, and how much does it leave
// unused? Over a grid of state of charge and temperature, each cell's
// resting battery state goes into a scratch phone holding the calibration,
// the library is asked for the light's current with a real request, and
// that light is simulated on the battery model beside the largest current
// that would have been safe. Its forms are in margin_forms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <unistd.h>

#include <glintbeacon_constants.h>

#include "base/files.h"
#include "check/calibration_check.h"
#include "commands/commands.h"
#include "commands/margin_forms.h"
#include "commands/margin_spread.h"
#include "commands/options.h"
#include "phone/cell_pool.h"
#include "phone/child.h"
#include "phone/phone.h"
#include "phone/scratch.h"
#include "studies/battery_phone.h"
#include "studies/map_grid.h"

namespace {

// The safe-current search reaches the chip's ceiling of every light, so that
// a share of the safe current the chip could give is known wherever the
// search could be made.
static_assert(BATTERY_SAFE_MAX_UA >= static_cast<uint64_t>(CHIP_FLASH_MAX_UA) &&
                  BATTERY_SAFE_MAX_UA >= static_cast<uint64_t>(CHIP_TORCH_MAX_UA),
              "the search reaches the chip's ceilings");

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
    std::optional<std::string> factory;
    std::string battery = BATTERY_OPTION_DEFAULT;
    std::optional<uint16_t> duration;
    std::string mode = "flash";
    int64_t soc_min = 10, soc_max = 100, soc_step = 10;
    int64_t temp_min = -20, temp_max = 60, temp_step = 10;
    std::string csv;
    std::string svg;
    int jobs = 0;
    margin_spread_options spread; // --units, --spread, --seed
};

// A calibration or a factory file is a small text file; anything else (a
// folder, a device, a pipe, a file beyond any calibration's size) is refused
// before reading.
std::optional<std::string> read_input(const std::string& path, std::string* why)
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

// The files the study is made of, as read.
struct margin_inputs {
    std::string calibration;
    std::optional<std::string> factory;
};

// Everything the command line can get wrong, and the input files it names,
// checked before anything runs: "" and the study's conditions and the input
// files' bytes, or why not and *status (EXIT_USAGE for the command line,
// EXIT_FAILED for a file that cannot be used).
std::string check_options(const margin_options& o, margin_result& m, margin_inputs* in, int* status)
{
    *status = EXIT_USAGE;
    if (o.config.empty())
        return "--config needs a file name";
    if (o.factory && o.factory->empty())
        return "--factory needs a file name";
    if (o.soc_min > o.soc_max)
        return "--soc-from " + std::to_string(o.soc_min) + " is above --soc-to " + std::to_string(o.soc_max);
    if (o.temp_min > o.temp_max)
        return "--t-from " + std::to_string(o.temp_min) + " is above --t-to " + std::to_string(o.temp_max);
    for (const auto& [name, path] : {std::pair{"--csv", o.csv}, std::pair{"--svg", o.svg}})
        if (path == "-")
            return std::string(name) + " -: standard output holds margin's report; name a file";
    for (const auto& [name, path] : {std::pair{"--csv", o.csv}, std::pair{"--svg", o.svg}})
        for (const std::string& input : {o.config, o.battery, o.factory.value_or("")})
            if (!path.empty() && !input.empty() && file_same(path, input))
                return std::string(name) + " " + path + " is an input of the study: it would be overwritten";
    if (!o.csv.empty() && o.csv == o.svg)
        return "--csv and --svg name the same file";
    *status = EXIT_FAILED;
    // Where the files go is known before the work: a folder there is said
    // at once, not after the grid.
    for (const std::string& path : {o.csv, o.svg})
        if (!path.empty())
            if (std::string why = file_writable(path); !why.empty())
                return "cannot write " + path + ": " + why;
    if (std::string e = battery_option_load(o.battery, &m.model, &m.battery_warnings); !e.empty())
        return e;
    *status = EXIT_USAGE;
    double lo = 0, hi = 0;
    battery_temp_span(m.model, &lo, &hi);
    if (static_cast<double>(o.temp_min) < lo || static_cast<double>(o.temp_max) > hi)
        return "the battery model's temperature tables cover " + fixed_text(lo, 0) + " to " + fixed_text(hi, 0) +
               " C, and --t-from/--t-to ask for " + std::to_string(o.temp_min) + " to " + std::to_string(o.temp_max) +
               " C (give a battery file whose [r0], [r1], [r2] and [led_vf] reach further)";
    m.socs = steps(o.soc_min, o.soc_max, o.soc_step);
    m.temps = steps(o.temp_min, o.temp_max, o.temp_step);
    if (m.socs.size() * m.temps.size() > MARGIN_CELLS_MAX)
        return "the grid has " + std::to_string(m.socs.size() * m.temps.size()) + " cells, more than " +
               std::to_string(MARGIN_CELLS_MAX) + ": use larger steps or narrower ranges";
    std::string why;
    std::optional<std::string> bytes = read_input(o.config, &why);
    *status = EXIT_FAILED;
    if (!bytes)
        return "cannot read the calibration " + o.config + ": " + why;
    in->calibration = *bytes;
    if (o.factory) {
        std::optional<std::string> factory = read_input(*o.factory, &why);
        if (!factory)
            return "cannot read the factory file " + *o.factory + ": " + why;
        in->factory = *factory;
        m.factory_file = o.factory;
    }
    if (o.battery != BATTERY_OPTION_DEFAULT)
        m.battery_file = o.battery;
    m.config = o.config;
    m.mode = o.mode;
    m.l = o.mode == "torch" ? light::torch : o.mode == "redeye" ? light::redeye : light::flash;
    m.duration_ms = o.duration.value_or(m.l == light::torch ? CHIP_TORCH_MAX_MS : MARGIN_FLASH_MS);
    m.chip_ceiling_ua = static_cast<uint64_t>(m.l == light::torch ? CHIP_TORCH_MAX_UA : CHIP_FLASH_MAX_UA);
    return "";
}

// The scratch phone: the default profile with the calibration under test,
// discharging a battery of a known technology, and the factory file given or
// none. The facts the library holds for every cell are read off it in a
// child: the calibration is valid, the vf_factory in effect and where it
// comes from.
std::string base_phone(const margin_inputs& in, margin_result& m, std::string* base)
{
    std::string error;
    std::string folder = scratch_folder("margin-phone", &error);
    if (folder.empty())
        return error;
    *base = folder + "/phone";
    map_request q;
    q.mode = m.l;
    q.duration_ms = m.duration_ms;
    if (std::string e = map_phone(*base, in.calibration, in.factory, q); !e.empty())
        return e;
    json facts;
    if (!child_run(*base, [&](const library& lib) { return map_probe(lib, q, *base); }, &facts, &error)) {
        // The scratch phone's path means nothing to the caller: name the file.
        std::string scratch = *base + CALCPARAM_CONFIG_PATH;
        for (std::size_t at; (at = error.find(scratch)) != std::string::npos;)
            error.replace(at, scratch.size(), m.config);
        return m.config + ": " + error;
    }
    if (!map_facts_from(facts, &m.facts))
        return "the library's facts came back incomplete";
    return "";
}

// Each cell's resting state, as the phone publishes it; the states of the
// cells the library is asked at, and which cells those are. A cell where the
// phone's own load already holds the battery below the cutoff is off: the
// phone is not running there, so it is neither asked nor simulated.
void rest_states(margin_result& m, std::vector<phone_state>* states, std::vector<std::size_t>* asked)
{
    for (int64_t t : m.temps)
        for (int64_t s : m.socs) {
            margin_cell c;
            c.soc = static_cast<double>(s);
            c.temp = static_cast<double>(t);
            c.rest = battery_rest(m.model, c.soc, c.temp);
            c.off = !c.rest.usable || c.rest.terminal_mv < m.model.cutoff_mv;
            if (!c.off) {
                phone_state st;
                st.voltage_uv = c.rest.voltage_now_uv;
                st.current_ua = c.rest.current_now_ua;
                st.temp_tenths = c.rest.temp_tenths;
                states->push_back(st);
                asked->push_back(m.cells.size());
                c.asked = true;
            }
            m.cells.push_back(c);
        }
}

// The library's answer of a cell simulated on the model, beside the safe
// current; "" or why it cannot be.
std::string simulate(const margin_result& m, margin_cell& c)
{
    if (c.answer.a.result != 0)
        return "the availability request failed at " + margin_where(c) + " (result " +
               std::to_string(c.answer.a.result) + "): " + c.answer.error;
    // The flash timer runs the duration the current was sized for; the
    // torch stays on as long as it was asked for.
    c.duration_ms = m.l == light::torch ? m.duration_ms : c.answer.a.duration_ms;
    battery_pulse p;
    p.soc_percent = c.soc;
    p.temp_c = c.temp;
    p.duration_ms = c.duration_ms;
    p.led_current_ua = c.answer.a.current_ua;
    c.pulse = battery_simulate(m.model, p);
    if (!c.pulse.error.empty())
        return "the light cannot be simulated: " + c.pulse.error;
    c.safe = battery_safe_current(m.model, c.soc, c.temp, c.duration_ms);
    if (!c.safe.error.empty())
        return "the safe current cannot be found: " + c.safe.error;
    // The share of what the chip could safely give: a calibration cannot ask
    // for more than the chip's ceiling, however much the battery affords.
    uint64_t usable = std::min(c.safe.led_current_ua, m.chip_ceiling_ua);
    if (!c.safe.power_falls && usable > 0)
        c.ratio = static_cast<double>(c.answer.a.current_ua) / static_cast<double>(usable);
    return "";
}

// The asked cells simulated on `workers` threads. The model is only read and
// each cell is written by the one thread that took it, so the cells come out
// as a single thread makes them. "" or the first failing cell's reason, in
// the grid's order; the calling thread works too and reports the progress.
std::string simulate_all(margin_result& m, const std::vector<std::size_t>& asked,
                         const std::vector<grid_answer>& answers, int workers,
                         const std::function<void(std::size_t)>& progress)
{
    std::vector<std::string> errors(asked.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    auto work = [&](bool reports) {
        for (std::size_t i; (i = next.fetch_add(1)) < asked.size();) {
            margin_cell& c = m.cells[asked[i]];
            c.answer = answers[i];
            errors[i] = simulate(m, c);
            std::size_t n = done.fetch_add(1) + 1;
            if (reports)
                progress(n);
        }
    };
    std::vector<std::thread> threads;
    for (int k = 1; k < workers; ++k)
        threads.emplace_back(work, false);
    work(true);
    for (std::thread& t : threads)
        t.join();
    for (const std::string& e : errors)
        if (!e.empty())
            return e;
    return "";
}

// Every cell asked and simulated; "" or why the study stopped. On a
// terminal the progress of each of the two is shown once it takes a second.
std::string study(const margin_options& o, const margin_inputs& in, bool show_progress, margin_result& m)
{
    std::string base;
    if (std::string e = base_phone(in, m, &base); !e.empty())
        return e;
    std::vector<phone_state> states;
    std::vector<std::size_t> asked;
    rest_states(m, &states, &asked);
    std::vector<grid_answer> answers;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    progress_line progress{"margin", " asked", show_progress};
    bool ok = grid_ask(base, o.config, m.l, m.duration_ms, states, o.jobs, &answers, &error,
                       [&](std::size_t done, std::size_t total, double) { progress.update(done, total, seconds()); });
    if (ok) {
        progress.phase = " simulated";
        error = simulate_all(m, asked, answers, pool_workers(asked.size(), o.jobs),
                             [&](std::size_t done) { progress.update(done, asked.size(), seconds()); });
        ok = error.empty();
    }
    progress.end();
    if (!ok)
        return error;
    m.verdict = margin_verdict_of(m.cells);
    return "";
}

// The files asked for; "" or why one cannot be written.
std::string write_files(report& r, const margin_options& o, const margin_result& m)
{
    if (!o.csv.empty()) {
        if (std::string why = file_write(o.csv, margin_csv(m)); !why.empty())
            return "cannot write " + o.csv + ": " + why;
        r.values["csv"] = o.csv;
    }
    if (!o.svg.empty()) {
        if (std::string why = file_write(o.svg, margin_svg(m)); !why.empty())
            return "cannot write " + o.svg + ": " + why;
        r.values["svg"] = o.svg;
    }
    return "";
}

void margin(report& r, const margin_options& o)
{
    margin_result m;
    margin_inputs in;
    int status = EXIT_USAGE;
    if (std::string e = check_options(o, m, &in, &status); !e.empty())
        return mark_failed(r, e, status);
    for (const std::string& w : m.battery_warnings)
        note(r, "the battery file: " + w);
    production_spread spread;
    if (std::string e = margin_spread_check(o.spread, m, &spread, &status); !e.empty())
        return mark_failed(r, e, status);
    if (o.spread.units) {
        std::string base;
        if (std::string e = base_phone(in, m, &base); !e.empty())
            return mark_failed(r, e);
        return margin_spread(r, o.spread, spread, m, base, o.jobs, o.csv, o.svg);
    }
    if (std::string e = study(o, in, !r.as_json && isatty(STDERR_FILENO), m); !e.empty())
        return mark_failed(r, e);
    margin_show(r, m);
    if (std::string e = write_files(r, o, m); !e.empty())
        return mark_failed(r, e);
    const margin_verdict& v = m.verdict;
    if (v.counted == 0)
        return mark_failed(r, "nothing was judged: the phone is off at rest in " +
                                  (m.cells.size() == 1 ? std::string("the grid's one cell")
                                                       : "every one of the " + std::to_string(m.cells.size()) + " cells") +
                                  " (its own load holds the battery below the cutoff); choose a grid where it runs");
    if (v.browns > 0)
        mark_failed(r, "the calibration browns the phone out in " + std::to_string(v.browns) + " of " +
                    std::to_string(v.counted) + " cells; the worst margin is " +
                    fixed_text(m.cells[*v.worst].pulse.margin_mv) + " mV at " + margin_where(m.cells[*v.worst]));
}

} // namespace

command_run define_margin(CLI::App& cmd)
{
    auto o = std::make_shared<margin_options>();
    cmd.add_option("--config", o->config, "The calibration file under test")->type_name("FILE")->required();
    cmd.add_option_function<std::string>(
           "--factory", [o](const std::string& v) { o->factory = v; },
           "A factory forward-voltage file for the phone (default: none, so vf_factory is the calibration's)")
        ->type_name("FILE");
    cmd.add_option("--battery", o->battery, "A battery file, or 'default' for the built-in model")
        ->type_name("FILE")
        ->capture_default_str();
    add_optional_number(&cmd, "--duration", o->duration,
                        "The light's duration in ms (default: 100 for a flash, 3000 for the torch)", 1, UINT16_MAX);
    cmd.add_option("--mode", o->mode, "The light")->check(CLI::IsMember({"flash", "redeye", "torch"}))->capture_default_str();
    add_number(&cmd, "--soc-from", o->soc_min, "Lowest state of charge, %", 0, 100);
    add_number(&cmd, "--soc-to", o->soc_max, "Highest state of charge, %", 0, 100);
    add_number(&cmd, "--soc-step", o->soc_step, "State-of-charge step, %", 1, 100);
    add_number(&cmd, "--t-from", o->temp_min, "Lowest battery temperature, C", MARGIN_TEMP_MIN_C, MARGIN_TEMP_MAX_C);
    add_number(&cmd, "--t-to", o->temp_max, "Highest battery temperature, C", MARGIN_TEMP_MIN_C, MARGIN_TEMP_MAX_C);
    add_number(&cmd, "--t-step", o->temp_step, "Temperature step, C", 1, MARGIN_TEMP_MAX_C - MARGIN_TEMP_MIN_C);
    cmd.add_option("--csv", o->csv, "Write every cell to this CSV file")->type_name("FILE");
    cmd.add_option("--svg", o->svg, "Draw the heat map into this SVG file")->type_name("FILE");
    add_number(&cmd, "--jobs", o->jobs, POOL_JOBS_HELP, 0, POOL_JOBS_MAX);
    margin_spread_add_options(cmd, o->spread);
    // The library runs in workers, each on a scratch phone.
    return [o](report& r, const session&) { margin(r, *o); };
}
