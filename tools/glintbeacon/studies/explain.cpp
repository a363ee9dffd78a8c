#include "studies/explain.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <android/log.h>

#include <glintbeacon_constants.h>

#include "phone/cell_pool.h"
#include "phone/child.h"
#include "phone/load_state.h"
#include "phone/phone.h"
#include "phone/scratch.h"

namespace {

using overrides = std::vector<std::pair<std::string, std::string>>;

// A battery-current limit no driver current reaches.
const std::string LIFTED_CURRENT = std::to_string(UINT64_MAX);
// No supply resistance at any temperature: every estimated drop is 0 mV,
// within any share of the allowed drop.
const overrides LIFT_DROP = {{"t_rtotal_threshold", "-32768"}, {"rtotal_min", "0"}, {"rtotal_offset", "0"}};
const overrides LIFT_BATTERY = {{"i_batt_max_torch", LIFTED_CURRENT}, {"i_batt_max_high", LIFTED_CURRENT}};
// With both checks lifted the search answers its starting maximum; two
// distinct markers for the two maxima tell which one it starts from.
constexpr uint64_t PROBE_FLASH_MAX_UA = 1000;
constexpr uint64_t PROBE_TORCH_MAX_UA = 2000;

// The further requests, each on a scratch copy of its own.
enum variant_id { LIFTED_BATTERY, LIFTED_DROP, PROBE, AFTER_REDEYE, AFTER_CHARGING, VARIANT_COUNT };

struct variant {
    const char* name;
    const char* purpose;
    overrides keys;
    bool derated_answer = false; // its answer is the current after derating, else the search's
};

std::vector<variant> variants()
{
    overrides probe = LIFT_BATTERY;
    probe.insert(probe.end(), LIFT_DROP.begin(), LIFT_DROP.end());
    probe.push_back({"max_if_flash", std::to_string(PROBE_FLASH_MAX_UA)});
    probe.push_back({"max_if_torch_3a", std::to_string(PROBE_TORCH_MAX_UA)});
    return {
        {"battery_current_lifted", "the battery-current limit lifted", LIFT_BATTERY},
        {"voltage_drop_lifted", "the voltage-drop check lifted (no supply resistance)", LIFT_DROP},
        {"maximum_probe", "both checks lifted, the two maxima as markers: which maximum the search starts from",
         probe},
        {"derating_redeye_only", "the charging and unknown-battery factors at 100 %: the current after red-eye",
         {{"c_charging", "100"}, {"c_alien", "100"}}, true},
        {"derating_to_charging", "the unknown-battery factor at 100 %: the current after charging",
         {{"c_alien", "100"}}, true},
    };
}

// Both maxima set to one current: the search starts there.
overrides starting_at(uint64_t ua)
{
    return {{"max_if_flash", std::to_string(ua)}, {"max_if_torch_3a", std::to_string(ua)}};
}

overrides joined(overrides a, const overrides& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint8_t mode_of(light l)
{
    return l == light::torch ? FLASHLEDCALC_MODE_TORCH
           : l == light::redeye ? FLASHLEDCALC_MODE_FLASH_REDEYE
                                : FLASHLEDCALC_MODE_FLASH;
}

// --- Library lines -------------------------------------------------------------

// "file function: rest" (or "file function:rest"): the function and the rest.
bool split_line(const std::string& text, std::string* function, std::string* rest)
{
    std::size_t space = text.find(' ');
    if (space == std::string::npos)
        return false;
    std::size_t colon = text.find(':', space + 1);
    if (colon == std::string::npos)
        return false;
    *function = text.substr(space + 1, colon - space - 1);
    std::size_t from = colon + 1;
    while (from < text.size() && text[from] == ' ')
        ++from;
    *rest = text.substr(from);
    while (!rest->empty() && (rest->back() == '\n' || rest->back() == '\r'))
        rest->pop_back();
    return true;
}

// The "name = number" pairs of a line, separated by ", ".
std::map<std::string, std::string> pairs(const std::string& rest)
{
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = rest.find(", ", at);
        std::string part = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::size_t eq = part.find(" = ");
        if (eq != std::string::npos)
            out[part.substr(0, eq)] = part.substr(eq + 3);
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return out;
}

bool signed_of(const std::map<std::string, std::string>& p, const char* name, int64_t* v)
{
    auto it = p.find(name);
    if (it == p.end() || it->second.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(it->second.c_str(), &end, 10);
    if (*end != '\0' || errno != 0)
        return false;
    *v = x;
    return true;
}

bool unsigned_of(const std::map<std::string, std::string>& p, const char* name, uint64_t* v)
{
    auto it = p.find(name);
    if (it == p.end() || it->second.empty() || it->second[0] == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = std::strtoull(it->second.c_str(), &end, 10);
    if (*end != '\0' || errno != 0)
        return false;
    *v = x;
    return true;
}

bool starts(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// --- Passing calls between processes ------------------------------------------

json calls_to_json(const std::vector<call_record>& calls)
{
    json out = json::array();
    for (const call_record& c : calls) {
        json writes = json::array();
        for (const write_record& w : c.writes)
            writes.push_back({{"file", w.file}, {"value", w.value}, {"error", w.error}});
        out.push_back({{"function", c.function}, {"args", c.args}, {"result", c.result}, {"writes", writes},
                       {"log", child_log_json(c.log)}});
    }
    return out;
}

std::vector<call_record> calls_from_json(const json& j)
{
    std::vector<call_record> out;
    for (const json& c : j) {
        call_record r;
        r.function = c["function"].get<std::string>();
        r.args = c["args"];
        r.result = c["result"].get<int64_t>();
        for (const json& w : c["writes"])
            r.writes.push_back({w["file"].get<std::string>(), w["value"].get<std::string>(), w["error"].get<int>()});
        r.log = child_log_lines(c["log"]);
        out.push_back(std::move(r));
    }
    return out;
}

// Every key of the library's record, as the library holds it.
json params_json(const flashledcalc_params& p)
{
    json out = json::object();
    const unsigned char* base = reinterpret_cast<const unsigned char*>(&p);
    for (const calcparam_key& k : CALCPARAM_KEYS) {
        if (k.offset == CALCPARAM_KEY_OUTSIDE_RECORD)
            continue;
        const unsigned char* at = base + k.offset;
        if (k.bits == 8) {
            uint8_t v;
            std::memcpy(&v, at, 1);
            out[k.name] = k.held_signed ? json(static_cast<int8_t>(v)) : json(v);
        } else if (k.bits == 16) {
            uint16_t v;
            std::memcpy(&v, at, 2);
            out[k.name] = k.held_signed ? json(static_cast<int16_t>(v)) : json(v);
        } else {
            uint64_t v;
            std::memcpy(&v, at, 8);
            out[k.name] = k.held_signed ? json(static_cast<int64_t>(v)) : json(v);
        }
    }
    return out;
}

// --- The requests ----------------------------------------------------------------

// The lines that follow the calibration in a variant: debug_log set and the
// given keys replaced. A key given again later in the file replaces the
// earlier value; the new lines start on a line of their own.
std::string variant_lines(const overrides& keys)
{
    std::string text = "\ndebug_log = 1\n";
    for (const auto& [key, value] : keys)
        text += key + " = " + value + "\n";
    return text;
}

// A scratch phone: a copy of the snapshot, its calibration followed by the
// variant's lines (the calibration is copied, never held: any size the
// library loads will do).
std::string make_variant(const std::string& snapshot, const std::string& dir, const overrides& keys)
{
    if (std::string e = phone_copy(snapshot, dir); !e.empty())
        return e;
    return phone_append(dir, CALCPARAM_CONFIG_PATH, variant_lines(keys));
}

json asked_body(const library& lib, light l, uint16_t duration)
{
    json out = json::object();
    out["load_log"] = child_log_json(library_log_take());
    std::vector<call_record> cr;
    availability a = ask_availability(cr, lib, l, duration);
    out["availability"] = availability_json(a);
    request_trace t = request_trace_read(cr.front().log);
    flashledcalc_params p{};
    if (GB_STEP(cr, lib, flashledcalc_get_params, json::object(), &p) == 0) {
        out["params"] = params_json(p);
        uint8_t unknown = 0;
        if (GB_STEP(cr, lib, flashledcalc_get_batt_type, json::object(), &unknown) == 0)
            out["unknown_battery"] = unknown == 1;
        if (t.fault)
            out["fault_status"] = GB_STEP(cr, lib, chip_get_errorsituation, json::object());
        if (t.derated) {
            uint8_t mode = mode_of(l);
            out["quantised_ua"] = static_cast<uint64_t>(
                GB_STEP(cr, lib, chip_calc_if_fitval,
                        json({{"current", t.derated_ua}, {"mode", mode}, {"params", "the calibration"}}), t.derated_ua,
                        mode, &p));
            flashledcalc_params open = p;
            const char* key = l == light::torch ? "max_if_torch_3a" : "max_if_flash";
            (l == light::torch ? open.max_if_torch_3a : open.max_if_flash) = UINT64_MAX;
            out["quantised_chip_ceiling_ua"] = static_cast<uint64_t>(GB_STEP(
                cr, lib, chip_calc_if_fitval,
                json({{"current", t.derated_ua}, {"mode", mode}, {"params", std::string(key) + " lifted"}}),
                t.derated_ua, mode, &open));
        }
    }
    out["calls"] = calls_to_json(cr);
    return out;
}

json variant_body(const library& lib, light l, uint16_t duration)
{
    library_log_take();
    std::vector<call_record> cr;
    ask_availability(cr, lib, l, duration);
    return {{"log", child_log_json(cr.front().log)}};
}

std::string text_u(uint64_t ua)
{
    return std::to_string(ua) + " uA";
}

const char* light_word(light l)
{
    return l == light::torch ? "torch" : "flash";
}

} // namespace

request_trace request_trace_read(const std::vector<log_line>& lines)
{
    request_trace t;
    for (const log_line& l : lines) {
        if (l.priority >= ANDROID_LOG_ERROR) {
            t.errors.push_back(printable(l.text));
            continue;
        }
        std::string fn, rest;
        if (!split_line(l.text, &fn, &rest))
            continue;
        std::map<std::string, std::string> p = pairs(rest);
        if ((fn == "chip_flash_get_availablecurrent_time" && starts(rest, CHIP_LOG_FLASH_DURATION " ")) ||
            (fn == "chip_torch_get_availablecurrent_time" && starts(rest, CHIP_LOG_TORCH_DURATION " "))) {
            long long used = 0, asked = 0;
            const char* at = std::strstr(rest.c_str(), " is ");
            if (at != nullptr && std::sscanf(at, " is %lld [ms] (from %lld [ms])", &used, &asked) == 2) {
                t.duration_line = true;
                t.duration_used_ms = used;
                t.duration_asked_ms = asked;
            }
        } else if (fn == "flashledcalc_common_get_availablecurrent") {
            if (starts(rest, "duration = ")) {
                t.battery_line = signed_of(p, "duration", &t.duration_ms) &&
                                 signed_of(p, "charging status", &t.charging) && signed_of(p, "t_batt", &t.t_batt_c) &&
                                 signed_of(p, "r_batt", &t.r_batt_mohm) && signed_of(p, "v_batt", &t.v_batt_mv) &&
                                 unsigned_of(p, "i_batt", &t.i_batt_ua);
            } else if (starts(rest, FLASHLEDCALC_LOG_FALLBACK_FAULT)) {
                t.fault = true;
            } else if (starts(rest, FLASHLEDCALC_LOG_FALLBACK_NONE)) {
                t.none = true;
            } else if (starts(rest, FLASHLEDCALC_LOG_CALC_SUCCESS)) {
                t.calc_success = true;
            }
        } else if (fn == "flashledcalc_if_led_max") {
            if (starts(rest, "rtotal = "))
                t.model_line = signed_of(p, "rtotal", &t.rtotal_mohm) && signed_of(p, "vdrop_max", &t.vdrop_max_mv) &&
                               unsigned_of(p, "i_drv", &t.i_drv_ua) && signed_of(p, "vdrop_est", &t.vdrop_est_mv);
            else if (starts(rest, "if_led_max = "))
                t.model_result = unsigned_of(p, "if_led_max", &t.model_ua);
        } else if (fn == "flashledcalc_status_effect" && starts(rest, "if_led_max = ")) {
            t.derated = unsigned_of(p, "if_led_max", &t.derated_ua);
        } else if ((fn == "flashledcalc_flash_get_availablecurrent" || fn == "flashledcalc_torch_get_availablecurrent") &&
                   starts(rest, "if_led_max = ") && !t.entry) {
            t.entry = unsigned_of(p, "if_led_max", &t.entry_ua);
        } else if (fn == "chip_flash_get_availablecurrent" && starts(rest, CHIP_LOG_LONG_FLASH)) {
            unsigned long long limited = 0;
            if (std::sscanf(rest.c_str(), CHIP_LOG_LONG_FLASH "(%lluuA)", &limited) == 1) {
                t.long_flash = true;
                t.long_flash_ua = limited;
            }
        }
    }
    return t;
}

namespace {

// --- Asking ----------------------------------------------------------------------

// Where the requests run: a scratch folder, the snapshot of the phone every
// request's copy is made from, and whether the snapshot has a calibration
// (none: the phone has none to give debug_log to).
struct scratch_phones {
    std::string base;
    std::string snapshot;
    bool calibration = false;
};

// The request as avail makes it, on a copy of the phone with debug_log set.
// false, with the report failed, when it cannot be run.
bool ask_debug(report& r, const std::string& root, light l, uint16_t duration, scratch_phones& p, json* asked)
{
    std::string error;
    p.base = scratch_folder("explain", &error);
    if (p.base.empty()) {
        mark_failed(r, error);
        return false;
    }
    // One snapshot of the phone; every request runs on a copy of it.
    p.snapshot = p.base + "/phone";
    if (std::string e = phone_copy(root, p.snapshot); !e.empty()) {
        mark_failed(r, "cannot make a scratch copy of the phone: " + e);
        return false;
    }
    p.calibration = phone_has_file(p.snapshot, CALCPARAM_CONFIG_PATH);
    std::string asked_dir = p.base + "/asked";
    if (p.calibration) {
        if (std::string e = make_variant(p.snapshot, asked_dir, {}); !e.empty()) {
            mark_failed(r, "cannot make a scratch copy of the phone: " + e);
            return false;
        }
    } else {
        asked_dir = p.snapshot; // no calibration to give debug_log to: the load fails as on the phone
    }
    if (!child_run(asked_dir, [&](const library& lib) { return asked_body(lib, l, duration); }, asked, &error)) {
        mark_failed(r, error);
        return false;
    }
    return true;
}

// Further requests, each on a worker's copy of the snapshot with its
// variant's calibration (one worker per variant): each one's trace, and the
// counterfactuals they make. false and why when they cannot be run.
bool ask_variants(const scratch_phones& p, light l, uint16_t duration, const std::vector<variant>& vs,
                  std::vector<request_trace>* traces, json* counterfactuals, std::string* error)
{
    pool_job job;
    job.base_phone = p.snapshot;
    job.folder = p.base + "/variants-" + std::to_string(counterfactuals->size());
    job.cells = vs.size();
    job.workers = static_cast<int>(vs.size());
    job.prepare = [&](int worker, const std::string& phone) {
        return phone_append(phone, CALCPARAM_CONFIG_PATH, variant_lines(vs[static_cast<std::size_t>(worker)].keys));
    };
    job.body = [l, duration](const library& lib, const pool_span&) {
        return json::array({variant_body(lib, l, duration)});
    };
    json got;
    if (!pool_run(job, &got, error))
        return false;
    traces->assign(vs.size(), request_trace{});
    for (std::size_t i = 0; i < vs.size(); ++i) {
        std::vector<log_line> log = child_log_lines(got[i]["log"]);
        request_trace& t = (*traces)[i];
        t = request_trace_read(log);
        json keys = json::object();
        for (const auto& [k, v] : vs[i].keys)
            keys[k] = v;
        json answer = nullptr;
        if (vs[i].derated_answer)
            answer = t.derated ? json(t.derated_ua) : json(nullptr);
        else
            answer = t.model_result ? json(t.model_ua) : json(nullptr);
        json one = {{"name", vs[i].name}, {"purpose", vs[i].purpose}, {"calibration", keys}, {"answer_ua", answer}};
        one["log"] = json::array();
        for (const log_line& line : log)
            one["log"].push_back(line.text);
        counterfactuals->push_back(std::move(one));
    }
    return true;
}

// --- Reading the answers -------------------------------------------------------

// What the explanation is made of: the light, the answer, the asked
// request's trace and child result (the calibration as held among it), and
// the further requests' traces.
struct evidence {
    light l = light::flash;
    availability a;
    request_trace t;
    json asked;
    json params;
    std::vector<request_trace> lifted = std::vector<request_trace>(VARIANT_COUNT);
    // The search's last trial and its answer, asked again on their own.
    std::optional<request_trace> answer_trial;   // the search started at its answer
    std::optional<request_trace> last_trial;     // both checks lifted, started at the last trial's current
    std::optional<uint64_t> last_trial_ua;       // that current, when the last trial was not the answer
    const char* last_trial_rejected_by = nullptr; // "voltage_drop" or "battery_current"
};

// A failed request: the library's reason, and nothing else to tell.
json failed_explanation(json e, const evidence& ev, const std::vector<log_line>& load_log, const std::string& root)
{
    e["bound"] = "failed";
    std::string reason;
    if (!ev.params.is_object())
        reason = calibration_failure(load_log, root);
    else
        for (const std::string& err : ev.t.errors)
            reason += (reason.empty() ? "" : "; ") + err;
    e["bound_text"] = reason;
    e["battery_read"] = nullptr;
    e["model"] = nullptr;
    e["derating"] = json::array();
    e["quantising"] = nullptr;
    e["fallback"] = nullptr;
    e["long_flash"] = nullptr;
    e["counterfactuals"] = json::array();
    return e;
}

// The battery as the calculation read it.
json battery_read(const evidence& ev)
{
    const request_trace& t = ev.t;
    if (!t.battery_line)
        return nullptr;
    return {{"v_batt_mv", t.v_batt_mv},    {"i_batt_ua", t.i_batt_ua},
            {"t_batt_c", t.t_batt_c},      {"r_batt_mohm", t.r_batt_mohm},
            {"charging", t.charging == 1}, {"unknown_battery", ev.asked.value("unknown_battery", json(nullptr))}};
}

// Which maximum, share and battery-current limit the search used: the path
// the maxima's markers show, and its keys (nullptr where none applies).
struct search_path {
    std::string sized_as; // "flash", "torch", "hot flash" or ""
    const char* share = nullptr;
    const char* maximum = nullptr;
    const char* battery = nullptr;
};

search_path search_path_of(const evidence& ev)
{
    const request_trace& probe = ev.lifted[PROBE];
    search_path s;
    if (ev.t.model_line && probe.model_result && probe.model_ua == PROBE_FLASH_MAX_UA)
        s.sized_as = "flash";
    else if (ev.t.model_line && probe.model_result && probe.model_ua == PROBE_TORCH_MAX_UA)
        s.sized_as = ev.l == light::torch ? "torch" : "hot flash";
    const std::string& path = s.sized_as;
    s.share = path == "flash"       ? "ratio_vdrop_normal"
              : path == "torch"     ? "ratio_vdrop_torch"
              : path == "hot flash" ? "ratio_vdrop_high"
                                    : nullptr;
    s.maximum = path == "flash" ? "max_if_flash" : path.empty() ? nullptr : "max_if_torch_3a";
    s.battery = path == "torch" ? "i_batt_max_torch" : path == "hot flash" ? "i_batt_max_high" : nullptr;
    return s;
}

// The search's last trial and its answer, each asked again on its own: the
// answer's own drop (the search started at the answer, the battery-current
// limit lifted, so that the one evaluation the library logs is the
// answer's), and the LED current of a last trial that was not the answer.
// That current is the answer plus the last step of the search that made the
// trial (the voltage-drop search's, when it lowered the answer below what
// the battery-current check left, else the battery-current search's); it
// counts only when the library, started at it with both checks lifted,
// logs the driver current the trial logged. false and why when they cannot
// be run.
bool ask_trials(const scratch_phones& p, light l, uint16_t duration, evidence& ev, json* counterfactuals,
                std::string* error)
{
    const request_trace& t = ev.t;
    const search_path path = search_path_of(ev);
    if (!t.model_line || !t.model_result || path.maximum == nullptr || !ev.params.contains(path.maximum))
        return true;
    const uint64_t maximum = ev.params[path.maximum].get<uint64_t>();
    const request_trace& drop = ev.lifted[LIFTED_DROP];
    std::vector<variant> vs = {
        {"answer_trial", "the search started at its answer, the battery-current limit lifted: the answer's own drop",
         joined(LIFT_BATTERY, starting_at(t.model_ua))}};
    std::optional<uint64_t> candidate;
    const char* by = nullptr;
    if (drop.model_result && t.model_ua < drop.model_ua) {
        // The voltage-drop search's eighth step is its start / 256.
        candidate = t.model_ua + (drop.model_ua >> 8);
        by = "voltage_drop";
    } else if (drop.model_result && drop.model_ua < maximum) {
        // The battery-current search's ninth step is the maximum / 512.
        candidate = t.model_ua + (maximum >> 9);
        by = "battery_current";
    }
    if (candidate)
        vs.push_back({"last_trial", "both checks lifted, started at the current of the last trial: its driver current",
                      joined(joined(LIFT_BATTERY, LIFT_DROP), starting_at(*candidate))});
    std::vector<request_trace> traces;
    if (!ask_variants(p, l, duration, vs, &traces, counterfactuals, error))
        return false;
    ev.answer_trial = traces[0];
    if (candidate) {
        ev.last_trial = traces[1];
        ev.last_trial_ua = candidate;
        ev.last_trial_rejected_by = by;
    }
    return true;
}

// The last trial as the library logged it, and what became of it: the
// answer itself (accepted), or a current the search rejected.
json last_trial(const evidence& ev)
{
    const request_trace& t = ev.t;
    json lt = {{"i_drv_ua", t.i_drv_ua}, {"vdrop_est_mv", t.vdrop_est_mv}, {"led_current_ua", nullptr},
               {"accepted", nullptr}, {"rejected_by", nullptr}};
    const std::optional<request_trace>& answer = ev.answer_trial;
    if (!answer || !answer->model_line || !answer->model_result || answer->model_ua != t.model_ua)
        return lt;
    if (answer->i_drv_ua == t.i_drv_ua) {
        lt["led_current_ua"] = t.model_ua;
        lt["accepted"] = true;
        return lt;
    }
    lt["accepted"] = false;
    if (ev.last_trial_rejected_by != nullptr)
        lt["rejected_by"] = ev.last_trial_rejected_by;
    if (ev.last_trial && ev.last_trial->model_line && ev.last_trial->i_drv_ua == t.i_drv_ua)
        lt["led_current_ua"] = *ev.last_trial_ua;
    return lt;
}

// The answer's own evaluation: its driver current and estimated drop.
json answer_trial(const evidence& ev)
{
    const std::optional<request_trace>& a = ev.answer_trial;
    if (!a || !a->model_line || !a->model_result || a->model_ua != ev.t.model_ua)
        return nullptr;
    return {{"led_current_ua", ev.t.model_ua}, {"i_drv_ua", a->i_drv_ua}, {"vdrop_est_mv", a->vdrop_est_mv}};
}

// Which limit bound the search, and a sentence saying so: a limit binds
// when lifting it changes the library's answer.
void search_binding(const evidence& ev, const json& m, const search_path& path, std::vector<std::string>* bound_by,
                    std::string* text)
{
    const request_trace& t = ev.t;
    const request_trace& battery = ev.lifted[LIFTED_BATTERY];
    const request_trace& drop = ev.lifted[LIFTED_DROP];
    if (!t.model_line) {
        bound_by->push_back("allowed_drop");
        *text = "the allowed drop, 0 mV: the battery's " + std::to_string(t.v_batt_mv) + " mV less v_batt_min (" +
                (ev.params.contains("v_batt_min") ? ev.params["v_batt_min"].dump() : "?") +
                " mV), with the duration's correction (c_vdrop), leaves none";
        return;
    }
    if (!t.model_result)
        return;
    bool at_maximum = m["maximum_ua"].is_number() && m["maximum_ua"].get<uint64_t>() == t.model_ua;
    // A flash below 60 C has no battery-current limit: it is never named.
    const bool has_battery_limit = path.battery != nullptr;
    bool battery_binds = has_battery_limit && battery.model_result && battery.model_ua != t.model_ua;
    bool drop_binds = drop.model_result && drop.model_ua != t.model_ua;
    if (at_maximum) {
        bound_by->push_back("maximum");
        *text = "the " + std::string(light_word(ev.l)) + "'s maximum, " + text_u(t.model_ua) + " (" + path.maximum +
                (has_battery_limit ? "): neither the battery-current limit nor the voltage drop lowered it"
                                   : "): the voltage drop did not lower it");
        return;
    }
    if (has_battery_limit && (battery_binds || !drop_binds))
        bound_by->push_back("battery_current");
    if (drop_binds || !battery_binds)
        bound_by->push_back("voltage_drop");
    if (bound_by->size() == 2)
        *text = battery_binds && drop_binds
                    ? "the battery-current limit and the voltage drop: lifting either changes it"
                    : "the battery-current limit and the voltage drop together: lifting either alone leaves it";
    else if (battery_binds)
        *text = "the battery-current limit (" + std::string(path.battery != nullptr ? path.battery : "") +
                "): lifted, the answer is " + text_u(battery.model_ua) + "; with the voltage drop lifted it stays " +
                text_u(t.model_ua);
    else
        *text = "the voltage drop: with no supply resistance the answer is " + text_u(drop.model_ua) +
                (has_battery_limit ? "; with the battery-current limit lifted it stays " + text_u(t.model_ua) : "");
}

// The limit search, when the calculation ran: its last trial, its answer,
// the path it took and which limit bound it.
json search(const evidence& ev, std::vector<std::string>* bound_by, std::string* text)
{
    const request_trace& t = ev.t;
    json m = json::object();
    m["allowed_drop_zero"] = !t.model_line;
    m["rtotal_mohm"] = t.model_line ? json(t.rtotal_mohm) : json(nullptr);
    m["vdrop_max_mv"] = t.model_line ? json(t.vdrop_max_mv) : json(0);
    m["last_trial"] = t.model_line ? last_trial(ev) : json(nullptr);
    m["answer_trial"] = t.model_line ? answer_trial(ev) : json(nullptr);
    m["result_ua"] = t.model_result ? json(t.model_ua) : json(0);
    const search_path path = search_path_of(ev);
    auto key = [&](const char* k) { return k != nullptr && ev.params.contains(k) ? ev.params[k] : json(nullptr); };
    // The share of the allowed drop an estimate must stay within, in mV.
    m["drop_limit_mv"] = t.model_line && key(path.share).is_number()
                             ? json(t.vdrop_max_mv * key(path.share).get<int64_t>() / 100)
                             : json(nullptr);
    m["sized_as"] = path.sized_as.empty() ? json(nullptr) : json(path.sized_as);
    m["share_key"] = path.share != nullptr ? json(path.share) : json(nullptr);
    m["share_percent"] = key(path.share);
    m["maximum_key"] = path.maximum != nullptr ? json(path.maximum) : json(nullptr);
    m["maximum_ua"] = key(path.maximum);
    m["battery_limit_key"] = path.battery != nullptr ? json(path.battery) : json(nullptr);
    m["battery_limit_ua"] = key(path.battery);
    const request_trace& battery = ev.lifted[LIFTED_BATTERY];
    const request_trace& drop = ev.lifted[LIFTED_DROP];
    m["lifted"] = {{"battery_current_ua", battery.model_result ? json(battery.model_ua) : json(nullptr)},
                   {"voltage_drop_ua", drop.model_result ? json(drop.model_ua) : json(nullptr)}};
    search_binding(ev, m, path, bound_by, text);
    m["bound_by"] = *bound_by;
    m["bound_text"] = *text;
    return m;
}

// The derating, step by step: the library's current after each step, from
// the requests with the later factors at 100 %.
json derating(const evidence& ev)
{
    const request_trace& t = ev.t;
    json steps = json::array();
    if (!t.derated || !t.model_result)
        return steps;
    const request_trace& redeye = ev.lifted[AFTER_REDEYE];
    const request_trace& charging = ev.lifted[AFTER_CHARGING];
    uint64_t after_redeye = redeye.derated ? redeye.derated_ua : 0;
    uint64_t after_charging = charging.derated ? charging.derated_ua : 0;
    bool unknown = ev.asked.value("unknown_battery", false);
    struct step {
        const char* name;
        const char* key;
        bool applies;
        uint64_t from;
        uint64_t to;
    };
    const step all[] = {
        {"redeye", "c_redeye", ev.l == light::redeye, t.model_ua, after_redeye},
        {"charging", "c_charging", t.charging == 1, after_redeye, after_charging},
        {"unknown_battery", "c_alien", unknown, after_charging, t.derated_ua},
    };
    for (const step& s : all)
        steps.push_back({{"step", s.name},
                         {"applies", s.applies},
                         {"key", s.key},
                         {"percent", ev.params.contains(s.key) ? ev.params[s.key] : json(nullptr)},
                         {"from_ua", s.from},
                         {"to_ua", s.to}});
    return steps;
}

// Quantising and ceilings: the library's own function on the derated
// current; *ceiling_cut when a ceiling cut it.
json quantising(const evidence& ev, bool* ceiling_cut)
{
    const request_trace& t = ev.t;
    *ceiling_cut = false;
    if (!t.derated || !ev.asked.contains("quantised_ua"))
        return nullptr;
    uint64_t q = ev.asked["quantised_ua"].get<uint64_t>();
    uint64_t q_chip = ev.asked["quantised_chip_ceiling_ua"].get<uint64_t>();
    const char* key = ev.l == light::torch ? "max_if_torch_3a" : "max_if_flash";
    int64_t chip = ev.l == light::torch ? CHIP_TORCH_MAX_UA : CHIP_FLASH_MAX_UA;
    bool cal_cut = q != q_chip;
    bool chip_cut = t.derated_ua > static_cast<uint64_t>(chip);
    *ceiling_cut = cal_cut || chip_cut;
    return {{"from_ua", t.derated_ua},
            {"to_ua", q},
            {"step_ua", CHIP_CURRENT_STEP_UA},
            {"minimum_ua", CHIP_CURRENT_MIN_UA},
            {"raised_to_minimum", q > t.derated_ua},
            {"ceiling_key", key},
            {"ceiling_ua", ev.params.contains(key) ? ev.params[key] : json(nullptr)},
            {"chip_ceiling_ua", chip},
            {"calibration_ceiling_cut", cal_cut},
            {"chip_ceiling_cut", chip_cut}};
}

const char* fallback_key(light l)
{
    return l == light::torch ? "if_torch_vr" : "if_flash_critical";
}

// Why the fallback stands ("" when the computed current replaced it):
// fault, no_current or not_above.
std::string fallback_why(const evidence& ev, const json& quantised)
{
    if (ev.t.fault)
        return "fault";
    if (ev.t.none)
        return "no_current";
    if (quantised.is_object() && quantised["to_ua"].get<uint64_t>() <= ev.a.fallback_ua)
        return "not_above";
    return "";
}

json fallback(const evidence& ev, const std::string& why)
{
    json fb = {{"key", fallback_key(ev.l)},
               {"ua", ev.a.fallback_ua},
               {"used", !why.empty()},
               {"why", why.empty() ? json(nullptr) : json(why)}};
    if (ev.asked.contains("fault_status"))
        fb["fault_status"] = ev.asked["fault_status"];
    return fb;
}

// The chip's long-flash limit.
json long_flash(const evidence& ev)
{
    const request_trace& t = ev.t;
    return {{"applies", t.long_flash},
            {"from_ua", t.entry ? json(t.entry_ua) : json(nullptr)},
            {"to_ua", ev.a.current_ua},
            {"limit_ua", CHIP_LONG_FLASH_MAX_UA},
            {"from_duration_ms", CHIP_LONG_FLASH_MS}};
}

// What bound the answer, in one word and a sentence; the derating steps
// that apply follow the sentence.
void bound(json& e, const evidence& ev, const std::string& why, bool ceiling_cut,
           const std::vector<std::string>& bound_by, const std::string& model_text)
{
    const request_trace& t = ev.t;
    const json& asked = ev.asked;
    std::string word;
    std::string text;
    std::string fb_text = text_u(ev.a.fallback_ua) + " (" + fallback_key(ev.l) + ")";
    if (t.fault) {
        word = "fallback";
        text = "the calibrated fallback " + fb_text + ": a fault flag is set" +
               (asked.contains("fault_status") ? " (fault_status " + asked["fault_status"].dump() + ")" : "");
    } else if (t.none) {
        word = "fallback";
        text = "the calibrated fallback " + fb_text + ": the calculation found no current; bound by " + model_text;
    } else if (why == "not_above") {
        word = "fallback";
        text = "the calibrated fallback " + fb_text + ": the computed " +
               text_u(e["quantising"]["to_ua"].get<uint64_t>()) + " is not above it; the calculation was bound by " +
               model_text;
    } else if (t.long_flash) {
        word = "long_flash";
        text = "the chip's long-flash limit of " + text_u(CHIP_LONG_FLASH_MAX_UA) + " for a flash of " +
               std::to_string(CHIP_LONG_FLASH_MS) + " ms or more; the calculation's own " +
               (t.entry ? text_u(t.entry_ua) : std::string("current")) + " was bound by " + model_text;
    } else if (ceiling_cut) {
        word = "ceiling";
        text = "the ceiling of the " + std::string(light_word(ev.l)) + " current: the derated " +
               text_u(t.derated_ua) + " is cut to " + text_u(ev.a.current_ua);
    } else if (bound_by.size() == 1) {
        word = bound_by.front();
        text = model_text;
    } else if (bound_by.size() == 2) {
        word = "battery_current_and_voltage_drop";
        text = model_text;
    } else {
        word = "unknown";
        text = "the library's lines do not tell";
    }
    std::string derated;
    for (const json& s : e["derating"])
        if (s["applies"].get<bool>())
            derated += (derated.empty() ? "" : ", ") + s["step"].get<std::string>() + " " + s["percent"].dump() + " %";
    if (!derated.empty() && word == "ceiling")
        text += " (derated: " + derated + ")";
    else if (!derated.empty() && word != "fallback")
        text += "; then derated (" + derated + ")";
    e["bound"] = word;
    e["bound_text"] = text;
}

// The explanation of an answer that came back.
json answered_explanation(json e, const evidence& ev, const json& counterfactuals)
{
    const bool calculated = ev.t.battery_line && !ev.t.fault;
    e["battery_read"] = battery_read(ev);
    std::vector<std::string> bound_by;
    std::string model_text;
    e["model"] = calculated ? search(ev, &bound_by, &model_text) : json(nullptr);
    e["derating"] = derating(ev);
    bool ceiling_cut = false;
    e["quantising"] = quantising(ev, &ceiling_cut);
    const std::string why = fallback_why(ev, e["quantising"]);
    e["fallback"] = fallback(ev, why);
    e["long_flash"] = long_flash(ev);
    bound(e, ev, why, ceiling_cut, bound_by, model_text);
    e["counterfactuals"] = counterfactuals;
    return e;
}

} // namespace

bool explain_availability(report& r, const std::string& root, light l, uint16_t duration, availability* a,
                          std::string* snapshot, json* explain)
{
    scratch_phones p;
    json asked;
    if (!ask_debug(r, root, l, duration, p, &asked))
        return false;
    *snapshot = p.snapshot;
    std::vector<log_line> load_log = child_log_lines(asked["load_log"]);
    r.log = load_log;
    std::vector<call_record> calls = calls_from_json(asked["calls"]);
    evidence ev;
    ev.l = l;
    ev.t = request_trace_read(calls.front().log);
    for (call_record& c : calls)
        r.calls.push_back(std::move(c));
    *a = availability_of(asked["availability"]);
    ev.a = *a;
    ev.params = asked.value("params", json(nullptr));
    ev.asked = std::move(asked);

    json e = json::object();
    e["method"] = "the library's own debug lines of the request, on a scratch copy of the phone with debug_log set; "
                  "which limit bound the answer, from further requests on copies with one limit lifted in the "
                  "calibration (a limit binds when lifting it changes the library's answer)";
    if (a->result != 0) {
        *explain = failed_explanation(std::move(e), ev, load_log, root);
        return true;
    }
    // The further requests, when the calculation ran.
    json counterfactuals = json::array();
    if (ev.t.battery_line && !ev.t.fault && p.calibration) {
        std::string error;
        if (!ask_variants(p, l, duration, variants(), &ev.lifted, &counterfactuals, &error) ||
            !ask_trials(p, l, duration, ev, &counterfactuals, &error)) {
            mark_failed(r, "a further request could not be run: " + error);
            return false;
        }
    }
    *explain = answered_explanation(std::move(e), ev, counterfactuals);
    return true;
}
