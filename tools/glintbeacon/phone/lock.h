// A phone held by one command at a time. The light and chip commands write
// several driver files in a row (the currents, then the mode); two processes
// on one phone would interleave them. Each holds an exclusive advisory lock
// on the phone's root folder for the whole of its library calls, so a second
// one waits until the first is done. The folder itself is locked (flock on a
// descriptor of it), so the lock adds no file to the phone and holds alike on
// a plain folder, on a mounted living phone and on the device's "/".
#ifndef GLINTBEACON_TOOL_LOCK_H
#define GLINTBEACON_TOOL_LOCK_H

#include <string>

// The lock of one phone, held from phone_lock() until phone_unlock().
struct phone_lock_held {
    int fd = -1;
};

// Takes the lock of the phone at root ("" for the device's own files),
// waiting for whoever holds it. An empty string when held, or why the
// phone's folder cannot be locked (it cannot be opened, as one without
// read permission, or its filesystem takes no locks). A path that names no
// folder at all is no phone to drive: nothing is held then, and the command
// says so itself.
std::string phone_lock(const std::string& root, phone_lock_held* held);
// Lets the phone go (nothing when nothing is held).
void phone_unlock(phone_lock_held* held);

#endif
