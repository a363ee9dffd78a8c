// The simulated phone profiles of profiles/, built into the tool.
#ifndef GLINTBEACON_TOOL_PROFILES_H
#define GLINTBEACON_TOOL_PROFILES_H

#include <cstddef>

struct profile_file {
    const char* profile; // "default", "cold", ...
    const char* path;    // device path, "/system/etc/..."
    const char* data;
    std::size_t size;
};

extern const profile_file PROFILE_FILES[];
extern const std::size_t PROFILE_FILE_COUNT;

#endif
