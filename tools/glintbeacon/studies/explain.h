// Why an availability answer is what it is, in the library's own words: the
// request runs in a child on a scratch copy of the phone whose calibration
// has debug_log set, and its debug lines give the battery state read, the
// supply resistance, the allowed drop, the last trial of the search, each
// derating step and the long-flash limit. Which limit bound the answer is
// found by asking again on further scratch copies with one limit lifted in
// their calibration: a limit binds when lifting it changes the library's
// answer. The tool computes none of the library's numbers itself.
#ifndef GLINTBEACON_TOOL_EXPLAIN_H
#define GLINTBEACON_TOOL_EXPLAIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "phone/availability.h"
#include "phone/library.h"
#include "render/report.h"

// What one request logged, read back: each field is set only when the line
// that carries it was logged.
struct request_trace {
    bool duration_line = false; // the chip layer's duration rule
    int64_t duration_used_ms = 0;
    int64_t duration_asked_ms = 0;
    bool battery_line = false;  // the battery state as the calculation read it
    int64_t duration_ms = 0;
    int64_t charging = 0;
    int64_t t_batt_c = 0;
    int64_t r_batt_mohm = 0;
    int64_t v_batt_mv = 0;
    uint64_t i_batt_ua = 0;
    bool model_line = false;    // the limit search's last evaluation
    int64_t rtotal_mohm = 0;
    int64_t vdrop_max_mv = 0;
    uint64_t i_drv_ua = 0;
    int64_t vdrop_est_mv = 0;
    bool model_result = false;  // the limit search's answer
    uint64_t model_ua = 0;
    bool derated = false;       // after the derating
    uint64_t derated_ua = 0;
    bool fault = false;         // the fallback, a fault flag being set
    bool none = false;          // the fallback, the calculation having found no current
    bool calc_success = false;
    bool entry = false;         // the caller's current as the calculation left it
    uint64_t entry_ua = 0;
    bool long_flash = false;    // the chip's long-flash limit held it down
    uint64_t long_flash_ua = 0;
    std::vector<std::string> errors; // error lines
};

// Reads the library's lines of one availability request.
request_trace request_trace_read(const std::vector<log_line>& lines);

// Asks the library, on scratch copies of the phone at root, for the current
// of a light, and explains its answer. Sets *a as avail's own request would
// (the request's library calls and the load's lines go into the report),
// *snapshot to the scratch copy of the phone as it was asked, and *explain
// to the explanation (docs/json.md). false, with the report failed, when no
// request could be run.
bool explain_availability(report& r, const std::string& root, light l, uint16_t duration, availability* a,
                          std::string* snapshot, json* explain);

#endif
