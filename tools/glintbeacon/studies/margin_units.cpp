#include "studies/margin_units.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <glintbeacon_constants.h>

#include "phone/calls.h"
#include "phone/cell_pool.h"
#include "phone/child.h"
#include "phone/load_state.h"
#include "phone/phone.h"
#include "phone/scratch.h"

namespace {

// A child's share: units of one factory value. The work is cut into at
// least this many tasks per worker (where the units allow), so that the
// workers finish together though the groups differ in size.
constexpr std::size_t TASKS_PER_WORKER = 4;

struct task {
    uint16_t factory_mv = 0;
    std::vector<std::size_t> units;
};

// The library's calibration as it loaded it: "" or why it is not valid,
// with the scratch phone's path replaced by the file's name.
std::string calibration_problem(const library& lib, const std::string& calibration, flashledcalc_params* p)
{
    std::vector<log_line> load = library_log_take();
    if (lib.flashledcalc_get_params(p) == 0)
        return "";
    std::string reason = calibration_failure(load, "");
    for (std::size_t at; (at = reason.find(CALCPARAM_CONFIG_PATH)) != std::string::npos;)
        reason.replace(at, std::strlen(CALCPARAM_CONFIG_PATH), calibration);
    return "the calibration " + calibration + " is not valid: " + reason;
}

std::string where(const units_request& q, std::size_t unit, std::size_t cell)
{
    char text[96];
    std::snprintf(text, sizeof text, "unit %zu at SoC %.0f %%, %.0f C", unit, q.socs[cell], q.temps[cell]);
    return text;
}

// The battery files a worker's phone was last given. Only those that change
// are written (the phone's load is every unit's, and the temperature every
// cell's of a row); the voltage, which changes at every request, is
// rewritten in place: the phone is the worker's own, and only this process
// reads it, between writes.
struct written {
    int voltage_fd = -1;
    std::size_t voltage_length = 0;
    std::optional<int64_t> current_ua, temp_tenths;
};

std::string write_voltage(written* w, int64_t uv)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%" PRId64 "\n", uv);
    const std::size_t len = static_cast<std::size_t>(n);
    if (pwrite(w->voltage_fd, text, len, 0) != static_cast<ssize_t>(len) ||
        (len != w->voltage_length && ftruncate(w->voltage_fd, static_cast<off_t>(len)) != 0))
        return std::string("cannot write the battery voltage: ") + std::strerror(errno);
    w->voltage_length = len;
    return "";
}

// One unit at one cell, asked and simulated; "" or why it cannot be.
std::string unit_at(const units_request& q, const library& lib, const std::string& phone, std::size_t unit,
                    std::size_t cell, written* last, unit_outcome* o)
{
    const battery_model& model = q.models[unit];
    const battery_rest_state rest = battery_rest(model, q.socs[cell], q.temps[cell]);
    o->off = !rest.usable || rest.terminal_mv < model.cutoff_mv;
    if (o->off)
        return "";
    phone_state st;
    if (last->current_ua != rest.current_now_ua)
        st.current_ua = last->current_ua = rest.current_now_ua;
    if (last->temp_tenths != rest.temp_tenths)
        st.temp_tenths = last->temp_tenths = rest.temp_tenths;
    if (std::string e = st.empty() ? "" : phone_apply(phone, st); !e.empty())
        return e;
    if (std::string e = write_voltage(last, rest.voltage_now_uv); !e.empty())
        return e;
    std::vector<call_record> calls;
    o->answer = ask_availability(calls, lib, q.l, q.duration_ms);
    if (o->answer.result != 0)
        return "the availability request failed for " + where(q, unit, cell) + " (result " +
               std::to_string(o->answer.result) + "): " + call_errors(calls.front());
    // The flash timer runs the duration the current was sized for; the
    // torch stays on as long as it was asked for.
    o->duration_ms = q.l == light::torch ? q.duration_ms : o->answer.duration_ms;
    battery_pulse p;
    p.soc_percent = q.socs[cell];
    p.temp_c = q.temps[cell];
    p.duration_ms = o->duration_ms;
    p.led_current_ua = o->answer.current_ua;
    const battery_pulse_result r = battery_simulate(model, p);
    if (!r.error.empty())
        return "the light of " + where(q, unit, cell) + " cannot be simulated: " + r.error;
    o->v_min_mv = r.v_min_mv;
    o->t_min_ms = r.t_min_ms;
    o->margin_mv = r.margin_mv;
    o->peak_battery_ma = r.peak_battery_ma;
    o->collapsed = r.collapsed;
    o->browns_out = r.browns_out;
    return "";
}

