// map: the available current over a grid of battery voltage and
// temperature, from real availability requests of a fresh library on
// scratch phones that carry the calibration exactly as given.
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <glintbeacon_constants.h>

#include "phone/cell_pool.h"
#include "phone/child.h"
#include "commands/commands.h"
#include "base/files.h"
#include "studies/map_grid.h"
#include "commands/map_forms.h"
#include "commands/options.h"
#include "phone/scratch.h"

namespace {

// A calibration or factory file is small; anything larger is not one.
constexpr std::size_t INPUT_FILE_MAX = 1 << 20;
// --json prints every cell; a larger grid goes to --csv.
constexpr std::size_t JSON_CELLS_MAX = 150000;
// In microamperes, so 20 A; --battery-current-ua is held to this size in either direction.
constexpr int64_t BATTERY_CURRENT_MAX_UA = 20000000;
constexpr int64_t SCALE_MAX_MA = 2000;

// Filled while the command line is parsed and read once the command runs. A *_given flag tells an
// option given with an empty name, which check_options refuses, from one not given at all.
struct map_options {
    std::string config;
    std::string compare;
    std::string factory;
    std::string svg;
    std::string csv;
    bool compare_given = false, factory_given = false, svg_given = false, csv_given = false;
    std::string mode = "flash";
    uint16_t duration = 100;
    int64_t v_from = 3300, v_to = 4400, v_step = 100;
    int64_t t_from = -20, t_to = 60, t_step = 10;
    // Negative is current out of the battery, so the default is a 150 mA drain.
    int64_t battery_current_ua = -150000;
    bool charging = false;
    std::string technology = "Li-ion";
    int jobs = 0;
    // Both set or both empty once check_options has passed; empty leaves the picture's scale to
    // the heat map.
    std::optional<int64_t> scale_min, scale_max;
};

// The bytes of a file given on the command line: a regular file of a
// calibration's size. "" and the content, or the reason.
std::string read_input(const std::string& path, std::string* content)
{
    // The size limit goes into the read itself, so a file above 1048576 bytes comes back as
    // too_large, not as content to be measured here.
    file_read_result f = file_read(path, INPUT_FILE_MAX);
    std::string why;
    // Only the first case fills *content; the others leave it as it was and fall through to the
    // message below. The four that share strerror are those where f.error holds the system's
    // reason.
    switch (f.problem) {
    case file_problem::none: *content = std::move(f.bytes); return "";
    case file_problem::cannot_open:
    case file_problem::link:
    case file_problem::cannot_stat:
    case file_problem::cannot_read: why = std::strerror(f.error); break;
    case file_problem::folder: why = "it is a folder"; break;
    case file_problem::not_regular: why = "it is not a regular file"; break;
    case file_problem::too_large:
        why = "it is larger than " + std::to_string(INPUT_FILE_MAX) + " bytes, more than such a file can be";
        break;
    }
    return "cannot read " + printable(path) + ": " + why;
}

// Writes a whole output file.
std::string write_output(const std::string& path, const std::string& content)
{
    std::string why = file_write(path, content);
    return why.empty() ? "" : "cannot write " + printable(path) + ": " + why;
}

// Everything the command line can get wrong, before anything runs.
std::string check_options(const map_options& o, bool json, map_grid* grid)
{
    // Also builds the grid that the rest of the command uses, so it comes first: the cell limit
    // below needs its size, and the later stages take it from the caller's map_result.
    std::string e = map_grid_make({o.v_from, o.v_to, o.v_step}, {o.t_from, o.t_to, o.t_step}, grid);
    if (!e.empty())
        return e;
    if (json && grid->cells() > JSON_CELLS_MAX)
        return "--json prints at most " + std::to_string(JSON_CELLS_MAX) + " cells and this grid has " +
               std::to_string(grid->cells()) + ": write it with --csv FILE";
    // The flag is tested, not the text, so that --svg with an empty name is an error while no
    // --svg is fine. A lone dash is refused because the report itself goes to standard output.
    for (const auto& [given, name, path] : {std::tuple{o.svg_given, "--svg", o.svg}, std::tuple{o.csv_given, "--csv", o.csv},
                                            std::tuple{o.compare_given, "--compare", o.compare},
                                            std::tuple{o.factory_given, "--factory", o.factory}})
        if (given && path.empty())
            return std::string(name) + " needs a file name";
        else if (given && path == "-")
            return std::string(name) + " -: standard output holds the map's report; name a file";
    if (o.config.empty())
        return "--config needs a file name";
    if (o.svg_given && o.csv_given && o.svg == o.csv)
        return "--svg and --csv name the same file";
    // Each output is held against each input by file_same. An empty input is an option that was
    // not given and is skipped.
    for (const auto& [given, name, path] : {std::tuple{o.svg_given, "--svg", o.svg}, std::tuple{o.csv_given, "--csv", o.csv}})
        for (const std::string& input : {o.config, o.compare, o.factory})
            if (given && !input.empty() && file_same(path, input))
                return std::string(name) + " " + printable(path) + " is an input of the map: it would be overwritten";
    if (o.technology.empty())
        return "--technology needs a word (the battery's technology file holds one)";
    // Read as unsigned char so that the bytes of a UTF-8 word, 0x80 and above, pass. As a signed
    // char they would be negative, fall below 0x20 and be refused as control characters.
    for (unsigned char c : o.technology)
        if (c < 0x20 || c == 0x7f)
            return "--technology must be one line of printable text";
    // Comes before the other scale checks: once both or neither are known to be set, testing
    // scale_min alone is enough to read *scale_max.
    if (o.scale_min.has_value() != o.scale_max.has_value())
        return "a fixed scale needs both --scale-min and --scale-max";
    if (o.scale_min && *o.scale_min >= *o.scale_max)
        return "--scale-min must be below --scale-max";
    // Zero must lie strictly inside the scale of a difference: -50 to 50 passes, 0 to 50 does not.
    // A map of currents may start at 0, so the next check refuses only a negative minimum.
    if (o.scale_min && o.compare_given && (*o.scale_min >= 0 || *o.scale_max <= 0))
        return "the scale of a difference runs from below 0 to above 0: --scale-min must be negative and --scale-max "
               "positive";
    if (o.scale_min && !o.compare_given && *o.scale_min < 0)
        return "--scale-min must be 0 mA or more for a map of currents";
    return "";
}

// The calibration's scratch phone and its facts. false and the reason
// when the calibration is not valid or the library fails.
bool prepare_side(const std::string& dir, const std::string& file, const std::string& content,
                  const std::optional<std::string>& factory, const map_request& q, map_side* side, std::string* error)
{
    // The steps below share e as their stop signal: each runs only while it is empty, so the first
    // failure is the one reported. On false, *side may be partly filled and must not be used.
    side->file = file;
    std::string e = map_phone(dir, content, factory, q);
    json facts;
    if (e.empty() && !child_run(dir, [&](const library& lib) { return map_probe(lib, q, dir); }, &facts, &e)) {
        // The scratch phone's path means nothing to the caller: name the file.
        std::string scratch = dir + CALCPARAM_CONFIG_PATH;
        // Searches again from the start after each replacement, until no mention of the scratch
        // path is left. The file's name is put in front only afterwards.
        for (std::size_t at; (at = e.find(scratch)) != std::string::npos;)
            e.replace(at, scratch.size(), printable(file));
        e = printable(file) + ": " + e;
    }
    if (e.empty() && !map_facts_from(facts, &side->facts))
        e = "the library's facts came back incomplete";
    if (!e.empty()) {
        *error = e;
        return false;
    }
    return true;
}

// The map's request and scale from the options.
void set_request(const map_options& o, map_result& m)
{
    // Any word but torch and redeye becomes flash; the option's own check has already limited the
    // word to the three.
    m.q.mode = o.mode == "torch" ? light::torch : o.mode == "redeye" ? light::redeye : light::flash;
    m.q.duration_ms = o.duration;
    m.q.battery_current_ua = o.battery_current_ua;
    m.q.charging = o.charging;
    m.q.technology = o.technology;
    m.scale_min_ma = o.scale_min;
    m.scale_max_ma = o.scale_max;
    // Left unset without --factory, which the output forms show as no factory file.
    if (o.factory_given)
        m.factory_file = o.factory;
}

// The bytes of the files the map is made of.
struct map_inputs {
    // other stays empty unless --compare was given. factory is optional because an empty factory
    // file is still a file to put on the phone, which is not the same as none.
    std::string calibration, other;
    std::optional<std::string> factory;
};

// Reads the calibration, then the compared one, then the factory file, and stops at the first that
// fails. Returns "" or the reason; after a reason the contents of *in are not to be used.
std::string read_inputs(const map_options& o, map_inputs* in)
{
    std::string e = read_input(o.config, &in->calibration);
    if (e.empty() && o.compare_given)
        e = read_input(o.compare, &in->other);
    if (e.empty() && o.factory_given) {
        std::string factory;
        e = read_input(o.factory, &factory);
        in->factory = factory;
    }
    // Where the files go is known before the work: a folder there is said
    // at once, not after the grid.
    for (const auto& [given, path] : {std::pair{o.svg_given, o.svg}, std::pair{o.csv_given, o.csv}})
        if (e.empty() && given)
            if (std::string why = file_writable(path); !why.empty())
                e = "cannot write " + printable(path) + ": " + why;
    return e;
}

// Where one calibration's map is worked out, and how far the whole map is.
struct map_run {
    // Both are references, so the options and inputs must outlive the run; map keeps the inputs in
    // a local declared before it.
    const map_options& o;
    const map_inputs& in;
    std::string scratch;
    int workers = 1;
    progress_line progress;
};

// One calibration's cells, from its scratch phone and the workers' copies
// of it; "" or why not, naming the file.
std::string map_side_run(map_run& run, const map_result& m, const std::string& name, const std::string& file,
                         const std::string& content, map_side* side)
{
    std::string e;
    // The name, "first" or "second", keeps the two sides' phones and worker folders apart, and
    // below it also decides where the progress count starts.
    std::string dir = run.scratch + "/" + name;
    if (!prepare_side(dir, file, content, run.in.factory, m.q, side, &e))
        return e;
    // The probe's facts must be there before any worker starts, since each worker is handed them.
    // These locals are captured by reference in the job's body, so they have to live until
    // pool_run has returned.
    const map_facts facts = side->facts;
    const map_grid& grid = m.grid;
    const map_request& q = m.q;
    json cells;
    // Progress runs over both maps as one count. With 100 cells and --compare, the first side
    // reports 0 to 100 of 200 and the second starts at 100.
    std::size_t before = name == "second" ? grid.cells() : 0;
    std::size_t total = grid.cells() * (run.o.compare_given ? 2 : 1);
    pool_job job;
    job.base_phone = dir;
    job.folder = run.scratch + "/" + name + "-workers";
    job.cells = grid.cells();
    job.workers = run.workers;
    job.body = [&](const library& lib, const pool_span& span) { return map_worker(lib, span, grid, q, facts); };
    // The pool's own total is ignored, as it covers one side only; total above covers the whole
    // map.
    job.progress = [&](std::size_t done, std::size_t, double seconds) {
        run.progress.update(before + done, total, seconds);
    };
    bool ok = pool_run(job, &cells, &e);
    // A pool that succeeded can still hand back cells that do not parse, so this turns ok to false
    // and the message below gets its reason.
    if (ok && !map_cells_from(cells, &side->cells)) {
        e = "the workers' cells came back incomplete";
        ok = false;
    }
    return ok ? "" : printable(file) + ": " + e;
}

// Both calibrations' cells; "" or why not.
std::string map_sides(map_run& run, map_result& m)
{
    // The second side runs only if the first succeeded, so a bad first calibration is reported
    // without working through the other grid.
    std::string e = map_side_run(run, m, "first", run.o.config, run.in.calibration, &m.base);
    if (e.empty() && run.o.compare_given) {
        // Must be set before the run, which fills it in place. From here on a set m.other is also
        // what makes every output form treat the map as a comparison.
        m.other.emplace();
        e = map_side_run(run, m, "second", run.o.compare, run.in.other, &*m.other);
    }
    // Reached after a failure as well, so the progress line is finished before the error is
    // reported.
    run.progress.end();
    return e;
}

// The map in the form asked for, the library's load lines, and the files.
void show(report& r, const map_options& o, const map_result& m)
{
    // The first calibration's lines come before the second's, with nothing between them.
    r.log = m.base.facts.load_log;
    if (m.other)
        r.log.insert(r.log.end(), m.other->facts.load_log.begin(), m.other->facts.load_log.end());
    if (r.as_json)
        map_values(r, m);
    else
        map_text(r, m);
    if (o.factory_given && !m.base.facts.vf_from_factory)
        note(r, "the library did not take the factory file " + printable(o.factory) +
                    (m.base.facts.factory_problem.empty() ? "" : ": " + m.base.facts.factory_problem));
    std::string e;
    // The comma assigns the result to e and then tests it, and nothing is written when the option
    // was not given. The report is already filled by now; a failed CSV marks it failed and returns
    // before the SVG is drawn.
    if (o.csv_given && (e = write_output(o.csv, map_csv(m)), !e.empty()))
        return mark_failed(r, e);
    if (o.svg_given && (e = write_output(o.svg, map_svg(m)), !e.empty()))
        return mark_failed(r, e);
}

// Runs the stages in order of cost: options, input files, scratch folder, both grids, output. Each
// failure returns at once; only a wrong option gets the usage exit code.
void map(report& r, const map_options& o)
{
    map_result m;
    if (std::string e = check_options(o, r.as_json, &m.grid); !e.empty())
        return mark_failed(r, e, EXIT_USAGE);
    set_request(o, m);
    map_inputs in;
    if (std::string e = read_inputs(o, &in); !e.empty())
        return mark_failed(r, e);
    std::string e;
    // An empty scratch path means the folder could not be made, with the reason in e. The one
    // worker is a placeholder until the pool has been asked below.
    map_run run{o, in, scratch_folder("map", &e), 1, {}};
    if (run.scratch.empty())
        return mark_failed(r, e);
    // Declared after the check, so it has a real folder to deal with, and in map's own scope, so
    // it lasts until the output is written and covers the failing returns below too.
    scratch_removal cleanup{run.scratch};
    run.workers = pool_workers(m.grid.cells(), o.jobs);
    run.progress.label = "map";
    // Off for --json and whenever standard error is not a terminal, so that logs and pipes get no
    // progress text.
    run.progress.enabled = !r.as_json && isatty(STDERR_FILENO);
    if (std::string why = map_sides(run, m); !why.empty())
        return mark_failed(r, why);
    show(r, o, m);
}

} // namespace

