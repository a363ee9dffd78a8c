// sim run: a scenario (a capture sequence: the shell's command lines, and
// wait, load, charger, ambient and strobe) replayed on a living phone in
// virtual time. The phone is laid out in a scratch folder, its library
// loaded in a child and bound to the chip model and the battery over time;
// every line runs at its moment, and the run shows each command with the
// library's calls and answers, the lights and the phone's events, a trace
// at fixed steps (CSV, JSON), a timeline (SVG) and a summary. Status 1
// when the phone shuts down or a light browns out (the flash block's
// under-voltage cut is a brownout of that light), or when a line of the
// scenario is wrong (nothing runs then).
#include <cstring>
#include <memory>

#include <glintbeacon_constants.h>

#include "base/files.h"
#include "check/calibration_check.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "commands/scenario.h"
#include "commands/sim_run_forms.h"
#include "phone/child.h"
#include "phone/phone.h"
#include "phone/scratch.h"
#include "studies/battery_phone.h"

namespace {

// The trace's default step gives at most this many rows.
constexpr int64_t TRACE_DEFAULT_ROWS = 5000;
// And no step gives more than this.
constexpr int64_t TRACE_ROWS_MAX = 1000000;
constexpr int64_t STEP_MAX_US = int64_t{3600} * 1000000;

struct sim_run_options {
    std::string scenario;
    std::string battery = BATTERY_OPTION_DEFAULT;
    std::optional<double> soc;
    std::optional<double> temp;
    std::optional<double> ambient;
    std::string config;
    std::string profile = "default";
    std::string from;
    std::string step;
    std::string csv;
    std::string svg;
};

std::string file_problem_text(const file_read_result& f)
{
    switch (f.problem) {
    case file_problem::none: return "";
    case file_problem::cannot_open:
    case file_problem::link:
    case file_problem::cannot_stat:
    case file_problem::cannot_read: return std::strerror(f.error);
    case file_problem::folder: return "it is a folder";
    case file_problem::not_regular: return std::string("it is not a regular file but ") + file_kind(f.mode);
    case file_problem::too_large: return "it is too large";
    }
    return "";
}

// The trace's step: the one given, or the smallest of 1, 2 and 5 times a
// power of ten milliseconds that keeps the trace within its default rows.
int64_t default_step_us(int64_t planned_us)
{
    for (int64_t decade = 1000;; decade *= 10)
        for (int64_t m : {1, 2, 5})
            if (planned_us / (m * decade) <= TRACE_DEFAULT_ROWS)
                return m * decade;
}

// Everything the command line can get wrong, and the input files it names,
// checked before anything runs: "" or why not and *status (EXIT_USAGE for
// the command line, EXIT_FAILED for a file that cannot be used or written).
std::string check_options(const sim_run_options& o, sim_run_result& res, std::string* calibration,
                          std::string* scenario_text, std::vector<std::string>* warnings, int* status)
{
    *status = EXIT_USAGE;
    if (!o.step.empty()) {
        std::string why;
        if (!scenario_parse_ms(o.step, STEP_MAX_US, &res.step_us, &why) || res.step_us == 0)
            return "--step: " + (why.empty() ? "a step of 0 ms" : why) + ": milliseconds above 0, to the microsecond, "
                                                                         "are expected";
    }
    for (const auto& [name, path] : {std::pair{"--csv", o.csv}, std::pair{"--svg", o.svg}}) {
        if (path == "-")
            return std::string(name) + " -: standard output holds the run's report; name a file";
        for (const std::string& input : {o.scenario, o.config, o.battery})
            if (!path.empty() && file_same(path, input))
                return std::string(name) + " " + path + " is an input of the run: it would be overwritten";
    }
    if (!o.csv.empty() && o.csv == o.svg)
        return "--csv and --svg name the same file";
    *status = EXIT_FAILED;
    if (std::string e = battery_option_load(o.battery, &res.model, warnings); !e.empty())
        return e;
    if (!o.config.empty()) {
        file_read_result f = file_read(o.config, CALIBRATION_FILE_MAX);
        if (f.problem != file_problem::none)
            return "cannot read the calibration " + o.config + ": " + file_problem_text(f);
        *calibration = std::move(f.bytes);
    }
    if (!o.from.empty())
        if (std::string e = phone_check(o.from); !e.empty())
            return "--from: " + e;
    for (const std::string& path : {o.csv, o.svg})
        if (!path.empty())
            if (std::string e = file_writable(path); !e.empty())
                return "cannot write " + path + ": " + e;
    file_read_result f = file_read(o.scenario, SCENARIO_FILE_MAX);
    if (f.problem != file_problem::none)
        return "cannot read the scenario " + o.scenario + ": " + file_problem_text(f);
    *scenario_text = std::move(f.bytes);
    return "";
}

// The scratch phone and where its battery starts; "" or why not.
std::string lay_out(const sim_run_options& o, const std::string& calibration, sim_run_result& res, std::string* root)
{
    std::string error;
    std::string folder = scratch_folder("scenario", &error);
    if (folder.empty())
        return error;
    *root = folder + "/phone";
    if (std::string e = o.from.empty() ? phone_create(*root, o.profile, false, {}) : phone_copy(o.from, *root);
        !e.empty())
        return e;
    if (!calibration.empty())
        if (std::string e = phone_write(*root, CALCPARAM_CONFIG_PATH, calibration); !e.empty())
            return e;
    auto file = [&](const char* device_path) {
        std::string ignored;
        return phone_read(*root, device_path, &ignored).value_or("");
    };
    std::string notes;
    res.start = living_battery_start_from_files(res.model, file(FLASHLEDCALC_BATTERY_VOLTAGE_PATH),
                                                file(FLASHLEDCALC_BATTERY_CURRENT_PATH),
                                                file(FLASHLEDCALC_BATTERY_TEMP_PATH),
                                                file(FLASHLEDCALC_BATTERY_STATUS_PATH), &notes);
    living_battery_start_given(&res.start, o.soc, o.temp, o.ambient);
    living_battery trial;
    if (!living_battery_make(res.model, res.start, &trial, &error))
        return "the battery cannot start there: " + error;
    return "";
}

void sim_run(report& r, const session& s, const sim_run_options& o)
{
    sim_run_result res;
    std::string calibration, text;
    int status = EXIT_OK;
    std::vector<std::string> warnings;
    if (std::string e = check_options(o, res, &calibration, &text, &warnings, &status); !e.empty())
        return mark_failed(r, e, status);
    for (const std::string& w : warnings)
        note(r, "the battery file: " + w);
    std::vector<std::string> errors;
    if (!scenario_read_text(text, o.scenario, s.parse, &res.sc, &errors)) {
        r.values["scenario"] = o.scenario;
        r.values["errors"] = errors;
        // Every wrong line, one under the other.
        std::string all;
        for (const std::string& e : errors)
            all += (all.empty() ? "" : "\n") + e;
        return mark_failed(r, all);
    }
    if (res.step_us == 0)
        res.step_us = default_step_us(res.sc.planned_us);
    else if (res.sc.planned_us / res.step_us + 2 > TRACE_ROWS_MAX)
        return mark_failed(r, "--step " + o.step + " ms gives more than " + std::to_string(TRACE_ROWS_MAX) +
                                  " rows of trace over the scenario's " + std::to_string(res.sc.planned_us / 1000) +
                                  " ms",
                           EXIT_USAGE);
    res.profile = o.profile;
    res.from = o.from;
    res.config = o.config;
    res.csv = o.csv;
    res.svg = o.svg;
    std::string root;
    if (std::string e = lay_out(o, calibration, res, &root); !e.empty())
        return mark_failed(r, e);
    scratch_removal removal{root.substr(0, root.rfind('/'))};

    scenario_setup setup;
    setup.root = root;
    setup.model = res.model;
    setup.start = res.start;
    setup.step_us = res.step_us;
    setup.verbose = r.verbose;
    json outcome;
    std::string error;
    if (!child_run(root,
                   [&](const library& lib) { return scenario_outcome_json(scenario_run(lib, res.sc, setup)); },
                   &outcome, &error))
        return mark_failed(r, "the scenario could not be run: " + error);
    res.outcome = scenario_outcome_of(outcome);
    if (!res.outcome.error.empty())
        return mark_failed(r, res.outcome.error);
    r.log = res.outcome.load_log;
    sim_run_summary summary = sim_run_summarise(res);
    for (const auto& [file, content] : {std::make_pair(o.csv, sim_run_csv(res)),
                                        std::make_pair(o.svg, o.svg.empty() ? "" : sim_run_svg(res, summary))}) {
        if (file.empty())
            continue;
        if (std::string e = file_write(file, content); !e.empty())
            mark_failed(r, "cannot write " + file + ": " + e);
    }
    sim_run_values(r, res, summary);
    sim_run_text(r, res, summary);
    if (sim_run_failed(res, summary))
        mark_failed(r, summary.shut_down ? "the phone " + sim_run_verdict(res, summary)
                                         : std::to_string(res.outcome.cuts) + " of " +
                                               std::to_string(res.outcome.lights) +
                                               (res.outcome.lights == 1 ? " light" : " lights") +
                                               " browned out: the flash block cut " +
                                               (res.outcome.cuts == 1 ? "it" : "them") +
                                               " at its under-voltage threshold; the phone stayed on");
}

} // namespace

