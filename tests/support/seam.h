// A seam at the system-call boundary: the test executable interposes write()
// and open() for the library it loads, so a test can make the file system
// take few bytes per write, count the files the library opens, or look at
// each descriptor the moment it is opened.
#ifndef GLINTBEACON_TEST_SEAM_H
#define GLINTBEACON_TEST_SEAM_H

#include <cstddef>
#include <string>
#include <vector>

namespace gbtest::seam {

// At most max_bytes per write() call from now on; 0 lifts the limit.
void limit_writes(std::size_t max_bytes);
// From now on every write() returns 0 (no byte taken, no error).
void stall_writes(bool on);
// open() calls made in this process since the last reset.
int opens();

// One descriptor as open() handed it out.
struct Opened {
    std::string path;
    bool nonblocking;   // O_NONBLOCK set on the open file
    bool close_on_exec; // FD_CLOEXEC set on the descriptor
    bool survived_exec; // still open in a program a forked child executed at once
};
// While on, every successful open() is recorded, and for each a child is
// forked that executes /bin/sh to look for the descriptor.
void probe_opens(bool on);
std::vector<Opened> probed();

void reset();

} // namespace gbtest::seam

#endif
