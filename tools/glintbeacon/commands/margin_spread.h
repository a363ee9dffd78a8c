// margin --units: the same calibration over production units, each with its
// own cell, LED and factory file drawn from a spread (a spread file, or the
// typical one) with a seed. Its forms are in margin_spread_forms.
#ifndef GLINTBEACON_TOOL_MARGIN_SPREAD_H
#define GLINTBEACON_TOOL_MARGIN_SPREAD_H

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/margin_forms.h"
#include "model/spread.h"
#include "render/report.h"

struct margin_spread_options {
    std::optional<int64_t> units;
    std::string spread;          // a spread file; "" for the typical spread
    std::optional<int64_t> seed;
};

// The seed when none is given.
constexpr uint64_t MARGIN_SPREAD_SEED = 1;
// The most units times cells a run may ask for.
constexpr std::size_t MARGIN_UNIT_CELLS_MAX = 1000000;

// Adds --units, --spread and --seed to margin's command.
void margin_spread_add_options(CLI::App& cmd, margin_spread_options& o);

// Everything about the units the command line can get wrong, and the
// spread file it names, checked before anything runs: "" and the spread, or
// why not and *status (EXIT_USAGE for the command line, EXIT_FAILED for a
// spread file that cannot be used).
std::string margin_spread_check(const margin_spread_options& o, const margin_result& m, production_spread* spread,
                                int* status);

// Draws the units, asks the library for each of them at every cell on
// scratch copies of the phone at base and simulates their lights, and hands
// the result to its forms; the files asked for are written from it.
void margin_spread(report& r, const margin_spread_options& o, const production_spread& spread,
                   const margin_result& m, const std::string& base, int jobs, const std::string& csv,
                   const std::string& svg);

#endif
