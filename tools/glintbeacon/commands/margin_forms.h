// A finished margin study in each of its forms: its values for --json, the
// conditions, verdict and three tables for people (the library's current,
// the margin to the cutoff, the share of the safe current), every cell as
// CSV, and the SVG heat map of the share of the safe current used.
#ifndef GLINTBEACON_TOOL_MARGIN_FORMS_H
#define GLINTBEACON_TOOL_MARGIN_FORMS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/battery_model.h"
#include "phone/availability.h"
#include "render/report.h"
#include "studies/map_grid.h"
#include "studies/margin_grid.h"

// One state of charge and temperature.
struct margin_cell {
    double soc = 0;
    double temp = 0;
    battery_rest_state rest;
    bool off = false;   // the phone's own load holds the battery below the cutoff: it is not running
    bool asked = false; // the library was asked (the resting state is usable)
    grid_answer answer;
    double duration_ms = 0; // the light simulated
    battery_pulse_result pulse;
    battery_safe_result safe;
    // The library's current over the safe one, the safe current taken at most
    // the chip's ceiling of the light (what a calibration could ask for).
    std::optional<double> ratio;
};

// The verdict over the cells the phone runs in (not off): counts, and the
// cell of the worst margin and those of the most and least used share of
// the safe current.
struct margin_verdict {
    std::size_t counted = 0;
    std::size_t browns = 0;
    std::size_t off = 0;
    std::optional<std::size_t> worst;
    std::optional<std::size_t> most;
    std::optional<std::size_t> least;
};

struct margin_result {
    std::string config; // the calibration file as named
    std::optional<std::string> battery_file; // the battery file as named; none: the built-in model
    std::optional<std::string> factory_file; // the factory file as named; none: the phone has none
    map_facts facts;    // what the library holds for every cell: vf_factory in effect and where from
    std::vector<std::string> battery_warnings; // the battery file's values that read as a slip, "file:line: why"
    std::string mode;   // flash, redeye or torch
    light l = light::flash;
    uint16_t duration_ms = 0;
    uint64_t chip_ceiling_ua = 0; // the most the chip gives the light
    battery_model model;
    std::vector<int64_t> socs;  // the grid's columns, lowest first
    std::vector<int64_t> temps; // its rows, lowest first; cell i is temps[i / socs], socs[i % socs]
    std::vector<margin_cell> cells;
    margin_verdict verdict;
};

margin_verdict margin_verdict_of(const std::vector<margin_cell>& cells);

// "SoC 10 %, -20 C".
std::string margin_where(const margin_cell& c);
// "safe in all 90 cells", "browns out in 15 of 90 cells".
std::string margin_verdict_text(const margin_result& m);
// "flash 100 ms", "torch 3000 ms".
std::string margin_light_text(const margin_result& m);
// A file's name without its folders, for a picture's title.
std::string margin_file_name(const std::string& path);

// Every input file by the name it was given and the vf_factory in effect:
// two lines for a picture's title, the values for --json, the CSV's
// "# key: value" lines. margin with units shows them too.
std::vector<std::string> margin_inputs_lines(const margin_result& m);
void margin_input_values(report& r, const margin_result& m);
std::string margin_csv_conditions(const margin_result& m);

// The values, the rows and tables, and the notes both forms carry.
void margin_show(report& r, const margin_result& m);
std::string margin_csv(const margin_result& m);
std::string margin_svg(const margin_result& m);

#endif
