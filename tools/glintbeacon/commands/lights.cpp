// The lights: torch, video torch, flash fire and stop, a whole shot, the
// force-off switch and the fault register. A request above what the battery
// affords or above the chip's ceiling is refused unless --force.
#include <memory>

#include <glintbeacon_constants.h>

#include "phone/availability.h"
#include "studies/battery_phone.h"
#include "cli/command.h"
#include "base/files.h"
#include "cli/numbers.h"
#include "render/plot_svg.h"

namespace {

// A failed call ends the command with the library's own reason.
bool ok(report& r, int64_t result)
{
    if (result == 0)
        return true;
    const call_record& c = r.calls.back();
    if (result == 2) {
        fail(r, c.function + " was refused (result 2): the torch force-off switch is set; clear it with: "
                             "glintbeacon force-off off");
        return false;
    }
    std::string why = call_errors(c);
    fail(r, c.function + " failed (result " + std::to_string(result) + ")" + (why.empty() ? "" : ": " + why));
    return false;
}

// What set the allowance a request is checked against, for people: the
// battery, the fallback a fault answers, or the chip's long-flash limit.
std::string allowance_text(const availability& a, const char* what)
{
    std::string light = std::to_string(a.duration_ms) + " ms " + what;
    switch (a.source) {
    case answer_source::fault:
        return "fallback the library answers for a " + light + " while a fault flag is set";
    case answer_source::no_current:
        return "fallback the library answers for a " + light + ": the battery affords no current now";
    case answer_source::long_flash:
        return "the chip's long-flash limit allows a " + light + " (the battery alone would afford " +
               std::to_string(a.unlimited_ua) + " uA)";
    default:
        return "the battery affords a " + light + " now";
    }
}

// Whether a requested current may be driven: not above the chip's ceiling
// and not above what the battery affords for that duration now. Refused
// requests end the command, unless forced (then only noted).
bool allowed(report& r, const library& lib, light l, int64_t current, uint16_t duration, bool force)
{
    int64_t ceiling = l == light::torch ? CHIP_TORCH_MAX_UA : CHIP_FLASH_MAX_UA;
    const char* what = l == light::torch ? "torch" : "flash";
    std::vector<std::string> refusals;
    if (current > ceiling)
        refusals.push_back(std::to_string(current) + " uA is " + std::to_string(current - ceiling) +
                           " uA above the chip's " + what + " ceiling of " + std::to_string(ceiling) + " uA");
    availability a = ask_availability(r.calls, lib, l, duration);
    r.values["available_ua"] = a.result == 0 ? json(a.current_ua) : json(nullptr);
    if (a.result != 0)
        refusals.push_back("the availability request failed (" + call_errors(r.calls.back()) +
                           "), so what the battery affords is not known");
    else if (static_cast<uint64_t>(current) > a.current_ua)
        refusals.push_back(std::to_string(current) + " uA is " +
                           std::to_string(current - static_cast<int64_t>(a.current_ua)) + " uA above the " +
                           std::to_string(a.current_ua) + " uA " + allowance_text(a, what));
    if (refusals.empty())
        return true;
    std::string text;
    for (const std::string& s : refusals)
        text += (text.empty() ? "" : "; and ") + s;
    if (!force) {
        fail(r, "refused: " + text + " (--force drives it anyway)");
        return false;
    }
    note(r, "forced: " + text);
    return true;
}

void note_capped_current(report& r, light l, int64_t current)
{
    int64_t ceiling = l == light::torch ? CHIP_TORCH_MAX_UA : CHIP_FLASH_MAX_UA;
    if (current > ceiling)
        note(r, "the library caps " + std::to_string(current) + " uA at the ceiling of " + std::to_string(ceiling) + " uA");
}

void note_capped_duration(report& r, uint16_t duration)
{
    if (duration > CHIP_TIMER_MAX_MS)
        note(r, "the flash timer runs at most " + std::to_string(CHIP_TIMER_MAX_MS) + " ms: " +
                    std::to_string(duration) + " ms is capped");
}

// Sets the flash current and duration, then fires it by software or hands
// it to the sensor's strobe.
bool fire(report& r, const library& lib, int64_t current, uint16_t duration, bool sync)
{
    if (!ok(r, GB_STEP(r, lib, glintbeacon_flash_set_current, json({{"current", current}}), current)))
        return false;
    if (!ok(r, GB_STEP(r, lib, glintbeacon_flash_set_duration, json({{"duration", duration}}), duration)))
        return false;
    if (sync)
        return ok(r, GB_STEP(r, lib, glintbeacon_flash_enable_synchronization, json::object()));
    return ok(r, GB_STEP(r, lib, glintbeacon_flash_trigger, json::object()));
}

// The current the registers were set to, against the one asked: the
// library raises a current to its smallest and cuts it to whole steps.
void note_set_current(report& r, int64_t asked, int64_t set, int64_t ceiling)
{
    if (set > asked)
        note(r, "the library raises " + std::to_string(asked) + " uA to " + std::to_string(set) +
                    " uA, the smallest current the registers make");
    else if (set < asked && asked <= ceiling)
        note(r, "the library sets " + std::to_string(set) + " uA of the " + std::to_string(asked) +
                    " uA asked: the registers make steps of " + std::to_string(CHIP_CURRENT_STEP_UA) + " uA");
}

// The torch's current once it has come on.
void torch_current(report& r, const library& lib, const std::optional<int64_t>& asked = std::nullopt)
{
    int64_t set = 0;
    GB_STEP(r, lib, glintbeacon_torch_get_current, json::object(), &set);
    r.values["current_ua"] = set;
    add_row(r, "torch current", ma_text(set));
    if (asked)
        note_set_current(r, *asked, set, CHIP_TORCH_MAX_UA);
}

struct light_options {
    std::string state;
    std::optional<int64_t> current;
    uint16_t duration = CHIP_TORCH_MAX_MS;
    bool sync = false;
    bool redeye = false;
    bool force = false;
    std::string battery;
    std::string svg;
};

const library* lib_for(report& r, const session& s)
{
    return phone_library(r, s);
}

void add_torch(CLI::App& app, invocation& inv, const session& s)
{
    auto o = std::make_shared<light_options>();
    CLI::App* cmd = add_command(app, "torch", "Torch on (at a current) or off");
    cmd->add_option("state", o->state, "on or off")->check(CLI::IsMember({"on", "off"}))->required();
    add_optional_number(cmd, "--current", o->current, "Torch current in uA, set before it comes on", 0, INT64_MAX);
    add_number(cmd, "--duration", o->duration, "How long it will stay on, in ms, for the battery check");
    cmd->add_flag("--force", o->force, "Light it above what the battery affords or the chip's ceiling");
    choose(inv, cmd, runs_on::phone, [o, &s](report& r) {
        if (o->state == "off" && o->current)
            return fail(r, "--current is for torch on: torch off only switches the output off", EXIT_USAGE);
        const library* lib = lib_for(r, s);
        if (lib == nullptr)
            return;
        if (o->state == "off") {
            ok(r, GB_STEP(r, *lib, glintbeacon_torch_turnoff, json::object()));
            return;
        }
        if (o->current) {
            if (!allowed(r, *lib, light::torch, *o->current, o->duration, o->force))
                return;
            note_capped_current(r, light::torch, *o->current);
            if (!ok(r, GB_STEP(r, *lib, glintbeacon_torch_set_current, json({{"current", *o->current}}), *o->current)))
                return;
        }
        if (!ok(r, GB_STEP(r, *lib, glintbeacon_torch_turnon, json::object())))
            return;
        torch_current(r, *lib, o->current);
    });
}

void add_video_torch(CLI::App& app, invocation& inv, const session& s)
{
    auto o = std::make_shared<light_options>();
    CLI::App* cmd = add_command(app, "video-torch", "Video torch on (at the calibrated level) or off");
    cmd->add_option("state", o->state, "on or off")->check(CLI::IsMember({"on", "off"}))->required();
    choose(inv, cmd, runs_on::phone, [o, &s](report& r) {
        const library* lib = lib_for(r, s);
        if (lib == nullptr)
            return;
        if (o->state == "off") {
            ok(r, GB_STEP(r, *lib, glintbeacon_vr_torch_turnoff, json::object()));
            return;
        }
        uint64_t level = 0;
        if (GB_STEP(r, *lib, flashledcalc_get_torch_level, json::object(), &level) == 0) {
            r.values["level_ua"] = level;
            if (level > static_cast<uint64_t>(CHIP_TORCH_MAX_UA))
                note(r, "the calibrated level of " + std::to_string(level) + " uA is capped at the torch ceiling of " +
                            std::to_string(CHIP_TORCH_MAX_UA) + " uA");
        } else {
            note(r, "the calibration is not valid: the torch comes on at the current set before");
        }
        if (!ok(r, GB_STEP(r, *lib, glintbeacon_vr_torch_turnon, json::object())))
            return;
        torch_current(r, *lib);
    });
}

void add_flash(CLI::App& app, invocation& inv, const session& s)
{
    CLI::App* flash = add_command(app, "flash", "Fire or stop the flash");
    flash->require_subcommand(1);
    auto o = std::make_shared<light_options>();
    o->duration = 100;
    CLI::App* fire_cmd = add_command(*flash, "fire", "Set current and duration, then fire (or arm with --sync)");
    add_optional_number(fire_cmd, "--current", o->current, "Flash current in uA", 0, INT64_MAX)->required();
    add_number(fire_cmd, "--duration", o->duration, "Flash duration in ms", 0, UINT16_MAX, false)->required();
    fire_cmd->add_flag("--sync", o->sync, "Hand the firing to the camera sensor's strobe");
    fire_cmd->add_flag("--force", o->force, "Fire above what the battery affords or the chip's ceiling");
    choose(inv, fire_cmd, runs_on::phone, [o, &s](report& r) {
        const library* lib = lib_for(r, s);
        if (lib == nullptr)
            return;
        if (!allowed(r, *lib, light::flash, *o->current, o->duration, o->force))
            return;
        note_capped_current(r, light::flash, *o->current);
        note_capped_duration(r, o->duration);
        if (!fire(r, *lib, *o->current, o->duration, o->sync))
            return;
        int64_t set = 0;
        uint16_t ms = 0;
        GB_STEP(r, *lib, glintbeacon_flash_get_current, json::object(), &set);
        r.values["current_ua"] = set;
        add_row(r, "flash current", ma_text(set));
        note_set_current(r, *o->current, set, CHIP_FLASH_MAX_UA);
        if (GB_STEP(r, *lib, glintbeacon_flash_get_duration, json::object(), &ms) == 0) {
            r.values["duration_ms"] = ms;
            add_row(r, "flash timer", std::to_string(ms) + " ms");
        }
        add_row(r, "fired by", o->sync ? "the sensor's strobe (armed)" : "software");
    });
    CLI::App* stop = add_command(*flash, "stop", "Output off");
    choose(inv, stop, runs_on::phone, [&s](report& r) {
        if (const library* lib = lib_for(r, s))
            ok(r, GB_STEP(r, *lib, glintbeacon_flash_stop, json::object()));
    });
}

// The rows of the table of a simulated shot.
constexpr int SHOT_TABLE_ROWS = 10;
// The points of its picture.
constexpr int SHOT_SVG_POINTS = 400;

// After the shot: the light simulated on the battery model from the phone's
// battery files, as a table and, when asked, a picture.
void simulate_shot(report& r, const battery_model& model, const session& s, const availability& a,
                   const light_options& o)
{
    phone_battery_state state = battery_state_of_phone(model, s.root);
    if (!state.error.empty())
        return fail(r, state.error);
    json values;
    std::string e = battery_report_light(r, model, state, a.current_ua, a.duration_ms, SHOT_TABLE_ROWS, &values);
    if (!e.empty())
        return fail(r, e);
    if (values["browns_out"].get<bool>())
        note(r, "the battery model says this shot browns the phone out");
    r.values["battery"] = values;
    if (o.svg.empty())
        return;
    battery_pulse pulse;
    pulse.soc_percent = state.soc_percent;
    pulse.temp_c = state.temp_c;
    pulse.duration_ms = a.duration_ms;
    pulse.led_current_ua = a.current_ua;
    battery_sim_options fine;
    fine.trace_step_ms = static_cast<double>(a.duration_ms) / SHOT_SVG_POINTS;
    battery_pulse_result p = battery_simulate(model, pulse, fine);
    svg_trace plot;
    char title[160];
    std::snprintf(title, sizeof title, "shot: %.1f mA for %u ms", static_cast<double>(a.current_ua) / 1000,
                  static_cast<unsigned>(a.duration_ms));
    plot.title = title;
    char sub[256];
    std::snprintf(sub, sizeof sub, "SoC %.1f %%, %.1f C, phone load %.0f mA: margin %.1f mV to the cutoff%s",
                  state.soc_percent, state.temp_c, model.system_load_ma, p.margin_mv,
                  p.browns_out ? " (browns out)" : "");
    plot.subtitle = {model.name, sub};
    plot.points = p.trace;
    plot.cutoff_mv = model.cutoff_mv;
    plot.rest_mv = p.rest_mv;
    plot.duration_ms = a.duration_ms;
    plot.v_min_mv = p.v_min_mv;
    plot.t_min_ms = p.t_min_ms;
    plot.collapsed = p.collapsed;
    if (std::string why = file_write(o.svg, svg_trace_text(plot)); !why.empty())
        return fail(r, "cannot write " + o.svg + ": " + why);
    r.values["svg"] = o.svg;
    add_row(r, "picture", o.svg);
}

void add_shot(CLI::App& app, invocation& inv, const session& s)
{
    auto o = std::make_shared<light_options>();
    o->duration = 100;
    CLI::App* cmd = add_command(app, "shot", "A whole flash shot: ask, set current and duration, fire, stop");
    add_number(cmd, "--duration", o->duration, "Flash duration in ms");
    cmd->add_flag("--redeye", o->redeye, "A flash with red-eye reduction");
    cmd->add_flag("--sync", o->sync, "Synchronise to the sensor's strobe instead of firing by software");
    cmd->add_option("--battery", o->battery,
                    "Then simulate the shot on a battery model: a battery file, or 'default' for the built-in one")
        ->type_name("FILE");
    cmd->add_option("--svg", o->svg, "With --battery: draw the simulated terminal voltage into this SVG file")
        ->type_name("FILE");
    choose(inv, cmd, runs_on::phone, [o, &s](report& r) {
        if (!o->svg.empty() && o->battery.empty())
            return fail(r, "--svg draws the simulated shot: it needs --battery", EXIT_USAGE);
        battery_model model;
        if (!o->battery.empty())
            if (std::string e = battery_option_load(o->battery, &model); !e.empty())
                return fail(r, e, EXIT_USAGE);
        // The picture's file is checked before the flash fires, not after.
        if (!o->svg.empty())
            if (std::string e = file_writable(o->svg); !e.empty())
                return fail(r, "cannot write " + o->svg + ": " + e, EXIT_USAGE);
        const library* lib = lib_for(r, s);
        if (lib == nullptr)
            return;
        availability a = ask_availability(r.calls, *lib, o->redeye ? light::redeye : light::flash, o->duration);
        if (!ok(r, a.result))
            return;
        r.values["current_ua"] = a.current_ua;
        r.values["duration_ms"] = a.duration_ms;
        r.values["source"] = source_kind(a.source);
        add_row(r, "available", ma_text_u(a.current_ua) + " for " + std::to_string(a.duration_ms) + " ms (" +
                                    source_text(a.source) + ")");
        if (!fire(r, *lib, static_cast<int64_t>(a.current_ua), a.duration_ms, o->sync))
            return;
        bool stopped = o->sync ? ok(r, GB_STEP(r, *lib, glintbeacon_flash_disable_synchronization, json::object()))
                               : ok(r, GB_STEP(r, *lib, glintbeacon_flash_stop, json::object()));
        if (stopped && !o->battery.empty())
            simulate_shot(r, model, s, a, *o);
    });
}

void add_force_off(CLI::App& app, invocation& inv, const session& s)
{
    auto o = std::make_shared<light_options>();
    CLI::App* cmd = add_command(app, "force-off", "The torch force-off switch: set, clear or show it");
    cmd->add_option("state", o->state, "on (set it and cut the lights), off (clear it) or status")
        ->check(CLI::IsMember({"on", "off", "status"}))
        ->required();
    choose(inv, cmd, runs_on::phone, [o, &s](report& r) {
        const library* lib = lib_for(r, s);
        if (lib == nullptr)
            return;
        if (o->state != "status") {
            int32_t force = o->state == "on" ? 1 : 0;
            if (!ok(r, GB_STEP(r, *lib, glintbeacon_force_turning_off_torch, json({{"force", force}}), force)))
                return;
        }
        int64_t set = GB_STEP(r, *lib, glintbeacon_is_force_turning_off_torch, json::object());
        r.values["force_off"] = set == 1;
        add_row(r, "force-off", set == 1 ? "set" : "not set");
    });
}

void add_fault(CLI::App& app, invocation& inv, const session& s)
{
    CLI::App* cmd = add_command(app, "fault", "The flash block's fault register");
    choose(inv, cmd, runs_on::phone, [&s](report& r) {
        const library* lib = lib_for(r, s);
        if (lib == nullptr)
            return;
        int64_t f = GB_STEP(r, *lib, glintbeacon_device_get_errorsituation, json::object());
        describe_fault(r, f);
        if (r.values["fault_status"].is_null())
            fail(r, "the fault register cannot be read: " + call_errors(r.calls.back()));
    });
}

} // namespace

void add_light_commands(CLI::App& app, invocation& inv, const session& s)
{
    add_torch(app, inv, s);
    add_video_torch(app, inv, s);
    add_flash(app, inv, s);
    add_shot(app, inv, s);
    add_force_off(app, inv, s);
    add_fault(app, inv, s);
}