// An outcome as a child passes it back: [] when off, otherwise its numbers
// in a row.
json outcome_json(const unit_outcome& o)
{
    if (o.off)
        return json::array();
    return json::array({o.answer.current_ua, static_cast<int>(o.answer.source), o.answer.duration_ms,
                        o.answer.fallback_ua, o.answer.unlimited_ua, o.duration_ms, o.v_min_mv, o.t_min_ms,
                        o.margin_mv, o.peak_battery_ma, o.collapsed, o.browns_out});
}

unit_outcome outcome_of(const json& j)
{
    unit_outcome o;
    o.off = j.empty();
    if (o.off)
        return o;
    o.answer.result = 0;
    o.answer.current_ua = j.at(0).get<uint64_t>();
    o.answer.source = static_cast<answer_source>(j.at(1).get<int>());
    o.answer.duration_ms = j.at(2).get<uint16_t>();
    o.answer.fallback_ua = j.at(3).get<uint64_t>();
    o.answer.unlimited_ua = j.at(4).get<uint64_t>();
    o.duration_ms = j.at(5).get<double>();
    o.v_min_mv = j.at(6).get<double>();
    o.t_min_ms = j.at(7).get<double>();
    o.margin_mv = j.at(8).get<double>();
    o.peak_battery_ma = j.at(9).get<double>();
    o.collapsed = j.at(10).get<bool>();
    o.browns_out = j.at(11).get<bool>();
    return o;
}

// A child's work: its units at every cell, in order, on its phone.
json task_body(const units_request& q, const task& t, const std::string& phone, const library& lib)
{
    flashledcalc_params p{};
    if (std::string e = calibration_problem(lib, q.calibration, &p); !e.empty())
        return {{"child_error", e}};
    if (p.vf_factory != t.factory_mv)
        return {{"child_error", "the library did not take the unit's factory file: it uses vf_factory " +
                                    std::to_string(p.vf_factory) + " mV, the file holds " +
                                    std::to_string(t.factory_mv) + " mV"}};
    // Cell by cell, the units of the task one after another: only the
    // voltage changes from one request to the next. Passed back unit by
    // unit.
    const std::size_t cells = q.socs.size();
    std::vector<json> got(t.units.size() * cells);
    written last;
    const std::string path = phone + FLASHLEDCALC_BATTERY_VOLTAGE_PATH;
    last.voltage_fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (last.voltage_fd < 0)
        return {{"child_error", "cannot open " + path + ": " + std::strerror(errno)}};
    std::string error;
    for (std::size_t cell = 0; cell < cells && error.empty(); ++cell)
        for (std::size_t k = 0; k < t.units.size() && error.empty(); ++k) {
            unit_outcome o;
            error = unit_at(q, lib, phone, t.units[k], cell, &last, &o);
            got[k * cells + cell] = outcome_json(o);
        }
    close(last.voltage_fd);
    if (!error.empty())
        return {{"child_error", error}};
    return json(std::move(got));
}

// The units grouped by their factory value, cut into pieces of at most
// per_task units; the largest first, so that the last to start are short.
std::vector<task> tasks_of(const units_request& q, std::size_t per_task)
{
    std::map<uint16_t, std::vector<std::size_t>> groups;
    for (std::size_t u = 0; u < q.factory_mv.size(); ++u)
        groups[q.factory_mv[u]].push_back(u);
    std::vector<task> out;
    for (const auto& [mv, units] : groups)
        for (std::size_t k = 0; k < units.size(); k += per_task) {
            task t;
            t.factory_mv = mv;
            t.units.assign(units.begin() + static_cast<std::ptrdiff_t>(k),
                           units.begin() + static_cast<std::ptrdiff_t>(std::min(units.size(), k + per_task)));
            out.push_back(std::move(t));
        }
    std::stable_sort(out.begin(), out.end(), [](const task& a, const task& b) { return a.units.size() > b.units.size(); });
    return out;
}

// The workers as they run: each slot's phone, and the child and task in it.
struct slots {
    std::vector<std::string> phones;
    std::vector<child> kids;
    std::vector<std::size_t> running; // the task in each slot
    std::vector<bool> busy;
};

void stop_all(slots& s)
{
    for (std::size_t k = 0; k < s.kids.size(); ++k) {
        if (!s.busy[k])
            continue;
        kill(s.kids[k].pid, SIGKILL);
        json ignored;
        std::string why;
        child_finish(s.kids[k], &ignored, &why);
        s.busy[k] = false;
    }
}

