// Margin over production units: every unit is a phone of its own, with its
// own cell and LED (its battery model) and its own factory file, as the line
// wrote it. The library reads the factory file once, when it loads, so the
// units are grouped by the factory value their files hold: each group's
// units are asked in child processes whose library loaded that file, and
// each unit's resting state at every cell is written into the battery files
// and asked for with a real availability request, as margin asks for one
// unit. Each answer is simulated on the unit's own model in the same child.
// The outcomes come back in unit and cell order, whatever the number of
// workers.
#ifndef GLINTBEACON_TOOL_MARGIN_UNITS_H
#define GLINTBEACON_TOOL_MARGIN_UNITS_H

#include <cstdint>
#include <string>
#include <vector>

#include "model/battery_model.h"
#include "phone/availability.h"

// One unit at one cell of the grid.
struct unit_outcome {
    bool off = false;            // the unit's own load holds its battery below the cutoff: not asked
    availability answer;         // the library's answer (result, current, source, duration)
    double duration_ms = 0;      // the light simulated
    double v_min_mv = 0;
    double t_min_ms = 0;
    double margin_mv = 0;
    double peak_battery_ma = 0;  // the unit's highest battery current during the light
    bool collapsed = false;
    bool browns_out = false;
};

struct units_request {
    std::string base;        // the scratch phone holding the calibration under test
    std::string calibration; // the calibration's name, for what goes wrong
    light l = light::flash;
    uint16_t duration_ms = 0;
    std::vector<battery_model> models;  // each unit's cell and LED
    std::vector<uint16_t> factory_mv;   // each unit's factory value
    std::vector<double> socs;           // each cell's state of charge, in grid order
    std::vector<double> temps;          // and its temperature
    int jobs = 0;                       // --jobs
};

// The vf_factory that the library uses on the phone at base (the factory
// file's value when it has one that reads, otherwise the calibration's):
// what the typical unit's line wrote. false and why when the library holds
// the calibration as not valid (named as the file calibration).
bool units_typical_factory(const std::string& base, const std::string& calibration, uint16_t* mv,
                           std::string* error);

// Every unit at every cell: outcome unit * cells + cell. false and why when
// the requests or the simulations could not be run.
bool units_ask(const units_request& q, std::vector<unit_outcome>* out, std::string* error);

// The text of a factory file holding mv: two hexadecimal bytes, low first.
std::string units_factory_text(uint16_t mv);

#endif
