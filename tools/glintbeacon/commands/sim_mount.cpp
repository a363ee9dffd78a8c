// sim mount: a living phone on a real filesystem (FUSE), served by a daemon
// of this tool, or in the foreground.
#include <memory>

#include "base/output.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "living/mount.h"
#include "phone/phone.h"

namespace {

// Fills the JSON values and the text rows from the same mount, for a daemon and for a foreground
// run alike.
void mount_values(report& r, const living_mount& m)
{
    r.values["mount_point"] = m.mount_point;
    r.values["daemon_pid"] = m.pid;
    r.values["backing"] = m.backing;
    r.values["write_log"] = m.log_file;
    // An empty model name stands for a mount without a battery model: the JSON then has null in
    // place of the object, so a reader must test for it before taking soc_percent or the others.
    if (m.model_name.empty())
        r.values["battery"] = nullptr;
    else
        r.values["battery"] = {{"model", m.model_name},  {"soc_percent", m.soc_percent}, {"temp_c", m.temp_c},
                               {"ambient_c", m.ambient_c}, {"phone_ma", m.phone_ma},       {"charger_ma", m.charger_ma}};
    add_row(r, "mount point", m.mount_point);
    // A pid of 0 or below reads as "gone" in the text, while daemon_pid in the JSON keeps the
    // number itself.
    add_row(r, "daemon", m.pid > 0 ? "pid " + std::to_string(m.pid) : std::string("gone"));
    add_row(r, "backing folder", m.backing);
    add_row(r, "write log", m.log_file);
    add_row(r, "battery", m.battery == "static" ? "static: its files are served as the backing folder holds them"
                                                : m.battery + "; its files are computed when read");
}

} // namespace

// The parser writes straight into the request, which the returned lambda shares and so keeps alive
// until the command runs.
command_run define_sim_mount(CLI::App& cmd)
{
    auto req = std::make_shared<mount_request>();
    cmd.add_option("dir", req->dir, "The empty folder to mount it on")->required();
    cmd.add_option("--profile", req->profile, "The phone's state, when not --from")
        ->check(CLI::IsMember(phone_profiles()))
        ->capture_default_str();
    cmd.add_option("--from", req->from, "Serve this plain phone folder in place of a profile's: its files are the "
                                        "mount's backing folder and keep the values written")
        ->type_name("PHONE");
    cmd.add_option("--battery", req->battery_file,
                   "The battery model's file (docs/battery-model.md; default: the typical battery)")
        ->type_name("FILE");
    cmd.add_flag("--static-battery", req->static_battery,
                 "No battery model: serve the battery's files as the backing folder holds them");
    add_battery_start_options(&cmd, req->soc_percent, req->temp_c, req->ambient_c);
    cmd.add_flag("-f,--foreground", req->foreground, "Serve in the foreground until Ctrl-C or SIGTERM");
    // Stands after both definitions because get_option throws for an option not yet added. The
    // default profile does not count as given, so --from alone is accepted and only naming both is
    // an error.
    cmd.get_option("--from")->excludes(cmd.get_option("--profile"));
    return [req](report& r, const session&) {
        mount_started started;
        // In the foreground the text says at once that the phone is mounted;
        // --json keeps to its one object, printed at the end.
        std::string e = living_mount_start(*req, &started, [&r](const living_mount& m) {
            // Written directly instead of through r.lines, whose closing line is added only after
            // living_mount_start has returned.
            if (!r.as_json)
                output_write("mounted living phone " + m.mount_point + " (pid " + std::to_string(m.pid) +
                             ", in the foreground: Ctrl-C or SIGTERM ends it)\n");
        });
        // An empty text means success; on an error nothing of started is reported.
        if (!e.empty())
            return mark_failed(r, e);
        mount_values(r, started.mount);
        r.values["foreground"] = req->foreground;
        // Chosen by what happened, not by the flag: a foreground run that has ended reports the
        // unmount, otherwise the line tells how to end the mount, with the folder as the user
        // typed it.
        r.lines.push_back(started.foreground_ended
                              ? "unmounted living phone " + started.mount.mount_point
                              : "mounted living phone " + started.mount.mount_point +
                                    " (end it with: glintbeacon sim unmount " + req->dir + ")");
    };
}
