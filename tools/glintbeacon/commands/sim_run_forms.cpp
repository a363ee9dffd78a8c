/*
 * Turns the result of a finished scenario into what the user gets: JSON values, text lines, a CSV
 * trace and an SVG timeline. sim_run_summarise has to run first, since the values, the text and
 * the drawing take its counts and lowest voltage; the CSV needs only the result. The steps that
 * ran point by index into the scenario's list of steps, which supplies their line numbers and
 * text. One function words the outcome for the text, the drawing and the failure message, so these
 * agree. Nothing here writes a file: the functions return strings or add to the report.
 */
#include "commands/sim_run_forms.h"

#include <cmath>
#include <cstdio>

#include "phone/chip_model.h"
#include "render/timeline_svg.h"

namespace {

// A number for JSON, rounded to its decimals, so that it reads as written.
double rounded(double x, int decimals)
{
    // With 3 decimals the scale is 1000: 3.14159 becomes 3141.59, rounds to 3142 and returns as
    // 3.142.
    double scale = std::pow(10.0, decimals);
    double r = std::round(x * scale) / scale;
    // A small negative such as -0.0004 at 3 decimals rounds to -0, which compares equal to 0 and
    // is replaced here.
    return r == 0 ? 0.0 : r; // no -0
}

double ms_of(int64_t us)
{
    // The cast comes before the division, so the microseconds survive: 1500 gives 1.5, not 1.
    return static_cast<double>(us) / 1000;
}

// A moment for people: seconds to the millisecond, or to the microsecond
// where it has one.
std::string time_text(int64_t us)
{
    char buf[40];
    // 1500000 gives "1.500 s" and 1500250 gives "1.500250 s"; three decimals would hide the last
    // 250 us.
    if (us % 1000 == 0)
        std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(us) / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(us) / 1e6);
    return buf;
}

std::string ma_of_ua(int64_t ua)
{
    return fixed_text(static_cast<double>(ua) / 1000, 1) + " mA";
}

