/*
 * Puts a list of battery states to the library through the worker pool and turns the JSON that
 * comes back into typed answers. grid_ask sets up a scratch folder and a job with one cell per
 * state. The pool hands worker_body a span, and its array of answers, or a child_error object,
 * travels back through pool_run.
 */
#include "studies/margin_grid.h"

#include <cstring>

#include <glintbeacon_constants.h>

#include "phone/cell_pool.h"
#include "phone/load_state.h"
#include "phone/scratch.h"

namespace {

// One worker: the calibration as its library loaded it, then its span of
// the states, each asked on its own phone.
json worker_body(const library& lib, const pool_span& span, const std::string& calibration, light l,
                 uint16_t duration, const std::vector<phone_state>& states)
{
    // Taken before the parameters are asked for, so that a failure is explained by the lines from
    // loading.
    std::vector<log_line> load = library_log_take();
    flashledcalc_params p{};
    if (lib.flashledcalc_get_params(&p) != 0) {
        // The scratch phone's path means nothing to the caller: name the file.
        std::string reason = calibration_failure(load, "");
        for (std::size_t at; (at = reason.find(CALCPARAM_CONFIG_PATH)) != std::string::npos;)
            reason.replace(at, std::strlen(CALCPARAM_CONFIG_PATH), calibration);
        return {{"child_error", "the calibration " + calibration + " is not valid: " + reason}};
    }
    json answers = json::array();
    // The span is half-open and indexes the whole list of states, not a worker's own part.
    for (std::size_t i = span.first; i < span.last; ++i) {
        if (std::string e = phone_apply(span.phone, states[i]); !e.empty())
            return {{"child_error", e}};
        std::vector<call_record> calls;
        availability a = ask_availability(calls, lib, l, duration);
        json answer = availability_json(a);
        // The call records are read only on failure; a failed request becomes that state's answer
        // and the span goes on.
        answer["error"] = a.result != 0 ? call_errors(calls.front()) : "";
        answers.push_back(std::move(answer));
        // Counts from the span's start: with first 10, finishing state 12 stores 3.
        span.done->store(i - span.first + 1, std::memory_order_relaxed);
    }
    return answers;
}

} // namespace

bool grid_ask(const std::string& base, const std::string& calibration, light l, uint16_t duration,
              const std::vector<phone_state>& states, int jobs, std::vector<grid_answer>* answers,
              std::string* error, const pool_progress& progress)
{
    std::string folder = scratch_folder("margin", error);
    if (folder.empty())
        return false;
    scratch_removal cleanup{folder};
    json got;
    pool_job job;
    job.base_phone = base;
    job.folder = folder;
    job.cells = states.size();
    job.workers = pool_workers(states.size(), jobs);
    job.progress = progress;
    job.body = [&](const library& lib, const pool_span& span) {
        return worker_body(lib, span, calibration, l, duration, states);
    };
    if (!pool_run(job, &got, error))
        return false;
    // Reached only once the pool has succeeded, so an earlier failure leaves the caller's answers
    // untouched.
    answers->clear();
    for (const json& a : got)
        answers->push_back({availability_of(a), a.at("error").get<std::string>()});
    return true;
}
