// sim mount, sim unmount: a living phone on a real filesystem, served by a
// daemon of this tool, and taken down again.
#include <iostream>
#include <memory>

#include "cli/command.h"
#include "living/mount.h"
#include "phone/phone.h"

namespace {

void mount_values(report& r, const living_mount& m)
{
    r.values["mount_point"] = m.mount_point;
    r.values["daemon_pid"] = m.pid;
    r.values["backing"] = m.backing;
    r.values["write_log"] = m.log_file;
    if (m.model_name.empty())
        r.values["battery"] = nullptr;
    else
        r.values["battery"] = {{"model", m.model_name},        {"soc_percent", m.soc_percent},
                               {"temp_c", m.temp_c},           {"ambient_c", m.ambient_c},
                               {"phone_ma", m.phone_ma},       {"charger_ma", m.charger_ma}};
    add_row(r, "mount point", m.mount_point);
    add_row(r, "daemon", m.pid > 0 ? "pid " + std::to_string(m.pid) : std::string("gone"));
    add_row(r, "backing folder", m.backing);
    add_row(r, "write log", m.log_file);
    add_row(r, "battery", m.battery == "static" ? "static: its files are served as the backing folder holds them"
                                                : m.battery + "; its files are computed when read");
}

} // namespace

void add_sim_mount_commands(CLI::App& sim, invocation& inv, const session&)
{
    auto req = std::make_shared<mount_request>();
    CLI::App* mount = add_command(sim, "mount", "Mount a living phone on an empty folder (FUSE), served in the background");
    mount->add_option("dir", req->dir, "The empty folder to mount it on")->required();
    mount->add_option("--profile", req->profile, "The phone's state, when not --from")
        ->check(CLI::IsMember(phone_profiles()))
        ->capture_default_str();
    mount->add_option("--from", req->from, "Serve this plain phone folder in place of a profile's: its files are the "
                                            "mount's backing folder and keep the values written")
        ->type_name("PHONE");
    mount->add_option("--battery", req->battery_file,
                      "The battery model's file (docs/battery-model.md; default: the typical battery)")
        ->type_name("FILE");
    mount->add_flag("--static-battery", req->static_battery,
                    "No battery model: serve the battery's files as the backing folder holds them");
    mount->add_option_function<double>("--soc", [req](double v) { req->soc_percent = v; },
                                       "The battery's state of charge at the start, % (default: what voltage_now says)")
        ->check(CLI::Range(0.0, 100.0))
        ->type_name("PERCENT");
    mount->add_option_function<double>("--temp", [req](double v) { req->temp_c = v; },
                                       "The cell's temperature at the start, C (default: the temp file's)")
        ->check(CLI::Range(-40.0, 80.0))
        ->type_name("C");
    mount->add_option_function<double>("--ambient", [req](double v) { req->ambient_c = v; },
                                       "The air's temperature, C (default: the cell's)")
        ->check(CLI::Range(-40.0, 80.0))
        ->type_name("C");
    mount->add_flag("-f,--foreground", req->foreground, "Serve in the foreground until Ctrl-C or SIGTERM");
    mount->get_option("--from")->excludes(mount->get_option("--profile"));
    choose(inv, mount, runs_on::tool, [req](report& r) {
        mount_started started;
        // In the foreground the text says at once that the phone is mounted;
        // --json keeps to its one object, printed at the end.
        std::string e = living_mount_start(*req, &started, [&r](const living_mount& m) {
            if (!r.as_json)
                std::cout << "mounted living phone " << m.mount_point << " (pid " << m.pid
                          << ", in the foreground: Ctrl-C or SIGTERM ends it)" << std::endl;
        });
        if (!e.empty())
            return fail(r, e);
        mount_values(r, started.mount);
        r.values["foreground"] = req->foreground;
        r.lines.push_back(started.foreground_ended
                              ? "unmounted living phone " + started.mount.mount_point
                              : "mounted living phone " + started.mount.mount_point +
                                    " (end it with: glintbeacon sim unmount " + req->dir + ")");
    });

    auto dir = std::make_shared<std::string>();
    CLI::App* unmount = add_command(sim, "unmount", "End a living phone's daemon and take its mount down");
    unmount->add_option("dir", *dir, "The living phone's mount point")->required();
    choose(inv, unmount, runs_on::tool, [dir](report& r) {
        living_mount m;
        std::string e = living_unmount(*dir, &m);
        if (!e.empty())
            return fail(r, e);
        r.values["mount_point"] = m.mount_point;
        r.lines.push_back("unmounted living phone " + m.mount_point);
    });
}
