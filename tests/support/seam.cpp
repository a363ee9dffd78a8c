#include "seam.h"

#include <atomic>
#include <cstdarg>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
std::atomic<std::size_t> write_limit{0};
std::atomic<bool> stalled{false};
std::atomic<int> open_count{0};

int real_open(const char* path, int flags, va_list args)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(args, int));
    open_count.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode));
}
} // namespace

namespace gbtest::seam {
void limit_writes(std::size_t max_bytes) { write_limit = max_bytes; }
void stall_writes(bool on) { stalled = on; }
int opens() { return open_count.load(); }
void reset()
{
    write_limit = 0;
    stalled = false;
    open_count = 0;
}
} // namespace gbtest::seam

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t count)
{
    if (stalled.load(std::memory_order_relaxed))
        return 0;
    std::size_t limit = write_limit.load(std::memory_order_relaxed);
    if (limit != 0 && count > limit)
        count = limit;
    return syscall(SYS_write, fd, buf, count);
}

__attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = real_open(path, flags, args);
    va_end(args);
    return fd;
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = real_open(path, flags, args);
    va_end(args);
    return fd;
}

} // extern "C"