// "1 light", "3 lights".
std::string count_of(uint64_t n, const std::string& thing)
{
    // Only an s is added, so the thing must have a regular plural; 0 takes the plural too, as in
    // "0 lights".
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

const char* word_name(scenario_word w)
{
    // Has no default, so a compiler that checks switches over enums can point out a word added
    // later; until it gets a case it would read as "". The names go into the JSON as each line's
    // kind.
    switch (w) {
    case scenario_word::command: return "command";
    case scenario_word::wait: return "wait";
    case scenario_word::load: return "load";
    case scenario_word::charger: return "charger";
    case scenario_word::ambient: return "ambient";
    case scenario_word::strobe: return "strobe";
    case scenario_word::end: return "end";
    }
    return "";
}

// What a command's report says about the library's answer.
enum class answer_kind { none, computed, fallback };

// Tells an availability answer from other commands by the values in the report. The report must
// have "values", since at() throws without it.
answer_kind answer_of(const json& report)
{
    const json& v = report.at("values");
    // "source" is looked up first. A missing key or one that is not a string passes on to the
    // next, and a string other than "fallback" counts as computed.
    for (const char* key : {"source", "available_source"}) {
        auto it = v.find(key);
        if (it != v.end() && it->is_string())
            return *it == "fallback" ? answer_kind::fallback : answer_kind::computed;
    }
    return answer_kind::none;
}

// A failed command that was refused: a request above what the battery
// affords, or the library's force-off refusal.
bool refused(const json& report)
{
    // A command that succeeded is never a refusal, whatever its calls returned.
    if (report.at("ok").get<bool>())
        return false;
    // rfind with position 0 can match only at the start, so an error that merely mentions
    // "refused:" further on does not count. A failed report must carry its error as a string, or
    // get throws.
    if (report.at("error").get<std::string>().rfind("refused:", 0) == 0)
        return true;
    // One call with this result is enough, wherever it stands in the list.
    for (const json& c : report.at("calls"))
        if (c.at("result").get<int64_t>() == 2)
            return true;
    return false;
}

// The model shuts the phone down when its cell is drawn to 0 %, with the
// terminal still above the cutoff.
bool ran_empty(const sim_run_result& r)
{
    // All three must hold. Off at 3400 mV with 0 % is empty; off at 3100 mV with 5 % is a fall
    // below the cutoff; off at 0 mV is a collapsed supply, even at 0 %.
    return r.outcome.off && r.outcome.last.voltage_mv > 0 && r.outcome.last.soc_percent <= 0;
}

// The kind of event is tested first and the cause after it, so an event that is neither light_on
// nor shutdown is worded as a light going off.
std::string event_text(const scenario_event& e, const sim_run_result& r)
{
    if (e.event == "light_on")
        return e.light + " on: " + ma_of_ua(e.led_ua);
    if (e.event == "shutdown")
        return ran_empty(r) ? std::string("the phone shut down: its battery was empty (0 % charge)")
                            : "the phone shut down: its battery fell below the cutoff of " +
                                  fixed_text(r.model.cutoff_mv, 0) + " mV";
    if (e.cause == "under_voltage")
        return "light cut: the supply fell below the flash block's " + fixed_text(CHIP_MODEL_UNDER_VOLTAGE_MV, 0) +
               " mV threshold, and it latched its under-voltage flag (a brownout of this light)";
    if (e.cause == "timer")
        return "light off: the flash timer ran out";
    if (e.cause == "strobe_end")
        return "light off: the sensor's strobe pulse (or the flash timer) ended";
    // This is the cause of a light going off, not the event of the same name handled above, which
    // describes the phone itself.
    if (e.cause == "shutdown")
        return "light off: the phone shut down";
    // The fallback for the remaining causes; a new cause reads like this until it gets its own
    // test.
    return "light off: switched off";
}

// An unnamed model is called the default battery, and the charger is mentioned only when it gives
// more than 0 mA. The row in the text and the drawing's title share this wording.
std::string battery_text(const sim_run_result& r)
{
    const living_battery_start& s = r.start;
    return (r.model.name.empty() ? std::string("the default battery") : r.model.name) + ", from " +
           fixed_text(s.soc_percent, 1) + " % charge at " + fixed_text(s.temp_c, 1) + " C in " +
           fixed_text(s.ambient_c, 1) + " C air, the phone drawing " + fixed_text(s.phone_ma, 0) + " mA" +
           (s.charger_ma > 0 ? ", a charger giving up to " + fixed_text(s.charger_ma, 0) + " mA" : "");
}

std::string outcome_text(const sim_run_result& r, const sim_run_summary& s)
{
    const scenario_outcome& o = r.outcome;
    // Built up front because three of the outcomes below can use it. One cut among three lights
    // reads "1 of 3 lights cut by the flash block's under-voltage (a brownout of that light)".
    std::string cuts = std::to_string(o.cuts) + " of " + count_of(o.lights, "light") +
                       " cut by the flash block's under-voltage (" +
                       (o.cuts == 1 ? "a brownout of that light)" : "each a brownout of that light)");
    // Must come before the test of s.shut_down: an empty battery also means the phone is off, and
    // would otherwise be reported as a fall below the cutoff.
    if (ran_empty(r))
        return "shut down at " + time_text(s.shutdown_us) + ": the battery was empty (0 % charge, " +
               fixed_text(s.shutdown_mv, 1) + " mV)" + (o.cuts > 0 ? "; before it, " + cuts : "");
    if (s.shut_down)
        return "shut down at " + time_text(s.shutdown_us) + ": the battery fell below the cutoff" +
               (s.shutdown_mv > 0 ? " (" + fixed_text(s.shutdown_mv, 1) + " mV)" : " (the supply collapsed)") +
               (o.cuts > 0 ? "; before it, " + cuts : "");
    // Reached only when the phone stayed on, so a shutdown outranks the cuts, which it then
    // mentions at its end.
    if (o.cuts > 0)
        return "browned out: " + cuts + "; the phone stayed on";
    return "stayed on: no light browned out (" + count_of(o.lights, "light") + ")";
}

} // namespace

