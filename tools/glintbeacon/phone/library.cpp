/*
 * Loads the library into the process and keeps a table of its functions, together with the log
 * lines it writes. The root variable and log hook are set before dlopen, so lines logged while it
 * loads already reach pending. The table is published only after every name has resolved.
 */
#include "phone/library.h"

#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

#include <android/log.h>

#include "phone/recording.h"

namespace {

library the_library;
bool loaded = false;
std::vector<log_line> pending;

void capture(const struct __android_logger_data* data, const char* message)
{
    pending.push_back({data->priority, message != nullptr ? message : ""});
}

} // namespace

std::string library_file()
{
    // An empty variable counts as unset.
    if (const char* file = std::getenv("GLINTBEACON_LIBRARY"); file != nullptr && file[0] != '\0')
        return file;
    if (access(GLINTBEACON_LIBRARY_DEFAULT, F_OK) == 0)
        return GLINTBEACON_LIBRARY_DEFAULT;
    // Without a slash in the name, dlopen searches the loader's path.
    return "libglintbeacon.so";
}

bool library_loaded()
{
    return loaded;
}

const library* library_load(const std::string& root, std::string* error)
{
    // A repeated call ignores root and leaves error untouched.
    if (loaded)
        return &the_library;
    // Before the library's constructor runs: it reads the calibration at
    // load, under the root, and logs as it goes.
    if (root.empty())
        unsetenv("GLINTBEACON_ROOT");
    else
        setenv("GLINTBEACON_ROOT", root.c_str(), 1);
    __android_log_set_logger(capture);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

    std::string file = library_file();
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load " + file + ": " + (why != nullptr ? why : "unknown reason");
        return nullptr;
    }
    // Filled locally, so a missing export leaves the_library untouched and loaded false.
    library lib;
#define GB_TOOL_RESOLVE(name)                                                             \
    lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));                \
    if (lib.name == nullptr) {                                                            \
        *error = file + " does not export " #name;                                        \
        return nullptr;                                                                   \
    }
    GLINTBEACON_EXPORTED_FUNCTIONS(GB_TOOL_RESOLVE)
#undef GB_TOOL_RESOLVE
    // The library's driver writes: bound and recorded for this root.
    recording_attach(root, reinterpret_cast<const void*>(lib.glintbeacon_torch_turnon));
    the_library = lib;
    loaded = true;
    return &the_library;
}

std::vector<log_line> library_log_take()
{
    std::vector<log_line> lines;
    // The swap empties pending, so no line is handed out twice.
    lines.swap(pending);
    return lines;
}
