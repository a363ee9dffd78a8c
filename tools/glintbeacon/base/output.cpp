/*
 * Writes to standard output directly with write, and remembers the first errno that made it fail.
 * That one variable is shared by all functions here: once it is set, output_write refuses at once
 * and output_checked turns a status of 0 into 1. It can also be set without writing, by polling
 * the descriptor or by a caller that passes an errno in. Nothing resets it.
 */
#include "base/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "base/files.h"

namespace {

int first_error = 0; // errno of the first failed write, or 0
bool reported = false;

} // namespace

bool output_write(const std::string& text)
{
    if (first_error != 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A descriptor some other program made non-blocking: wait until it
        // takes more, as a blocking one would.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            // An interrupted poll goes back to the write as well, which then decides whether to
            // wait again.
            if (poll(&p, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        first_error = n == 0 ? EIO : errno;
        return false;
    }
    return true;
}

std::string output_failure()
{
    return first_error == 0 ? "" : std::strerror(first_error);
}

bool output_reader_gone()
{
    if (first_error != 0)
        return true;
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    // With a timeout of 0 poll returns at once. POLLERR, POLLHUP and POLLNVAL are reported without
    // being asked for.
    if (poll(&p, 1, 0) < 0)
        return false;
    if ((p.revents & POLLNVAL) != 0)
        first_error = EBADF;
    else if ((p.revents & (POLLERR | POLLHUP)) != 0)
        first_error = EPIPE;
    return first_error != 0;
}

int output_error()
{
    return first_error;
}

void output_failed(int error)
{
    if (first_error == 0 && error != 0)
        first_error = error;
}

int output_checked(int status, const std::string& prefix)
{
    if (first_error == 0)
        return status;
    if (!reported) {
        reported = true;
        std::string line = "glintbeacon: " + prefix + "cannot write standard output: " + output_failure() + "\n";
        file_write_all(STDERR_FILENO, line);
    }
    // A command that failed for its own reason keeps its status.
    return status == 0 ? 1 : status;
}
