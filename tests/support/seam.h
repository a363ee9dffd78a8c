// A seam at the system-call boundary: the test executable interposes write()
// and open() for the library it loads, so a test can make the file system
// take few bytes per write, or count the files the library opens.
#ifndef GLINTBEACON_TEST_SEAM_H
#define GLINTBEACON_TEST_SEAM_H

#include <cstddef>

namespace gbtest::seam {

// At most max_bytes per write() call from now on; 0 lifts the limit.
void limit_writes(std::size_t max_bytes);
// From now on every write() returns 0 (no byte taken, no error).
void stall_writes(bool on);
// open() calls made in this process since the last reset.
int opens();
void reset();

} // namespace gbtest::seam

#endif
