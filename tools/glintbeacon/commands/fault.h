// The flash block's fault register as the library reads it, and its forms:
// the value bit by bit, or why it cannot be read. fault shows it; status
// shows it among the rest.
#ifndef GLINTBEACON_TOOL_FAULT_H
#define GLINTBEACON_TOOL_FAULT_H

#include <cstdint>
#include <string>

#include "render/report.h"

struct fault_reading {
    int64_t value = 0;
    std::string error; // the library's error lines when the read failed
};

// Reads the register through the library, as a step of the report.
fault_reading fault_read(report& r, const library& lib);
void fault_show(report& r, const fault_reading& f);

#endif
