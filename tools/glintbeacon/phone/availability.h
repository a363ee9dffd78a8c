// One availability request, as the camera service makes it, and where its
// answer comes from: the calculation, the calibrated fallback (and why), or
// the chip's long-flash limit.
#ifndef GLINTBEACON_TOOL_AVAILABILITY_H
#define GLINTBEACON_TOOL_AVAILABILITY_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "phone/calls.h"
#include "phone/library.h"

enum class light { flash, redeye, torch };

// Where an answer comes from. `avail` tells all but a ceiling apart; a map
// tells a ceiling too: a computed current that equals the most the chip
// layer ever gives the light. The order is the one a map counts them in.
enum class answer_source : uint8_t {
    computed,   // the calculation's current, above the fallback
    ceiling,    // computed, at the light's ceiling
    no_current, // the calibrated fallback: the battery affords no current (the model found none)
    not_above,  // the calibrated fallback: the calculation found no more than it
    fault,      // the calibrated fallback: a fault flag is set
    long_flash, // the calculation's current, held to the long-flash limit
    failed,     // the request failed
};
// The sources a successful answer can have: all but failed.
constexpr int ANSWER_SOURCES_ANSWERED = 6;

struct availability {
    int64_t result = -1;
    uint64_t current_ua = 0;
    uint16_t duration_ms = 0;       // the duration the current was sized for
    uint64_t fallback_ua = 0;       // the calibrated fallback of this light
    uint64_t unlimited_ua = 0;      // the answer before the chip's long-flash limit (above current_ua when it held it)
    answer_source source = answer_source::failed;
};

const char* light_name(light l);
// "computed", "fallback", "limited", "failed": the kind of a source (a
// ceiling is computed).
const char* source_kind(answer_source s);
// Its name in CSV and JSON: computed, ceiling, no_current, not_above,
// fault, long_flash, failed.
const char* source_name(answer_source s);
// A sentence for people, as `avail` gives it.
std::string source_text(answer_source s);
// Why the fallback stands, for the fallback's sources ("" for the others).
const char* fallback_cause(answer_source s);

// Where a successful answer comes from (never a ceiling): the lines its
// request logged (the two that tell a fallback are written whatever the
// debug switch says), its current, the duration it was sized for and the
// light's fallback; only for a flash held at the long-flash limit does the
// calculation's own answer tell, which unlimited gives then.
answer_source answer_source_of(light l, const std::vector<log_line>& request_log, uint64_t current_ua,
                               uint16_t duration_ms, uint64_t fallback_ua, const std::function<uint64_t()>& unlimited);

// An answer as a child passes it back, and as the parent takes it.
json availability_json(const availability& a);
availability availability_of(const json& j);

// Asks the library for the current of a light of the given duration, each
// library call recorded in calls, and works out where the answer comes from.
availability ask_availability(std::vector<call_record>& calls, const library& lib, light l, uint16_t duration_ms);

#endif
