/*
 * Asks the library for a light's available current and works out which rule produced the answer.
 * ask_availability makes the request, then a second call for the light's calibrated fallback, and
 * hands the request's log and both currents to answer_source_of. That asks for a third call only
 * when a long flash sits exactly at the chip's limit. The other functions turn a source into text
 * or carry an answer through JSON. Nothing here yields ceiling; source_kind and source_text group
 * it with computed.
 */
#include "phone/availability.h"

#include <glintbeacon_constants.h>

const char* light_name(light l)
{
    switch (l) {
    case light::flash: return "flash";
    case light::redeye: return "flash with red-eye reduction";
    case light::torch: return "torch";
    }
    return "";
}

const char* source_kind(answer_source s)
{
    switch (s) {
    case answer_source::computed:
    case answer_source::ceiling: return "computed";
    case answer_source::no_current:
    case answer_source::not_above:
    case answer_source::fault: return "fallback";
    case answer_source::long_flash: return "limited";
    case answer_source::failed: return "failed";
    }
    return "";
}

const char* source_name(answer_source s)
{
    switch (s) {
    case answer_source::computed: return "computed";
    case answer_source::ceiling: return "ceiling";
    case answer_source::no_current: return "no_current";
    case answer_source::not_above: return "not_above";
    case answer_source::fault: return "fault";
    case answer_source::long_flash: return "long_flash";
    case answer_source::failed: return "failed";
    }
    return "";
}

std::string source_text(answer_source s)
{
    switch (s) {
    case answer_source::computed:
    case answer_source::ceiling: return "computed from the battery's state";
    case answer_source::no_current:
    case answer_source::not_above:
    case answer_source::fault: return std::string("the calibrated fallback: ") + fallback_cause(s);
    case answer_source::long_flash:
        return "held to the chip's long-flash limit of " + std::to_string(CHIP_LONG_FLASH_MAX_UA) +
               " uA (a flash of " + std::to_string(CHIP_LONG_FLASH_MS) + " ms or more)";
    case answer_source::failed: return "the request failed";
    }
    return "";
}

answer_source answer_source_of(light l, const std::vector<log_line>& request_log, uint64_t current_ua,
                               uint16_t duration_ms, uint64_t fallback_ua, const std::function<uint64_t()>& unlimited)
{
    // The log is tested before the numbers: in a logged fallback the current can equal fallback_ua
    // too, and comparing first would report not_above. A log holding both lines counts as a fault.
    if (log_has(request_log, FLASHLEDCALC_LOG_FALLBACK_FAULT))
        return answer_source::fault;
    if (log_has(request_log, FLASHLEDCALC_LOG_FALLBACK_NONE))
        return answer_source::no_current;
    // Exactly at the limit the current is ambiguous: the calculation may have landed there or been
    // cut down to it. Other cases return below without running unlimited, which costs the caller
    // another library call.
    if (l != light::torch && duration_ms >= CHIP_LONG_FLASH_MS && current_ua == CHIP_LONG_FLASH_MAX_UA) {
        // The calculation's own answer tells whether the chip held it down.
        uint64_t own = unlimited();
        // Were the limit 1000, an own answer of 1500 gives long_flash; an own answer of 1000 gives
        // not_above with a fallback of 1000, and computed with a fallback of 800.
        return own > CHIP_LONG_FLASH_MAX_UA ? answer_source::long_flash
               : own == fallback_ua         ? answer_source::not_above
                                            : answer_source::computed;
    }
    return current_ua == fallback_ua ? answer_source::not_above : answer_source::computed;
}

const char* fallback_cause(answer_source s)
{
    switch (s) {
    case answer_source::fault: return "a fault flag is set";
    case answer_source::no_current: return "the battery affords no current";
    case answer_source::not_above: return "the calculation found no more";
    default: return "";
    }
}

json availability_json(const availability& a)
{
    // The source travels as its enumerator's number, so writer and reader must agree on the order
    // of answer_source.
    return {{"result", a.result},           {"current_ua", a.current_ua},     {"duration_ms", a.duration_ms},
            {"fallback_ua", a.fallback_ua}, {"unlimited_ua", a.unlimited_ua}, {"source", static_cast<int>(a.source)}};
}

availability availability_of(const json& j)
{
    availability a;
    // at() throws on a missing key and get() on a value of the wrong type, so a malformed object
    // ends in an exception, not a partly filled answer.
    a.result = j.at("result").get<int64_t>();
    a.current_ua = j.at("current_ua").get<uint64_t>();
    a.duration_ms = j.at("duration_ms").get<uint16_t>();
    a.fallback_ua = j.at("fallback_ua").get<uint64_t>();
    a.unlimited_ua = j.at("unlimited_ua").get<uint64_t>();
    a.source = static_cast<answer_source>(j.at("source").get<int>());
    return a;
}

availability ask_availability(std::vector<call_record>& r, const library& lib, light l, uint16_t duration_ms)
{
    availability a;
    if (l == light::torch) {
        a.result = GB_STEP(r, lib, glintbeacon_torch_get_availablecurrent_time, json({{"duration", duration_ms}}),
                           duration_ms, &a.current_ua, &a.duration_ms);
    } else {
        int32_t redeye = l == light::redeye ? 1 : 0;
        a.result = GB_STEP(r, lib, glintbeacon_flash_get_availablecurrent_time,
                           json({{"duration", duration_ms}, {"redeye", redeye}}), duration_ms, redeye, &a.current_ua,
                           &a.duration_ms);
    }
    // Without a limit in play the two are equal; the steps below raise unlimited_ua only where the
    // answer was held down.
    a.unlimited_ua = a.current_ua;
    if (a.result != 0) {
        a.source = answer_source::failed;
        return a;
    }
    // A copy, not a reference: the calls below append to r, which can move its elements, and
    // r.back() would then name a later call.
    const call_record request = r.back();
    if (l == light::torch)
        GB_STEP(r, lib, flashledcalc_get_torch_level, json::object(), &a.fallback_ua);
    else
        GB_STEP(r, lib, flashledcalc_get_critical_flash, json::object(), &a.fallback_ua);
    // The source is judged by a.duration_ms, which the request filled in, not by the duration
    // asked for. The callback also stores the calculation's answer in unlimited_ua, and its call
    // lands in r after the fallback's.
    a.source = answer_source_of(l, request.log, a.current_ua, a.duration_ms, a.fallback_ua, [&] {
        uint64_t own = 0;
        GB_STEP(r, lib, flashledcalc_flash_get_availablecurrent,
                json({{"duration", a.duration_ms}, {"redeye", l == light::redeye ? 1 : 0}}), a.duration_ms,
                static_cast<uint8_t>(l == light::redeye ? 1 : 0), &own);
        a.unlimited_ua = own;
        return own;
    });
    // A fallback above the long-flash limit is held to it by the chip.
    bool fallback = a.source == answer_source::fault || a.source == answer_source::no_current;
    // For these two sources the callback has not run, so unlimited_ua still equals current_ua.
    // With a fallback of 1200 and a current of 1000, it becomes 1200.
    if (fallback && a.current_ua < a.fallback_ua)
        a.unlimited_ua = a.fallback_ua;
    return a;
}
