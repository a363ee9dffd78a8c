// The forms of sim run: a replayed scenario's values for --json (see
// docs/json.md), its lines for people (each step at its time with the
// library's calls and answers, the phone's own events between them, and the
// summary), its trace as CSV and its timeline as SVG, all from one result.
#ifndef GLINTBEACON_TOOL_SIM_RUN_FORMS_H
#define GLINTBEACON_TOOL_SIM_RUN_FORMS_H

#include <cstdint>
#include <string>

#include "commands/scenario.h"
#include "render/report.h"

// What sim run ran and found.
struct sim_run_result {
    scenario sc;
    std::string profile;    // the phone laid out from a profile, or
    std::string from;       // copied from this phone folder
    std::string config;     // the calibration put in its place ("" the phone's own)
    battery_model model;
    living_battery_start start;
    int64_t step_us = 0;
    scenario_outcome outcome;
    std::string csv;        // the files written ("" none)
    std::string svg;
};

// The outcome counted up.
struct sim_run_summary {
    bool shut_down = false;
    int64_t shutdown_us = -1;
    double shutdown_mv = 0;  // the terminal as it went (0: the supply collapsed)
    double lowest_mv = 0;    // while the phone was on
    int64_t lowest_us = -1;
    double energy_mwh = 0;   // delivered at the terminal
    double charge_mah = 0;   // drawn out of the cell
    int answers = 0;         // the library's availability answers
    int fallbacks = 0;       // of them the calibrated fallback
    int refusals = 0;        // commands refused (above what the battery affords, the force-off switch)
    int failed = 0;          // commands that failed otherwise
    std::size_t run = 0;     // steps run
    std::size_t not_run = 0; // steps after the phone shut down
};

sim_run_summary sim_run_summarise(const sim_run_result& result);
// Whether the run failed: the phone shut down, or a light browned out.
bool sim_run_failed(const sim_run_result& result, const sim_run_summary& summary);
// The verdict in a sentence: "browned out: 6 of 10 lights cut ...".
std::string sim_run_verdict(const sim_run_result& result, const sim_run_summary& summary);

void sim_run_values(report& r, const sim_run_result& result, const sim_run_summary& summary);
void sim_run_text(report& r, const sim_run_result& result, const sim_run_summary& summary);
std::string sim_run_csv(const sim_run_result& result);
std::string sim_run_svg(const sim_run_result& result, const sim_run_summary& summary);

#endif
