// One command line, from its words to its printed report and exit status:
// the command table, the global options, usage errors and help.
#ifndef GLINTBEACON_TOOL_DISPATCH_H
#define GLINTBEACON_TOOL_DISPATCH_H

#include <string>
#include <vector>

#include "cli/command.h"

// How one line is run.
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

// Parses and runs one command line; returns its exit status.
int run_line(const std::vector<std::string>& words, session& s, const line_context& ctx);

#endif