// The options live in a shared object because parsing and running happen after this function
// returns. CLI11 keeps references into it, and the callbacks and the returned function hold the
// pointer that keeps it alive.
command_run define_map(CLI::App& cmd)
{
    auto o = std::make_shared<map_options>();
    cmd.add_option("--config", o->config, "The calibration file, run exactly as given")->type_name("FILE")->required();
    // Options that need a *_given flag are set through a function, so that value and flag change
    // together; a plain add_option would store only the value.
    cmd.add_option_function<std::string>(
           "--compare", [o](const std::string& v) { o->compare = v, o->compare_given = true; },
           "Map the difference: this calibration's current minus that of --config")
        ->type_name("FILE");
    cmd.add_option_function<std::string>(
           "--factory", [o](const std::string& v) { o->factory = v, o->factory_given = true; },
           "A factory forward-voltage file for the phone (default: none, so vf_factory is the calibration's)")
        ->type_name("FILE");
    cmd.add_option("--mode", o->mode, "The light")->check(CLI::IsMember({"flash", "redeye", "torch"}));
    add_number(&cmd, "--duration", o->duration, "Duration asked, in ms");
    add_number(&cmd, "--v-from", o->v_from, "Lowest battery voltage, mV", MAP_VOLTAGE_MIN_MV, MAP_VOLTAGE_MAX_MV);
    add_number(&cmd, "--v-to", o->v_to, "Highest battery voltage, mV", MAP_VOLTAGE_MIN_MV, MAP_VOLTAGE_MAX_MV);
    // A step may be as wide as the whole allowed range, and at least 1.
    add_number(&cmd, "--v-step", o->v_step, "Voltage step, mV", 1, MAP_VOLTAGE_MAX_MV - MAP_VOLTAGE_MIN_MV);
    add_number(&cmd, "--t-from", o->t_from, "Lowest battery temperature, C", MAP_TEMP_MIN_C, MAP_TEMP_MAX_C);
    add_number(&cmd, "--t-to", o->t_to, "Highest battery temperature, C", MAP_TEMP_MIN_C, MAP_TEMP_MAX_C);
    add_number(&cmd, "--t-step", o->t_step, "Temperature step, C", 1, MAP_TEMP_MAX_C - MAP_TEMP_MIN_C);
    add_number(&cmd, "--battery-current-ua", o->battery_current_ua, "Battery current in uA, negative out of the battery",
               -BATTERY_CURRENT_MAX_UA, BATTERY_CURRENT_MAX_UA);
    cmd.add_flag("--charging", o->charging, "The battery is charging");
    cmd.add_option("--technology", o->technology, "The battery's technology word (Unknown derates)");
    add_number(&cmd, "--jobs", o->jobs, POOL_JOBS_HELP, 0, POOL_JOBS_MAX);
    // The option objects are kept so that needs can tie them to --svg, which is defined further
    // down. Negative bounds are allowed here because a comparison's scale needs them.
    CLI::Option* scale_min =
        add_optional_number(&cmd, "--scale-min", o->scale_min, "Fixed colour scale of the SVG: its lowest value, mA",
                            -SCALE_MAX_MA, SCALE_MAX_MA);
    CLI::Option* scale_max =
        add_optional_number(&cmd, "--scale-max", o->scale_max, "Fixed colour scale of the SVG: its highest value, mA",
                            -SCALE_MAX_MA, SCALE_MAX_MA);
    CLI::Option* svg = cmd.add_option_function<std::string>(
                              "--svg", [o](const std::string& v) { o->svg = v, o->svg_given = true; },
                              "Write the map as an SVG heat map")
                           ->type_name("FILE");
    // A scale is the picture's: without it the options would do nothing.
    scale_min->needs(svg);
    scale_max->needs(svg);
    cmd.add_option_function<std::string>(
           "--csv", [o](const std::string& v) { o->csv = v, o->csv_given = true; },
           "Write every cell as CSV, the conditions first as # lines")
        ->type_name("FILE");
    // The session goes unused: the map works on scratch phones of its own.
    return [o](report& r, const session&) { map(r, *o); };
}
