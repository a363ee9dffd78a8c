// The library's answer for many battery states of one phone: each state is
// written into the battery files of a scratch copy of the phone and asked
// for with a real availability request, in a child whose library is rooted
// at that copy (the library reads the battery afresh at every request and
// its calibration once). The states are handed to the workers in order; one
// worker serves them all.
#ifndef GLINTBEACON_TOOL_MARGIN_GRID_H
#define GLINTBEACON_TOOL_MARGIN_GRID_H

#include <cstdint>
#include <string>
#include <vector>

#include "availability.h"
#include "library.h"
#include "phone.h"

struct grid_answer {
    availability a;
    std::string error; // the library's error lines, when the request failed
};

struct grid_run {
    std::vector<grid_answer> answers; // one per state, in order
    std::vector<log_line> load_log;   // what the library logged while it loaded
    bool calibration_valid = false;   // the library holds the calibration as valid
};

// Asks for a light of the duration at every state, on scratch copies of the
// phone at base. false and the reason when the requests could not be run.
bool grid_ask(const std::string& base, light l, uint16_t duration, const std::vector<phone_state>& states,
              grid_run* run, std::string* error);

#endif
