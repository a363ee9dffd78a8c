// The library's answer for many battery states of one phone, on the cell
// pool: each worker's scratch copy of the phone is given one state after
// another in its battery files, and each is asked for with a real
// availability request (the library reads the battery afresh at every
// request and its calibration once). The answers come back in the order of
// the states, whatever the number of workers.
#ifndef GLINTBEACON_TOOL_MARGIN_GRID_H
#define GLINTBEACON_TOOL_MARGIN_GRID_H

#include <cstdint>
#include <string>
#include <vector>

#include "phone/availability.h"
#include "phone/cell_pool.h"
#include "phone/phone.h"

struct grid_answer {
    availability a;
    std::string error; // the library's error lines, when the request failed
};

// Asks for a light of the duration at every state, on scratch copies of the
// phone at base, with the workers pool_workers() gives for jobs. false and
// the reason when the requests could not be run, or when the library holds
// the phone's calibration as not valid (the reason then names it as the
// file calibration, the name it was given by).
bool grid_ask(const std::string& base, const std::string& calibration, light l, uint16_t duration,
              const std::vector<phone_state>& states, int jobs, std::vector<grid_answer>* answers,
              std::string* error, const pool_progress& progress = {});

#endif
