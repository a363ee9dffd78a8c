// shot: a whole flash shot as the camera service makes it: the current the
// battery affords the duration, set with the duration, fired (or armed for
// the sensor's strobe) and stopped. With --battery, the shot is then
// simulated on the battery model from the phone's battery state, as a table
// and, with --svg, a picture of the terminal voltage.
#include <cstdio>
#include <memory>

#include <glintbeacon_constants.h>

#include "base/files.h"
#include "commands/battery_light.h"
#include "commands/commands.h"
#include "commands/lights.h"
#include "commands/options.h"
#include "render/plot_svg.h"

namespace {

// The rows of the table of a simulated shot.
constexpr int SHOT_TABLE_ROWS = 10;
// The points of its picture.
constexpr int SHOT_SVG_POINTS = 400;

struct shot_options {
    uint16_t duration = 100;
    bool redeye = false;
    bool sync = false;
    std::string battery;
    std::string svg;
};

// What the shot found: the answer it fired at and, simulated, what the
// light does to the battery.
struct shot_result {
    std::optional<availability> answer;
    std::optional<battery_light> simulated;
    bool drawn = false; // the picture was written
};

void show(report& r, const battery_model& model, const shot_options& o, const shot_result& s)
{
    if (s.answer) {
        const availability& a = *s.answer;
        r.values["current_ua"] = a.current_ua;
        r.values["duration_ms"] = a.duration_ms;
        r.values["source"] = source_kind(a.source);
        add_row(r, "available", ma_text_u(a.current_ua) + " for " + std::to_string(a.duration_ms) + " ms (" +
                                    source_text(a.source) + ")");
    }
    if (s.simulated) {
        r.values["battery"] = battery_light_values(model, *s.simulated);
        battery_light_text(r, model, *s.simulated);
    }
    if (s.drawn) {
        r.values["svg"] = o.svg;
        add_row(r, "picture", o.svg);
    }
}

// The picture: the light simulated again at a fine step.
svg_trace picture(const battery_model& model, const battery_light& l)
{
    battery_pulse pulse;
    pulse.soc_percent = l.state.soc_percent;
    pulse.temp_c = l.state.temp_c;
    pulse.duration_ms = l.duration_ms;
    pulse.led_current_ua = l.current_ua;
    battery_sim_options fine;
    fine.trace_step_ms = l.duration_ms / SHOT_SVG_POINTS;
    battery_pulse_result p = battery_simulate(model, pulse, fine);
    svg_trace plot;
    char title[160];
    std::snprintf(title, sizeof title, "shot: %.1f mA for %u ms", static_cast<double>(l.current_ua) / 1000,
                  static_cast<unsigned>(l.duration_ms));
    plot.title = title;
    char sub[256];
    std::snprintf(sub, sizeof sub, "SoC %.1f %%, %.1f C, phone load %.0f mA: margin %.1f mV to the cutoff%s",
                  l.state.soc_percent, l.state.temp_c, model.system_load_ma, p.margin_mv,
                  p.browns_out ? " (browns out)" : "");
    plot.subtitle = {model.name, sub};
    plot.points = p.trace;
    plot.cutoff_mv = model.cutoff_mv;
    plot.rest_mv = p.rest_mv;
    plot.duration_ms = l.duration_ms;
    plot.v_min_mv = p.v_min_mv;
    plot.t_min_ms = p.t_min_ms;
    plot.collapsed = p.collapsed;
    return plot;
}

// After the shot: the light simulated on the battery model from the phone's
// battery files, and drawn when asked.
void simulate(report& r, const battery_model& model, const session& s, const shot_options& o, shot_result& shot)
{
    const availability& a = *shot.answer;
    phone_battery_state state = battery_state_of_phone(model, s.root);
    if (!state.error.empty())
        return mark_failed(r, state.error);
    battery_light l;
    if (std::string e = battery_light_simulate(model, state, a.current_ua, a.duration_ms, SHOT_TABLE_ROWS, &l);
        !e.empty())
        return mark_failed(r, e);
    shot.simulated = l;
    battery_light_notes(r, model, l);
    if (l.pulse.browns_out)
        note(r, "the battery model says this shot browns the phone out");
    if (o.svg.empty())
        return;
    if (std::string why = file_write(o.svg, svg_trace_text(picture(model, l))); !why.empty())
        return mark_failed(r, "cannot write " + o.svg + ": " + why);
    shot.drawn = true;
}

void shoot(report& r, const library& lib, const battery_model& model, const session& s, const shot_options& o,
           shot_result& shot)
{
    availability a = ask_availability(r.calls, lib, o.redeye ? light::redeye : light::flash, o.duration);
    if (!call_succeeded(r, a.result))
        return;
    shot.answer = a;
    if (!fire_flash(r, lib, static_cast<int64_t>(a.current_ua), a.duration_ms, o.sync))
        return;
    // The picture is taken while the flash is lit (a scenario passes its
    // time); then the output goes off.
    if (s.expose)
        s.expose(a.duration_ms, o.sync);
    int64_t stop = o.sync ? GB_STEP(r, lib, glintbeacon_flash_disable_synchronization, json::object())
                          : GB_STEP(r, lib, glintbeacon_flash_stop, json::object());
    bool stopped = call_succeeded(r, stop);
    if (stopped && !o.battery.empty())
        simulate(r, model, s, o, shot);
}

void shot(report& r, const session& s, const shot_options& o)
{
    if (!o.svg.empty() && o.battery.empty())
        return mark_failed(r, "--svg draws the simulated shot: it needs --battery", EXIT_USAGE);
    battery_model model;
    std::vector<std::string> warnings;
    if (!o.battery.empty())
        if (std::string e = battery_option_load(o.battery, &model, &warnings); !e.empty())
            return mark_failed(r, e); // a bad input file, not a bad command line
    for (const std::string& w : warnings)
        note(r, "the battery file: " + w);
    // The picture's file is checked before the flash fires, not after.
    if (o.svg == "-")
        return mark_failed(r, "--svg -: standard output holds the shot's report; name a file", EXIT_USAGE);
    if (!o.svg.empty()) {
        for (const std::string& input : {o.battery, s.root + CALCPARAM_CONFIG_PATH, s.root + CALCPARAM_FACTORY_PATH})
            if (file_same(o.svg, input))
                return mark_failed(r, "--svg " + o.svg + " is an input of the shot: it would be overwritten", EXIT_USAGE);
        if (std::string e = file_writable(o.svg); !e.empty())
            return mark_failed(r, "cannot write " + o.svg + ": " + e); // where it would go, not the command line
    }
    const library* lib = phone_library(r, s);
    if (lib == nullptr)
        return;
    shot_result result;
    shoot(r, *lib, model, s, o, result);
    show(r, model, o, result);
}

} // namespace

command_run define_shot(CLI::App& cmd)
{
    auto o = std::make_shared<shot_options>();
    add_number(&cmd, "--duration", o->duration, "Flash duration in ms");
    cmd.add_flag("--redeye", o->redeye, "A flash with red-eye reduction");
    cmd.add_flag("--sync", o->sync, "Synchronise to the sensor's strobe instead of firing by software");
    cmd.add_option("--battery", o->battery,
                   "Then simulate the shot on a battery model: a battery file, or 'default' for the built-in one")
        ->type_name("FILE");
    cmd.add_option("--svg", o->svg, "With --battery: draw the simulated terminal voltage into this SVG file")
        ->type_name("FILE");
    return [o](report& r, const session& s) { shot(r, s, *o); };
}
