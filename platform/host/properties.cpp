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

#define GB_PROPERTIES_EXPORT __attribute__((visibility("default")))

namespace {

constexpr std::size_t VALUE_LEN_MAX = PROPERTY_VALUE_MAX - 1;
constexpr const char PROPERTIES_DIR[] = "/properties";

// dir receives "$GLINTBEACON_ROOT/properties"; false when it does not fit.
bool properties_dir(char (&dir)[PATH_MAX])
{
    const char* root = std::getenv("GLINTBEACON_ROOT");
    int n = std::snprintf(dir, sizeof dir, "%s%s", root != nullptr ? root : "", PROPERTIES_DIR);
    return n > 0 && static_cast<std::size_t>(n) < sizeof dir;
}

// path receives "$GLINTBEACON_ROOT/properties/KEY"; false when it does not fit.
bool property_path(const char* key, char (&path)[PATH_MAX])
{
    const char* root = std::getenv("GLINTBEACON_ROOT");
    const char* parts[] = {root != nullptr ? root : "", PROPERTIES_DIR, "/", key};
    std::size_t len = 0;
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

bool valid_key(const char* key)
{
    return key != nullptr && key[0] != '\0' && std::strchr(key, '/') == nullptr;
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
    if (!valid_key(key) || !property_path(key, path))
        return copy_default(value, default_value);

    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return copy_default(value, default_value);
        value[0] = '\0';
        return -1;
    }
    // A property file is a small regular file: one read takes all of it
    // that fits.
    ssize_t n = read(fd, value, VALUE_LEN_MAX);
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
    if (!valid_key(key) || value == nullptr)
        return -1;
    std::size_t len = std::strlen(value);
    if (len > VALUE_LEN_MAX)
        return -1;

    char dir[PATH_MAX];
    struct stat st;
    if (!properties_dir(dir) || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;

    char path[PATH_MAX];
    char temp[PATH_MAX];
    if (!property_path(key, path))
        return -1;
    int n = std::snprintf(temp, sizeof temp, "%s/.%s.XXXXXX", dir, key);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp)
        return -1;

    // A reader sees the old value or the new one, never a part of either.
    int fd = mkstemp(temp);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, value, len);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp, path) != 0) {
        unlink(temp);
        return -1;
    }
    return 0;
}

} // extern "C"
