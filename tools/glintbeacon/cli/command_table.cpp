/*
 * Holds the rows that dispatch.cpp turns into CLI11 subcommands for each line it parses, and
 * builds the shell's help from the same rows. A row's where and holds_phone decide which process
 * runs the command and whether it takes the phone's lock first. A null define marks a group, which
 * then demands a subcommand, except on the shell's own row. children_with must name an option that
 * the row's define registers, because dispatch.cpp looks it up by that name after the parse.
 */
#include "cli/command_table.h"

#include "commands/commands.h"

// To add a command: write commands/NAME.cpp with its definition, declare the
// definition in commands/commands.h, and give it its row here (a group's
// row comes before its subcommands').
const command_row COMMAND_TABLE[] = {
    // path, help, where, holds_phone, children_with, shell_usage, define
    {"sim", "Create, change, show or mount a simulated phone", runs::tool, false, nullptr, "", nullptr},
    {"sim create", "Lay out a simulated phone in a new or empty folder", runs::tool, false, nullptr, "",
     define_sim_create},
    {"sim set", "Change the battery state or fault flags of the --root phone", runs::tool, true, nullptr, "sim set ...",
     define_sim_set},
    {"sim show", "Show every file of the --root phone as it stands", runs::tool, false, nullptr, "sim show",
     define_sim_show},
    {"sim mount", "Mount a living phone on an empty folder (FUSE), served in the background", runs::tool, false,
     nullptr, "sim mount DIR [--from PHONE] ...", define_sim_mount},
    {"sim unmount", "End a living phone's daemon and take its mount down", runs::tool, false, nullptr,
     "sim unmount DIR", define_sim_unmount},
    {"sim run", "Replay a scenario on a living phone in virtual time: the library's answers, the lights, the battery",
     runs::children, false, nullptr, "sim run SCENARIO ...", define_sim_run},
    {"status", "The calibration, battery, driver registers, fault flags and force-off", runs::phone, false, nullptr,
     "status", define_status},
    {"avail", "The current the battery affords a flash or torch of a duration now", runs::phone, false, "--explain",
     "avail flash|torch --duration MS [--redeye]", define_avail},
    {"torch", "Torch on (at a current) or off", runs::phone, true, nullptr, "torch on|off [--current UA]",
     define_torch},
    {"video-torch", "Video torch on (at the calibrated level) or off", runs::phone, true, nullptr, "video-torch on|off",
     define_video_torch},
    {"flash", "Fire or stop the flash", runs::phone, false, nullptr, "", nullptr},
    {"flash fire", "Set current and duration, then fire (or arm with --sync)", runs::phone, true, nullptr,
     "flash fire --current UA --duration MS [--sync]", define_flash_fire},
    {"flash stop", "Output off", runs::phone, true, nullptr, "flash stop", define_flash_stop},
    {"shot", "A whole flash shot: ask, set current and duration, fire, stop", runs::phone, true, nullptr,
     "shot [--duration MS] [--redeye] [--sync]", define_shot},
    {"force-off", "The torch force-off switch: on sets it, off clears it, status shows it", runs::phone, true, nullptr,
     "force-off on|off|status", define_force_off},
    {"fault", "The flash block's fault register", runs::phone, true, nullptr, "fault", define_fault},
    {"check-config",
     "Check a calibration file: the library's verdict and every line that changes what it means, in one run",
     runs::children, false, nullptr, "check-config FILE", define_check_config},
    {"map", "The available current over a grid of battery voltage and temperature", runs::children, false, nullptr,
     "map --config FILE ...", define_map},
    {"margin",
     "Whether a calibration keeps the phone above its cutoff over a grid of state of charge and temperature, on a "
     "battery model, and how much it leaves unused",
     runs::children, false, nullptr, "margin --config FILE ...", define_margin},
    {"fit", "A battery file from bench measurements: the cell's pulse test, the LED's sweep", runs::tool, false,
     nullptr, "", nullptr},
    {"fit battery", "Fit the cell's OCV, R0 and both RC branches by temperature to a pulse test log", runs::tool, false,
     nullptr, "", define_fit_battery},
    {"fit led", "Fit the LED's forward voltage by current and temperature (and the driver's efficiency) to a sweep",
     runs::tool, false, nullptr, "", define_fit_led},
    {"shell", "Read commands from standard input, one per line, in one process", runs::shell, false, nullptr, "",
     nullptr},
};
// Counted here, where the array's bound is known: the header declares COMMAND_TABLE without one,
// so dispatch.cpp can't use sizeof on it and loops up to this number instead.
const std::size_t COMMAND_TABLE_SIZE = sizeof COMMAND_TABLE / sizeof COMMAND_TABLE[0];

// dispatch.cpp sets this as the app's footer before it adds the commands. It is plain text that
// follows no constant, so a change to what a status means has to be made here by hand as well.
const char EXIT_STATUS_TEXT[] =
    "Exit status:\n"
    "  0  done; for a verdict (check-config, margin): valid, safe\n"
    "  1  a verdict against (an invalid calibration, a brownout), a refused request or a failed library call,\n"
    "     a bad input file (calibration, battery file, factory file), or the environment (TMPDIR missing or\n"
    "     unwritable, no phone at --root, standard output or an output file that cannot be written)\n"
    "  2  the command line itself is wrong (an unknown command, option or word, a bad number, an option\n"
    "     missing or given without the one it needs)\n";

namespace {

// The shell's help lines are at most this wide.
constexpr std::size_t SHELL_HELP_WIDTH = 100;

// The usages of one group of commands, " | " between them, on lines of
// their own.
void add_usages(std::string& text, bool phone)
{
    std::string line;
    for (const command_row& row : COMMAND_TABLE) {
        // Rows for tool, children and shell all count as not phone, so two calls, one with true
        // and one with false, cover the table without repeating a row. An empty usage leaves out
        // groups such as "flash"; it must be "" and not nullptr, since its first character is
        // read.
        if ((row.where == runs::phone) != phone || row.shell_usage[0] == '\0')
            continue;
        // The 3 is the width of " | ". In the phone group the line is 83 wide after torch;
        // video-torch would make it 83 + 3 + 18 = 104, over 100, so it starts the next line. A
        // usage is moved whole, never split, and the test for an empty line keeps a blank line
        // from being written first.
        if (!line.empty() && line.size() + 3 + std::string(row.shell_usage).size() > SHELL_HELP_WIDTH) {
            text += line + "\n";
            line.clear();
        }
        // The two leading spaces become part of line, so the width test above counts them too.
        line += (line.empty() ? "  " : " | ") + std::string(row.shell_usage);
    }
    // The loop writes a line only when the next usage doesn't fit, so the last one is still
    // waiting here. A group without usages adds nothing.
    if (!line.empty())
        text += line + "\n";
}

} // namespace

// Built anew at each call; run_line hands the result to run_shell when the shell starts.
std::string shell_help_text()
{
    std::string text = "Commands, one per line (a line starting with # is a comment):\n";
    add_usages(text, true);
    add_usages(text, false);
    // These three words have no row in the table, so they are written out here, indented like the
    // usages. add_usages ends its text with a newline, which puts them on a line of their own.
    return text + "  help | exit | quit\nEach command takes --help. Words may be quoted with ' or \".\n";
}
