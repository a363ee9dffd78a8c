// glintbeacon: drives libglintbeacon as the camera service does, on a phone
// or on a simulated phone in a folder, shows what each call did, and checks
// and maps calibration files. The commands are in cli/command_table.cpp.
#include <csignal>
#include <string>
#include <vector>

#include "base/output.h"
#include "cli/dispatch.h"

int main(int argc, char** argv)
{
    // A reader that has gone is a failed write, reported with status 1 as
    // every other, not a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    session s;
    std::vector<std::string> words(argv + 1, argv + argc);
    return output_checked(run_line(words, s, line_context{}));
}
