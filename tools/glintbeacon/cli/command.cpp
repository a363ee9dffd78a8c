/*
 * Turns a parsed command line into an invocation and gives commands the phone's library. The
 * callback that choose sets runs nothing itself: it records the path, the place and the function
 * to run. phone_library checks a given root before it loads, and keeps the first load's log for
 * phone_load_log.
 */
#include "cli/command.h"

#include "phone/phone.h"

namespace {
std::vector<log_line> load_log; // what the library logged while it loaded
}

CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& help)
{
    CLI::App* cmd = parent.add_subcommand(name, help);
    // The tool's own options (--json, -v, --root) may also follow the command.
    cmd->fallthrough(true);
    return cmd;
}

void choose(invocation& inv, CLI::App* cmd, runs_on where, std::function<void(report&)> run)
{
    choose(inv, cmd, std::function<runs_on()>([where] { return where; }), std::move(run));
}

void choose(invocation& inv, CLI::App* cmd, std::function<runs_on()> where, std::function<void(report&)> run)
{
    // inv is held by reference, so it must still exist when the parse fires this callback.
    cmd->callback([&inv, cmd, where = std::move(where), run = std::move(run)] {
        // The command path: "flash fire", from the subcommand up.
        std::string path;
        // The topmost app has no parent and ends the walk, so its name stays out: "fire" becomes
        // "flash fire".
        for (const CLI::App* a = cmd; a != nullptr && a->get_parent() != nullptr; a = a->get_parent())
            path = a->get_name() + (path.empty() ? "" : " " + path);
        inv.path = path;
        inv.where = where();
        inv.run = run;
    });
}

const library* phone_library(report& r, const session& s)
{
    if (!s.root.empty()) {
        if (std::string e = phone_check(s.root); !e.empty()) {
            fail(r, e);
            return nullptr;
        }
        if (std::string e = phone_check_links(s.root); !e.empty()) {
            fail(r, e);
            return nullptr;
        }
    } else {
#ifndef __ANDROID__
        note(r, "no --root given: driving this host's real device files under /sys, not a simulated phone");
#endif
    }
    // Asked before library_load, which would make a first load look like a later one.
    bool first = !library_loaded();
    std::string error;
    const library* lib = library_load(s.root, &error);
    if (lib == nullptr) {
        fail(r, error);
        return nullptr;
    }
    // Later commands get the library without the load's log in their report.
    if (first) {
        load_log = library_log_take();
        r.log = load_log;
    }
    return lib;
}

const std::vector<log_line>& phone_load_log()
{
    return load_log;
}
