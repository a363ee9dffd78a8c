// torch on|off: the torch at a current (checked against what the battery
// affords for --duration and the chip's ceiling, refused above either
// unless --force) or at the current set before; or off.
#include <memory>

#include <glintbeacon_constants.h>

#include "commands/options.h"
#include "commands/commands.h"
#include "commands/lights.h"

namespace {

struct torch_options {
    std::string state;
    std::optional<int64_t> current;
    uint16_t duration = CHIP_TORCH_MAX_MS;
    bool force = false;
};

// What the command found: the answer a current was checked against, and
// the torch's current once it came on.
struct torch_result {
    std::optional<availability> checked;
    std::optional<int64_t> current_ua;
};

void show(report& r, const session& s, const torch_options& o, const torch_result& t)
{
    if (t.checked) {
        r.values["available_ua"] = t.checked->result == 0 ? json(t.checked->current_ua) : json(nullptr);
        if (t.checked->result == 0)
            r.values["available_source"] = source_kind(t.checked->source);
    }
    if (!t.current_ua)
        return;
    r.values["current_ua"] = *t.current_ua;
    add_row(r, "torch current", ma_text(*t.current_ua));
    // Without --current the torch lights at the current the library
    // remembers: in a process of its own, the one it starts with.
    if (o.current) {
        r.values["current_from"] = "asked";
    } else if (s.in_shell) {
        r.values["current_from"] = "remembered";
        note(r, "no --current: the torch came on at " + ma_text(*t.current_ua) +
                    ", the torch current remembered in this shell (the library's 25 mA until a line sets one)");
    } else {
        r.values["current_from"] = "default";
        note(r, "no --current: the torch came on at " + ma_text(*t.current_ua) +
                    ", the torch current the library remembers, which in a run of its own is what it starts with "
                    "(nothing has set one since it loaded); give --current UA for another, or set it in a shell");
    }
}

void light_up(report& r, const library& lib, const torch_options& o, torch_result& t)
{
    if (o.current) {
        t.checked.emplace();
        if (!current_allowed(r, lib, light::torch, *o.current, o.duration, o.force, &*t.checked))
            return;
        note_capped_current(r, light::torch, *o.current);
        if (!call_succeeded(r, GB_STEP(r, lib, glintbeacon_torch_set_current, json({{"current", *o.current}}),
                                       *o.current)))
            return;
    }
    if (!call_succeeded(r, GB_STEP(r, lib, glintbeacon_torch_turnon, json::object())))
        return;
    t.current_ua = torch_current_read(r, lib, o.current);
}

void torch(report& r, const session& s, const torch_options& o)
{
    if (o.state == "off" && o.current)
        return mark_failed(r, "--current is for torch on: torch off only switches the output off", EXIT_USAGE);
    const library* lib = phone_library(r, s);
    if (lib == nullptr)
        return;
    if (o.state == "off") {
        call_succeeded(r, GB_STEP(r, *lib, glintbeacon_torch_turnoff, json::object()));
        return;
    }
    torch_result t;
    light_up(r, *lib, o, t);
    show(r, s, o, t);
}

} // namespace

command_run define_torch(CLI::App& cmd)
{
    auto o = std::make_shared<torch_options>();
    cmd.add_option("state", o->state, "on or off")->check(CLI::IsMember({"on", "off"}))->required();
    CLI::Option* current = add_optional_number(&cmd, "--current", o->current,
                                               "Torch current in uA, set before it comes on", 0, INT64_MAX);
    // The battery check and its override are those of a current asked for.
    add_number(&cmd, "--duration", o->duration, "With --current: how long it will stay on, in ms, for the battery check")
        ->needs(current);
    cmd.add_flag("--force", o->force, "With --current: light it above what the battery affords or the chip's ceiling")
        ->needs(current);
    return [o](report& r, const session& s) { torch(r, s, *o); };
}
