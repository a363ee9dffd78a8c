// shell: commands from standard input, one per line, in one process, as the
// camera service would make them: the phone's library is loaded once, so the
// currents it remembers hold from line to line.
//
// The library lives in a phone session, a child process of the shell that
// runs every command driving the phone; the shell's own process never loads
// it, so that check-config, map and other commands that need a fresh library
// of their own can fork one, and leave the session's library, root and
// remembered currents untouched.
//
// Exit status: 0 when every line succeeded, else the highest status of any
// line (1: a command failed, 2: a line was not a valid command).
#ifndef GLINTBEACON_TOOL_SHELL_H
#define GLINTBEACON_TOOL_SHELL_H

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/dispatch.h"

int run_shell(session& s, bool json, bool verbose);
// Runs a line in the phone session (started on first use); its status.
int shell_phone_line(const std::vector<std::string>& words, const line_context& ctx);

#endif
