// check-config: interim registration while the checker is rebuilt.
#include "command.h"

void add_check_config_command(CLI::App& app, invocation& inv, const session&)
{
    CLI::App* cmd = add_command(app, "check-config", "Check a calibration file (being rebuilt)");
    cmd->allow_extras();
    choose(inv, cmd, runs_on::tool, [](report& r) { fail(r, "check-config is being rebuilt in this version"); });
}
