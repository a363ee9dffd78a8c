#include "phone/lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::string phone_lock(const std::string& root, phone_lock_held* held)
{
    held->fd = -1;
    const std::string dir = root.empty() ? "/" : root;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // No folder there at all: the command's own check of the phone
        // says what is wrong, and nothing can be driven.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)
            return "";
        return "cannot lock the phone at " + dir + ": cannot open its folder: " + std::strerror(errno);
    }
    // Blocks until the run that holds the phone is done. An interrupt at a
    // terminal (the only signal this process handles and lives on) ends the
    // wait and the command.
    if (flock(fd, LOCK_EX) != 0) {
        std::string why = errno == EINTR ? std::string("interrupted while waiting for another run on it")
                                         : std::strerror(errno);
        close(fd);
        return "cannot lock the phone at " + dir + ": " + why;
    }
    held->fd = fd;
    return "";
}

void phone_unlock(phone_lock_held* held)
{
    if (held->fd < 0)
        return;
    // Closing the only descriptor of the open folder lets the lock go.
    close(held->fd);
    held->fd = -1;
}
