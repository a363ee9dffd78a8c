// What one call of the library did: its name, arguments and result, the
// driver writes it made (in order, with their exact bytes) and the lines it
// logged; and what such lines say.
#ifndef GLINTBEACON_TOOL_CALLS_H
#define GLINTBEACON_TOOL_CALLS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "phone/library.h"

struct write_record {
    std::string file;  // device path, as the library opened it
    std::string value; // the exact bytes of one write() call
    int error = 0;     // errno of a failed write, else 0
};

struct call_record {
    std::string function;
    json args = json::object();
    int64_t result = 0;
    std::vector<write_record> writes;
    std::vector<log_line> log;
};

// Runs one library call and records it at the end of calls.
int64_t step(std::vector<call_record>& calls, const char* function, json args, const std::function<int64_t()>& call);
// One call of the loaded library, its name written once; r is a list of
// calls or anything step() takes that holds one.
#define GB_STEP(r, lib, function, args, ...) step((r), #function, (args), [&]() -> int64_t { return (lib).function(__VA_ARGS__); })

// The error lines of a log, or of a call's log, joined: why it failed, in
// the library's words.
std::string log_errors(const std::vector<log_line>& lines);
std::string call_errors(const call_record& c);
// Whether a line of the log holds part.
bool log_has(const std::vector<log_line>& lines, const char* part);

#endif
