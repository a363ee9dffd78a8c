/*
 * Replaces write(), open() and open64() for the process and forwards them as raw system calls, so
 * that code calling them by name passes through here. Switches set by the test alter a write's
 * size or result and turn on probing of new descriptors, while a counter follows the opens. All
 * this state is per process: what is set in a forked child does not reach its parent. The switches
 * are atomics, read without a lock on the calling thread; the probe log has its own mutex.
 */
#include "seam.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
std::atomic<std::size_t> write_limit{0};
std::atomic<bool> stalled{false};
std::atomic<int> open_count{0};
std::atomic<bool> probing{false};

std::mutex& probe_lock()
{
    static std::mutex lock;
    return lock;
}

std::vector<gbtest::seam::Opened>& probe_log()
{
    static std::vector<gbtest::seam::Opened> log;
    return log;
}

// Runs /bin/sh in a child, as a forking caller of the library would run a
// program, and asks it whether descriptor fd is open there.
bool survives_exec(int fd)
{
    // For descriptor 7 the shell runs "test -e /proc/self/fd/7"; exit status 0 means the
    // descriptor came through the exec.
    char script[64];
    std::snprintf(script, sizeof script, "test -e /proc/self/fd/%d", fd);
    char sh[] = "sh";
    char c[] = "-c";
    char* argv[] = {sh, c, script, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return true; // counted against the library: the probe must run
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void probe(const char* path, int fd)
{
    int fd_flags = fcntl(fd, F_GETFD);
    int file_flags = fcntl(fd, F_GETFL);
    gbtest::seam::Opened o{path, file_flags >= 0 && (file_flags & O_NONBLOCK) != 0,
                           fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0, survives_exec(fd)};
    std::lock_guard<std::mutex> hold(probe_lock());
    probe_log().push_back(o);
}

int real_open(const char* path, int flags, va_list args)
{
    mode_t mode = 0;
    // The mode argument is passed just with these flags, and reading it otherwise is undefined.
    // O_TMPFILE spans several bits, O_DIRECTORY among them, so the whole mask is compared.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(args, int));
    // Counts attempts, failed ones included.
    open_count.fetch_add(1, std::memory_order_relaxed);
    // Calling open() by name here would land in the replacement below and recurse.
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode));
    if (fd >= 0 && probing.load(std::memory_order_relaxed))
        probe(path, fd);
    return fd;
}
} // namespace

namespace gbtest::seam {
void limit_writes(std::size_t max_bytes) { write_limit = max_bytes; }
void stall_writes(bool on) { stalled = on; }
int opens() { return open_count.load(); }
void probe_opens(bool on) { probing = on; }
std::vector<Opened> probed()
{
    std::lock_guard<std::mutex> hold(probe_lock());
    return probe_log();
}
void reset()
{
    write_limit = 0;
    stalled = false;
    open_count = 0;
    probing = false;
    std::lock_guard<std::mutex> hold(probe_lock());
    probe_log().clear();
}
} // namespace gbtest::seam

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t count)
{
    if (stalled.load(std::memory_order_relaxed))
        return 0;
    std::size_t limit = write_limit.load(std::memory_order_relaxed);
    // With a limit of 4, a request for 10 bytes writes at most 4 and returns that count, so the
    // caller has to loop for the rest.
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
