// flash fire, flash stop: the flash at a current and duration (checked
// against what the battery affords for that duration and the chip's
// ceiling, refused above either unless --force), fired by software or
// armed for the sensor's strobe; or its output off.
#include <memory>

#include <glintbeacon_constants.h>

#include "commands/options.h"
#include "commands/commands.h"
#include "commands/lights.h"

namespace {

struct fire_options {
    std::optional<int64_t> current;
    uint16_t duration = 100;
    bool sync = false;
    bool force = false;
};

// What flash fire found: the answer the current was checked against, and
// once fired, the current and timer the library holds.
struct fire_result {
    std::optional<availability> checked;
    bool fired = false;
    int64_t current_ua = 0;
    std::optional<uint16_t> timer_ms;
    bool sync = false;
};

void show(report& r, const fire_result& f)
{
    if (f.checked) {
        r.values["available_ua"] = f.checked->result == 0 ? json(f.checked->current_ua) : json(nullptr);
        if (f.checked->result == 0)
            r.values["available_source"] = source_kind(f.checked->source);
    }
    if (!f.fired)
        return;
    r.values["current_ua"] = f.current_ua;
    add_row(r, "flash current", ma_text(f.current_ua));
    if (f.timer_ms) {
        r.values["duration_ms"] = *f.timer_ms;
        add_row(r, "flash timer", std::to_string(*f.timer_ms) + " ms");
    }
    add_row(r, "fired by", f.sync ? "the sensor's strobe (armed)" : "software");
}

void fire(report& r, const library& lib, const fire_options& o, fire_result& f)
{
    f.checked.emplace();
    if (!current_allowed(r, lib, light::flash, *o.current, o.duration, o.force, &*f.checked))
        return;
    note_capped_current(r, light::flash, *o.current);
    note_capped_duration(r, o.duration);
    if (!fire_flash(r, lib, *o.current, o.duration, o.sync))
        return;
    f.fired = true;
    f.sync = o.sync;
    GB_STEP(r, lib, glintbeacon_flash_get_current, json::object(), &f.current_ua);
    note_set_current(r, *o.current, f.current_ua, CHIP_FLASH_MAX_UA);
    uint16_t ms = 0;
    if (GB_STEP(r, lib, glintbeacon_flash_get_duration, json::object(), &ms) == 0)
        f.timer_ms = ms;
}

} // namespace

command_run define_flash_fire(CLI::App& cmd)
{
    auto o = std::make_shared<fire_options>();
    add_optional_number(&cmd, "--current", o->current, "Flash current in uA", 0, INT64_MAX)->required();
    add_number(&cmd, "--duration", o->duration, "Flash duration in ms", 0, UINT16_MAX, false)->required();
    cmd.add_flag("--sync", o->sync, "Hand the firing to the camera sensor's strobe");
    cmd.add_flag("--force", o->force, "Fire above what the battery affords or the chip's ceiling");
    return [o](report& r, const session& s) {
        const library* lib = phone_library(r, s);
        if (lib == nullptr)
            return;
        fire_result f;
        fire(r, *lib, *o, f);
        show(r, f);
    };
}

command_run define_flash_stop(CLI::App&)
{
    return [](report& r, const session& s) {
        if (const library* lib = phone_library(r, s))
            call_succeeded(r, GB_STEP(r, *lib, glintbeacon_flash_stop, json::object()));
    };
}
