// The command table's contract: every command registers itself with CLI11,
// and its callback says what runs and where. A command that drives the
// phone's own library runs where that library lives (in a shell, the shell's
// phone session); every other command runs in the tool's process, which never
// loads the library in a shell, so that commands needing a fresh library
// can fork one.
#ifndef GLINTBEACON_TOOL_COMMAND_H
#define GLINTBEACON_TOOL_COMMAND_H

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "phone/library.h"
#include "render/report.h"

// What every command of one process shares.
struct session {
    std::string root;        // the simulated phone, or "": the device's own files
    bool in_shell = false;   // commands come from a shell's input
};

enum class runs_on {
    tool,  // the tool's own process: the phone's library is not used
    phone, // the process that holds the phone's library
};

// The command a command line chose, once parsed.
struct invocation {
    std::string path; // "flash fire"
    runs_on where = runs_on::tool;
    std::function<void(report&)> run;
};

// Registers a subcommand whose callback chooses it.
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& help);
// Sets what a parsed command runs.
void choose(invocation& inv, CLI::App* cmd, runs_on where, std::function<void(report&)> run);
// The same for a command whose parsed options decide where it runs.
void choose(invocation& inv, CLI::App* cmd, std::function<runs_on()> where, std::function<void(report&)> run);

// The phone's library, loaded on first use after the root is checked; on a
// host without a root, a note says the real device files are driven.
// nullptr, with the report failed, when it cannot be had.
const library* phone_library(report& r, const session& s);
// What the phone's library logged while it loaded.
const std::vector<log_line>& phone_load_log();

// The fault register's value, bit by bit, as rows and values.
void describe_fault(report& r, int64_t fault);

// Each file of commands registers its own.
void add_sim_commands(CLI::App& app, invocation& inv, const session& s);
void add_status_command(CLI::App& app, invocation& inv, const session& s);
void add_avail_command(CLI::App& app, invocation& inv, const session& s);
void add_light_commands(CLI::App& app, invocation& inv, const session& s);
void add_check_config_command(CLI::App& app, invocation& inv, const session& s);
void add_map_command(CLI::App& app, invocation& inv, const session& s);
void add_margin_command(CLI::App& app, invocation& inv, const session& s);
void add_fit_commands(CLI::App& app, invocation& inv, const session& s);

#endif
