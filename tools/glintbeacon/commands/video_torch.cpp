// video-torch on|off: the video torch at the calibration's level (noted
// when the chip caps it), or off.
#include <memory>

#include <glintbeacon_constants.h>

#include "commands/commands.h"
#include "commands/lights.h"

namespace {

// Defines the video-torch command: its handler obtains the phone's library, then either switches
// the torch off or has light_up fill a video_torch_result, which show copies into the report.
struct video_torch_options {
    std::string state;
};

// What the command found: the calibrated level, and the torch's current
// once it came on.
struct video_torch_result {
    std::optional<uint64_t> level_ua;
    std::optional<int64_t> current_ua;
};

void show(report& r, const video_torch_result& v)
{
    // Each value is reported on its own: a level read before a failed turn-on still appears,
    // without a current.
    if (v.level_ua)
        r.values["level_ua"] = *v.level_ua;
    if (v.current_ua) {
        r.values["current_ua"] = *v.current_ua;
        add_row(r, "torch current", ma_text(*v.current_ua));
    }
}

void light_up(report& r, const library& lib, video_torch_result& v)
{
    uint64_t level = 0;
    if (GB_STEP(r, lib, flashledcalc_get_torch_level, json::object(), &level) == 0) {
        v.level_ua = level;
        // Only a note: level_ua keeps the calibrated figure, even above the ceiling.
        if (level > static_cast<uint64_t>(CHIP_TORCH_MAX_UA))
            note(r, "the calibrated level of " + std::to_string(level) + " uA is capped at the torch ceiling of " +
                        std::to_string(CHIP_TORCH_MAX_UA) + " uA");
    } else {
        // No return here, so a failed level read does not stop the turn-on below.
        note(r, "the calibration is not valid: the torch comes on at the current set before");
    }
    if (!call_succeeded(r, GB_STEP(r, lib, glintbeacon_vr_torch_turnon, json::object())))
        return;
    // This command takes no current, so there is no asked value to pass.
    v.current_ua = torch_current_read(r, lib, std::nullopt);
}

void video_torch(report& r, const session& s, const video_torch_options& o)
{
    const library* lib = phone_library(r, s);
    if (lib == nullptr)
        return;
    // The option check admits only on and off, so whatever passes this branch is on.
    if (o.state == "off") {
        call_succeeded(r, GB_STEP(r, *lib, glintbeacon_vr_torch_turnoff, json::object()));
        return;
    }
    video_torch_result v;
    light_up(r, *lib, v);
    show(r, v);
}

} // namespace

command_run define_video_torch(CLI::App& cmd)
{
    // Parsing writes to state after this function returns; the handler's shared copy keeps the
    // options alive until then.
    auto o = std::make_shared<video_torch_options>();
    cmd.add_option("state", o->state, "on or off")->check(CLI::IsMember({"on", "off"}))->required();
    return [o](report& r, const session& s) { video_torch(r, s, *o); };
}