// Boils the run down to the figures that the other functions share, so that the JSON, the text and
// the drawing cannot count differently.
sim_run_summary sim_run_summarise(const sim_run_result& result)
{
    const scenario_outcome& o = result.outcome;
    sim_run_summary s;
    s.shut_down = o.off;
    // -1 stands for no shutdown, since 0 would be a valid moment; the voltage beside it is 0 then,
    // so s.shut_down is what to test.
    s.shutdown_us = o.off ? o.off_us : -1;
    s.shutdown_mv = o.off ? o.last.voltage_mv : 0;
    s.lowest_mv = o.meter.v_min_mv;
    s.lowest_us = o.meter.v_min_us;
    // A load that reset the phone as it came on took the terminal lower
    // than any step the battery made.
    if (s.shut_down && s.shutdown_mv > 0 && (s.lowest_us < 0 || s.shutdown_mv < s.lowest_mv)) {
        // With a metered low of 3450 mV and a shutdown at 3200 mV, the lowest point becomes 3200
        // at the moment of the shutdown. A shutdown voltage of 0 does not get here, so a collapsed
        // supply is not shown as the lowest voltage.
        s.lowest_mv = s.shutdown_mv;
        s.lowest_us = s.shutdown_us;
    }
    s.energy_mwh = o.meter.energy_mwh;
    s.charge_mah = o.meter.charge_mah;
    for (const scenario_ran& ran : o.ran) {
        if (ran.report.is_null())
            continue;
        // Answers are counted apart from success: a refused command whose report names a source
        // adds to both answers and refusals.
        answer_kind a = answer_of(ran.report);
        s.answers += a != answer_kind::none ? 1 : 0;
        s.fallbacks += a == answer_kind::fallback ? 1 : 0;
        // Refusals are tested first because they are failures as well; each such command then
        // counts once, as refused and not as failed.
        if (refused(ran.report))
            ++s.refusals;
        else if (!ran.report.at("ok").get<bool>())
            ++s.failed;
    }
    s.run = o.ran.size();
    // Steps run in order from the first, so the difference is the unreached tail: 10 steps with 7
    // run leave 3.
    s.not_run = result.sc.steps.size() - o.ran.size();
    // An end step stops the run on purpose, so the steps after it are not reported as missed
    // because of a shutdown.
    if (!o.ran.empty() && result.sc.steps[o.ran.back().step].word == scenario_word::end)
        s.not_run = 0;
    return s;
}

bool sim_run_failed(const sim_run_result& result, const sim_run_summary& summary)
{
    // Refused or failed commands do not make the run fail; they are only counted in the summary.
    return summary.shut_down || result.outcome.cuts > 0;
}

std::string sim_run_verdict(const sim_run_result& result, const sim_run_summary& summary)
{
    // The caller puts "the phone " before this text after a shutdown, so those wordings must go on
    // starting with the verb.
    return outcome_text(result, summary);
}

