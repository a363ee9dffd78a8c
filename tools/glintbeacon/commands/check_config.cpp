// check-config: a calibration file as the library loads it, and, in one
// run, everything in it that changes what it means or will mislead the
// calculation, line by line. The verdict is the library's own: the file is
// loaded by a fresh library in a scratch phone, in a child process, so the
// answer is the same in a shell as alone and no phone of the caller's is
// touched.
#include <cstring>
#include <filesystem>
#include <memory>

#include "check/calibration_check.h"
#include "phone/child.h"
#include "commands/commands.h"
#include "base/files.h"
#include "phone/phone.h"
#include "phone/scratch.h"

namespace {

struct check_options {
    std::string file;
    bool strict = false;
};

// The file's bytes, or why it is refused. It is opened without waiting for
// a writer (a FIFO), and only a regular file no larger than a calibration
// can be is read.
bool read_calibration(const std::string& path, std::string* bytes, std::string* why)
{
    file_read_result f = file_read(path, CALIBRATION_FILE_MAX);
    std::string too_large = "more than a calibration file can be (at most " + std::to_string(CALIBRATION_FILE_MAX) +
                            " bytes): refused before reading";
    switch (f.problem) {
    case file_problem::none: *bytes = std::move(f.bytes); return true;
    case file_problem::cannot_open:
    case file_problem::link: *why = std::string("cannot open the file: ") + std::strerror(f.error); break;
    case file_problem::cannot_stat:
    case file_problem::cannot_read: *why = std::string("cannot read the file: ") + std::strerror(f.error); break;
    case file_problem::folder: *why = "it is a directory, not a calibration file"; break;
    case file_problem::not_regular:
        *why = std::string("it is not a regular file but ") + file_kind(f.mode) + ": refused before reading";
        break;
    case file_problem::too_large:
        *why = f.grew ? "the file grew while it was read to " + too_large
                      : "the file is " + std::to_string(f.size) + " bytes, " + too_large;
        break;
    }
    return false;
}

// In the child: the load's lines, the library's verdict and, when valid,
// what it holds.
json load_in_child(const library& lib)
{
    json out;
    out["load_log"] = child_log_json(library_log_take());
    struct flashledcalc_params p = {};
    int32_t got = lib.flashledcalc_get_params(&p);
    out["get_params"] = {{"result", got}, {"log", child_log_json(library_log_take())}};
    if (got == 0) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&p);
        out["record"] = std::vector<unsigned>(b, b + sizeof p);
        uint64_t level = 0;
        int32_t l = lib.flashledcalc_get_indicator_level(&level);
        out["get_indicator_level"] = {{"result", l}, {"log", child_log_json(library_log_take())}};
        if (l == 0)
            out["indicator_level"] = level;
    }
    return out;
}

std::string counts_text(const calibration_findings& found)
{
    return count_text(found.errors, "error") + ", " + count_text(found.warnings, "warning");
}

void add_call(report& r, const char* function, const json& step)
{
    call_record c;
    c.function = function;
    c.result = step.at("result").get<int64_t>();
    c.log = child_log_lines(step.at("log"));
    r.calls.push_back(std::move(c));
}

