// map: interim registration while the map is rebuilt.
#include "command.h"

void add_map_command(CLI::App& app, invocation& inv, const session&)
{
    CLI::App* cmd = add_command(app, "map", "Map the available current (being rebuilt)");
    cmd->allow_extras();
    choose(inv, cmd, runs_on::tool, [](report& r) { fail(r, "map is being rebuilt in this version"); });
}
