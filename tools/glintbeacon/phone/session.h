// A shell's phone session: a child process of the shell that holds the
// phone's library for the whole shell and runs every line that drives the
// phone, so that the currents the library remembers hold from line to line,
// as in the camera service. The shell's own process never loads the library,
// so that commands needing a fresh library of their own can fork one and
// leave the session's library, root and remembered currents untouched.
//
// The session reads one request per line (the line's words and how to print
// them, as JSON) and answers each with the line's exit status; what the line
// prints goes to the standard output and error it shares with the shell.
#ifndef GLINTBEACON_TOOL_SESSION_H
#define GLINTBEACON_TOOL_SESSION_H

#include <functional>
#include <string>
#include <vector>

// A line as the session runs it, in its own process: its exit status.
struct session_line {
    std::vector<std::string> words;
    long input_line = 0; // the shell's input line number
    bool json = false;
    bool verbose = false;
};
using session_runner = std::function<int(const session_line&)>;

// Runs a line in the session, started with runner on first use. false when
// the session cannot be started (error says why) or ended while the line
// ran (error empty): then the next line starts a new one, with nothing
// remembered. A failure of the standard output the session shares is
// noted here too (base/output.h).
bool phone_session_run(const session_runner& runner, const session_line& line, int* status, std::string* error);
// Ends the session and waits for it.
void phone_session_end();

#endif
