/*
 * Turns a finished report into output, either one line of JSON or plain text, and holds the
 * helpers that fill a report and format its numbers. print_report chooses by o.json: JSON carries
 * the error inside the object on standard output, while text sends it to standard error, apart
 * from the results. report_json and report_text only build their result and write nothing.
 * progress_line works apart from the report, on standard error, and keeps its own state between
 * update and end.
 */
#include "render/report.h"

#include <cinttypes>
#include <cstdio>
#include <iostream>

#include <android/log.h>

#include "base/output.h"


namespace {

// Priorities fold into two names: ANDROID_LOG_ERROR and above become "error", everything lower,
// warnings included, "debug".
json log_json(const std::vector<log_line>& lines)
{
    json out = json::array();
    for (const log_line& l : lines)
        out.push_back({{"priority", l.priority >= ANDROID_LOG_ERROR ? "error" : "debug"}, {"text", l.text}});
    return out;
}

// Text already at the width or beyond is kept whole, never cut.
std::string pad(std::string s, std::size_t width)
{
    if (s.size() < width)
        s.resize(width, ' ');
    return s;
}

// Only the values are shown, strings without their quotes: {"a": 3, "b": "on"} gives "3, on".
std::string args_text(const json& args)
{
    std::string out;
    for (const auto& [key, value] : args.items())
        out += (out.empty() ? "" : ", ") + (value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

void print_log(std::string& out, const std::vector<log_line>& lines, const char* indent)
{
    for (const log_line& l : lines)
        out += indent + std::string(l.priority >= ANDROID_LOG_ERROR ? "E " : "D ") + printable(l.text) + "\n";
}

} // namespace

// Whole-number arithmetic keeps every digit, and %03 keeps the zeros after the point: 1005 gives
// "1.005 mA (1005 uA)".
std::string ma_text_u(uint64_t ua)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%03" PRIu64 " mA (%" PRIu64 " uA)", ua / 1000, ua % 1000, ua);
    return buf;
}

std::string ma_text(int64_t ua)
{
    if (ua >= 0)
        return ma_text_u(static_cast<uint64_t>(ua));
    // Negating as unsigned is defined even for INT64_MIN, where -ua would overflow. The minus sign
    // is written separately because -500 has a whole part of 0: "-0.500 mA (-500 uA)".
    uint64_t magnitude = 0 - static_cast<uint64_t>(ua);
    char buf[64];
    std::snprintf(buf, sizeof buf, "-%" PRIu64 ".%03" PRIu64 " mA (%" PRId64 " uA)", magnitude / 1000,
                  magnitude % 1000, ua);
    return buf;
}

// Cuts rather than rounds: 1299 gives "1.2".
std::string ma_tenths_text(uint64_t ua)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%" PRIu64, ua / 1000, ua % 1000 / 100);
    return buf;
}

