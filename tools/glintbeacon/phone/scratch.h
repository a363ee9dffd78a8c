// Scratch folders: made under $TMPDIR (or /tmp), removed when the process
// ends, on every path: a normal exit, an error, or SIGINT, SIGTERM and
// SIGHUP. Child processes started by the tool are stopped with it. (The
// tool ignores SIGPIPE: a closed output is a failed write, reported.)
#ifndef GLINTBEACON_TOOL_SCRATCH_H
#define GLINTBEACON_TOOL_SCRATCH_H

#include <string>

#include <sys/types.h>

// A new, empty folder named glintbeacon-PURPOSE-XXXXXX; "" and a reason
// when it cannot be made.
std::string scratch_folder(const std::string& purpose, std::string* error);
// Removes a scratch folder now (it is forgotten for the exit).
void scratch_remove(const std::string& dir);
// Removes its scratch folder once it goes out of scope.
struct scratch_removal {
    std::string dir;
    ~scratch_removal() { scratch_remove(dir); }
};

// Child processes that are stopped when this process is interrupted.
void scratch_track_child(pid_t pid);
void scratch_forget_child(pid_t pid);
// At a terminal's shell: SIGINT (Ctrl-C) stops the children and removes the
// scratch folders of the command that runs, and the shell goes on.
void scratch_interactive(bool on);
// Whether a SIGINT came since the last call.
bool scratch_take_interrupt();
// At a terminal's prompt: waits until fd can be read. false when a SIGINT
// came first, during the wait or before it began (since the last call or
// take): such an interrupt is taken here, so that it never reaches the
// next command.
bool scratch_wait_input(int fd);
// In a new child: it owns no scratch folder and no child of its parent.
void scratch_disown();

#endif
