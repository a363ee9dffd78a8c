/*
 * Asks a library the same availability question in each of a list of phone states. grid_ask copies
 * the base phone to a scratch folder and has child_run call worker_body, which applies each state
 * to the copy and asks. The results come back as JSON and are unpacked into the caller's grid_run,
 * in the order of the states.
 */
#include "margin_grid.h"

#include <android/log.h>

#include <glintbeacon_constants.h>

#include "child.h"
#include "report.h"
#include "scratch.h"

namespace {

// The keys and number types must match what answer_of reads; source travels as an int.
json one_answer(const availability& a, const std::string& error)
{
    return {{"result", a.result},           {"current_ua", a.current_ua},   {"duration_ms", a.duration_ms},
            {"fallback_ua", a.fallback_ua}, {"unlimited_ua", a.unlimited_ua}, {"source", static_cast<int>(a.source)},
            {"error", error}};
}

grid_answer answer_of(const json& j)
{
    grid_answer g;
    g.a.result = j["result"].get<int64_t>();
    g.a.current_ua = j["current_ua"].get<uint64_t>();
    g.a.duration_ms = j["duration_ms"].get<uint16_t>();
    g.a.fallback_ua = j["fallback_ua"].get<uint64_t>();
    g.a.unlimited_ua = j["unlimited_ua"].get<uint64_t>();
    g.a.source = static_cast<answer_source>(j["source"].get<int>());
    g.error = j["error"].get<std::string>();
    return g;
}

// One worker: its own phone, the states from first to last.
json worker_body(const library& lib, const std::string& root, light l, uint16_t duration,
                 const std::vector<phone_state>& states, std::size_t first, std::size_t last)
{
    json out = json::object();
    json load = json::array();
    // Taken before this function's first call into the library, so load_log holds only what was
    // logged up to here.
    for (const log_line& line : library_log_take())
        load.push_back({{"priority", line.priority}, {"text", line.text}});
    out["load_log"] = load;
    flashledcalc_params p{};
    out["calibration_valid"] = lib.flashledcalc_get_params(&p) == 0;
    json answers = json::array();
    for (std::size_t i = first; i < last; ++i) {
        // One state that cannot be applied gives up the whole run: the object returned has only
        // child_error and none of the answers so far.
        if (std::string e = phone_apply(root, states[i]); !e.empty())
            return {{"child_error", e}};
        // A fresh report for each state makes calls.front() this question's own call; it is looked
        // at only when the result is not 0.
        report r;
        availability a = ask_availability(r, lib, l, duration);
        answers.push_back(one_answer(a, a.result != 0 ? call_errors(r.calls.front()) : ""));
    }
    out["answers"] = std::move(answers);
    return out;
}

} // namespace

bool grid_ask(const std::string& base, light l, uint16_t duration, const std::vector<phone_state>& states,
              grid_run* run, std::string* error)
{
    std::string folder = scratch_folder("margin", error);
    if (folder.empty())
        return false;
    // The states are applied to this copy, so base stays as it was.
    std::string root = folder + "/worker";
    if (std::string e = phone_copy(base, root); !e.empty()) {
        *error = "cannot make the worker's scratch phone: " + e;
        return false;
    }
    json got;
    if (!child_run(
            root, [&](const library& lib) { return worker_body(lib, root, l, duration, states, 0, states.size()); },
            &got, error))
        return false;
    // Cleared only once the worker has succeeded, so a failed run leaves the caller's earlier
    // results alone.
    run->load_log.clear();
    for (const json& line : got["load_log"])
        run->load_log.push_back({line["priority"].get<int>(), line["text"].get<std::string>()});
    run->calibration_valid = got["calibration_valid"].get<bool>();
    run->answers.clear();
    for (const json& a : got["answers"])
        run->answers.push_back(answer_of(a));
    scratch_remove(folder);
    return true;
}
