// The driver writes this process makes through the library, in order, with
// their exact bytes, as the host's sysfs interposer records them.
#ifndef GLINTBEACON_TOOL_RECORDING_H
#define GLINTBEACON_TOOL_RECORDING_H

#include <vector>

#include "phone/calls.h"

void recording_begin();
std::vector<write_record> recording_end();

#endif
