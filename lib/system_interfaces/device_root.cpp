// The host root of the simulated phone, by one rule wherever it is needed.
#include "system_interfaces/device_root.h"

#ifndef __ANDROID__

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

device_root unusable(int error)
{
    device_root root{};
    root.kind = device_root_kind::unusable;
    root.error = error;
    return root;
}

} // namespace

device_root device_root_rule(const char* value, const char* cwd, int cwd_error)
{
    device_root root{};
    if (value == nullptr || value[0] == '\0')
        return root;
    std::size_t have = 0;
    if (value[0] != '/') {
        // ERANGE from getcwd means the directory's name outgrew the buffer, so it is reported as a
        // path that is too long.
        if (cwd == nullptr)
            return unusable(cwd_error == ERANGE ? ENAMETOOLONG : cwd_error);
        have = std::strlen(cwd);
        if (have >= sizeof root.dir)
            return unusable(ENAMETOOLONG);
        std::memcpy(root.dir, cwd, have);
        // Even a cwd of PATH_MAX - 1 bytes leaves room for this slash; the length check below then
        // refuses the join. With "/work" and "phone", have becomes 6 and the final len 11.
        if (have == 0 || root.dir[have - 1] != '/')
            root.dir[have++] = '/';
    }
    std::size_t len = std::strlen(value);
    if (have + len >= sizeof root.dir)
        return unusable(ENAMETOOLONG);
    // The extra byte copies the terminator.
    std::memcpy(root.dir + have, value, len + 1);
    root.kind = device_root_kind::dir;
    root.len = have + len;
    return root;
}

device_root device_root_of(const char* value)
{
    // These values need no working directory, so a failing getcwd cannot make them unusable.
    if (value == nullptr || value[0] == '\0' || value[0] == '/')
        return device_root_rule(value, nullptr, 0);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return device_root_rule(value, nullptr, errno);
    return device_root_rule(value, cwd, 0);
}

const device_root& device_root_fixed()
{
    // Initialised once, even with concurrent first callers; the text is copied, so later
    // environment changes do not reach it.
    static const device_root root = device_root_of(std::getenv("GLINTBEACON_ROOT"));
    return root;
}

#endif // __ANDROID__
