// The JSON the tool writes and its processes pass to each other: objects
// keep their keys in the order they were set.
#ifndef GLINTBEACON_TOOL_JSON_H
#define GLINTBEACON_TOOL_JSON_H

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

#endif
