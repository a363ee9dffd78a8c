/*
 * Reads and writes whole files over POSIX descriptors. Both ways of reading open a descriptor
 * first and share one routine that checks the type and size on that descriptor, so the file
 * checked is the file read. Writing goes through a temporary file and a rename, except into
 * devices and FIFOs, which are opened and written directly. Errors are taken from errno before any
 * later call can change it.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

file_read_result refused(file_problem p, int error = 0)
{
    file_read_result r;
    r.problem = p;
    r.error = error;
    return r;
}

// Reads the open file fd and closes it.
file_read_result read_open(int fd, std::size_t max_bytes)
{
    // Closes fd on every return below. The result, errno included, is built before this destructor
    // runs, so close cannot disturb the error reported.
    struct fd_closer {
        int fd;
        ~fd_closer() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refused(file_problem::cannot_stat, errno);
    file_read_result r;
    // Set before the refusals, so that a caller can pass the mode of a refused file to file_kind.
    r.mode = st.st_mode;
    if (S_ISDIR(st.st_mode)) {
        r.problem = file_problem::folder;
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.problem = file_problem::not_regular;
        return r;
    }
    // The sign is tested first, since a negative size cast to unsigned would look enormous.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
        r.problem = file_problem::too_large;
        r.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
        return r;
    }
    r.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // Reads to the end of the file instead of trusting st_size, which may be out of date or 0 for
    // files the kernel makes up. The limit is tested after each block, so at most one buffer
    // beyond max_bytes is held before the file is refused.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.problem = file_problem::cannot_read;
            r.error = errno;
            r.bytes.clear();
            return r;
        }
        if (n == 0)
            return r;
        r.bytes.append(buf, static_cast<std::size_t>(n));
        if (r.bytes.size() > max_bytes) {
            r.problem = file_problem::too_large;
            r.size = r.bytes.size();
            r.grew = true;
            r.bytes.clear();
            return r;
        }
    }
}

} // namespace

file_read_result file_read(const std::string& path, std::size_t max_bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refused(file_problem::cannot_open, errno);
    return read_open(fd, max_bytes);
}

file_read_result file_read_at(int dir, const std::string& name, std::size_t max_bytes, bool no_links)
{
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (no_links ? O_NOFOLLOW : 0));
    // With O_NOFOLLOW, open fails with ELOOP when the last part of the name is a link. Without
    // no_links the same errno means too many links on the way, and stays cannot_open.
    if (fd < 0)
        return refused(no_links && errno == ELOOP ? file_problem::link : file_problem::cannot_open, errno);
    return read_open(fd, max_bytes);
}

const char* file_kind(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a link";
    return "not a file";
}

bool file_write_all(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, and callers build their message from it.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Writes into a device or FIFO that stands at path (or that a link there
// points to): it takes the bytes as they come and cannot be replaced.
std::string write_into(const std::string& path, const std::string& content)
{
    int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    // errno is saved before close can overwrite it; an error of close counts only when the writing
    // went well.
    int error = file_write_all(fd, content) ? 0 : errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error == 0 ? "" : std::strerror(error);
}

} // namespace

std::string file_write(const std::string& path, const std::string& content)
{
    if (path.empty())
        return "an empty file name";
    std::string::size_type slash = path.rfind('/');
    // The folder keeps its slash so that the temporary name can be joined on directly: "out/a.txt"
    // gives "out/" and "a.txt", and a bare "a.txt" gives "" and "a.txt".
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat at, to;
    // lstat sees a link itself, stat what it leads to. Both are needed: a link to a device is
    // written through, while a link to a regular file, or one that leads nowhere, is replaced.
    bool exists = lstat(path.c_str(), &at) == 0;
    bool leads_to = exists && stat(path.c_str(), &to) == 0; // what a link points to, or the file itself
    if (leads_to && S_ISDIR(to.st_mode))
        return "it is a folder";
    // The path ends in a slash but no folder stands there, as that case has returned above.
    if (name.empty())
        return std::strerror(EISDIR);
    if (leads_to && !S_ISREG(to.st_mode))
        return write_into(path, content);
    // The new file takes the permissions of the regular file it replaces.
    bool replaces = exists && S_ISREG(at.st_mode);
    static std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(getpid())};
    std::string temp;
    int fd = -1;
    // Only a name already taken is worth another try; any other error would come back the same.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        temp = folder + "." + name + "." + suffix;
        // O_EXCL makes open fail on an existing name, so the file written, and unlinked after a
        // failure, is one this call created.
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return std::strerror(errno);
    int error = 0;
    // fchmod is not subject to the umask, so the old permissions carry over exactly. The mask
    // drops the file type bits from the mode.
    if (replaces && fchmod(fd, at.st_mode & 07777) != 0)
        error = errno;
    if (error == 0 && !file_write_all(fd, content))
        error = errno;
    // Some file systems report a failed write only at close, so the rename waits for its result.
    if (close(fd) != 0 && error == 0)
        error = errno;
    // Renamed over a regular file, a missing one or a link: never over a
    // device or FIFO, which is written into above.
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(temp.c_str());
    return error == 0 ? "" : std::strerror(error);
}

bool file_same(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string file_writable(const std::string& path)
{
    if (path.empty())
        return "an empty file name";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "it is a folder";
    std::string::size_type slash = path.rfind('/');
    // The folder part, without its slash: "a" gives ".", "/a" gives "/", and "d/a" gives "d".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0)
        return folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (access(folder.c_str(), W_OK) != 0)
        return folder + ": " + std::strerror(errno);
    return "";
}