void sim_run_values(report& r, const sim_run_result& result, const sim_run_summary& s)
{
    const scenario_outcome& o = result.outcome;
    json& v = r.values;
    v["scenario"] = result.sc.file;
    // One of profile and from is null: a run started from a copied phone has no profile to name,
    // although the option's default is still set.
    v["phone"] = {{"profile", result.from.empty() ? json(result.profile) : json(nullptr)},
                  {"from", result.from.empty() ? json(nullptr) : json(result.from)},
                  {"config", result.config.empty() ? json(nullptr) : json(result.config)}};
    const living_battery_start& b = result.start;
    v["battery"] = {{"model", result.model.name},
                    {"soc_percent", rounded(b.soc_percent, 3)},
                    {"temp_c", rounded(b.temp_c, 3)},
                    {"ambient_c", rounded(b.ambient_c, 3)},
                    {"phone_ma", rounded(b.phone_ma, 3)},
                    {"charger_ma", rounded(b.charger_ma, 3)},
                    {"cutoff_mv", result.model.cutoff_mv}};
    v["step_ms"] = ms_of(result.step_us);
    json lines = json::array();
    for (const scenario_ran& ran : o.ran) {
        // ran.step is an index into the scenario's steps, while step.line is the line number in
        // its file.
        const scenario_step& step = result.sc.steps[ran.step];
        json l = {{"line", step.line},
                  {"text", step.text},
                  {"kind", word_name(step.word)},
                  {"time_ms", ms_of(ran.start_us)},
                  {"end_ms", ms_of(ran.end_us)}};
        // The other kinds of step get no "report" key, so readers should look at "kind" first.
        if (step.word == scenario_word::command)
            l["report"] = ran.report;
        lines.push_back(std::move(l));
    }
    v["lines"] = std::move(lines);
    json not_run = json::array();
    // Starts at the first step that did not run. The test of s.not_run keeps the list empty after
    // an end step, where steps can remain but are not counted as missed.
    for (std::size_t i = o.ran.size(); i < result.sc.steps.size() && s.not_run > 0; ++i)
        not_run.push_back(result.sc.steps[i].line);
    v["not_run"] = std::move(not_run);
    json events = json::array();
    for (const scenario_event& e : o.events) {
        json one = {{"time_ms", ms_of(e.t_us)}, {"event", e.event}};
        if (e.event == "light_on") {
            one["light"] = e.light;
            one["led_ma"] = rounded(static_cast<double>(e.led_ua) / 1000, 1);
        }
        // Only light_off carries a cause; a shutdown event has just its time and name.
        if (e.event == "light_off")
            one["cause"] = e.cause;
        events.push_back(std::move(one));
    }
    v["events"] = std::move(events);
    json trace = json::array();
    for (const scenario_sample& t : o.trace)
        trace.push_back({{"time_ms", ms_of(t.t_us)},
                         {"voltage_mv", rounded(t.voltage_mv, 3)},
                         {"battery_ma", rounded(t.battery_ma, 3)},
                         {"led_ma", rounded(static_cast<double>(t.led_ua) / 1000, 1)},
                         {"soc_percent", rounded(t.soc_percent, 5)},
                         {"temp_c", rounded(t.temp_c, 4)},
                         {"fault", t.fault}});
    v["trace"] = std::move(trace);
    // A shutdown wins over cuts in "outcome", as in the worded outcome; "cuts" still gives their
    // number. Figures without a moment are null, not 0, so a shutdown_mv of 0 means a collapsed
    // supply. The pairs for charge and temperature hold the first and the last sample, and become
    // arrays because they do not start with a string.
    v["summary"] = {{"outcome", s.shut_down ? "shut_down" : o.cuts > 0 ? "browned_out" : "stayed_on"},
                    {"end_ms", ms_of(o.end_us)},
                    {"shutdown_ms", s.shut_down ? json(ms_of(s.shutdown_us)) : json(nullptr)},
                    {"shutdown_mv", s.shut_down ? json(rounded(s.shutdown_mv, 3)) : json(nullptr)},
                    {"lowest_mv", s.lowest_us >= 0 ? json(rounded(s.lowest_mv, 3)) : json(nullptr)},
                    {"lowest_at_ms", s.lowest_us >= 0 ? json(ms_of(s.lowest_us)) : json(nullptr)},
                    {"energy_mwh", rounded(s.energy_mwh, 6)},
                    {"charge_mah", rounded(s.charge_mah, 6)},
                    {"soc_percent", {rounded(o.first.soc_percent, 5), rounded(o.last.soc_percent, 5)}},
                    {"temp_c", {rounded(o.first.temp_c, 4), rounded(o.last.temp_c, 4)}},
                    {"lights", o.lights},
                    {"cuts", o.cuts},
                    {"answers", s.answers},
                    {"fallbacks", s.fallbacks},
                    {"refusals", s.refusals},
                    {"failed", s.failed}};
    // Unlike "config", which is null when not given, "csv" and "svg" are left out altogether.
    if (!result.csv.empty())
        v["csv"] = result.csv;
    if (!result.svg.empty())
        v["svg"] = result.svg;
}

