// Calibration engineering: a checker for calibration files, which loads the
// file with the library's own loader in a scratch simulated phone and reads
// the loader's echo and failure lines, and a map of the available current
// over battery voltage and temperature.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <glintbeacon_constants.h>
#include "sim.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace gbtool {

namespace {

// The calibration keys, in the loader's order; all but debug_log required.
constexpr std::size_t LINE_PIECE_MAX = CALCPARAM_LINE_MAX - 1; // the loader reads 254 characters at a time

bool known_key(const std::string& k)
{
    for (const calcparam_key& key : CALCPARAM_KEYS)
        if (k == key.name)
            return true;
    return false;
}

// Something to report about the calibration file. A line of 0 means the file as a whole; error
// separates what fails the check from what fails it only when strict.
struct finding {
    int line;
    bool error;
    std::string message;
};

// A piece of the file as the loader reads it: a line, or up to 254
// characters of a longer one.
struct piece {
    int line;
    std::string text;
    bool continuation;
};

// Cuts content the way a reader with a fixed line buffer does, keeping each newline in its piece.
// The pieces joined together give content again, and none is empty.
std::vector<piece> pieces_of(const std::string& content)
{
    std::vector<piece> out;
    int line = 1;
    std::size_t pos = 0;
    bool continuation = false;
    while (pos < content.size()) {
        std::size_t nl = content.find('\n', pos);
        std::size_t end = nl == std::string::npos ? content.size() : nl + 1;
        // A line of 300 characters and its newline gives pieces of 254 and 47, both with the same
        // line number. The second is then judged by its own first character, so the tail of a long
        // # line is no longer a comment.
        if (end - pos > LINE_PIECE_MAX)
            end = pos + LINE_PIECE_MAX;
        std::string text = content.substr(pos, end - pos);
        out.push_back({line, text, continuation});
        bool ends_line = !text.empty() && text.back() == '\n';
        continuation = !ends_line;
        if (ends_line)
            ++line;
        pos = end;
    }
    return out;
}

// Splits at spaces and equals signs only, and runs of them yield no empty tokens. The newline
// stays on the last token: "eff_h = 85\n" gives "eff_h" and "85\n", and "eff_h =\n" still gives
// two tokens, the second a bare newline.
std::vector<std::string> tokens_of(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '=') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// Makes text from the file fit for a one-line message: newlines at the end are dropped, those
// inside and tabs are spelled out. Other bytes pass as they are.
std::string visible(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back(); // the line's end, not part of what was written
    std::string o;
    for (char c : s) {
        if (c == '\n')
            o += "\\n";
        else if (c == '\r')
            o += "\\r";
        else if (c == '\t')
            o += "\\t";
        else
            o += c;
    }
    return o;
}

// An echo line of the loader: the key's label, the value held, the token.
struct echo {
    std::string key;
    std::string held;
    std::string token;
};

// Takes an echo line apart by its fixed words. "eff_h set to: 85, Should be 85" gives the key
// "eff_h", the held value "85" and the token "85". False means the line is no echo of a known key,
// though e may have been partly filled by then.
bool parse_echo(const std::string& line, echo* e)
{
    std::size_t set = line.find(" set to");
    std::size_t should = line.find("Should be ");
    // Both spellings are accepted, since the match has to follow the log text letter by letter.
    std::size_t shold = line.find("Shold be ");
    if (set == std::string::npos || (should == std::string::npos && shold == std::string::npos))
        return false;
    // The key is the word right before " set to"; whatever precedes that word is left out.
    std::size_t label_start = line.rfind(' ', set - 1);
    e->key = line.substr(label_start == std::string::npos ? 0 : label_start + 1,
                         set - (label_start == std::string::npos ? 0 : label_start + 1));
    // This label differs from the key's name in the file, and check_config pairs echoes with lines
    // by that name.
    if (e->key == "indicator_level")
        e->key = "if_indicator_level";
    // Steps over the 7 characters of " set to" and then over the colon and spaces before the
    // number.
    std::size_t v = set + 7;
    while (v < line.size() && (line[v] == ':' || line[v] == ' '))
        ++v;
    std::size_t v_end = v;
    while (v_end < line.size() && (line[v_end] == '-' || std::isdigit(static_cast<unsigned char>(line[v_end]))))
        ++v_end;
    e->held = line.substr(v, v_end - v);
    std::size_t t = should != std::string::npos ? should + 10 : shold + 9;
    e->token = line.substr(t);
    if (!e->token.empty() && e->token.back() == '\n')
        e->token.pop_back(); // the line's own newline; the token's follows inside
    return known_key(e->key);
}

// Whether the value held is the number the token says, as the loader
// converts it (base 0, 64 bits), without a cut to width, a sign change or
// a clamp at the 64-bit range.
bool held_as_written(const std::string& token, const std::string& held)
{
    // strtoll and strtoull set errno only on a range error, so it has to be cleared before each
    // call. As a result "300" held as 44 in 8 bits is a mismatch, while "0x10" held as 16 is not.
    errno = 0;
    long long s = std::strtoll(token.c_str(), nullptr, 0);
    bool s_range = errno == ERANGE;
    if (!s_range && held == std::to_string(s))
        return true;
    // strtoull accepts a minus sign and wraps, so "-1" would match 18446744073709551615 and hide a
    // change of sign.
    if (token.find('-') != std::string::npos)
        return false;
    errno = 0;
    // Reached for values above the signed range, which are still right when held in an unsigned
    // 64-bit field.
    unsigned long long u = std::strtoull(token.c_str(), nullptr, 0);
    return errno != ERANGE && held == std::to_string(u);
}

// Creates a simulated phone in a fresh directory and puts config in place of its calibration file.
// Returns the directory, which the caller has to remove, or "" with *error set.
std::string make_scratch_phone(const std::string& config, std::string* error)
{
    char dir[] = "/tmp/glintbeacon-scratch-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *error = "cannot make a scratch directory";
        return "";
    }
    // The phone is created first; the calibration is then written into its tree.
    std::string e = sim::create(dir, "default", {});
    if (e.empty() && !sim::write_file(std::string(dir) + "/system/etc/flashled_calc_parameters.cfg", config))
        e = "cannot write the scratch calibration";
    if (!e.empty()) {
        *error = e;
        return "";
    }
    return dir;
}

