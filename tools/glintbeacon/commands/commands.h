// Every command's definition, each in the file of its name under commands/,
// for the command table (cli/command_table.cpp) to register.
#ifndef GLINTBEACON_TOOL_COMMANDS_H
#define GLINTBEACON_TOOL_COMMANDS_H

#include "commands/command.h"

// Each definition keeps this signature to fit command_definition. The work waits until the
// returned command_run is called.
command_run define_sim_create(CLI::App& cmd);
command_run define_sim_set(CLI::App& cmd);
command_run define_sim_show(CLI::App& cmd);
command_run define_sim_mount(CLI::App& cmd);
command_run define_sim_unmount(CLI::App& cmd);
command_run define_sim_run(CLI::App& cmd);
command_run define_status(CLI::App& cmd);
command_run define_avail(CLI::App& cmd);
command_run define_torch(CLI::App& cmd);
command_run define_video_torch(CLI::App& cmd);
command_run define_flash_fire(CLI::App& cmd);
command_run define_flash_stop(CLI::App& cmd);
command_run define_shot(CLI::App& cmd);
command_run define_force_off(CLI::App& cmd);
// Adds no options of its own; its run needs the phone's library.
command_run define_fault(CLI::App& cmd);
// Runs a fresh library in a child process and ignores the session.
command_run define_check_config(CLI::App& cmd);
command_run define_map(CLI::App& cmd);
command_run define_margin(CLI::App& cmd);
// Works from a bench log alone, without a phone.
command_run define_fit_battery(CLI::App& cmd);
command_run define_fit_led(CLI::App& cmd);

#endif
