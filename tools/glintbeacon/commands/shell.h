// shell: commands from standard input, one per line, in one process, as the
// camera service would make them: the phone's library is loaded once, in the
// shell's phone session (phone/session.h), so the currents it remembers hold
// from line to line. `help`, `exit`, `quit` and `#` comments are the shell's
// own; words may be quoted. A prompt is shown only on a terminal, where
// Ctrl-C stops the command that runs, not the shell.
//
// Exit status: 0 when every line succeeded, else the highest status of any
// line (1: a command failed, 2: a line was not a valid command).
#ifndef GLINTBEACON_TOOL_SHELL_H
#define GLINTBEACON_TOOL_SHELL_H

#include <functional>
#include <string>
#include <vector>

#include "commands/command.h"

// How a line is run.
enum class line_kind {
    top,        // the process's own command line
    shell_line, // a line of the shell's input, in the shell's own process
    phone_line, // a line the shell hands to its phone session
};

struct line_context {
    line_kind kind = line_kind::top;
    long input_line = 0; // the shell's input line number
    bool json = false;   // inherited from the shell
    bool verbose = false;
};

// What the shell is given by the command line: how to run one line, and its
// help, which comes from the command table.
struct shell_setup {
    std::function<int(const std::vector<std::string>& words, session& s, const line_context& ctx)> run_line;
    std::string help;
};

int run_shell(session& s, bool json, bool verbose, const shell_setup& setup);
// The words of a line as the shell takes them: blanks separate them, '...'
// and "..." quote, a backslash takes the next character as it is. false and
// why when a quote is not closed.
bool shell_split_words(const std::string& line, std::vector<std::string>* words, std::string* error);
// Runs a line in the shell's phone session (started on first use); its status.
int shell_phone_line(const std::vector<std::string>& words, const line_context& ctx);

#endif