// Reads in binary, so that carriage returns and the exact line ends reach the checks unchanged.
// False when the file cannot be opened.
bool read_whole(const std::string& path, std::string* content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *content = s.str();
    return true;
}

// Owns a scratch directory and removes it with all its contents when the scope ends, so the early
// returns need no cleanup of their own. An empty dir means there is nothing to remove.
struct scratch_guard {
    std::string dir;
    ~scratch_guard()
    {
        // With an error_code, remove_all reports a failure there instead of throwing
        // filesystem_error out of a destructor.
        std::error_code ignored;
        if (!dir.empty())
            fs::remove_all(dir, ignored);
    }
};

} // namespace

// Loads the file through the library, then walks it again piece by piece and pairs each setting
// with the echo the loader logged for it. The log tells what was really held and where the load
// stopped; the walk supplies line numbers and the reasons. Returns 1 for errors, for warnings when
// strict, and when the check itself cannot be run.
int check_config(tool& t, const std::string& file, bool strict)
{
    std::string content;
    if (!read_whole(file, &content)) {
        print_report(t, "check-config", "cannot read " + file);
        return 1;
    }
    std::string error;
    scratch_guard scratch{make_scratch_phone(content, &error)};
    if (scratch.dir.empty()) {
        print_report(t, "check-config", error);
        return 1;
    }
    // Has to come before load, so that the library works on the scratch phone and its copy of the
    // calibration.
    t.root = scratch.dir;
    if (!load(t, &error)) {
        print_report(t, "check-config", error);
        return 1;
    }
    // A copy of the lines logged by the load. They are examined below, and put back into the
    // output just before the report.
    const std::vector<log_line> load_log = t.out.log;
    struct flashledcalc_params held = {};
    bool valid = t.lib.flashledcalc_get_params(&held) == 0;

    std::vector<finding> findings;
    auto warn = [&](int line, const std::string& m) { findings.push_back({line, false, m}); };
    auto fail = [&](int line, const std::string& m) { findings.push_back({line, true, m}); };

    // What the loader said, in order.
    std::vector<echo> echoes;
    std::string failure;
    // Sorts the load's lines into echoes, kept in log order for the pairing below, and the first
    // failure; later failure lines do not replace it.
    for (const log_line& l : load_log) {
        echo e;
        if (parse_echo(l.text, &e))
            echoes.push_back(e);
        else if (l.priority >= 6 && failure.empty())
            failure = l.text;
    }

    // The file as the loader reads it, piece by piece.
    std::map<std::string, std::vector<int>> seen;
    std::size_t next_echo = 0;
    int stop_line = 0;
    // Nothing after the line that stopped the load is judged, because the loader did not get that
    // far.
    for (const piece& p : pieces_of(content)) {
        if (stop_line != 0)
            break;
        if (p.text.size() == LINE_PIECE_MAX && p.text.back() != '\n')
            warn(p.line, "line longer than 254 characters: the rest is read as a line of its own");
        if (p.text.find('\t') != std::string::npos)
            warn(p.line, "tab character: a tab is no separator and becomes part of the key or value");
        if (p.text.find('\r') != std::string::npos)
            warn(p.line, "carriage return: a line of its own ends the load; the file should use plain newlines");
        char first = p.text.empty() ? '\n' : p.text[0];
        if (first == '#' || first == '\n')
            continue;
        std::vector<std::string> tok = tokens_of(p.text);
        // A leading space skips the line whatever it holds. It is worth a warning only when a
        // known key follows, as that line looks like a setting.
        if (first == ' ') {
            if (!tok.empty() && known_key(tok[0]))
                warn(p.line, "starts with a space, so the whole line is skipped: " + tok[0] + " is not set here");
            continue;
        }
        // A known key is not required here: a single unknown word without a value stops the load
        // just the same.
        if (tok.size() < 2) {
            fail(p.line, "'" + visible(p.text) + "' has no value: the load stops here");
            stop_line = p.line;
            continue;
        }
        const std::string& key = tok[0];
        std::string value = tok[1];
        // Skipped before the echoes are consulted, so an unknown key does not shift the pairing of
        // later lines.
        if (!known_key(key)) {
            warn(p.line, "unknown key '" + visible(key) + "' is ignored");
            continue;
        }
        if (tok.size() > 2)
            warn(p.line, "text after the value is ignored: '" + visible(p.text.substr(p.text.find(tok[2]))) + "'");
        // The sign is set aside so that "-0x10" and "-010" are recognised too. Since conversion
        // uses base 0, "010" is held as 8, which is rarely what was meant. A plain "0" draws no
        // warning: what follows it is at most the newline, not a digit.
        std::string digits = value;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
            digits = digits.substr(1);
        if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            warn(p.line, key + " = " + visible(value) + " is hexadecimal");
        else if (digits.size() > 1 && digits[0] == '0' && std::isdigit(static_cast<unsigned char>(digits[1])))
            warn(p.line, key + " = " + visible(value) + " is octal (a leading 0)");
        // The loader's echo of this line, when it wrote one.
        if (next_echo < echoes.size() && echoes[next_echo].key == key) {
            const echo& e = echoes[next_echo++];
            // Compares the echo's own token, not the value cut from the file, with the number
            // held. This catches a number that was read but did not fit its field.
            if (!held_as_written(e.token, e.held))
                fail(p.line, key + " is written as " + visible(e.token) + " but held as " + e.held +
                                 " (cut to the field's width or sign)");
            seen[key].push_back(p.line);
        } else if (key != "debug_log") {
            fail(p.line, key + " = " + visible(value) + " is not a number: the load stops here");
            stop_line = p.line;
        } else {
            seen[key].push_back(p.line);
        }
    }
    // Lines were added in file order, so front is the first use and back the last, the one in
    // force.
    for (const auto& [key, lines] : seen)
        if (lines.size() > 1)
            warn(lines.back(), key + " is given " + std::to_string(lines.size()) + " times (first on line " +
                                   std::to_string(lines.front()) + "): the last one counts");
    // The loader says only that some key is missing; the keys not seen in the walk tell which.
    // Such findings have no line.
    if (failure.find("some variable is not found") != std::string::npos)
        for (const calcparam_key& k : CALCPARAM_KEYS)
            if (const char* key = k.name; std::string(key) != "debug_log" && seen.count(key) == 0)
                fail(0, std::string("required key ") + key + " is missing");
    if (failure.find("Failed to open") != std::string::npos || failure.find("Failed to read data") != std::string::npos)
        fail(0, "the loader cannot read the file: " + failure);

    // Plausibility is judged only on values the library accepted, and yields warnings, not errors.
    if (valid) {
        auto percent = [&](const char* name, unsigned v) {
            if (v == 0 || v > 100)
                warn(seen[name].empty() ? 0 : seen[name].back(),
                     std::string(name) + " = " + std::to_string(v) + " is not a plausible percentage");
        };
        percent("ratio_vdrop_normal", held.ratio_vdrop_normal);
        percent("ratio_vdrop_torch", held.ratio_vdrop_torch);
        percent("ratio_vdrop_high", held.ratio_vdrop_high);
        percent("eff_h", held.eff_h);
        percent("eff_l", held.eff_l);
        percent("c_redeye", held.c_redeye);
        percent("c_alien", held.c_alien);
        percent("c_charging", held.c_charging);
        auto volts = [&](const char* name, unsigned mv) {
            if (mv < 2500 || mv > 4500)
                warn(seen[name].empty() ? 0 : seen[name].back(),
                     std::string(name) + " = " + std::to_string(mv) + " mV is outside a battery's range (2500 to 4500 mV)");
        };
        volts("v_batt_min", held.v_batt_min);
        volts("vf_ref", held.vf_ref);
        // The limit itself is allowed. The last two uses compare one setting with another:
        // if_flash_critical at 1200000 draws a warning when max_if_flash is 1000000.
        auto above = [&](const char* name, uint64_t v, uint64_t limit, const std::string& what) {
            if (v > limit)
                warn(seen[name].empty() ? 0 : seen[name].back(),
                     std::string(name) + " = " + std::to_string(v) + " is above " + what);
        };
        above("max_if_flash", held.max_if_flash, 2000000, "the flash ceiling of 2000000 uA");
        above("max_if_torch_3a", held.max_if_torch_3a, 400000, "the torch ceiling of 400000 uA");
        above("if_flash_critical", held.if_flash_critical, held.max_if_flash, "max_if_flash");
        above("if_torch_vr", held.if_torch_vr, held.max_if_torch_3a, "max_if_torch_3a");
    }

    // In file order; findings about the file as a whole come last.
    std::stable_sort(findings.begin(), findings.end(), [](const finding& a, const finding& b) {
        return (a.line == 0 ? INT32_MAX : a.line) < (b.line == 0 ? INT32_MAX : b.line);
    });
    int errors = 0;
    int warnings = 0;
    std::string json = "[";
    for (const finding& f : findings) {
        (f.error ? errors : warnings)++;
        say(t, file + ":" + (f.line != 0 ? std::to_string(f.line) : std::string("-")) + ": " +
                   (f.error ? "error: " : "warning: ") + f.message);
        // json starts as "[", so a size above 1 means an element is already there and a comma is
        // due.
        json += (json.size() > 1 ? "," : "") + std::string("{\"line\":") + std::to_string(f.line) +
                ",\"severity\":" + (f.error ? "\"error\"" : "\"warning\"") + ",\"message\":" + json_escape(f.message) + "}";
    }
    say(t, std::string("the library loads it as ") + (valid ? "valid" : "not valid") +
               (failure.empty() ? "" : " (" + visible(failure) + ")") + "; " + std::to_string(errors) + " errors, " +
               std::to_string(warnings) + " warnings");
    field_str(t, "file", file);
    field(t, "valid", valid ? "true" : "false");
    field(t, "errors", errors);
    field(t, "warnings", warnings);
    field(t, "findings", json + "]");
    // Warnings alone fail the check only when strict is set.
    bool failed = errors > 0 || (strict && warnings > 0);
    t.out.log = load_log;
    print_report(t, "check-config", failed ? std::to_string(errors) + " errors, " + std::to_string(warnings) +
                                                 " warnings" + (strict ? " (strict)" : "")
                                           : "");
    return failed ? 1 : 0;
}

