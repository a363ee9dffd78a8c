// Sysfs value access, and the one place where files are opened: device
// paths are rooted here and every open of the library goes through here.
#ifndef GLINTBEACON_SYSFS_INTERFACE_H
#define GLINTBEACON_SYSFS_INTERFACE_H

#include <glintbeacon.h>
#include "glintbeacon_common.h"

extern "C" {

// Opens a device path with flags (O_RDONLY or O_WRONLY), always adding
// O_NONBLOCK and O_CLOEXEC: a FIFO in a file's place cannot block the
// caller, and no descriptor leaks into a program that a forked child runs.
// On a host with GLINTBEACON_ROOT set the path is opened under that root,
// read once at first use by the rule of system_interfaces/device_root.h; a
// relative root is taken from the working directory of that first use, so a
// later chdir changes nothing. The descriptor, or -1 with errno set
// (ENAMETOOLONG when the rooted path does not fit). Nothing is known of the
// file's kind yet: the readers here check it when a read looks wrong.
GB_INTERNAL int sysfs_open(const char* path, int flags);

// Opens a device path for reading as sysfs_open does, for a reader that
// cannot tell a value from a device's bytes (a stdio stream): a FIFO, a
// socket or a device is refused as a failed open (its descriptor closed,
// errno ENXIO); a directory is opened, and its read then fails.
GB_INTERNAL int sysfs_open_file(const char* path);

} // extern "C"

#endif // GLINTBEACON_SYSFS_INTERFACE_H
