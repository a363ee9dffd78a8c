// What every command shares: the session of the process it runs in, what
// its definition hands the command table, and the phone's library.
//
// A command's definition adds its positionals and options to the
// subcommand the table made for it, and returns what the command runs once
// its command line is parsed. Running, a command validates what it was
// given, asks the library (or the battery model), decides its verdict and
// hands one value of its own to its forms, which write the report's values
// for --json and its rows and lines for people.
#ifndef GLINTBEACON_TOOL_COMMAND_H
#define GLINTBEACON_TOOL_COMMAND_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "phone/library.h"
#include "render/report.h"

struct session;

// What a command runs, and its definition.
using command_run = std::function<void(report&, const session&)>;
using command_definition = command_run (*)(CLI::App& cmd);

// A line of words parsed as the command table's command, not yet run: for
// a command that runs lines of its own (a scenario).
struct parsed_command {
    std::string error;     // not empty: the words are not a valid command line, and why
    std::string command;   // its path: "flash fire"
    bool on_phone = false; // it drives the phone's own library (a shell runs it in its phone session)
    std::vector<std::pair<std::string, std::string>> options; // those given: a long name and its value ("" for a flag)
    command_run run;
};
using command_parser = std::function<parsed_command(const std::vector<std::string>& words)>;

// What every command of one process shares.
struct session {
    std::string root;      // the simulated phone, or "": the device's own files
    bool in_shell = false; // commands come from a shell's input
    command_parser parse;  // the command table's parser, set by the command line's dispatch
    // In a scenario, what a shot's exposure does between its trigger (or the
    // sensor's arming) and its stop: the flash's time passes, and an armed
    // flash gets the sensor's strobe. Unset, the stop follows at once.
    std::function<void(uint16_t flash_ms, bool sync)> expose;
};

// The phone's library, loaded on first use after the root is checked; on a
// host without a root, a note says the real device files are driven.
// nullptr, with the report failed, when it cannot be had.
const library* phone_library(report& r, const session& s);
// What the phone's library logged while it loaded.
const std::vector<log_line>& phone_load_log();

#endif
