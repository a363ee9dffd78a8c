// Reading and writing one integer or one line of text in a sysfs attribute.
// Every call opens the file, makes its one transfer and closes it again.
#include "system_interfaces/sysfs_interface.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system_interfaces/device_root.h"

namespace {

constexpr const char* kFile = glintbeacon::base_name(__FILE__);

// Room for a device path joined to the host root, terminator included.
constexpr std::size_t ROOTED_PATH_MAX = PATH_MAX;

// A written value is at most 14 characters: the text buffer holds 15 bytes
// with its terminator, as the driver attributes expect short numbers.
constexpr std::size_t WRITE_TEXT_MAX = 14;
// An integer read looks at no more than the first 15 bytes of the file.
constexpr std::size_t READ_VALUE_MAX = SYSFS_READ_VALUE_MAX;
// Longest decimal text of a signed 64-bit value: a sign and 19 digits.
constexpr std::size_t INT64_TEXT_MAX = 20;
static_assert(WRITE_TEXT_MAX < INT64_TEXT_MAX, "the refusal bound must be reachable");

// Writes the signed decimal text of value (as "%" PRId64 would) into out and
// returns its length. No terminator is written.
std::size_t format_decimal(int64_t value, char (&out)[INT64_TEXT_MAX])
{
    char digits[INT64_TEXT_MAX];
    std::size_t n = 0;
    // Work on the magnitude in unsigned arithmetic so INT64_MIN needs no special case.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t len = 0;
    if (value < 0)
        out[len++] = '-';
    while (n != 0)
        out[len++] = digits[--n];
    return len;
}

// The path to open for a device path: on a device the path itself, on a
// host the path under the simulated phone's root, built in buf. nullptr,
// with errno set, when that cannot be done.
const char* device_path(const char* path, char* buf, std::size_t size)
{
#ifdef __ANDROID__
    (void)buf;
    (void)size;
    return path;
#else
    static const device_root& root = device_root_fixed();
    return device_root_join(root, path, buf, size);
#endif
}

// Every read is made from the file's start (pread at offset 0, then on
// from there): a FIFO, a socket or a terminal cannot be read so and fails
// at once, and a non-blocking descriptor never waits. What a read delivers
// is taken as it is when it looks like an attribute's whole content (a
// short read is a regular file's end; a device delivers as much as it is
// asked for, or nothing); anything else is taken only from a regular file,
// and the kind of file is looked at for those reads alone.

// 0 when fd is a regular file, as every attribute is, whose bytes are its
// value whatever they are. Otherwise the error to report: EISDIR for a
// directory, ENXIO for a FIFO, a socket or a device, whose bytes are no
// value, or fstat's own error.
int not_a_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (S_ISREG(st.st_mode))
        return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
}

// The number in an integer attribute's whole content as a short read gave
// it (blanks, an optional sign, at least one digit, an optional newline,
// and fewer than READ_VALUE_MAX bytes), as strtoll reads it; false for any
// other bytes, which strtoll then reads once the file is known to be one.
bool attribute_number(const char* text, ssize_t n, int64_t* value)
{
    if (n <= 0 || static_cast<std::size_t>(n) >= READ_VALUE_MAX)
        return false;
    const char* p = text;
    const char* end = text + n;
    while (p != end && *p == ' ')
        ++p;
    bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+'))
        ++p;
    const char* digits = p;
    uint64_t magnitude = 0;
    while (p != end && static_cast<unsigned char>(*p - '0') < 10)
        magnitude = magnitude * 10 + static_cast<unsigned char>(*p++ - '0');
    if (p == digits)
        return false;
    if (p != end && *p == '\n')
        ++p;
    if (p != end)
        return false;
    // At most 14 digits: far inside the signed range.
    static_assert(READ_VALUE_MAX <= 19, "a short read's digits fit a signed 64-bit value");
    *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

} // namespace

