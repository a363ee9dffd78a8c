// avail: how much current the battery affords a light of a duration now.
#include <memory>

#include "availability.h"
#include "command.h"
#include "numbers.h"

namespace {

// The defaults are overwritten only when the words are parsed. The light and the duration are
// required options, so in practice the default that stands is redeye = false.
struct avail_options {
    std::string light = "flash";
    uint16_t duration = 100;
    bool redeye = false;
};

void avail(report& r, const library& lib, const avail_options& o)
{
    // Torch is tested first, so redeye matters only for a flash. The command's lambda has already
    // refused the pair of torch and redeye.
    light l = o.light == "torch" ? light::torch : o.redeye ? light::redeye : light::flash;
    availability a = ask_availability(r, lib, l, o.duration);
    r.values["light"] = o.light;
    r.values["redeye"] = o.redeye;
    r.values["duration_asked_ms"] = o.duration;
    r.values["duration_ms"] = a.duration_ms;
    r.values["result"] = a.result;
    // A non-zero result leaves only the request, the duration and a null current in the values.
    // The fallback and source keys and every row are skipped.
    if (a.result != 0) {
        r.values["current_ua"] = nullptr;
        // front() needs a non-empty list, so this relies on ask_availability having recorded its
        // call in r.calls.
        std::string why = call_errors(r.calls.front());
        fail(r, std::string("the availability request failed (result ") + std::to_string(a.result) + ")" +
                    (why.empty() ? "" : ": " + why));
        return;
    }
    r.values["current_ua"] = a.current_ua;
    r.values["fallback_ua"] = a.fallback_ua;
    r.values["source"] = source_kind(a.source);
    r.values["source_text"] = source_text(a.source);
    if (a.source == answer_source::long_flash)
        r.values["calculated_ua"] = a.unlimited_ua;
    add_row(r, "light", light_name(l));
    add_row(r, "duration used", std::to_string(a.duration_ms) + " ms (asked " + std::to_string(o.duration) + " ms)");
    add_row(r, "current", ma_text_u(a.current_ua));
    add_row(r, "source", std::string(source_kind(a.source)) + ": " + source_text(a.source));
    if (a.source == answer_source::long_flash)
        add_row(r, "calculated", ma_text_u(a.unlimited_ua) + " before the long-flash limit");
    add_row(r, "fallback", ma_text_u(a.fallback_ua) + " (the calibration's)");
}

} // namespace

void add_avail_command(CLI::App& app, invocation& inv, const session& s)
{
    // Parsing writes through references into this object and the lambda reads it after this
    // function has returned, so both need the shared ownership.
    auto o = std::make_shared<avail_options>();
    CLI::App* cmd = add_command(app, "avail", "The current the battery affords a flash or torch of a duration now");
    cmd->add_option("light", o->light, "The light")->check(CLI::IsMember({"flash", "torch"}))->required();
    add_number(cmd, "--duration", o->duration, "Duration in ms")->required();
    cmd->add_flag("--redeye", o->redeye, "A flash with red-eye reduction (not for the torch)");
    // The session is captured by reference and must outlive the command. The redeye check sits
    // here because both options are known only after parsing.
    choose(inv, cmd, runs_on::phone, [o, &s](report& r) {
        if (o->redeye && o->light == "torch")
            return fail(r, "--redeye is for the flash: the torch has no red-eye reduction", EXIT_USAGE);
        const library* lib = phone_library(r, s);
        if (lib != nullptr)
            avail(r, *lib, *o);
    });
}
