// The glintbeacon tool's shared pieces: the library as loaded, what one
// command gathers, and the output helpers.
#ifndef GLINTBEACON_TOOL_H
#define GLINTBEACON_TOOL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glintbeacon_constants.h>

namespace gbtool {

struct api {
#define GB_POINTER(name) decltype(&::name) name = nullptr;
    GLINTBEACON_EXPORTED_FUNCTIONS(GB_POINTER)
#undef GB_POINTER
};

struct log_line {
    int priority;
    std::string text;
};

// What one command run gathers: its log lines, the driver writes, the
// output fields (for --json) and the text lines (for people).
struct report {
    std::vector<log_line> log;
    std::vector<std::pair<std::string, std::string>> fields; // name, JSON value
    std::vector<std::string> calls;                          // one JSON object per library call
    std::vector<std::string> text;
};

struct tool {
    api lib;
    void* handle = nullptr;
    std::string root;
    bool verbose = false;
    bool json = false;
    report out;
};

struct failure {
    std::string reason;
};

// Loads the library (once) with the log hooked and t.root as its root.
bool load(tool& t, std::string* error);
std::string json_escape(const std::string& s);
std::string ma(uint64_t ua);
std::string row(const std::string& label, const std::string& value);
void say(tool& t, const std::string& line);
void field(tool& t, const std::string& key, const std::string& json_value);
void field(tool& t, const std::string& key, long long v);
void field_str(tool& t, const std::string& key, const std::string& v);
bool logged(const tool& t, const char* part);
// How an availability answer came about, from the lines the request writes
// and the calibrated fallback.
std::string source_of(const tool& t, int32_t result, uint64_t current, uint64_t fallback);
// Prints what the command gathered, as text or as one JSON object.
void print_report(tool& t, const std::string& command, const std::string& error);

// Calibration engineering commands.
int check_config(tool& t, const std::string& file, bool strict);
struct map_options {
    std::string config;
    std::string mode = "flash"; // flash, redeye, torch
    uint16_t duration = 100;
    int v_from = 3300, v_to = 4400, v_step = 100;  // mV
    int t_from = -20, t_to = 60, t_step = 10;      // degrees C
    long long i_batt_ua = -150000;
    bool charging = false;
    std::string technology = "Li-ion";
    std::string svg;
    std::string csv;
};
int map_command(tool& t, const map_options& o);

} // namespace gbtool

#endif
