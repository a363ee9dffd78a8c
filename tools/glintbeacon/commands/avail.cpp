// avail: how much current the battery affords a light of a duration now;
// with --explain, why, from the library's own lines; with --battery, what
// that light does to the battery, simulated.
#include <memory>

#include <glintbeacon_constants.h>

#include "phone/availability.h"
#include "studies/battery_phone.h"
#include "cli/command.h"
#include "phone/load_state.h"
#include "studies/explain.h"
#include "cli/numbers.h"
#include "phone/phone.h"

namespace {

struct avail_options {
    std::string light;
    uint16_t duration = 100;
    bool redeye = false;
    bool explain = false;
    std::string battery;
};

light light_of(const avail_options& o)
{
    return o.light == "torch" ? light::torch : o.redeye ? light::redeye : light::flash;
}

// The answer's values and rows; false, with the report failed, when the
// request failed.
bool describe(report& r, const availability& a, const avail_options& o, const std::string& why)
{
    light l = light_of(o);
    r.values["light"] = o.light;
    r.values["redeye"] = o.redeye;
    r.values["duration_asked_ms"] = o.duration;
    r.values["duration_ms"] = a.duration_ms;
    r.values["result"] = a.result;
    if (a.result != 0) {
        r.values["current_ua"] = nullptr;
        fail(r, std::string("the availability request failed (result ") + std::to_string(a.result) + ")" +
                    (why.empty() ? "" : ": " + why));
        return false;
    }
    r.values["current_ua"] = a.current_ua;
    r.values["fallback_ua"] = a.fallback_ua;
    r.values["source"] = source_kind(a.source);
    r.values["source_text"] = source_text(a.source);
    if (a.unlimited_ua > a.current_ua)
        r.values["calculated_ua"] = a.unlimited_ua;
    add_row(r, "light", light_name(l));
    add_row(r, "duration used", std::to_string(a.duration_ms) + " ms (asked " + std::to_string(o.duration) + " ms)");
    add_row(r, "current", ma_text_u(a.current_ua));
    add_row(r, "source", std::string(source_kind(a.source)) + ": " + source_text(a.source));
    if (a.unlimited_ua > a.current_ua)
        add_row(r, "held", "from " + ma_text_u(a.unlimited_ua) + " by the chip's long-flash limit of " +
                               std::to_string(CHIP_LONG_FLASH_MAX_UA) + " uA (a flash of " +
                               std::to_string(CHIP_LONG_FLASH_MS) + " ms or more)");
    add_row(r, "fallback", ma_text_u(a.fallback_ua) + " (the calibration's)");
    return true;
}

// The light simulated on the battery model from the phone's battery files.
void simulate(report& r, const battery_model& model, const std::string& root, const availability& a,
              const avail_options& o)
{
    phone_battery_state state = battery_state_of_phone(model, root);
    if (!state.error.empty())
        return fail(r, state.error);
    // The flash timer runs the duration the current was sized for; the
    // torch stays on as long as it was asked for.
    double duration = o.light == "torch" ? o.duration : a.duration_ms;
    json values;
    std::string e = battery_report_light(r, model, state, a.current_ua, duration, 0, &values);
    if (!e.empty())
        return fail(r, e);
    r.values["battery"] = values;
}

void avail(report& r, const session& s, const avail_options& o)
{
    if (o.redeye && o.light == "torch")
        return fail(r, "--redeye is for the flash: the torch has no red-eye reduction", EXIT_USAGE);
    battery_model model;
    if (!o.battery.empty())
        if (std::string e = battery_option_load(o.battery, &model); !e.empty())
            return fail(r, e, EXIT_USAGE);

    availability a;
    std::string battery_root = s.root;
    if (o.explain) {
        if (s.root.empty())
            return fail(r, "--explain needs --root: it asks the library on scratch copies of a simulated phone",
                        EXIT_USAGE);
        if (std::string e = phone_check(s.root); !e.empty())
            return fail(r, e);
        json explanation;
        if (!explain_availability(r, s.root, light_of(o), o.duration, &a, &battery_root, &explanation))
            return;
        bool answered = describe(r, a, o, a.result != 0 ? explanation["bound_text"].get<std::string>() : "");
        r.values["explain"] = explanation;
        explain_describe(r, explanation);
        if (!answered)
            return;
    } else {
        const library* lib = phone_library(r, s);
        if (lib == nullptr)
            return;
        a = ask_availability(r.calls, *lib, light_of(o), o.duration);
        std::string why = a.result != 0 ? call_errors(r.calls.front()) : "";
        if (!describe(r, a, o, why)) {
            if (why.find("parameter is not valid") != std::string::npos)
                note(r, "the library holds its calibration as not valid: " +
                            calibration_failure(phone_load_log(), s.root));
            return;
        }
    }
    if (!o.battery.empty())
        simulate(r, model, battery_root, a, o);
}

} // namespace

void add_avail_command(CLI::App& app, invocation& inv, const session& s)
{
    auto o = std::make_shared<avail_options>();
    CLI::App* cmd = add_command(app, "avail", "The current the battery affords a flash or torch of a duration now");
    cmd->add_option("light", o->light, "The light")->check(CLI::IsMember({"flash", "torch"}))->required();
    add_number(cmd, "--duration", o->duration, "Duration in ms", 0, UINT16_MAX, false)->required();
    cmd->add_flag("--redeye", o->redeye, "A flash with red-eye reduction (not for the torch)");
    cmd->add_flag("--explain", o->explain,
                  "Say why: the library's own lines, and which limit bound the answer (on scratch copies of the "
                  "--root phone)");
    cmd->add_option("--battery", o->battery,
                    "Simulate the light on a battery model: a battery file, or 'default' for the built-in one")
        ->type_name("FILE");
    // The explanation runs the library in children on scratch copies, so
    // it runs in the tool's own process, never in a shell's phone session.
    choose(inv, cmd, std::function<runs_on()>([o] { return o->explain ? runs_on::tool : runs_on::phone; }),
           [o, &s](report& r) { avail(r, s, *o); });
}
