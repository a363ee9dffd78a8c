// sim unmount: a living phone's daemon ended and its mount taken down.
#include <memory>

#include "commands/commands.h"
#include "living/mount.h"

command_run define_sim_unmount(CLI::App& cmd)
{
    auto dir = std::make_shared<std::string>();
    cmd.add_option("dir", *dir, "The living phone's mount point")->required();
    return [dir](report& r, const session&) {
        living_mount m;
        std::string e = living_unmount(*dir, &m);
        if (!e.empty())
            return mark_failed(r, e);
        r.values["mount_point"] = m.mount_point;
        r.lines.push_back("unmounted living phone " + m.mount_point);
    };
}
