// A file-backed system-property store for host builds: one file per property
// under $GLINTBEACON_ROOT/properties/.
#include <cutils/properties.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system_interfaces/device_root.h"

#define GB_PROPERTIES_EXPORT __attribute__((visibility("default")))

namespace {

constexpr std::size_t VALUE_LEN_MAX = PROPERTY_VALUE_MAX - 1;
constexpr const char PROPERTIES_DIR[] = "/properties";
// Readable by every user, as system properties are on a device.
constexpr mode_t PROPERTY_FILE_MODE = 0644;

// "$GLINTBEACON_ROOT/properties", worked out once, at first use, by the
// rule the library roots its device paths with: a later chdir or setenv
// moves neither.
struct store_dir {
    char path[PATH_MAX];
    std::size_t len;
    bool unusable; // the root is unusable or the directory does not fit: no store
};

store_dir find_store_dir()
{
    store_dir dir{};
    const char* joined = device_root_join(device_root_fixed(), PROPERTIES_DIR, dir.path, sizeof dir.path);
    if (joined == nullptr) {
        dir.unusable = true;
        return dir;
    }
    if (joined != dir.path)
        std::memcpy(dir.path, joined, sizeof PROPERTIES_DIR);
    dir.len = std::strlen(dir.path);
    return dir;
}

const store_dir& the_store_dir()
{
    static const store_dir dir = find_store_dir();
    return dir;
}

// path receives the store directory, then prefix and key, then suffix;
// false when it does not fit.
bool store_path(const char* prefix, const char* key, const char* suffix, char (&path)[PATH_MAX])
{
    const store_dir& dir = the_store_dir();
    if (dir.unusable)
        return false;
    std::memcpy(path, dir.path, dir.len);
    std::size_t len = dir.len;
    const char* parts[] = {prefix, key, suffix};
    for (const char* part : parts) {
        std::size_t n = std::strlen(part);
        if (len + n >= sizeof path)
            return false;
        std::memcpy(path + len, part, n);
        len += n;
    }
    path[len] = '\0';
    return true;
}

// A key is a file's name in the store: not empty, no '/', not "." or ".."
// nor any name beginning with '.' (set() keeps its work files so), and
// short enough for that work file's name to fit.
constexpr std::size_t KEY_LEN_MAX = GLINTBEACON_HOST_PROPERTY_KEY_MAX;
static_assert(KEY_LEN_MAX + sizeof ".XXXXXX" == NAME_MAX, "the longest key's work file name fits");

bool valid_key(const char* key)
{
    return key != nullptr && key[0] != '\0' && key[0] != '.' && std::strchr(key, '/') == nullptr &&
           std::strlen(key) <= KEY_LEN_MAX;
}

int copy_default(char* value, const char* default_value)
{
    const char* text = default_value != nullptr ? default_value : "";
    std::size_t len = std::strlen(text);
    if (len > VALUE_LEN_MAX)
        len = VALUE_LEN_MAX;
    std::memcpy(value, text, len);
    value[len] = '\0';
    return static_cast<int>(len);
}

bool write_all(int fd, const char* text, std::size_t len)
{
    while (len != 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0)
            return false;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

extern "C" {

GB_PROPERTIES_EXPORT int property_get(const char* key, char* value, const char* default_value)
{
    char path[PATH_MAX];
    if (!valid_key(key) || !store_path("/", key, "", path))
        return copy_default(value, default_value);

    // Non-blocking and closed on exec, as the library opens its files.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return copy_default(value, default_value);
        value[0] = '\0';
        return -1;
    }
    // A property file is a small regular file: one read from its start
    // takes all of it that fits. A FIFO, a socket or a terminal cannot be
    // read so; what any other read gives (nothing, the whole buffer, a NUL)
    // is a value only when the file is a regular one, as the library reads.
    ssize_t n = pread(fd, value, VALUE_LEN_MAX, 0);
    if (!(n > 0 && static_cast<std::size_t>(n) < VALUE_LEN_MAX &&
          std::memchr(value, '\0', static_cast<std::size_t>(n)) == nullptr)) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            n = -1;
    }
    close(fd);
    if (n < 0) {
        value[0] = '\0';
        return -1;
    }
    std::size_t have = static_cast<std::size_t>(n);
    if (have == 0)
        return copy_default(value, default_value);
    value[have] = '\0';
    return static_cast<int>(have);
}

GB_PROPERTIES_EXPORT int property_set(const char* key, const char* value)
{
    if (!valid_key(key))
        return -1;
    // As in libcutils, no value clears the property: it is stored empty, and
    // a fetch then gives the default.
    if (value == nullptr)
        value = "";
    std::size_t len = std::strlen(value);
    if (len > VALUE_LEN_MAX)
        return -1;

    const store_dir& dir = the_store_dir();
    struct stat st;
    if (dir.unusable || stat(dir.path, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;

    char path[PATH_MAX];
    char temp[PATH_MAX];
    if (!store_path("/", key, "", path) || !store_path("/.", key, ".XXXXXX", temp))
        return -1;

    // A reader sees the old value or the new one, never a part of either.
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok = fchmod(fd, PROPERTY_FILE_MODE) == 0 && write_all(fd, value, len);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp, path) != 0) {
        unlink(temp);
        return -1;
    }
    return 0;
}

} // extern "C"