// The task's factory file in the slot's phone, and a child whose library
// loads it.
bool start_task(const units_request& q, const std::vector<task>& tasks, std::size_t t, slots& s, std::size_t k,
                std::string* error)
{
    if (std::string e = phone_write(s.phones[k], CALCPARAM_FACTORY_PATH, units_factory_text(tasks[t].factory_mv));
        !e.empty()) {
        *error = "cannot write a unit's factory file: " + e;
        return false;
    }
    const task& job = tasks[t];
    const std::string& phone = s.phones[k];
    if (!child_start(phone, [&q, &job, &phone](const library& lib) { return task_body(q, job, phone, lib); },
                     &s.kids[k], error))
        return false;
    s.running[k] = t;
    s.busy[k] = true;
    return true;
}

// Runs every task, keeping every slot busy; each result in its task's place.
bool run_tasks(const units_request& q, const std::vector<task>& tasks, slots& s, std::vector<json>* results,
               std::string* error)
{
    std::size_t next = 0;
    for (std::size_t k = 0; k < s.phones.size() && next < tasks.size(); ++k)
        if (!start_task(q, tasks, next++, s, k, error))
            return false;
    while (std::find(s.busy.begin(), s.busy.end(), true) != s.busy.end()) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t k = 0; k < s.kids.size(); ++k)
            if (s.busy[k]) {
                fds.push_back({s.kids[k].fd, POLLIN, 0});
                which.push_back(k);
            }
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno != EINTR) {
            *error = std::string("cannot wait for the workers: ") + std::strerror(errno);
            return false;
        }
        for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            // A child writes its result only once it is done.
            const std::size_t k = which[i];
            s.busy[k] = false;
            if (!child_finish(s.kids[k], &(*results)[s.running[k]], error))
                return false;
            if (next < tasks.size() && !start_task(q, tasks, next++, s, k, error))
                return false;
        }
    }
    return true;
}

} // namespace

std::string units_factory_text(uint16_t mv)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x\n", mv & 0xffu, static_cast<unsigned>(mv >> 8));
    return text;
}

bool units_typical_factory(const std::string& base, const std::string& calibration, uint16_t* mv,
                           std::string* error)
{
    json got;
    auto body = [&calibration](const library& lib) -> json {
        flashledcalc_params p{};
        if (std::string e = calibration_problem(lib, calibration, &p); !e.empty())
            return {{"child_error", e}};
        return p.vf_factory;
    };
    if (!child_run(base, body, &got, error))
        return false;
    *mv = got.get<uint16_t>();
    return true;
}

bool units_ask(const units_request& q, std::vector<unit_outcome>* out, std::string* error)
{
    const std::size_t cells = q.socs.size(), units = q.models.size();
    if (q.factory_mv.size() != units || q.temps.size() != cells) {
        *error = "internal error: the units' models, factory values and cells do not agree";
        return false;
    }
    const int workers = pool_workers(units * cells, q.jobs);
    const std::size_t wanted = static_cast<std::size_t>(workers) * TASKS_PER_WORKER;
    const std::vector<task> tasks = tasks_of(q, std::max<std::size_t>(1, (units + wanted - 1) / wanted));

    std::string folder = scratch_folder("margin-units", error);
    if (folder.empty())
        return false;
    scratch_removal cleanup{folder};
    slots s;
    const std::size_t n = std::min(static_cast<std::size_t>(workers), tasks.size());
    for (std::size_t k = 0; k < n; ++k) {
        std::string phone = folder + "/worker-" + std::to_string(k);
        std::error_code ec;
        std::filesystem::create_directories(phone, ec);
        std::string e = ec ? phone + ": " + ec.message() : phone_copy(q.base, phone);
        if (!e.empty()) {
            *error = "cannot make a worker's scratch phone: " + e;
            return false;
        }
        s.phones.push_back(phone);
    }
    s.kids.assign(n, child{});
    s.running.assign(n, 0);
    s.busy.assign(n, false);
    std::vector<json> results(tasks.size());
    const bool ok = run_tasks(q, tasks, s, &results, error);
    stop_all(s);
    if (!ok)
        return false;

    out->assign(units * cells, unit_outcome{});
    for (std::size_t t = 0; t < tasks.size(); ++t) {
        const json& r = results[t];
        if (!r.is_array() || r.size() != tasks[t].units.size() * cells) {
            *error = "a worker passed back a result of the wrong size";
            return false;
        }
        std::size_t i = 0;
        for (std::size_t unit : tasks[t].units)
            for (std::size_t cell = 0; cell < cells; ++cell)
                (*out)[unit * cells + cell] = outcome_of(r[i++]);
    }
    return true;
}