// Loads the bytes as the calibration of a fresh library in a scratch phone
// of its own. The phone has no factory file, so the record holds the file's
// own vf_factory.
bool library_verdict(report& r, const std::string& bytes, calibration_verdict* v, std::string* error)
{
    std::string dir = scratch_folder("check", error);
    if (dir.empty())
        return false;
    scratch_removal removed_at_end{dir};
    std::string why = phone_create(dir, "default", false, {});
    if (why.empty()) {
        std::error_code ec;
        std::filesystem::remove(dir + CALCPARAM_FACTORY_PATH, ec);
        if (ec)
            why = "cannot remove its factory file: " + ec.message();
    }
    if (why.empty())
        why = phone_write(dir, CALCPARAM_CONFIG_PATH, bytes);
    if (!why.empty()) {
        *error = "cannot lay out a scratch phone: " + why;
        return false;
    }
    json result;
    if (!child_run(dir, load_in_child, &result, error))
        return false;
    v->load_log = child_log_lines(result.at("load_log"));
    v->valid = result.at("get_params").at("result").get<int64_t>() == 0;
    r.log = v->load_log;
    add_call(r, "flashledcalc_get_params", result.at("get_params"));
    if (result.contains("get_indicator_level"))
        add_call(r, "flashledcalc_get_indicator_level", result.at("get_indicator_level"));
    if (result.contains("record")) {
        std::vector<unsigned> b = result.at("record").get<std::vector<unsigned>>();
        struct flashledcalc_params p = {};
        if (b.size() == sizeof p) {
            unsigned char* to = reinterpret_cast<unsigned char*>(&p);
            for (std::size_t i = 0; i < b.size(); ++i)
                to[i] = static_cast<unsigned char>(b[i]);
            v->record = p;
        }
    }
    if (result.contains("indicator_level"))
        v->indicator_level = result.at("indicator_level").get<uint64_t>();
    return true;
}

// What check-config found: the checker's findings and whether the library
// ran on the file and held it valid.
struct check_result {
    calibration_findings found;
    bool ran = false;
    bool valid = false;
};

void show(report& r, const check_options& o, const check_result& c)
{
    r.calls_in_text = false;
    const std::string shown = escaped(o.file);
    json findings = json::array();
    for (const calibration_finding& f : c.found.findings) {
        const char* severity = f.error ? "error" : "warning";
        r.lines.push_back(shown + (f.line > 0 ? ":" + std::to_string(f.line) : "") + ": " + severity + ": " +
                          f.message);
        findings.push_back({{"line", f.line > 0 ? json(f.line) : json(nullptr)},
                            {"severity", severity},
                            {"key", f.key.empty() ? json(nullptr) : json(f.key)},
                            {"message", f.message}});
    }
    std::string verdict = !c.ran    ? "not loaded: the library was not run on it"
                          : c.valid ? "the library loads it as valid"
                                    : "the library loads it as not valid (" + c.found.library_failure + ")";
    r.lines.push_back(shown + ": " + verdict + "; " + counts_text(c.found));

    r.values["file"] = o.file;
    r.values["library_ran"] = c.ran;
    r.values["valid"] = c.valid;
    r.values["library_failure"] = c.ran && !c.valid ? json(c.found.library_failure) : json(nullptr);
    r.values["strict"] = o.strict;
    r.values["errors"] = c.found.errors;
    r.values["warnings"] = c.found.warnings;
    r.values["findings"] = std::move(findings);
}

void check_config(report& r, const check_options& o)
{
    const std::string shown = escaped(o.file);
    check_result c;
    std::string bytes;
    std::string why;
    if (!read_calibration(o.file, &bytes, &why)) {
        c.found.findings.push_back({0, true, "", why});
        c.found.errors = 1;
    } else {
        calibration_verdict v;
        std::string error;
        if (!library_verdict(r, bytes, &v, &error)) {
            r.calls_in_text = false;
            return mark_failed(r, "cannot load " + shown + " in a fresh library: " + error);
        }
        c.found = calibration_check(bytes, v);
        c.ran = true;
        c.valid = v.valid;
    }
    show(r, o, c);
    if (c.found.errors > 0 || (o.strict && c.found.warnings > 0))
        mark_failed(r, shown + ": " + counts_text(c.found) +
                           (c.found.errors == 0 ? " (--strict fails on warnings)" : ""));
}

} // namespace

command_run define_check_config(CLI::App& cmd)
{
    auto o = std::make_shared<check_options>();
    cmd.add_option("file", o->file, "The calibration file")->required()->type_name("FILE");
    cmd.add_flag("--strict", o->strict, "Fail on warnings too");
    return [o](report& r, const session&) { check_config(r, *o); };
}
