// force-off on|off|status: the torch force-off switch set (which cuts the
// lights), cleared, or shown.
#include <memory>

#include "commands/commands.h"
#include "commands/lights.h"

namespace {

// Setting and showing share one path: after a change the switch is read back, so the row gives the
// library's answer and not the request. A failed change returns before that.
void force_off(report& r, const session& s, const std::string& state)
{
    const library* lib = phone_library(r, s);
    if (lib == nullptr)
        return;
    if (state != "status") {
        int32_t force = state == "on" ? 1 : 0;
        if (!call_succeeded(r, GB_STEP(r, *lib, glintbeacon_force_turning_off_torch, json({{"force", force}}), force)))
            return;
    }
    bool set = GB_STEP(r, *lib, glintbeacon_is_force_turning_off_torch, json::object()) == 1;
    r.values["force_off"] = set;
    add_row(r, "force-off", set ? "set" : "not set");
}

} // namespace

command_run define_force_off(CLI::App& cmd)
{
    // The option writes through a reference when the command line is parsed, after this function
    // has returned, so the lambda shares ownership to keep the string alive.
    auto state = std::make_shared<std::string>();
    cmd.add_option("state", *state, "on (set it and cut the lights), off (clear it) or status")
        ->check(CLI::IsMember({"on", "off", "status"}))
        ->required();
    return [state](report& r, const session& s) { force_off(r, s, *state); };
}
