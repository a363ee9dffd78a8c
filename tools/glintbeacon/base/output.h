// Standard output, written and checked: everything the tool prints there
// goes through output_write, which keeps the first failure. Once a write
// has failed nothing more is written, and the command that printed ends
// with "cannot write standard output: REASON" and status 1, never 0 with
// a truncated file.
#ifndef GLINTBEACON_TOOL_OUTPUT_H
#define GLINTBEACON_TOOL_OUTPUT_H

#include <string>

// Writes all of text to standard output; false once any write has failed.
bool output_write(const std::string& text);
// "" while every write has succeeded; else the system's reason for the
// first failure.
std::string output_failure();
// The errno of the first failure, or 0.
int output_error();
// Whether standard output's reader has gone (a closed pipe or socket, a
// closed descriptor): then nothing can be written, and it counts as a
// failure ("Broken pipe"). Asking never blocks and writes nothing.
bool output_reader_gone();
// Notes a failure of standard output that another process of the tool
// saw (errno), as if seen here.
void output_failed(int error);
// The status a command ends with once its output is checked: when a write
// failed, the reason on standard error (after "glintbeacon: " and prefix,
// once in the process's life) and 1 in place of 0.
int output_checked(int status, const std::string& prefix = "");

#endif
