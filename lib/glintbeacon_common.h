// Shared by every module of the library: symbol visibility and logging.
#ifndef GLINTBEACON_COMMON_H
#define GLINTBEACON_COMMON_H

#include <cinttypes>

#include <android/log.h>
#include <glintbeacon_constants.h>

// Functions other layers or callers use are exported by name; everything
// else stays inside the library. A test build may expose the internal
// functions so that they can be looked up and tested one by one.
#define GB_EXPORT __attribute__((visibility("default")))
#ifdef GLINTBEACON_EXPOSE_INTERNALS
#define GB_INTERNAL __attribute__((visibility("default")))
#else
#define GB_INTERNAL __attribute__((visibility("hidden")))
#endif

namespace glintbeacon {

// The part of a source path after its last '/', worked out at compile time.
constexpr const char* base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

} // namespace glintbeacon

#define GB_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, GLINTBEACON_LOG_TAG, __VA_ARGS__)
#define GB_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, GLINTBEACON_LOG_TAG, __VA_ARGS__)

// A debug line written only while isdebug() answers non-zero, asked afresh
// for each line; its arguments are not evaluated otherwise.
#define GB_LOGD_GATED(...)          \
    do {                            \
        if (isdebug() != 0)         \
            GB_LOGD(__VA_ARGS__);   \
    } while (0)

#endif // GLINTBEACON_COMMON_H