namespace {

// Blue through green and yellow to red over [0, 1].
std::string heat_colour(double x)
{
    const double stops[][3] = {{49, 54, 149}, {69, 117, 180}, {116, 173, 209}, {171, 217, 233}, {254, 224, 144},
                               {253, 174, 97}, {244, 109, 67}, {215, 48, 39}};
    const int n = 8;
    // Scales x to the seven intervals between the eight stops. 0.5 becomes 3.5: halfway between
    // the fourth stop and the fifth, which gives #d4dcbc.
    x = std::clamp(x, 0.0, 1.0) * (n - 1);
    // x = 1 would give index 7, with no stop after it. Held at 6, the fraction becomes 1 and the
    // last stop comes out exactly.
    int i = std::min(static_cast<int>(x), n - 2);
    double f = x - i;
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(stops[i][0] + f * (stops[i + 1][0] - stops[i][0])),
                  static_cast<int>(stops[i][1] + f * (stops[i + 1][1] - stops[i][1])),
                  static_cast<int>(stops[i][2] + f * (stops[i + 1][2] - stops[i][2])));
    return buf;
}

// Microamperes as milliamperes with one decimal: 1234567 gives "1234.6".
std::string ma_short(uint64_t ua)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ua) / 1000.0);
    return buf;
}

} // namespace

