// Why the library holds its calibration as not valid, in the words of the
// lines it logged while it loaded.
#ifndef GLINTBEACON_TOOL_LOAD_STATE_H
#define GLINTBEACON_TOOL_LOAD_STATE_H

#include <string>
#include <vector>

#include "phone/library.h"

// The reason, naming the failing or missing keys, and where to look next.
std::string calibration_failure(const std::vector<log_line>& load_log, const std::string& root);

#endif
