// One command line, from its words to its printed report and exit status:
// the global options, the commands of the command table, usage errors and
// help, and each command run where its row says.
#ifndef GLINTBEACON_TOOL_DISPATCH_H
#define GLINTBEACON_TOOL_DISPATCH_H

#include <string>
#include <vector>

#include "commands/shell.h"

// Parses and runs one command line; returns its exit status.
int run_line(const std::vector<std::string>& words, session& s, const line_context& ctx);

#endif
