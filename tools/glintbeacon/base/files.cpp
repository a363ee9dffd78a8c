#include "base/files.h"

#include <cerrno>
#include <cstring>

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
    struct fd_closer {
        int fd;
        ~fd_closer() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refused(file_problem::cannot_stat, errno);
    file_read_result r;
    r.mode = st.st_mode;
    if (S_ISDIR(st.st_mode)) {
        r.problem = file_problem::folder;
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.problem = file_problem::not_regular;
        return r;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
        r.problem = file_problem::too_large;
        r.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
        return r;
    }
    r.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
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
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string file_write(const std::string& path, const std::string& content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::strerror(errno);
    int error = file_write_all(fd, content) ? 0 : errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error == 0 ? "" : std::strerror(error);
}

std::string file_writable(const std::string& path)
{
    if (path.empty())
        return "an empty file name";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "it is a folder";
    std::string::size_type slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0)
        return folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (access(folder.c_str(), W_OK) != 0)
        return folder + ": " + std::strerror(errno);
    return "";
}
