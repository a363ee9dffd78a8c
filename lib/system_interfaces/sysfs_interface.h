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
// later chdir changes nothing.
// A file opened for reading that is a FIFO, a socket or a device is refused
// as a failed open (its descriptor closed, errno ENXIO); a directory is
// opened, and its read then fails. The descriptor, or -1 with errno set
// (ENAMETOOLONG when the rooted path does not fit).
GB_INTERNAL int sysfs_open(const char* path, int flags);

} // extern "C"

#endif // GLINTBEACON_SYSFS_INTERFACE_H
