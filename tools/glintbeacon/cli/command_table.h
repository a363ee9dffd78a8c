// The command table: every command of the tool in one place, with its help
// line, where it runs and its words in the shell's help; its options come
// from its definition (commands/commands.h). The --help of every command,
// the shell's help and the `command` path of the JSON output are all made
// from it.
#ifndef GLINTBEACON_TOOL_COMMAND_TABLE_H
#define GLINTBEACON_TOOL_COMMAND_TABLE_H

#include <cstddef>
#include <string>

#include "commands/command.h"

// Where a command runs.
enum class runs {
    tool,     // in the tool's process, without the phone's library
    children, // in the tool's process, with fresh libraries in child processes of its own
    phone,    // where the phone's library lives: the tool's process, or a shell's phone session
    shell,    // the shell itself, on the tool's own command line only
};

struct command_row {
    const char* path;          // "flash fire"
    const char* help;          // its line in --help
    runs where;
    // It writes the phone's driver files or chip state: it runs holding the
    // phone's lock (phone/lock.h), so that no other run's writes come between
    // its own.
    bool holds_phone;
    const char* children_with; // an option that sends it to children instead, or nullptr
    const char* shell_usage;   // its words in the shell's help ("" leaves it out)
    command_definition define; // nullptr for a group of subcommands ("flash") and the shell
};

extern const command_row COMMAND_TABLE[];
extern const std::size_t COMMAND_TABLE_SIZE;

// The shell's help: its own words around every command's usage, the
// commands of the phone session first.
std::string shell_help_text();

// What each exit status means, as --help ends (and README.md says it).
extern const char EXIT_STATUS_TEXT[];

#endif
