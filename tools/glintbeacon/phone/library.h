// libglintbeacon as this process loads it: every exported function looked up
// by name, and the library's log lines captured as they are written.
#ifndef GLINTBEACON_TOOL_LIBRARY_H
#define GLINTBEACON_TOOL_LIBRARY_H

#include <string>
#include <vector>

#include <glintbeacon_constants.h>

// One log line of the library, as liblog hands it to the tool.
struct log_line {
    int priority; // ANDROID_LOG_DEBUG (3) or ANDROID_LOG_ERROR (6)
    std::string text;
};

// The exported functions, one pointer each.
struct library {
#define GB_TOOL_POINTER(name) decltype(&::name) name = nullptr;
    GLINTBEACON_EXPORTED_FUNCTIONS(GB_TOOL_POINTER)
#undef GB_TOOL_POINTER
};

// Loads the library once per process, rooted at root (empty: the device's
// own files), with its log hooked. The root is fixed from then on, as the
// library reads it once. nullptr and a reason when it cannot be loaded.
const library* library_load(const std::string& root, std::string* error);
// Whether this process has loaded the library already.
bool library_loaded();
// The file the library is loaded from: $GLINTBEACON_LIBRARY, the one built
// beside the tool, or libglintbeacon.so from the loader's path.
std::string library_file();

// The lines logged since the last library_log_take(), oldest first.
std::vector<log_line> library_log_take();

#endif