void sim_run_text(report& r, const sim_run_result& result, const sim_run_summary& s)
{
    const scenario_outcome& o = result.outcome;
    // Pads the label to column 20: "  scenario" has 10 characters and gets 10 spaces. A label of
    // 18 characters or more would touch its text.
    auto row_line = [&](const std::string& label, const std::string& text) {
        std::string l = "  " + label;
        if (l.size() < 20)
            l.resize(20, ' ');
        r.lines.push_back(l + text);
    };
    row_line("scenario", result.sc.file + " (" + std::to_string(result.sc.steps.size()) + " steps)");
    row_line("phone", result.from.empty() ? "the " + result.profile + " profile" : "a copy of " + result.from);
    if (!result.config.empty())
        row_line("calibration", result.config);
    row_line("battery", battery_text(result));
    if (!o.ran.empty())
        r.lines.push_back("");
    // Each step at its time, and after it the phone's events while it ran.
    std::size_t e = 0;
    // The counter e lives outside and only moves forward, so each event is printed once although
    // this is called after every step. The end is held to the size of the list.
    auto events_to = [&](std::size_t end) {
        for (; e < end && e < o.events.size(); ++e) {
            char head[32];
            // 14 columns of time and 8 spaces make 22, the same as the 14 + 2 + 4 + 2 of a step's
            // head below, so both texts start in one column.
            std::snprintf(head, sizeof head, "%14s        ", time_text(o.events[e].t_us).c_str());
            r.lines.push_back(std::string(head) + event_text(o.events[e], result));
        }
    };
    for (const scenario_ran& ran : o.ran) {
        const scenario_step& step = result.sc.steps[ran.step];
        char head[48];
        std::snprintf(head, sizeof head, "%14s  %4ld  ", time_text(ran.start_us).c_str(), step.line);
        r.lines.push_back(std::string(head) + step.text);
        std::size_t at = 0;
        // Splits the command's output at its line breaks: "a\nb\n" gives two lines, and the last
        // break adds no empty one.
        while (at < ran.text.size()) {
            std::size_t nl = ran.text.find('\n', at);
            // Without a further break nl is npos, and substr cuts the huge length down to what is
            // left of the text.
            r.lines.push_back("        " + ran.text.substr(at, nl - at));
            at = nl == std::string::npos ? ran.text.size() : nl + 1;
        }
        // events_end is one past the last event of this step, so the events appear under the step
        // during which they happened.
        events_to(ran.events_end);
    }
    // Prints what came after the last step's share, and the whole list if no step ran.
    events_to(o.events.size());
    if (s.not_run > 0) {
        std::string lines;
        // Reached only with s.not_run above 0, so these are the steps lost to the shutdown, named
        // by their lines in the file.
        for (std::size_t i = o.ran.size(); i < result.sc.steps.size(); ++i)
            lines += (lines.empty() ? "" : ", ") + std::to_string(result.sc.steps[i].line);
        r.lines.push_back("  not run (the phone was off): line" + std::string(s.not_run == 1 ? " " : "s ") + lines);
    }
    r.lines.push_back("");
    r.lines.push_back("summary");
    row_line("outcome", outcome_text(result, s));
    // A negative moment means that no lowest voltage is known, so the row is left out instead of
    // showing a made-up figure.
    if (s.lowest_us >= 0)
        row_line("lowest voltage", fixed_text(s.lowest_mv, 1) + " mV at " + time_text(s.lowest_us));
    row_line("energy drawn", fixed_text(s.energy_mwh, 3) + " mWh (" + fixed_text(s.charge_mah, 3) + " mAh) in " +
                                 time_text(o.end_us));
    row_line("state of charge", fixed_text(o.first.soc_percent, 3) + " % -> " + fixed_text(o.last.soc_percent, 3) +
                                    " %");
    row_line("cell temperature", fixed_text(o.first.temp_c, 2) + " C -> " + fixed_text(o.last.temp_c, 2) + " C");
    row_line("answers", std::to_string(s.answers) + " availability answer" + (s.answers == 1 ? "" : "s") + ", " +
                            std::to_string(s.fallbacks) + " of them the calibrated fallback");
    row_line("refused, failed", std::to_string(s.refusals) + " command" + (s.refusals == 1 ? "" : "s") +
                                    " refused, " + std::to_string(s.failed) + " failed");
    row_line("lights", std::to_string(o.lights) + " lit, " + std::to_string(o.cuts) + " cut by the flash block");
    // A step of whole milliseconds is shown without decimals; one of 500 us needs the three, as
    // 0.500.
    row_line("trace", "every " + fixed_text(ms_of(result.step_us), result.step_us % 1000 == 0 ? 0 : 3) + " ms: " +
                          count_of(o.trace.size(), "row") +
                          (result.csv.empty() ? "" : " in " + result.csv));
    if (!result.svg.empty())
        row_line("timeline", result.svg);
}

std::string sim_run_csv(const sim_run_result& result)
{
    // The names must stay in the order of the format below. The decimals there are those of the
    // JSON trace, so both forms show the same precision.
    std::string out = "time_ms,voltage_mv,battery_ma,led_ma,soc_percent,temp_c,fault\n";
    char buf[192];
    for (const scenario_sample& t : result.outcome.trace) {
        // Adding 0.0 turns a negative zero into a plain one, so that it does not print as
        // "-0.000".
        std::snprintf(buf, sizeof buf, "%.3f,%.3f,%.3f,%.1f,%.5f,%.4f,%u\n", ms_of(t.t_us), t.voltage_mv + 0.0,
                      t.battery_ma + 0.0, static_cast<double>(t.led_ua) / 1000, t.soc_percent + 0.0, t.temp_c + 0.0,
                      t.fault);
        out += buf;
    }
    return out;
}

