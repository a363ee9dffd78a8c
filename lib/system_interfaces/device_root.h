// Where a host build finds its simulated phone: the directory named by
// GLINTBEACON_ROOT, under which every device path is opened. One rule for
// the library, the property stand-in and the host sysfs interposer, each of
// which compiles this module into itself:
//
//  - unset or empty, the variable names no root: device paths are opened as
//    they are written;
//  - an absolute value is the root as written;
//  - a relative value is joined to the working directory of the moment it
//    is read (the directory, a '/' unless it ends in one, the value), so
//    that a later chdir does not move the phone;
//  - a root that cannot be made absolute (the working directory has no
//    name any more) or does not fit PATH_MAX is unusable: every rooted open
//    fails then, and nothing falls back to the host's own files.
//
// The library and the property stand-in read the variable once, at their
// first use (device_root_fixed()).
#ifndef GLINTBEACON_DEVICE_ROOT_H
#define GLINTBEACON_DEVICE_ROOT_H

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#ifndef __ANDROID__

enum class device_root_kind {
    none,     // no root: paths as written
    dir,      // paths opened under dir
    unusable, // every rooted path fails with error
};

struct device_root {
    device_root_kind kind;
    int error;         // unusable: ENAMETOOLONG, or why the working directory has no name
    std::size_t len;   // of dir
    char dir[PATH_MAX]; // dir: absolute and terminated; otherwise ""
};

// The rule for one value of the variable (nullptr when unset) and a working
// directory (nullptr when it cannot be named, cwd_error saying why).
device_root device_root_rule(const char* value, const char* cwd, int cwd_error);

// The rule for a value, with the working directory as it is now.
device_root device_root_of(const char* value);

// The rule for GLINTBEACON_ROOT as it was at this process's first call;
// every later call answers the same.
const device_root& device_root_fixed();

// The file to open for a device path: the path itself without a root, the
// root followed by the path exactly as given (a plain textual join) in
// buf otherwise. nullptr with errno set when the root is unusable
// (its error) or the joined path does not fit size (ENAMETOOLONG).
// Inline: it runs on every open of every light sequence.
inline const char* device_root_join(const device_root& root, const char* path, char* buf, std::size_t size)
{
    if (root.kind == device_root_kind::none)
        return path;
    if (root.kind == device_root_kind::unusable) {
        errno = root.error;
        return nullptr;
    }
    std::size_t len = std::strlen(path);
    if (root.len + len >= size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(buf, root.dir, root.len);
    std::memcpy(buf + root.len, path, len + 1);
    return buf;
}

#endif // __ANDROID__

#endif // GLINTBEACON_DEVICE_ROOT_H