command_run define_sim_run(CLI::App& cmd)
{
    auto o = std::make_shared<sim_run_options>();
    cmd.add_option("scenario", o->scenario, "The scenario file (docs/scenarios.md)")->required()->type_name("FILE");
    cmd.add_option("--battery", o->battery,
                   "The battery model: a battery file, or 'default' for the built-in one (docs/battery-model.md)")
        ->type_name("FILE")
        ->capture_default_str();
    add_battery_start_options(&cmd, o->soc, o->temp, o->ambient);
    cmd.add_option("--config", o->config, "The calibration file, in place of the phone's own")->type_name("FILE");
    cmd.add_option("--profile", o->profile, "The phone's state at the start")
        ->check(CLI::IsMember(phone_profiles()))
        ->capture_default_str();
    cmd.add_option("--from", o->from, "Start from a copy of this simulated phone folder in place of a profile")
        ->type_name("PHONE");
    cmd.get_option("--from")->excludes(cmd.get_option("--profile"));
    cmd.add_option("--step", o->step,
                   "The trace's step, ms (default: 1, 2 or 5 times a power of ten, for at most 5000 rows)")
        ->type_name("MS");
    cmd.add_option("--csv", o->csv, "Write the trace as CSV to this file")->type_name("FILE");
    cmd.add_option("--svg", o->svg, "Draw the timeline as SVG into this file")->type_name("FILE");
    return [o](report& r, const session& s) { sim_run(r, s, *o); };
}
