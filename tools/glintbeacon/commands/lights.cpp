/*
 * Shared steps for commands that drive the torch or flash: checking a requested current, making
 * the library calls, and telling the user where the result differs from the request. A request
 * goes through current_allowed first, then the setters, and the current read back goes to
 * note_set_current. Each step reports through the same report, and a false return means the
 * failure is already marked there, so the caller just stops.
 */
#include "commands/lights.h"

#include <glintbeacon_constants.h>

// Must directly follow the call whose result it is given: the message takes its function name and
// errors from the last record in r.calls.
bool call_succeeded(report& r, int64_t result)
{
    if (result == 0)
        return true;
    const call_record& c = r.calls.back();
    if (result == 2) {
        mark_failed(r, c.function + " was refused (result 2): the torch force-off switch is set; clear it with: "
                             "glintbeacon force-off off");
        return false;
    }
    std::string why = call_errors(c);
    mark_failed(r, c.function + " failed (result " + std::to_string(result) + ")" + (why.empty() ? "" : ": " + why));
    return false;
}

namespace {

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

} // namespace

// Collects every objection before deciding, so one message can name both the ceiling and the
// battery. With force the same text becomes a note and the request passes.
bool current_allowed(report& r, const library& lib, light l, int64_t current, uint16_t duration, bool force,
                     availability* checked)
{
    int64_t ceiling = l == light::torch ? CHIP_TORCH_MAX_UA : CHIP_FLASH_MAX_UA;
    const char* what = l == light::torch ? "torch" : "flash";
    std::vector<std::string> refusals;
    if (current > ceiling)
        refusals.push_back(std::to_string(current) + " uA is " + std::to_string(current - ceiling) +
                           " uA above the chip's " + what + " ceiling of " + std::to_string(ceiling) + " uA");
    availability a = ask_availability(r.calls, lib, l, duration);
    *checked = a;
    // A failed request counts as an objection, not as leave to go ahead. Otherwise only a current
    // above the allowance is refused: 900000 uA against 750000 uA is reported as 150000 uA above,
    // while exactly 750000 uA passes.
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
        mark_failed(r, "refused: " + text + " (--force drives it anyway)");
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

// Current and duration are set before the flash is triggered, and the first failure ends the
// sequence, so it never fires on settings that were refused. With sync the last step arms the
// strobe instead of firing.
bool fire_flash(report& r, const library& lib, int64_t current, uint16_t duration, bool sync)
{
    if (!call_succeeded(r, GB_STEP(r, lib, glintbeacon_flash_set_current, json({{"current", current}}), current)))
        return false;
    if (!call_succeeded(r, GB_STEP(r, lib, glintbeacon_flash_set_duration, json({{"duration", duration}}), duration)))
        return false;
    if (sync)
        return call_succeeded(r, GB_STEP(r, lib, glintbeacon_flash_enable_synchronization, json::object()));
    return call_succeeded(r, GB_STEP(r, lib, glintbeacon_flash_trigger, json::object()));
}

// Silent when the two are equal, and when a request above the ceiling came back lower, since
// note_capped_current covers that case.
void note_set_current(report& r, int64_t asked, int64_t set, int64_t ceiling)
{
    if (set > asked)
        note(r, "the library raises " + std::to_string(asked) + " uA to " + std::to_string(set) +
                    " uA, the smallest current the registers make");
    else if (set < asked && asked <= ceiling)
        note(r, "the library sets " + std::to_string(set) + " uA of the " + std::to_string(asked) +
                    " uA asked: the registers make steps of " + std::to_string(CHIP_CURRENT_STEP_UA) + " uA");
}

// Without an asked current the value is read and returned with no comparison.
int64_t torch_current_read(report& r, const library& lib, const std::optional<int64_t>& asked)
{
    int64_t set = 0;
    GB_STEP(r, lib, glintbeacon_torch_get_current, json::object(), &set);
    if (asked)
        note_set_current(r, *asked, set, CHIP_TORCH_MAX_UA);
    return set;
}