namespace {

// A command's mark: its answer, or what it did.
timeline_mark mark_of(const scenario_step& step, const scenario_ran& ran)
{
    timeline_mark m;
    m.t_ms = ms_of(ran.start_us);
    m.tooltip = time_text(ran.start_us) + ", line " + std::to_string(step.line) + ": " + step.text;
    // Returns before the report is read: these steps are labelled with their own text, and at() on
    // a null report would throw.
    if (step.word != scenario_word::command) {
        m.kind = timeline_kind::change;
        m.label = step.text;
        return m;
    }
    const json& rep = ran.report;
    const json& v = rep.at("values");
    answer_kind a = answer_of(rep);
    std::string name = step.command.command;
    // Tests in the order used by sim_run_summarise, refused before failed and both before the
    // answer, so that the marks match the counts in the title.
    if (refused(rep)) {
        m.kind = timeline_kind::refused;
        m.label = name + " refused";
    } else if (!rep.at("ok").get<bool>()) {
        m.kind = timeline_kind::failed;
        m.label = name + " failed";
    } else if (a != answer_kind::none) {
        m.kind = a == answer_kind::fallback ? timeline_kind::fallback : timeline_kind::computed;
        auto it = v.find("current_ua");
        // An answer is labelled with its current in whole mA, 1500000 uA as "1500 mA"; without a
        // number the command's name stands in.
        m.label = it != v.end() && it->is_number() ? fixed_text(it->get<double>() / 1000, 0) + " mA" : name;
    } else {
        m.kind = timeline_kind::command;
        m.label = "";
    }
    // An error takes the place of the current in the tooltip, even when the report has both.
    if (!rep.at("error").is_null())
        m.tooltip += " (" + rep.at("error").get<std::string>() + ")";
    else if (a != answer_kind::none && v.contains("current_ua"))
        m.tooltip += ": " + fixed_text(v.at("current_ua").get<double>() / 1000, 1) + " mA" +
                     (a == answer_kind::fallback ? ", the calibrated fallback" : "");
    return m;
}

} // namespace

// Gathers the run into a timeline and leaves the drawing to timeline_svg. The caller passes the
// summary made from this same result, or the title and the curves would disagree.
std::string sim_run_svg(const sim_run_result& result, const sim_run_summary& s)
{
    const scenario_outcome& o = result.outcome;
    timeline t;
    t.title.push_back("sim run " + result.sc.file);
    t.title.push_back(battery_text(result));
    t.title.push_back(count_of(o.lights, "light") + ", " + count_of(s.answers, "answer") + " (" +
                      count_of(s.fallbacks, "fallback") + "), " + std::to_string(s.refusals) + " refused; " +
                      fixed_text(s.energy_mwh, 2) + " mWh drawn in " + time_text(o.end_us));
    t.outcome = outcome_text(result, s);
    t.failed = sim_run_failed(result, s);
    for (const scenario_sample& p : o.trace)
        t.voltage.emplace_back(ms_of(p.t_us), p.voltage_mv);
    // The light's current comes from its own list of moments, not from the trace, so its changes
    // do not have to fall on a trace step.
    for (const auto& [us, ua] : o.leds)
        t.led.emplace_back(ms_of(us), static_cast<double>(ua) / 1000);
    // Only the flash block's own cuts are marked; lights that went off by timer, strobe, switch or
    // shutdown are not.
    for (const scenario_event& e : o.events)
        if (e.event == "light_off" && e.cause == "under_voltage")
            t.cuts_ms.push_back(ms_of(e.t_us));
    for (const scenario_ran& ran : o.ran) {
        const scenario_step& step = result.sc.steps[ran.step];
        // wait, strobe and end steps get no mark of their own.
        if (step.word == scenario_word::command || step.word == scenario_word::load ||
            step.word == scenario_word::charger || step.word == scenario_word::ambient)
            t.marks.push_back(mark_of(step, ran));
    }
    t.end_ms = ms_of(o.end_us);
    t.cutoff_mv = result.model.cutoff_mv;
    t.threshold_mv = CHIP_MODEL_UNDER_VOLTAGE_MV;
    // Without a known lowest point, or without a shutdown below, the fields keep the timeline's
    // defaults; s.lowest_us and s.shutdown_us are -1 or negative then and must not be drawn as
    // moments.
    if (s.lowest_us >= 0) {
        t.lowest_mv = s.lowest_mv;
        t.lowest_ms = ms_of(s.lowest_us);
    }
    if (s.shut_down)
        t.shutdown_ms = ms_of(s.shutdown_us);
    return timeline_svg(t);
}
