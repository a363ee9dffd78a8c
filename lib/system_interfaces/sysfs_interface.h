// Sysfs value access, and the one place where device paths are rooted.
#ifndef GLINTBEACON_SYSFS_INTERFACE_H
#define GLINTBEACON_SYSFS_INTERFACE_H

#include <climits>
#include <cstddef>

#include <glintbeacon.h>
#include "glintbeacon_common.h"

// Room for a device path joined to the host root, terminator included.
constexpr std::size_t SYSFS_PATH_MAX = PATH_MAX;

extern "C" {

// The path to open for a device path. On a device that is the path itself;
// on a host with GLINTBEACON_ROOT set it is the root followed by the path,
// built in buf. nullptr (errno ENAMETOOLONG) when the joined path does not fit.
GB_INTERNAL const char* sysfs_device_path(const char* path, char* buf, std::size_t size);

} // extern "C"

#endif // GLINTBEACON_SYSFS_INTERFACE_H