// Sets up one scratch phone with the given calibration, then changes its battery voltage and
// temperature for each grid point and asks the library for the available current. The cells
// gathered feed the table, the JSON field and, when asked for, the CSV and SVG files. Returns 0,
// or 1 after reporting the first failure.
int map_command(tool& t, const map_options& o)
{
    std::string content;
    if (!read_whole(o.config, &content)) {
        print_report(t, "map", "cannot read " + o.config);
        return 1;
    }
    // A step of 0 or less would keep the loops below from ending, and a reversed range would leave
    // no cells.
    if (o.v_step <= 0 || o.t_step <= 0 || o.v_from > o.v_to || o.t_from > o.t_to) {
        print_report(t, "map", "the grid is empty: check the --v-* and --t-* ranges and steps");
        return 1;
    }
    std::string error;
    scratch_guard scratch{make_scratch_phone(content, &error)};
    if (scratch.dir.empty()) {
        print_report(t, "map", error);
        return 1;
    }
    // What stays the same over the whole map is applied once, before the library is loaded. The
    // loop below sets only voltage and temperature, and counts on these values remaining.
    sim::overrides battery;
    battery.current_ua = o.i_batt_ua;
    battery.status = o.charging ? "Charging" : "Discharging";
    battery.technology = o.technology;
    sim::apply(scratch.dir, battery);
    t.root = scratch.dir;
    if (!load(t, &error)) {
        print_report(t, "map", error);
        return 1;
    }
    // Kept for the whole map: its if_torch_vr or if_flash_critical goes to source_of with each
    // result.
    struct flashledcalc_params p = {};
    if (t.lib.flashledcalc_get_params(&p) != 0) {
        print_report(t, "map", "the calibration is not valid (see: glintbeacon check-config " + o.config + ")");
        return 1;
    }

    struct cell {
        int v, t;
        uint64_t ua;
        bool fallback;
    };
    // Voltages rise from v_from and temperatures fall from t_to, so the hottest row is on top. An
    // end that the step does not meet is left out: 3000 to 4200 by 500 gives 3000, 3500 and 4000,
    // and 45 down to 0 by 20 gives 45, 25 and 5.
    std::vector<int> volts, temps;
    for (int v = o.v_from; v <= o.v_to; v += o.v_step)
        volts.push_back(v);
    for (int c = o.t_to; c >= o.t_from; c -= o.t_step)
        temps.push_back(c);
    std::vector<cell> cells;
    uint16_t used = 0;
    for (int c : temps) {
        for (int v : volts) {
            sim::overrides s;
            // Millivolts become microvolts and degrees become tenths: 3700 mV is set as 3700000,
            // and 25 C as 250.
            s.voltage_uv = static_cast<long long>(v) * 1000;
            s.temp_tenths = c * 10;
            sim::apply(scratch.dir, s);
            // Emptied before each query, so that source_of, which is given t, finds no lines of an
            // earlier cell there.
            t.out.log.clear();
            uint64_t current = 0;
            // Any mode other than "torch" is asked as flash, with "redeye" passed on as a flag.
            // Each call also writes used; the value from the last one is shown as the duration.
            int32_t r = o.mode == "torch"
                            ? t.lib.glintbeacon_torch_get_availablecurrent_time(o.duration, &current, &used)
                            : t.lib.glintbeacon_flash_get_availablecurrent_time(o.duration, o.mode == "redeye", &current,
                                                                                &used);
            if (r != 0) {
                print_report(t, "map", "the availability query failed with result " + std::to_string(r));
                return 1;
            }
            // Every source other than "computed" is marked as the fallback. Cells are stored row
            // by row, and the table and the SVG rely on that order.
            cells.push_back({v, c, current, source_of(t, r, current, o.mode == "torch" ? p.if_torch_vr : p.if_flash_critical) != "computed"});
        }
    }
    t.out.log.clear();

    // The table, in mA; a * marks the calibrated fallback.
    say(t, o.mode + " for " + std::to_string(used) + " ms, battery current " + std::to_string(o.i_batt_ua) + " uA" +
               (o.charging ? ", charging" : "") + ", technology " + o.technology +
               ": available current in mA (* the calibrated fallback)");
    std::string header = "  T\\V mV";
    for (int v : volts) {
        std::string h = std::to_string(v);
        // Right-aligns the heading in 9 columns. The min keeps the unsigned subtraction from
        // wrapping when the text is longer.
        header += std::string(9 - std::min<std::size_t>(9, h.size()), ' ') + h;
    }
    say(t, header);
    std::size_t k = 0;
    for (int c : temps) {
        std::string line = std::to_string(c) + " C";
        // Eight columns, the width of the header's first label, so that the rows line up beneath
        // it.
        line = std::string(8 - std::min<std::size_t>(8, line.size()), ' ') + line;
        for (std::size_t i = 0; i < volts.size(); ++i, ++k) {
            // A space stands where the star would be, which keeps the decimals of one column
            // aligned.
            std::string v = ma_short(cells[k].ua) + (cells[k].fallback ? "*" : " ");
            line += std::string(9 - std::min<std::size_t>(9, v.size()), ' ') + v;
        }
        say(t, line);
    }

    std::string json = "[";
    for (const cell& c : cells)
        json += (json.size() > 1 ? "," : "") + std::string("{\"v_batt_mv\":") + std::to_string(c.v) +
                ",\"t_batt_c\":" + std::to_string(c.t) + ",\"current_ua\":" + std::to_string(c.ua) +
                ",\"fallback\":" + (c.fallback ? "true" : "false") + "}";
    field_str(t, "mode", o.mode);
    field(t, "duration_ms", used);
    field(t, "grid", json + "]");

    // Holds the same cells in the same order as the table, but in whole microamperes, not rounded
    // to a tenth of a milliampere.
    if (!o.csv.empty()) {
        std::ofstream csv(o.csv);
        csv << "t_batt_c,v_batt_mv,current_ua,source\n";
        for (const cell& c : cells)
            csv << c.t << "," << c.v << "," << c.ua << "," << (c.fallback ? "fallback" : "computed") << "\n";
        if (!csv) {
            print_report(t, "map", "cannot write " + o.csv);
            return 1;
        }
    }
    if (!o.svg.empty()) {
        // The extremes start reversed so that the first cell sets both. There is at least one
        // cell, as the grid was checked above.
        uint64_t lo = UINT64_MAX, hi = 0;
        for (const cell& c : cells) {
            lo = std::min(lo, c.ua);
            hi = std::max(hi, c.ua);
        }
        // Sizes in pixels. The margins leave room for the row labels on the left, the title above,
        // the colour scale on the right and the axis labels below: 5 voltages by 4 temperatures
        // give 90 + 280 + 140 = 510 wide and 60 + 120 + 70 = 250 high.
        const int cw = 56, ch = 30, left = 90, top = 60, scale_w = 24;
        const int width = left + cw * static_cast<int>(volts.size()) + 140;
        const int height = top + ch * static_cast<int>(temps.size()) + 70;
        std::ostringstream s;
        s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
          << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
          << "<defs><pattern id=\"fallback\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
             "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#000\" "
             "stroke-opacity=\"0.35\" stroke-width=\"2\"/></pattern></defs>\n"
          << "<text x=\"" << left << "\" y=\"24\" font-size=\"15\">Available " << o.mode << " current, " << used
          << " ms (mA)</text>\n";
        std::size_t i = 0;
        for (std::size_t r = 0; r < temps.size(); ++r) {
            for (std::size_t c = 0; c < volts.size(); ++c, ++i) {
                const cell& cl = cells[i];
                // The place of this current between the lowest and highest: 750000 between 500000
                // and 1500000 gives 0.25. When all cells are equal the middle colour is used,
                // which avoids dividing by zero.
                double x = hi > lo ? static_cast<double>(cl.ua - lo) / static_cast<double>(hi - lo) : 0.5;
                int px = left + static_cast<int>(c) * cw, py = top + static_cast<int>(r) * ch;
                s << "<rect class=\"cell\" x=\"" << px << "\" y=\"" << py << "\" width=\"" << cw << "\" height=\"" << ch
                  << "\" fill=\"" << heat_colour(x) << "\" data-v-mv=\"" << cl.v << "\" data-t-c=\"" << cl.t
                  << "\" data-current-ua=\"" << cl.ua << "\" data-fallback=\"" << (cl.fallback ? 1 : 0)
                  << "\"><title>" << cl.v << " mV, " << cl.t << " C: " << ma_short(cl.ua) << " mA"
                  << (cl.fallback ? " (fallback)" : "") << "</title></rect>\n";
                // SVG paints in document order, so the hatching lies over the colour and under the
                // number that follows.
                if (cl.fallback)
                    s << "<rect x=\"" << px << "\" y=\"" << py << "\" width=\"" << cw << "\" height=\"" << ch
                      << "\" fill=\"url(#fallback)\"/>\n";
                s << "<text x=\"" << px + cw / 2 << "\" y=\"" << py + ch / 2 + 4
                  << "\" text-anchor=\"middle\" font-size=\"10\">" << ma_short(cl.ua) << "</text>\n";
            }
        }
        for (std::size_t c = 0; c < volts.size(); ++c)
            s << "<text x=\"" << left + static_cast<int>(c) * cw + cw / 2 << "\" y=\""
              << top + ch * static_cast<int>(temps.size()) + 16 << "\" text-anchor=\"middle\">" << volts[c] << "</text>\n";
        for (std::size_t r = 0; r < temps.size(); ++r)
            s << "<text x=\"" << left - 8 << "\" y=\"" << top + static_cast<int>(r) * ch + ch / 2 + 4
              << "\" text-anchor=\"end\">" << temps[r] << "</text>\n";
        s << "<text x=\"" << left + cw * static_cast<int>(volts.size()) / 2 << "\" y=\""
          << top + ch * static_cast<int>(temps.size()) + 40 << "\" text-anchor=\"middle\">battery voltage (mV)</text>\n"
          << "<text transform=\"translate(24," << top + ch * static_cast<int>(temps.size()) / 2
          << ") rotate(-90)\" text-anchor=\"middle\">battery temperature (C)</text>\n";
        // The colour scale, in mA, and the fallback mark.
        int sx = left + cw * static_cast<int>(volts.size()) + 30;
        int sh = ch * static_cast<int>(temps.size());
        // Twenty bands, stacked from the bottom up; dividing by 19 makes the first exactly the
        // lowest colour and the last exactly the highest. Integer division rounds the edges, so
        // each band is one pixel taller to leave no gaps.
        for (int k2 = 0; k2 < 20; ++k2)
            s << "<rect x=\"" << sx << "\" y=\"" << top + sh - (k2 + 1) * sh / 20 << "\" width=\"" << scale_w
              << "\" height=\"" << sh / 20 + 1 << "\" fill=\"" << heat_colour(k2 / 19.0) << "\"/>\n";
        // The highest current labels the top of the scale and the lowest its foot, matching the
        // bands.
        s << "<text x=\"" << sx + scale_w + 6 << "\" y=\"" << top + 10 << "\">" << ma_short(hi) << " mA</text>\n"
          << "<text x=\"" << sx + scale_w + 6 << "\" y=\"" << top + sh << "\">" << ma_short(lo) << " mA</text>\n"
          << "<rect x=\"" << sx << "\" y=\"" << top + sh + 20 << "\" width=\"" << scale_w
          << "\" height=\"14\" fill=\"#ddd\"/><rect x=\"" << sx << "\" y=\"" << top + sh + 20 << "\" width=\""
          << scale_w << "\" height=\"14\" fill=\"url(#fallback)\"/>\n"
          << "<text x=\"" << sx + scale_w + 6 << "\" y=\"" << top + sh + 31 << "\">fallback</text>\n"
          << "</svg>\n";
        // The picture is complete in memory before the file is opened.
        std::ofstream out(o.svg);
        out << s.str();
        if (!out) {
            print_report(t, "map", "cannot write " + o.svg);
            return 1;
        }
    }
    print_report(t, "map", "");
    return 0;
}

} // namespace gbtool
