/*
 * Turns the JSON explanation of an availability answer into report rows for people. explain_text
 * is the only way in: it hands each part of the explanation to its own builder, and the battery
 * read also goes to the search rows, because the battery-current limit is set against the current
 * already flowing. A battery read, model or quantising part that is not an object adds no row. The
 * JSON is read through const references, so a key indexed with [] must be present, with null
 * standing for a value that is not known.
 */
#include "commands/avail_explain.h"

#include <cstdio>

namespace {

std::string percent_text(double x)
{
    char buf[32];
    // One decimal, rounded: 352 of 390 mV is 90.256 % and reads 90.3.
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

} // namespace

namespace {

void battery_rows(report& r, const json& b)
{
    // Without a battery read there is no row here, though the search rows may still follow.
    if (!b.is_object())
        return;
    // Three states, not two: true and false are both readings, and anything but a boolean, such as
    // null, means the technology was not read.
    std::string unknown = b["unknown_battery"].is_boolean()
                              ? (b["unknown_battery"].get<bool>() ? "technology Unknown" : "technology known")
                              : "technology not read";
    // The current is taken as unsigned, so its direction shows only in the charging words.
    add_row(r, "battery read", std::to_string(b["v_batt_mv"].get<int64_t>()) + " mV, " +
                                   std::to_string(b["i_batt_ua"].get<uint64_t>()) + " uA, " +
                                   std::to_string(b["t_batt_c"].get<int64_t>()) + " C; " +
                                   (b["charging"].get<bool>() ? "charging" : "not charging") + "; " + unknown);
}

// A drop and its share of the allowed drop: "352 mV (90.3 % of the allowed drop)".
std::string drop_text(const json& m, const json& mv)
{
    int64_t vmax = m["vdrop_max_mv"].get<int64_t>();
    int64_t est = mv.get<int64_t>();
    // The share is left out when the allowed drop is zero, which would otherwise be the divisor.
    // Both numbers become doubles first, as integer division would cut 352 / 390 to 0.
    return std::to_string(est) + " mV" +
           (vmax > 0 ? " (" + percent_text(100.0 * static_cast<double>(est) / static_cast<double>(vmax)) +
                           " % of the allowed drop)"
                     : "");
}

std::string limit_text(const json& m)
{
    // sized_as must be a string whenever drop_limit_mv is a number, because get<std::string>
    // throws on null.
    return m["drop_limit_mv"].is_number() ? "the " + m["drop_limit_mv"].dump() + " mV the " +
                                                m["sized_as"].get<std::string>() + " may use"
                                          : "the share of the allowed drop";
}

// The search's last trial: the answer itself, or a current it rejected,
// with that current's drop and why.
void last_trial_row(report& r, const json& m, const json& b)
{
    const json& lt = m["last_trial"];
    std::string driver = "driver current " + lt["i_drv_ua"].dump() + " uA";
    std::string drop = "estimated drop " + drop_text(m, lt["vdrop_est_mv"]);
    std::string led = lt["led_current_ua"].is_number() ? "LED current " + lt["led_current_ua"].dump() + " uA"
                                                       : "LED current not known";
    // accepted is compared with true and false instead of being read as a bool, so a null matches
    // neither and ends in the last branch, which gives the trial without a verdict.
    if (lt["accepted"] == true) {
        add_row(r, "last trial", "accepted, the answer itself: " + led + ", " + driver + ", " + drop);
    } else if (lt["accepted"] == false && lt["rejected_by"] == "battery_current" && b.is_object() &&
               m["battery_limit_ua"].is_number()) {
        uint64_t limit = m["battery_limit_ua"].get<uint64_t>();
        uint64_t flowing = b["i_batt_ua"].get<uint64_t>();
        // What the limit leaves is the limit less the current flowing. Both are unsigned, so the
        // comparison guards the subtraction: 1500000 with 400000 flowing leaves 1100000 uA, while
        // 400000 with 500000 flowing would wrap round and reads "nothing" instead.
        add_row(r, "last trial",
                "rejected: " + led + " draws " + driver + ", not below the " +
                    (limit > flowing ? std::to_string(limit - flowing) + " uA" : std::string("nothing")) +
                    " the battery-current limit leaves; " + drop);
    } else if (lt["accepted"] == false) {
        add_row(r, "last trial", "rejected: " + led + ", " + driver + ", " + drop + ", not below " + limit_text(m));
    } else {
        add_row(r, "last trial", driver + ", " + drop);
    }
}

// The answer's own drop, beside the last trial's.
void answer_row(report& r, const json& m)
{
    const json& a = m["answer_trial"];
    // An accepted last trial is the answer itself, and its row has given these numbers already.
    if (!a.is_object() || m["last_trial"]["accepted"] == true)
        return;
    add_row(r, "answer's drop", "at the answer's " + a["led_current_ua"].dump() + " uA: driver current " +
                                    a["i_drv_ua"].dump() + " uA, estimated drop " + drop_text(m, a["vdrop_est_mv"]) +
                                    ", within " + limit_text(m));
}

// The limit search: the drop it allowed, its last trial, its answer and
// what lifting each limit made of it.
void search_rows(report& r, const json& m, const json& b)
{
    if (!m.is_object())
        return;
    // Returns before the keys of the search are read, since no search ran.
    if (m["allowed_drop_zero"].get<bool>()) {
        add_row(r, "allowed drop", "0 mV: the search does not run");
        return;
    }
    add_row(r, "supply resist.", std::to_string(m["rtotal_mohm"].get<int64_t>()) + " mOhm (rtotal)");
    int64_t vmax = m["vdrop_max_mv"].get<int64_t>();
    std::string share = m["share_key"].is_string()
                            ? "; the " + m["sized_as"].get<std::string>() + " may use " + m["share_percent"].dump() +
                                  " % of it (" + m["share_key"].get<std::string>() + ")"
                            : "";
    add_row(r, "allowed drop", std::to_string(vmax) + " mV (vdrop_max)" + share);
    last_trial_row(r, m, b);
    answer_row(r, m);
    std::string from = m["maximum_key"].is_string() ? ", searched from " + m["maximum_ua"].dump() + " uA (" +
                                                          m["maximum_key"].get<std::string>() + ")"
                                                    : "";
    // A named battery-current limit presumes a battery read, whose flowing current is taken off
    // the limit.
    if (m["battery_limit_key"].is_string())
        from += "; battery-current limit " + m["battery_limit_ua"].dump() + " uA (" +
                m["battery_limit_key"].get<std::string>() + ") less the " +
                std::to_string(b["i_batt_ua"].get<uint64_t>()) + " uA flowing";
    add_row(r, "model result", m["result_ua"].dump() + " uA" + from);
    const json& lf = m["lifted"];
    // A limit that can be lifted without changing the result was not what held it down: with a
    // result of 500000 uA, 500000 reads "(unchanged)" and 750000 reads "(changes)".
    auto lifted_text = [&](const json& v) {
        return v.is_number() ? v.dump() + " uA" + (v == m["result_ua"] ? " (unchanged)" : " (changes)")
                             : std::string("not known");
    };
    // A battery-current limit is named only where one applies to the light.
    if (m["battery_limit_key"].is_string())
        add_row(r, "limits lifted", "battery current: " + lifted_text(lf["battery_current_ua"]) +
                                        "; voltage drop: " + lifted_text(lf["voltage_drop_ua"]));
    else
        add_row(r, "limit lifted", "voltage drop: " + lifted_text(lf["voltage_drop_ua"]));
}

void derating_row(report& r, const json& steps)
{
    std::string derating;
    // A null steps loops zero times and counts as empty, so it gives no row below.
    for (const json& s : steps) {
        if (!s["applies"].get<bool>())
            continue;
        derating += (derating.empty() ? "" : "; ") + s["step"].get<std::string>() + " " + s["percent"].dump() +
                    " % (" + s["key"].get<std::string>() + "): " + s["from_ua"].dump() + " -> " +
                    s["to_ua"].dump() + " uA";
    }
    // Tells two cases apart: with no steps at all the row is left out, while with steps of which
    // none applies it says so.
    if (!steps.empty())
        add_row(r, "derating",
                derating.empty() ? "none applies (no red-eye reduction, not charging, technology known)" : derating);
}

void quantised_row(report& r, const json& q)
{
    if (!q.is_object())
        return;
    std::string how =
        q["raised_to_minimum"].get<bool>() ? "raised to the registers' smallest current" : std::string("12.5 mA steps");
    // Either cut counts as reached, the calibration's ceiling or the chip's own.
    std::string ceiling = "ceiling " + q["ceiling_ua"].dump() + " uA (" + q["ceiling_key"].get<std::string>() +
                          "), the chip's " + q["chip_ceiling_ua"].dump() + " uA: " +
                          (q["calibration_ceiling_cut"].get<bool>() || q["chip_ceiling_cut"].get<bool>()
                               ? "reached"
                               : "not reached");
    add_row(r, "quantised", q["from_ua"].dump() + " -> " + q["to_ua"].dump() + " uA (" + how + "; " + ceiling + ")");
}

void fallback_row(report& r, const json& f)
{
    std::string fb = f["ua"].dump() + " uA (" + f["key"].get<std::string>() + "): ";
    // Any reason but these three falls to the last branch and reads as replaced by the computed
    // current.
    if (f["why"] == "fault")
        fb += "returned, a fault flag being set";
    else if (f["why"] == "no_current")
        fb += "returned, the calculation having found no current";
    else if (f["why"] == "not_above")
        fb += "stands, the computed current not being above it";
    else
        fb += "replaced by the computed current";
    add_row(r, "fallback", fb);
}

void long_flash_row(report& r, const json& lf)
{
    if (lf["applies"].get<bool>())
        add_row(r, "long-flash", "the calculated " + lf["from_ua"].dump() + " uA held to " + lf["limit_ua"].dump() +
                                     " uA (a flash of " + lf["from_duration_ms"].dump() + " ms or more)");
}

} // namespace

void explain_text(report& r, const json& e)
{
    // A failed request's reason is the command's error.
    if (e["bound"] == "failed")
        return;
    add_row(r, "bound by", e["bound_text"].get<std::string>());
    battery_rows(r, e["battery_read"]);
    search_rows(r, e["model"], e["battery_read"]);
    derating_row(r, e["derating"]);
    quantised_row(r, e["quantising"]);
    fallback_row(r, e["fallback"]);
    long_flash_row(r, e["long_flash"]);
    add_row(r, "decided by", e["method"].get<std::string>());
}
