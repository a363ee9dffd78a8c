// A fresh library in a process of its own: a forked child loads the library
// rooted at a given folder, runs a function on it and passes its result back
// as JSON. Nothing the child's library does (its root, its remembered
// currents) reaches the caller's process, which must not have loaded the
// library itself.
#ifndef GLINTBEACON_TOOL_CHILD_H
#define GLINTBEACON_TOOL_CHILD_H

#include <functional>
#include <string>

#include <sys/types.h>

#include "base/json.h"
#include "phone/library.h"

using child_body = std::function<json(const library&)>;

struct child {
    pid_t pid = -1;
    int fd = -1; // the read end of the child's result
};

// Starts body in a child whose library is rooted at root.
bool child_start(const std::string& root, const child_body& body, child* c, std::string* error);
// Waits for the child's result.
bool child_finish(child& c, json* result, std::string* error);
// Both, one after the other.
bool child_run(const std::string& root, const child_body& body, json* result, std::string* error);

// Log lines as a child passes them back, and as the parent takes them.
json child_log_json(const std::vector<log_line>& lines);
std::vector<log_line> child_log_lines(const json& j);

#endif
