// The sysfs integer and line reads on arbitrary contents. The first byte
// chooses the line buffer's size.
#include <cstdlib>
#include <cstring>

#include <glintbeacon.h>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    int32_t line_size = data[0] % 80; // 0 to 79: sizes below 1 are refused
    fuzz::write("/attr", data + 1, size - 1);
    int64_t value = 0;
    int32_t r = sysfs_read_value("/attr", &value);
    if (r != 0 && r != -1)
        std::abort();
    if (r == 0 && (value > 999999999999999 || value < -99999999999999))
        std::abort(); // at most 15 bytes are converted
    if (r == 0) {
        // As strtoll converts the first 15 bytes, however they were read.
        char text[16] = {};
        std::memcpy(text, data + 1, size - 1 < 15 ? size - 1 : 15);
        if (value != std::strtoll(text, nullptr, 10))
            std::abort();
    }
    char line[80];
    std::memset(line, 'x', sizeof line);
    r = sysfs_read_string("/attr", line, line_size);
    if (r != 0 && r != -1)
        std::abort();
    if (r == 0 && line_size > 0) {
        // Terminated within the buffer, at most one line taken.
        const void* end = std::memchr(line, '\0', static_cast<size_t>(line_size));
        if (end == nullptr)
            std::abort();
        const char* newline = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(line_size)));
        if (newline != nullptr && newline < end && newline + 1 != end)
            std::abort();
    }
    return 0;
}
