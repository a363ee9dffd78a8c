// avail: how much current the battery affords a light of a duration now;
// with --explain, why, from the library's own lines; with --battery, what
// that light does to the battery, simulated.
#include <memory>

#include <glintbeacon_constants.h>

#include "commands/battery_light.h"
#include "commands/commands.h"
#include "commands/avail_explain.h"
#include "commands/options.h"
#include "phone/load_state.h"
#include "phone/phone.h"
#include "studies/explain.h"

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

// What the command found: the library's answer, why it is what it is, and
// what the light does to the battery.
struct avail_result {
    bool asked = false;
    availability a;
    std::optional<json> explanation;
    std::optional<battery_light> simulated;
};

void answer_values(report& r, const avail_options& o, const availability& a)
{
    r.values["light"] = o.light;
    r.values["redeye"] = o.redeye;
    r.values["duration_asked_ms"] = o.duration;
    r.values["duration_ms"] = a.duration_ms;
    r.values["result"] = a.result;
    if (a.result != 0) {
        r.values["current_ua"] = nullptr;
        return;
    }
    r.values["current_ua"] = a.current_ua;
    r.values["fallback_ua"] = a.fallback_ua;
    r.values["source"] = source_kind(a.source);
    r.values["source_text"] = source_text(a.source);
    if (a.unlimited_ua > a.current_ua)
        r.values["calculated_ua"] = a.unlimited_ua;
}

void answer_text(report& r, const avail_options& o, const availability& a)
{
    if (a.result != 0)
        return;
    add_row(r, "light", light_name(light_of(o)));
    add_row(r, "duration used", std::to_string(a.duration_ms) + " ms (asked " + std::to_string(o.duration) + " ms)");
    add_row(r, "current", ma_text_u(a.current_ua));
    add_row(r, "source", std::string(source_kind(a.source)) + ": " + source_text(a.source));
    if (a.unlimited_ua > a.current_ua)
        add_row(r, "held", "from " + ma_text_u(a.unlimited_ua) + " by the chip's long-flash limit of " +
                               std::to_string(CHIP_LONG_FLASH_MAX_UA) + " uA (a flash of " +
                               std::to_string(CHIP_LONG_FLASH_MS) + " ms or more)");
    add_row(r, "fallback", ma_text_u(a.fallback_ua) + " (the calibration's)");
}

void show(report& r, const avail_options& o, const battery_model& model, const avail_result& res)
{
    if (res.asked) {
        answer_values(r, o, res.a);
        answer_text(r, o, res.a);
    }
    if (res.explanation) {
        r.values["explain"] = *res.explanation;
        explain_text(r, *res.explanation);
    }
    if (res.simulated) {
        r.values["battery"] = battery_light_values(model, *res.simulated);
        battery_light_text(r, model, *res.simulated);
    }
}

// A failed request fails the command with the library's reason.
void fail_request(report& r, const availability& a, const std::string& why)
{
    mark_failed(r, std::string("the availability request failed (result ") + std::to_string(a.result) + ")" +
                (why.empty() ? "" : ": " + why));
}

// The request and its explanation, on scratch copies of the phone; the
// copy it was asked on is the battery the light is simulated from.
bool ask_explained(report& r, const session& s, const avail_options& o, avail_result& res, std::string* battery_root)
{
    if (s.root.empty()) {
        mark_failed(r, "--explain needs --root: it asks the library on scratch copies of a simulated phone",
                    EXIT_USAGE);
        return false;
    }
    if (std::string e = phone_check(s.root); !e.empty()) {
        mark_failed(r, e);
        return false;
    }
    json explanation;
    if (!explain_availability(r, s.root, light_of(o), o.duration, &res.a, battery_root, &explanation))
        return false;
    res.asked = true;
    res.explanation = explanation;
    if (res.a.result != 0) {
        fail_request(r, res.a, explanation["bound_text"].get<std::string>());
        return false;
    }
    return true;
}

// The request on the phone's own library.
bool ask_phone(report& r, const session& s, const avail_options& o, avail_result& res)
{
    const library* lib = phone_library(r, s);
    if (lib == nullptr)
        return false;
    res.a = ask_availability(r.calls, *lib, light_of(o), o.duration);
    res.asked = true;
    if (res.a.result == 0)
        return true;
    std::string why = call_errors(r.calls.front());
    fail_request(r, res.a, why);
    if (why.find("parameter is not valid") != std::string::npos)
        note(r, "the library holds its calibration as not valid: " + calibration_failure(phone_load_log(), s.root));
    return false;
}

// The light on the battery model, from the phone's battery files.
void simulate(report& r, const battery_model& model, const std::string& root, const avail_options& o,
              avail_result& res)
{
    phone_battery_state state = battery_state_of_phone(model, root);
    if (!state.error.empty())
        return mark_failed(r, state.error);
    // The flash timer runs the duration the current was sized for; the
    // torch stays on as long as it was asked for.
    double duration = o.light == "torch" ? o.duration : res.a.duration_ms;
    battery_light l;
    if (std::string e = battery_light_simulate(model, state, res.a.current_ua, duration, 0, &l); !e.empty())
        return mark_failed(r, e);
    res.simulated = l;
    battery_light_notes(r, model, l);
}

void avail(report& r, const session& s, const avail_options& o)
{
    if (o.redeye && o.light == "torch")
        return mark_failed(r, "--redeye is for the flash: the torch has no red-eye reduction", EXIT_USAGE);
    battery_model model;
    std::vector<std::string> warnings;
    if (!o.battery.empty())
        if (std::string e = battery_option_load(o.battery, &model, &warnings); !e.empty())
            return mark_failed(r, e); // a bad input file, not a bad command line
    for (const std::string& w : warnings)
        note(r, "the battery file: " + w);
    avail_result res;
    std::string battery_root = s.root;
    bool answered = o.explain ? ask_explained(r, s, o, res, &battery_root) : ask_phone(r, s, o, res);
    if (answered && !o.battery.empty())
        simulate(r, model, battery_root, o, res);
    show(r, o, model, res);
}

} // namespace

command_run define_avail(CLI::App& cmd)
{
    auto o = std::make_shared<avail_options>();
    cmd.add_option("light", o->light, "The light")->check(CLI::IsMember({"flash", "torch"}))->required();
    add_number(&cmd, "--duration", o->duration, "Duration in ms", 0, UINT16_MAX, false)->required();
    cmd.add_flag("--redeye", o->redeye, "A flash with red-eye reduction (not for the torch)");
    // The explanation runs the library in children on scratch copies, so
    // with it the command runs in the tool's own process (the table says
    // so), never in a shell's phone session.
    cmd.add_flag("--explain", o->explain,
                 "Say why: the library's own lines, and which limit bound the answer (on scratch copies of the "
                 "--root phone)");
    cmd.add_option("--battery", o->battery,
                   "Simulate the light on a battery model: a battery file, or 'default' for the built-in one")
        ->type_name("FILE");
    return [o](report& r, const session& s) { avail(r, s, *o); };
}