std::string fixed_text(double x, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

// The first reason stays while the last status wins: a failure "a" with status 1, then "b" with
// status 2, leaves "a" and 2.
void mark_failed(report& r, const std::string& reason, int status)
{
    if (r.error.empty())
        r.error = reason;
    r.status = status;
}

void add_row(report& r, const std::string& label, const std::string& text)
{
    r.rows.push_back({label, text});
}

void note(report& r, const std::string& text)
{
    r.notes.push_back(text);
}

std::string pad_left(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A line of nothing but spaces is still added, as an empty one.
void add_table_line(report& r, std::string line)
{
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    r.lines.push_back(std::move(line));
}

// Rounds n / max up, then takes the first of 1, 2, 5, 10, 20, 50 and so on that reaches it: 130
// lines with a max of 20 need 7, so the stride is 10 and 13 lines remain. An n of 0 gives 1; max
// must not be 0, as it divides.
std::size_t table_stride(std::size_t n, std::size_t max)
{
    std::size_t need = (n + max - 1) / max;
    for (std::size_t decade = 1;; decade *= 10)
        for (std::size_t k : {decade, 2 * decade, 5 * decade})
            if (k >= need)
                return k;
}

std::string every_nth_text(std::size_t k)
{
    if (k == 1)
        return "every";
    // 11 to 13 are tested first, on the last two digits, so 111 gives "111th" while 21 gives
    // "21st".
    const char* suffix = (k % 100 >= 11 && k % 100 <= 13) ? "th"
                         : k % 10 == 1                    ? "st"
                         : k % 10 == 2                    ? "nd"
                         : k % 10 == 3                    ? "rd"
                                                          : "th";
    return "every " + std::to_string(k) + suffix;
}

void progress_line::update(std::size_t done, std::size_t total, double seconds)
{
    // Work that ends within a second shows nothing. After that the line is redrawn at most every
    // 0.1 s, except that the final count gets through at once.
    if (!enabled || seconds < 1.0 || (seconds - last < 0.1 && done < total))
        return;
    shown = true;
    last = seconds;
    std::fprintf(stderr, "\r%s: %zu of %zu cells%s (%zu %%) ", label.c_str(), done, total, phase.c_str(),
                 total > 0 ? done * 100 / total : 0);
    std::fflush(stderr);
}

void progress_line::end()
{
    // Overwrites the line with 60 spaces and returns to its start, so that later output begins on
    // a clean line; a second call erases nothing.
    if (shown)
        std::fprintf(stderr, "\r%60s\r", "");
    std::fflush(stderr);
    shown = false;
}

namespace {

json calls_json(const std::vector<call_record>& calls)
{
    json out = json::array();
    for (const call_record& c : calls) {
        json writes = json::array();
        for (const write_record& w : c.writes) {
            json one = {{"file", w.file}, {"value", w.value}};
            // The key is there only for a write that failed.
            if (w.error != 0)
                one["error"] = w.error;
            writes.push_back(std::move(one));
        }
        out.push_back({{"function", c.function},
                       {"args", c.args},
                       {"result", c.result},
                       {"writes", std::move(writes)},
                       {"log", log_json(c.log)}});
    }
    return out;
}

// One JSON object, on one line.
void print_json(const report& r, const output_options& o)
{
    // Invalid UTF-8 in a file's text is replaced, never fatal.
    output_write(report_json(r, o).dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// Each call on a line: its arguments, result and writes; under it every
// line it logged (-v), or a failed call's error lines.
void print_calls(std::string& out, const report& r, const output_options& o)
{
    for (const call_record& c : r.calls) {
        // The test is the same for every call, so this skips the whole list.
        if (!r.calls_in_text && !o.verbose)
            break;
        std::string line = "  " + c.function + "(" + args_text(c.args) + ")";
        line = pad(line, 52) + " -> " + std::to_string(c.result);
        // Only the name after the last slash is shown; without a slash rfind gives npos, and npos
        // + 1 wraps to 0, which keeps the whole name.
        for (const write_record& w : c.writes)
            line += "   " + w.file.substr(w.file.rfind('/') + 1) + "=" + printable(w.value) +
                    (w.error != 0 ? " (refused)" : "");
        out += line + "\n";
        if (o.verbose) {
            print_log(out, c.log, "      ");
        } else if (c.result == -1) {
            // Reached only without -v, since the full log above would already hold the error
            // lines.
            std::string why = call_errors(c);
            if (!why.empty())
                out += "      " + why + "\n";
        }
    }
}

// The calls, rows, lines and notes on standard output; the error on
// standard error.
void print_text(const report& r, const output_options& o)
{
    std::string out = report_text(r, o);
    if (!out.empty())
        output_write(out);
    if (!r.error.empty()) {
        std::cerr << "glintbeacon: ";
        if (o.input_line != 0)
            std::cerr << "line " << o.input_line << ": ";
        std::cerr << r.error << "\n";
    }
    std::cerr.flush();
}

} // namespace

json report_json(const report& r, const output_options& o)
{
    json out = json::object();
    out["command"] = r.command.empty() ? json(nullptr) : json(r.command);
    // Success is judged by the status alone, not by whether there is an error text.
    out["ok"] = r.status == EXIT_OK;
    out["status"] = r.status;
    out["error"] = r.error.empty() ? json(nullptr) : json(r.error);
    if (o.input_line != 0)
        out["input_line"] = o.input_line;
    out["root"] = o.root ? json(*o.root) : json(nullptr);
    out["values"] = r.values;
    out["notes"] = r.notes;
    out["calls"] = calls_json(r.calls);
    out["log"] = log_json(r.log);
    return out;
}

// Leaves r.error out, as print_text sends it to standard error; a report with nothing to show
// gives an empty string.
std::string report_text(const report& r, const output_options& o)
{
    std::string out;
    if (o.verbose)
        print_log(out, r.log, "  log ");
    print_calls(out, r, o);
    // The 20 columns include the indent of two, so a label needs at most 17 characters to keep a
    // gap before its text.
    for (const row& w : r.rows)
        out += pad("  " + w.label, 20) + w.text + "\n";
    for (const std::string& l : r.lines)
        out += l + "\n";
    for (const std::string& n : r.notes)
        out += "note: " + n + "\n";
    return out;
}

void print_report(const report& r, const output_options& o)
{
    if (o.json)
        print_json(r, o);
    else
        print_text(r, o);
}