extern "C" {

int sysfs_open(const char* path, int flags)
{
    char rooted[ROOTED_PATH_MAX];
    const char* open_path = device_path(path, rooted, sizeof rooted);
    if (open_path == nullptr)
        return -1;
    return open(open_path, flags | O_NONBLOCK | O_CLOEXEC);
}

int sysfs_open_file(const char* path)
{
    int fd = sysfs_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    // A directory is opened, and its read then fails.
    int error = not_a_file(fd);
    if (error == 0 || error == EISDIR)
        return fd;
    close(fd);
    errno = error;
    return -1;
}

GB_EXPORT int32_t sysfs_write_value(const char* path, int64_t value)
{
    char text[INT64_TEXT_MAX];
    std::size_t len = format_decimal(value, text);
    if (len > WRITE_TEXT_MAX) {
        GB_LOGE("%s %s - Buffer truncated. Data incorrect!", kFile, __func__);
        return -1;
    }

    // Neither created nor truncated: a sysfs attribute takes the value as a whole.
    int fd = sysfs_open(path, O_WRONLY);
    if (fd < 0) {
        GB_LOGE("%s %s:unable open file %s\n", kFile, __func__, path);
        return -1;
    }

    std::size_t written = 0;
    ssize_t n;
    int error = 0;
    do {
        n = write(fd, text + written, len - written);
        if (n < 0) {
            error = errno;
        } else if (n == 0) {
            // No byte taken and no error: repeating the call would never end.
            error = EIO;
            n = -1;
        } else {
            written += static_cast<std::size_t>(n);
        }
    } while (n >= 0 && written < len);
    close(fd);

    if (n < 0) {
        GB_LOGE("%s %s - Failed to write data. Error: %s", kFile, __func__, strerror(error));
        return -1;
    }
    return 0;
}

GB_EXPORT int32_t sysfs_read_value(const char* path, int64_t* value)
{
    int fd = sysfs_open(path, O_RDONLY);
    if (fd < 0) {
        GB_LOGE("%s %s:unable open file %s\n", kFile, __func__, path);
        return -1;
    }

    int32_t result = 0;
    char text[READ_VALUE_MAX + 1];
    ssize_t n = pread(fd, text, READ_VALUE_MAX, 0);
    if (attribute_number(text, n, value)) {
        close(fd);
        return 0;
    }
    // Any other read counts only from a regular file.
    int error = n < 0 ? errno : 0;
    int kind = not_a_file(fd);
    if (kind != 0)
        error = kind;
    if (error != 0) {
        GB_LOGE("%s %s - Failed to read from file (%s). Error : %s", kFile, __func__, path,
                strerror(error));
        result = -1;
    } else {
        text[n] = '\0';
        errno = 0;
        // Leading blanks and a sign are taken; the first non-digit (the
        // attribute's closing newline) ends the number.
        *value = std::strtoll(text, nullptr, 10);
        if (errno != 0) {
            error = errno;
            GB_LOGE("%s %s:Driver error detected(%s)\n", kFile, __func__, strerror(error));
            result = -1;
        }
    }
    close(fd);
    return result;
}

GB_EXPORT int32_t sysfs_read_string(const char* path, char* buffer, int32_t size)
{
    if (buffer == nullptr || size < 1)
        return -1;

    int fd = sysfs_open(path, O_RDONLY);
    if (fd < 0)
        return -1;

    // The first line, as fgets(buffer, size, stream) delivers it: at most
    // size - 1 bytes, up to and including a newline, always terminated;
    // nothing at end of file before any byte, nothing after a read error.
    std::size_t limit = static_cast<std::size_t>(size) - 1;
    std::size_t have = 0;
    int32_t result = 0;
    // With no room for a byte nothing is read: only the file's kind counts.
    if (limit == 0) {
        int kind = not_a_file(fd);
        if (kind != 0 && kind != EISDIR)
            result = -1;
    }
    bool checked = false;
    while (have < limit) {
        ssize_t n = pread(fd, buffer + have, limit - have, static_cast<off_t>(have));
        const void* newline = n > 0 ? std::memchr(buffer + have, '\n', static_cast<std::size_t>(n)) : nullptr;
        if (!checked) {
            // The whole of a one-line attribute, its newline last, is a
            // line; any other first read counts only from a regular file.
            checked = true;
            std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
            bool one_line = got != 0 && got < limit && newline == buffer + got - 1 &&
                            std::memchr(buffer, '\0', got) == nullptr;
            if (!one_line && not_a_file(fd) != 0) {
                result = -1;
                break;
            }
        }
        if (n < 0) {
            result = -1;
            break;
        }
        if (n == 0)
            break;
        if (newline != nullptr) {
            have = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer) + 1;
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    close(fd);

    if (result == 0 && have == 0 && limit != 0)
        result = -1;
    if (result == 0)
        buffer[have] = '\0';
    return result;
}

} // extern "C"
