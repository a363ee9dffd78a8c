// check-config: the library's verdict on a calibration file and every line
// that changes what it means, found in one run.
#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "check/calibration_check.h"
#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// Reads the default profile's calibration once, at the first call, and hands out a reference to
// that one copy for the rest of the process. The broken texts below are built from it by
// replaced() and appended(), and line_of() looks up their line numbers in it, so a change to that
// profile moves both together. The path constant is joined without a separator.
const std::string& clean()
{
    static const std::string text =
        read_file(std::string(GB_SOURCE_DIR) + "/profiles/default" + CALCPARAM_CONFIG_PATH);
    return text;
}

// Cuts at each newline and drops it; a carriage return stays on its line. An empty line counts as
// a line, but a final newline does not open another: "a\n\nb\n" gives "a", "" and "b", the same as
// "a\n\nb". Empty text gives no lines. The line numbers expected below rest on this way of
// counting.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    // Text after the last newline is a line too; without this step a file that lacks its final
    // newline would lose its last line.
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

// Puts a newline after each line, the last one included, so it undoes lines_of() exactly only for
// text that ends in a newline. Tests that add a line behind the result of replaced() depend on
// that final newline.
std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// The clean file's line that sets a key, 1-based.
int line_of(const std::string& key)
{
    std::vector<std::string> lines = lines_of(clean());
    // rfind with position 0 can match only at the start of the line, so this is a starts-with
    // test. The " = " is part of the prefix, which keeps a key from matching a longer key that
    // begins with the same letters, and keeps out comments that mention it.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(key + " = ", 0) == 0)
            return static_cast<int>(i) + 1;
    // ADD_FAILURE marks the test as failed but goes on; the fatal GoogleTest macros return without
    // a value and would not compile in a function that returns int.
    ADD_FAILURE() << "the clean calibration does not set " << key;
    return 0;
}

// The number of the clean file's last line, counted from 1. A line added by appended() is
// therefore found at clean_lines() + 1, and a second one at + 2.
int clean_lines()
{
    return static_cast<int>(lines_of(clean()).size());
}

// The clean file with the line that sets key replaced (several lines, or
// none, may stand in for it).
std::string replaced(const std::string& key, const std::vector<std::string>& with)
{
    std::vector<std::string> lines = lines_of(clean());
    // From the 1-based number to an index. The key has to be one the clean file sets, since the
    // index is used for the erase without another test.
    int at = line_of(key) - 1;
    lines.erase(lines.begin() + at);
    // begin() is taken anew because the erase has invalidated the earlier iterators. The first new
    // line takes the old line's number and each further one pushes the rest down: with {"eff_h =
    // 85", "\r"} the carriage return is at line_of("eff_h") + 1. An empty list removes the line
    // and moves the later ones up.
    lines.insert(lines.begin() + at, with.begin(), with.end());
    return joined(lines);
}

// Joins the text on as it is, with no newline before or after. The new text is a line of its own
// only because the clean file ends in a newline, and callers that want a line end pass it
// themselves.
std::string appended(const std::string& text)
{
    return clean() + text;
}

// What a test says about one finding. The message is left out, since tests look for parts of it
// with any_message_has(); 0 and "" stand for the nulls that the JSON holds for a missing line or
// key.
struct expected {
    int line; // 0: the file as a whole
    std::string severity;
    std::string key; // "": none
};

// Turns findings into text for failure messages, one per line, with "-" for a finding on the file
// as a whole and "null" for one without a key.
std::string describe(const json& findings)
{
    std::string out;
    for (const json& f : findings)
        out += "  " + (f["line"].is_null() ? std::string("-") : std::to_string(f["line"].get<int>())) + " " +
               f["severity"].get<std::string>() + " " + (f["key"].is_null() ? "null" : f["key"].get<std::string>()) +
               ": " + f["message"].get<std::string>() + "\n";
    return out;
}

// The outcome of one run: the exit status and the "values" object of the JSON output. The -1 is no
// status the tests expect, so a run that did not fill it in cannot pass for a success.
struct checked {
    int status = -1;
    json values;
};

// Writes the text to calibration.cfg in the given folder, runs check-config on it with JSON output
// and keeps the status and values. The name is the same on each call, so a later call overwrites
// the file, and the last text stays there for tests that then run the tool again for its plain
// output.
checked check_text(const folder& f, const std::string& text, const std::vector<std::string>& extra = {})
{
    std::string file = f / "calibration.cfg";
    write_file(file, text);
    std::vector<std::string> args = {"check-config", file};
    args.insert(args.end(), extra.begin(), extra.end());
    checked c;
    json j = run_json(args, &c.status);
    c.values = j["values"];
    return c;
}

// Compares by position, so the order of the findings is part of what is expected. The function
// returns void because ASSERT_TRUE needs that, and a failed ASSERT_TRUE leaves only this helper:
// the calling test goes on.
void expect_findings(const checked& c, const std::vector<expected>& want)
{
    const json& got = c.values["findings"];
    ASSERT_TRUE(got.is_array());
    // The sizes are compared first, so got[i] stays within the array; the loop then stops at the
    // first difference.
    bool same = got.size() == want.size();
    for (std::size_t i = 0; same && i < want.size(); ++i) {
        const json& f = got[i];
        int line = f["line"].is_null() ? 0 : f["line"].get<int>();
        std::string key = f["key"].is_null() ? "" : f["key"].get<std::string>();
        same = line == want[i].line && f["severity"] == want[i].severity && key == want[i].key;
    }
    // The comparison gives only one yes or no, so both lists are written out in full to show where
    // they part.
    std::string w;
    for (const expected& e : want)
        w += "  " + (e.line == 0 ? std::string("-") : std::to_string(e.line)) + " " + e.severity + " " +
             (e.key.empty() ? "null" : e.key) + "\n";
    EXPECT_TRUE(same) << "expected:\n" << w << "found:\n" << describe(got);
}

// True if at least one finding's message holds the part, whichever finding that is; false when
// there are no findings. To tie a message to its line and key, a test needs expect_findings()
// beside it.
bool any_message_has(const checked& c, const std::string& part)
{
    for (const json& f : c.values["findings"])
        if (has(f["message"].get<std::string>(), part))
            return true;
    return false;
}

} // namespace

TEST(ToolCheckConfig, TheCleanCalibrationHasNoFindings)
{
    folder f;
    checked c = check_text(f, clean());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.values["valid"], true);
    EXPECT_TRUE(c.values["library_failure"].is_null());
    EXPECT_EQ(c.values["errors"], 0);
    EXPECT_EQ(c.values["warnings"], 0);
    EXPECT_EQ(c.values["findings"], json::array()) << describe(c.values["findings"]);

    // check_text() has left the clean text in this file, so the plain output is checked on the
    // same input as the JSON above. Nothing may appear on stderr when there is nothing to report.
    run_result r = run({"check-config", f / "calibration.cfg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "the library loads it as valid; 0 errors, 0 warnings")) << r.out;
    EXPECT_EQ(r.err, "");

    // Every profile's phone, as the tool lays it out, has a calibration
    // without findings.
    int profiles = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(std::string(GB_SOURCE_DIR) + "/profiles")) {
        if (!e.is_directory())
            continue;
        std::string name = e.path().filename();
        SCOPED_TRACE(name);
        ++profiles;
        phone p(name);
        c = check_text(f, p.file(CALCPARAM_CONFIG_PATH));
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.values["findings"], json::array()) << describe(c.values["findings"]);
    }
    // Without this the loop would pass even if it found no profile, or only the default one.
    EXPECT_GT(profiles, 1);
}

// One change to the clean calibration each, and exactly the findings it
// gives: line, severity and key.
TEST(ToolCheckConfig, BrokenFilesGiveExactlyTheirFindings)
{
    // Findings on added lines are expected at end + 1, the first line after the clean file's last.
    const int end = clean_lines();
    // One '#' and CALCPARAM_LINE_MAX - 2 characters make CALCPARAM_LINE_MAX - 1, exactly one piece
    // for the loader. Whatever is joined straight to it starts the second piece while still being
    // on the same line of the file: "# the rest" is then a comment again, but "eff_h = 90" sets a
    // key.
    const std::string long_comment = "#" + std::string(CALCPARAM_LINE_MAX - 2, 'x');
    struct broken {
        const char* name;
        std::string text;
        // In the order the tool reports them. Two findings may share a line, as the error and the
        // warning on the second eff_h line do in the case where the load ends early.
        std::vector<expected> findings;
        const char* message; // in one of the findings
        // The library's verdict, which is not the same as having no errors: debug_log = 256 is an
        // error because the value is cut, yet the library still loads the file as valid.
        bool valid;
        const char* absent = nullptr; // in none of them
    };
    // The values held follow from the width and sign of the field. In 8 unsigned bits 256 becomes
    // 0, 300 becomes 300 - 256 = 44 and -5 becomes 256 - 5 = 251; in 16 signed bits 40000 becomes
    // 40000 - 65536 = -25536; in 64 unsigned bits -1 becomes 2^64 - 1. With other bases, 0x150 is
    // 336, octal 0120 is 64 + 16 = 80 and 0x32 is 50.
    const std::vector<broken> cases = {
        // Values cut to their field's width and sign.
        {"debug_log cut to 8 bits", replaced("debug_log", {"debug_log = 256"}),
         {{line_of("debug_log"), "error", "debug_log"}}, "the library holds 0", true},
        {"8-bit share cut", replaced("ratio_vdrop_normal", {"ratio_vdrop_normal = 300"}),
         {{line_of("ratio_vdrop_normal"), "error", "ratio_vdrop_normal"}}, "the library holds 44", true},
        {"negative t_ref held unsigned", replaced("t_ref", {"t_ref = -5"}), {{line_of("t_ref"), "error", "t_ref"}},
         "the library holds 251", true},
        {"signed 16-bit wraps", replaced("rtotal_offset", {"rtotal_offset = 40000"}),
         {{line_of("rtotal_offset"), "error", "rtotal_offset"}}, "the library holds -25536", true},
        {"negative into unsigned", replaced("i_batt_max_torch", {"i_batt_max_torch = -1"}),
         {{line_of("i_batt_max_torch"), "error", "i_batt_max_torch"}}, "the library holds 18446744073709551615",
         true},
        {"beyond the 64-bit range", replaced("c_vf_a", {"c_vf_a = 99999999999999999999"}),
         {{line_of("c_vf_a"), "error", "c_vf_a"}}, "stops at 9223372036854775807", true},
        {"hex cut", replaced("eff_l", {"eff_l = 0x150"}), {{line_of("eff_l"), "error", "eff_l"}},
         "(hexadecimal: 336)", true},
        // Other bases, said with their decimal value.
        {"octal", replaced("eff_l", {"eff_l = 0120"}), {{line_of("eff_l"), "warning", "eff_l"}},
         "eff_l = 0120 is octal (a leading 0): read as 80", true},
        {"hexadecimal", replaced("c_alien", {"c_alien = 0x32"}), {{line_of("c_alien"), "warning", "c_alien"}},
         "c_alien = 0x32 is hexadecimal: read as 50", true},
        // Lines skipped or not taken as the key they hold.
        {"indented key", replaced("eff_h", {" eff_h = 85"}), {{line_of("eff_h"), "error", "eff_h"}},
         "skips it whole: eff_h is not set here; the required key eff_h is then missing", false},
        {"indented copy of a key set elsewhere", appended("  eff_h = 85\n"), {{end + 1, "warning", "eff_h"}},
         "skips it whole", true},
        {"tab before the key", replaced("eff_h", {"\teff_h = 85"}), {{line_of("eff_h"), "error", "eff_h"}},
         "`\\teff_h` is an unknown key", false},
        {"misspelt required key", replaced("c_redeye", {"c_redye = 80"}),
         {{line_of("c_redeye"), "error", "c_redeye"}}, "did you mean `c_redeye`?", false},
        {"wrong case", appended("EFF_L = 3\n"), {{end + 1, "warning", ""}},
         "keys are case-sensitive: did you mean `eff_l`?", true},
        {"unknown key", appended("flash_mode = 3\n"), {{end + 1, "warning", ""}}, "unknown key `flash_mode`",
         true},
        {"key given twice", appended("eff_h = 90\n"), {{end + 1, "warning", "eff_h"}},
         "eff_h was already set on line", true},
        // Lines that end the load.
        {"key alone", replaced("eff_h", {"eff_h"}), {{line_of("eff_h"), "error", "eff_h"}},
         "eff_h has no value: the load ends here", false},
        {"key alone after every key", appended("eff_h\n"), {{end + 1, "error", "eff_h"}}, "the load ends here",
         false},
        {"blank CRLF line", replaced("eff_h", {"eff_h = 85", "\r"}),
         {{0, "warning", ""}, {line_of("eff_h") + 1, "error", ""}}, "holds a carriage return", false},
        {"not a number", replaced("eff_l", {"eff_l = abc"}), {{line_of("eff_l"), "error", "eff_l"}},
         "is not a number", false},
        {"comment glued to the value", replaced("eff_l", {"eff_l = 80#percent"}),
         {{line_of("eff_l"), "error", "eff_l"}}, "a comment needs a space before it", false},
        {"octal with an 8", replaced("v_batt_min", {"v_batt_min = 089"}),
         {{line_of("v_batt_min"), "error", "v_batt_min"}}, "8 and 9 are no digits", false},
        {"load ends early, later lines still checked", replaced("eff_h", {"eff_h = 85", "bogus", "eff_h = 300"}),
         {{line_of("eff_h") + 1, "error", ""}, {line_of("eff_h") + 2, "error", "eff_h"},
          {line_of("eff_h") + 2, "warning", "eff_h"}},
         "the library holds 44", false},
        // Text the loader ignores, and long lines in pieces.
        {"text after the value", replaced("eff_l", {"eff_l = 80 percent"}),
         {{line_of("eff_l"), "warning", "eff_l"}}, "ignored: `percent`", true},
        {"long comment", appended(long_comment + "# the rest\n"), {{end + 1, "warning", ""}},
         "read as a line of its own", true},
        {"long comment whose rest is a key", appended(long_comment + "eff_h = 90\n"),
         {{end + 1, "warning", ""}, {end + 1, "warning", "eff_h"}}, "the part from character 255 on", true},
        // Required keys missing.
        {"missing key", replaced("vf_ref", {}), {{0, "error", "vf_ref"}}, "the required key vf_ref is missing",
         false},
        // Values that are read but implausible, in a valid file or not.
        {"forward voltage of 0", replaced("vf_ref", {"vf_ref = 0"}), {{line_of("vf_ref"), "warning", "vf_ref"}},
         "vf_ref = 0 mV is not a plausible LED forward voltage", true, "battery"},
        {"implausible value in a file that is not valid", replaced("vf_ref", {"vf_ref = 0", "eff_h"}),
         {{line_of("vf_ref"), "warning", "vf_ref"}, {line_of("vf_ref") + 1, "error", "eff_h"}},
         "LED forward voltage", false},
        {"plausibility with a key missing", replaced("eff_h", {"vf_factory = 3900"}),
         {{line_of("eff_h"), "warning", "vf_factory"}, {line_of("eff_h"), "warning", "vf_factory"},
          {0, "error", "eff_h"}},
         "800 mV above vf_ref", false},
        {"no supply resistance", replaced("rtotal_min", {"rtotal_min = 0"}),
         {{line_of("rtotal_min"), "warning", "rtotal_min"}}, "supply-path resistance", true},
        {"resistance below zero", replaced("rtotal_offset", {"rtotal_offset = -300"}),
         {{line_of("rtotal_offset"), "warning", "rtotal_offset"}}, "must be positive", true},
        {"no resistance at 0 C", replaced("c_rtotal_c", {"c_rtotal_c = 0"}),
         {{line_of("c_rtotal_c"), "warning", "c_rtotal_c"}}, "no supply-path resistance at 0 C", true},
        {"no forward voltage", replaced("c_vf_c", {"c_vf_c = 0"}), {{line_of("c_vf_c"), "warning", "c_vf_c"}},
         "leaves the LED no forward voltage", true},
        {"flat forward voltage", replaced("c_vf_b", {"c_vf_b = 0"}), {{line_of("c_vf_b"), "warning", "c_vf_b"}},
         "would not rise with its current", true},
        {"forward voltage rising with heat", replaced("c_vf_t", {"c_vf_t = 2000"}),
         {{line_of("c_vf_t"), "warning", "c_vf_t"}}, "falls as it warms", true},
        {"battery floor", replaced("v_batt_min", {"v_batt_min = 1000"}),
         {{line_of("v_batt_min"), "warning", "v_batt_min"}}, "battery voltage floor", true},
        {"efficiency of 0", replaced("eff_h", {"eff_h = 0"}), {{line_of("eff_h"), "warning", "eff_h"}},
         "no LED driver efficiency", true},
        {"share of 0", replaced("ratio_vdrop_torch", {"ratio_vdrop_torch = 0"}),
         {{line_of("ratio_vdrop_torch"), "warning", "ratio_vdrop_torch"}}, "no share of the allowed", true},
        // A share is 1 to 100 %: one above the whole drop is a warning (the
        // whole drop itself is quiet, among the slips' edges below).
        {"share of 101", replaced("ratio_vdrop_normal", {"ratio_vdrop_normal = 101"}),
         {{line_of("ratio_vdrop_normal"), "warning", "ratio_vdrop_normal"}},
         "ratio_vdrop_normal = 101 % is more than the whole allowed battery voltage drop", true},
        {"derating above 100", replaced("c_redeye", {"c_redeye = 150"}),
         {{line_of("c_redeye"), "warning", "c_redeye"}}, "instead of derating it", true},
        {"flash maximum above the chip", replaced("max_if_flash", {"max_if_flash = 2500000"}),
         {{line_of("max_if_flash"), "warning", "max_if_flash"}}, "flash ceiling of 2000000 uA", true},
        {"torch maximum above the chip", replaced("max_if_torch_3a", {"max_if_torch_3a = 500000"}),
         {{line_of("max_if_torch_3a"), "warning", "max_if_torch_3a"}}, "torch ceiling of 400000 uA", true},
        {"flash fallback above the maximum", replaced("if_flash_critical", {"if_flash_critical = 1600000"}),
         {{line_of("if_flash_critical"), "warning", "if_flash_critical"}}, "above max_if_flash", true},
        {"torch fallback above the maximum", replaced("if_torch_vr", {"if_torch_vr = 350000"}),
         {{line_of("if_torch_vr"), "warning", "if_torch_vr"}}, "above max_if_torch_3a", true},
        {"no battery current for the torch", replaced("i_batt_max_torch", {"i_batt_max_torch = 0"}),
         {{line_of("i_batt_max_torch"), "warning", "i_batt_max_torch"}}, "no current for the torch", true},
        {"debug log on", replaced("debug_log", {"debug_log = 1"}), {{line_of("debug_log"), "warning", "debug_log"}},
         "debug log on", true},
        // Bytes that cannot be shown are escaped.
        {"control byte in a key", appended("x\x01\xffy = 3\n"), {{end + 1, "warning", ""}}, "`x\\x01\\xffy`", true},
    };
    folder f;
    for (const broken& b : cases) {
        SCOPED_TRACE(b.name);
        checked c = check_text(f, b.text);
        expect_findings(c, b.findings);
        EXPECT_TRUE(any_message_has(c, b.message)) << "no message holds: " << b.message << "\n"
                                                   << describe(c.values["findings"]);
        if (b.absent != nullptr) {
            EXPECT_FALSE(any_message_has(c, b.absent)) << describe(c.values["findings"]);
        }
        // Three results that must not be mixed up: valid is the library's verdict, the counts come
        // from the findings, and the exit status follows the errors alone. A file can be valid and
        // still give status 1.
        EXPECT_EQ(c.values["valid"], b.valid);
        // The checker reports an internal error when its own reading and the library's differ, so
        // its absence shows that the two agree on this case.
        EXPECT_FALSE(any_message_has(c, "internal error")) << describe(c.values["findings"]);
        // The counts are worked out from the expected findings rather than written into each case.
        // The case where the load ends early lists two errors and one warning, so it must give
        // errors 1 + 1 = 2, warnings 3 - 2 = 1 and status 1.
        int errors = 0;
        for (const expected& e : b.findings)
            errors += e.severity == "error" ? 1 : 0;
        EXPECT_EQ(c.values["errors"], errors);
        EXPECT_EQ(c.values["warnings"], static_cast<int>(b.findings.size()) - errors);
        EXPECT_EQ(c.status, errors > 0 ? 1 : 0);
        // The library's failure text is present exactly when the file is not valid, and null
        // otherwise.
        EXPECT_EQ(c.values["library_failure"].is_string(), !b.valid);
    }
}

// Currents against the LED driver's 12.5 mA steps (below its smallest,
// often a value in mA; between two steps) and curves that run the wrong
// way, each a warning on the line that sets the key, with what it likely
// meant. Rows without a finding are the edges that stay quiet.
TEST(ToolCheckConfig, UnitAndSignSlipsAreWarnedWithWhatTheyLikelyMeant)
{
    // One line of the clean file changed to "key = value". The finding may belong to another key
    // than the one changed: t_rtotal_threshold = 40 is reported on the line of c_rtotal_a, because
    // the curve's coefficients and the threshold are judged together.
    struct slip {
        std::string key; // the line changed
        std::string value;
        std::string found; // the key of the one finding, "" for none
        // Each of these must appear in the finding; a quiet row leaves the list empty.
        std::vector<std::string> messages;
        // Text that must not appear. Lowering max_if_flash to 1500 must not also bring the message
        // about a current above that maximum, and the hint about mA stays away where it would not
        // help: 20 mA is 20000 uA, still below 25000, and 24999 mA is far above the torch ceiling.
        const char* absent = nullptr;
    };
    // The start shared by the hints about units; the rows add the value and the same value times
    // 1000, as in 1500 mA and 1500000 uA.
    const std::string mA = "it reads as mA where uA is expected: ";
    // Steps are multiples of 12500 uA: 260000 lies between 20 steps (250000) and 21 (262500), and
    // 390000 / 12500 = 31.2, so 31 steps or 387500 is the largest result. The curve limits keep a
    // fixed ratio: c_vf_a = -200000 goes with c_vf_b = 800000 and -900000 with 3600000, four to
    // one. The limits 16666, 26 and -200000 named in messages come back as quiet rows, which pins
    // the edge from both sides.
    const std::vector<slip> slips = {
        // Below the driver's smallest current, 25000 uA.
        {"max_if_flash", "1500", "max_if_flash",
         {"max_if_flash = 1500 uA is below the LED driver's smallest current, 25000 uA",
          mA + "1500 mA would be 1500000 uA"},
         "is above max_if_flash"},
        {"max_if_torch_3a", "300", "max_if_torch_3a", {mA + "300 mA would be 300000 uA"}, "is above max_if_torch_3a"},
        {"if_torch_vr", "100", "if_torch_vr",
         {"the video torch is lit at the driver's smallest", mA + "100 mA would be 100000 uA"}},
        {"if_torch_vr", "0", "if_torch_vr", {"if_torch_vr = 0 uA is below the LED driver's smallest current"},
         "reads as mA"},
        {"if_flash_critical", "250", "if_flash_critical", {mA + "250 mA would be 250000 uA"}},
        {"if_torch_critical", "24999", "if_torch_critical", {"if_torch_critical = 24999 uA is below"}, "reads as mA"},
        {"if_torch_critical", "20", "if_torch_critical", {"is below the LED driver's smallest current"}, "reads as mA"},
        {"if_torch_critical", "25000", "", {}},
        {"if_torch_critical", "0", "", {}},
        {"drv_eff_threshold", "500", "drv_eff_threshold",
         {"eff_h then applies to every current the driver drives", mA + "500 mA would be 500000 uA"}},
        {"drv_eff_threshold", "0", "", {}},
        {"i_batt_max_torch", "1500", "i_batt_max_torch",
         {"the torch then gets the fallback", mA + "1500 mA would be 1500000 uA"}},
        {"i_batt_max_high", "2500", "i_batt_max_high", {mA + "2500 mA would be 2500000 uA"}},
        {"i_batt_max_high", "25000", "", {}},
        // Between two of the driver's steps.
        {"if_flash_critical", "260000", "if_flash_critical",
         {"if_flash_critical = 260000 uA is no current the chip drives",
          "a light set to it drives 250000 uA (the nearest steps are 250000 and 262500 uA)"}},
        {"if_torch_critical", "26000", "if_torch_critical", {"the nearest steps are 25000 and 37500 uA"}},
        {"if_torch_critical", "37500", "", {}},
        {"max_if_flash", "1510000", "max_if_flash", {"the largest result it allows is 1500000 uA"}},
        {"max_if_torch_3a", "390000", "max_if_torch_3a", {"the largest result it allows is 387500 uA"}},
        {"max_if_torch_3a", "400000", "", {}},
        // A longer light allowed more drop.
        {"c_vdrop_b", "100000", "c_vdrop_b",
         {"c_vdrop_b = 100000 allows a longer light more battery voltage drop (300 mV more at 3000 ms than at 0 ms)",
          "(likely -100000)"}},
        {"c_vdrop_a", "100000", "c_vdrop_a", {"c_vdrop_a = 100000 and c_vdrop_b = -100000 allow a longer light more",
                                             "c_vdrop_a must be at most 16666, or c_vdrop_b at most -600000"}},
        {"c_vdrop_a", "16666", "", {}},
        // A supply-path resistance falling as the battery gets colder.
        {"c_rtotal_b", "10000", "c_rtotal_b",
         {"c_rtotal_b = 10000 makes the supply-path resistance fall as the battery gets colder", "(likely -10000)"}},
        {"c_rtotal_a", "-200", "c_rtotal_a", {"c_rtotal_a must be at least -125, or c_rtotal_b at most -16000"}},
        {"t_rtotal_threshold", "40", "c_rtotal_a",
         {"(274 mOhm at 39 C, 235 mOhm at 25 C)", "the curve is lowest at 25 C",
          "or t_rtotal_threshold at most 26 C"}},
        {"t_rtotal_threshold", "26", "", {}},
        // A forward voltage falling as the current rises.
        {"c_vf_a", "-900000", "c_vf_a",
         {"c_vf_a = -900000 and c_vf_b = 800000 make the LED's forward voltage fall as its current rises",
          "c_vf_a must be at least -200000, or c_vf_b at least 3600000"}},
        {"c_vf_b", "12500", "c_vf_a", {"or c_vf_b at least 400000"}},
        {"c_vf_a", "-200000", "", {}},
        // The whole allowed drop is a share like any other.
        {"ratio_vdrop_high", "100", "", {}},
    };
    folder f;
    for (const slip& s : slips) {
        SCOPED_TRACE(s.key + " = " + s.value);
        checked c = check_text(f, replaced(s.key, {s.key + " = " + s.value}));
        // One finding or none. One line is replaced by one line, so the numbers of the clean file
        // still hold, also when the finding is on a line other than the changed one.
        std::vector<expected> want;
        if (!s.found.empty())
            want.push_back({line_of(s.found), "warning", s.found});
        expect_findings(c, want);
        for (const std::string& m : s.messages) {
            EXPECT_TRUE(any_message_has(c, m)) << "no message holds: " << m << "\n" << describe(c.values["findings"]);
        }
        if (s.absent != nullptr) {
            EXPECT_FALSE(any_message_has(c, s.absent)) << describe(c.values["findings"]);
        }
        // Every finding in this table is a warning, so the file stays valid and the status is 0
        // even for the rows that report something.
        EXPECT_EQ(c.values["valid"], true);
        EXPECT_EQ(c.status, 0);
    }
}

// The loader takes 254 characters of a line at a time: a line of 254
// characters is read whole (its newline comes as an empty piece of its own),
// one of 255 leaves its last character to be read as a line of its own.
TEST(ToolCheckConfig, LinesOf253To255CharactersAgainstTheLibrary)
{
    // The lengths 253 to 255 and the numbers in the expected messages are written out below. If
    // the constant changes, the build stops here instead of the rows testing the wrong edge.
    static_assert(CALCPARAM_LINE_MAX - 1 == 254, "the loader takes lines in pieces of 254 characters");
    const int end = clean_lines();
    // n counts the '#', so comment(254) is '#' and 253 times 'x'.
    auto comment = [](std::size_t n) { return "#" + std::string(n - 1, 'x'); };
    // eff_h's line padded before its '=', so that its value ends the line.
    auto padded_eff_h = [](std::size_t n) { return "eff_h" + std::string(n - 9, ' ') + "= 85"; };
    // The length given here includes a carriage return: a comment of 254 characters ending in CRLF
    // is reported as 255 characters long, and one of 255 as 256.
    auto in_pieces = [](std::size_t n) {
        return "the line is " + std::to_string(n) + " characters long: the loader reads it in 2 pieces";
    };
    struct row {
        std::size_t length; // without the line end
        const char* form;
        std::string text;
        std::vector<expected> findings;
        std::vector<std::string> messages; // each in one of the findings
    };
    std::vector<row> rows;
    // 253 and 254 fit in one piece and 255 is the first length that does not, so most rows expect
    // findings only when split is true.
    for (std::size_t n : {253, 254, 255}) {
        bool split = n > 254;
        // Both findings carry the same line number, because the second piece is still on that line
        // of the file: the warning is for the split, the error for the lone "x" that is left and
        // ends the load.
        std::vector<expected> pieces = {{end + 1, "warning", ""}, {end + 1, "error", ""}};
        // Two messages, not three: the adjacent string literals are joined into the second one.
        std::vector<std::string> last_alone = {in_pieces(n), "from character 255 on, read as a line of its own: `x` "
                                                             "stands alone, a key without a value: the load ends here"};
        rows.push_back({n, "comment", appended(comment(n) + "\n"), split ? pieces : std::vector<expected>{},
                        split ? last_alone : std::vector<std::string>{}});
        // With no newline at the end of the file the result has to be the same, so the last piece
        // is not missed when the file ends right after it.
        rows.push_back({n, "comment without a newline at the end", appended(comment(n)),
                        split ? pieces : std::vector<expected>{}, split ? last_alone : std::vector<std::string>{}});
        // The newline of a line of 254 is a piece of its own: the next line
        // is still counted as the next.
        rows.push_back({n, "comment, then a line", appended(comment(n) + "\nEFF_L = 3\n"),
                        split ? std::vector<expected>{pieces[0], pieces[1], {end + 2, "warning", ""}}
                              : std::vector<expected>{{end + 2, "warning", ""}},
                        {"did you mean `eff_l`?"}});
        int at = line_of("eff_h");
        // The padded line is 5 characters of key, n - 9 spaces and 4 characters of "= 85", n in
        // all. At 254 the value is just read whole; at 255 the first piece ends in "= 8" and the
        // "5" is left over as a key without a value, hence the error on the same line.
        rows.push_back({n, "value at the line's end", replaced("eff_h", {padded_eff_h(n)}),
                        split ? std::vector<expected>{{at, "warning", ""}, {at, "error", ""}} : std::vector<expected>{},
                        split ? std::vector<std::string>{in_pieces(n), "`5` stands alone"} : std::vector<std::string>{}});
        // The carriage return of a CRLF line end is one more character.
        rows.push_back({n, "comment ending in CRLF", appended(comment(n) + "\r\n"),
                        n < 254 ? std::vector<expected>{{0, "warning", ""}}
                                : std::vector<expected>{{0, "warning", ""}, pieces[0], pieces[1]},
                        n < 254    ? std::vector<std::string>{}
                        : n == 254 ? std::vector<std::string>{in_pieces(255), "it holds only the line's carriage return"}
                                   : std::vector<std::string>{in_pieces(256), "`x` stands alone"}});
    }
    folder f;
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + " characters: " + r.form);
        checked c = check_text(f, r.text);
        expect_findings(c, r.findings);
        // In this test each expected error is one that ends the load, so the verdict can be
        // derived from the severities. That does not hold for errors in general: a value cut to
        // its field is an error in a valid file.
        bool ends_load = false;
        for (const expected& e : r.findings)
            ends_load = ends_load || e.severity == "error";
        // The library's own verdict; the checker would call a disagreement
        // with it (or with any value the library holds) an internal error.
        EXPECT_EQ(c.values["valid"], !ends_load);
        EXPECT_FALSE(any_message_has(c, "internal error")) << describe(c.values["findings"]);
        for (const std::string& m : r.messages) {
            EXPECT_TRUE(any_message_has(c, m)) << "no message holds: " << m << "\n" << describe(c.values["findings"]);
        }
    }
}

// The failure text is compared whole, and there are two ways to fail: a key without a value stops
// the reading, while a missing key is noticed as a variable that was not found.
TEST(ToolCheckConfig, SaysWhatTheLibrarySaysWhenTheLoadFails)
{
    folder f;
    checked c = check_text(f, replaced("eff_h", {"eff_h"}));
    EXPECT_EQ(c.values["library_failure"], "corvane_calc_parameters.cpp Failed to read parameter");
    c = check_text(f, replaced("eff_h", {}));
    EXPECT_EQ(c.values["library_failure"], "corvane_calc_parameters.cpp some variable is not found error");
    // Runs on the file left by the second check_text() call, the one without eff_h. The plain
    // output must hold the same failure text as the JSON, and the counts are repeated on stderr
    // because the command fails.
    run_result r = run({"check-config", f / "calibration.cfg"});
    EXPECT_TRUE(has(r.out, "the library loads it as not valid (corvane_calc_parameters.cpp some variable is not "
                           "found error); 1 error, 0 warnings"))
        << r.out;
    EXPECT_TRUE(has(r.out, "calibration.cfg: error: the required key eff_h is missing")) << r.out;
    EXPECT_TRUE(has(r.err, "1 error, 0 warnings")) << r.err;
}

TEST(ToolCheckConfig, TheFileAsAWhole)
{
    folder f;
    // A byte-order mark hides the first key.
    std::string keys_only;
    // Comments and empty lines are left out so that the first line is a key; with a comment there,
    // the byte-order mark would be joined to the comment instead. The same text serves the CRLF
    // checks below, where empty lines would end the load.
    for (const std::string& l : lines_of(clean()))
        if (!l.empty() && l[0] != '#')
            keys_only += l + "\n";
    checked c = check_text(f, "\xef\xbb\xbf" + keys_only);
    std::string first_key = keys_only.substr(0, keys_only.find(' '));
    expect_findings(c, {{0, "error", first_key}});
    EXPECT_TRUE(any_message_has(c, "byte-order mark (\\xef\\xbb\\xbf)")) << describe(c.values["findings"]);
    EXPECT_TRUE(any_message_has(c, "the first key, " + first_key + ", is not recognised"));
    EXPECT_EQ(c.values["valid"], false);

    // CRLF line ends: one finding for the file, and an error only where a
    // carriage return ends the load, on each empty line.
    std::string crlf;
    std::vector<expected> want = {{0, "warning", ""}};
    std::vector<std::string> lines = lines_of(clean());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        crlf += lines[i] + "\r\n";
        // An empty line becomes a lone carriage return, which is read as text without a value.
        // Lines with a key or a comment give no finding of their own.
        if (lines[i].empty())
            want.push_back({static_cast<int>(i) + 1, "error", ""});
    }
    // One entry is the finding for the file, so this asks for at least two empty lines. Only then
    // does the test show that lines after the first end of the load are still reported.
    ASSERT_GT(want.size(), 2u) << "the clean calibration has empty lines";
    c = check_text(f, crlf);
    expect_findings(c, want);
    EXPECT_EQ(c.values["valid"], false);
    // Drops the final newline and adds CRLF, so that only the last line ends that way. A carriage
    // return after a value does not stop the load: the file is valid, with the same single warning
    // as when every line ends in CRLF.
    c = check_text(f, keys_only.substr(0, keys_only.size() - 1) + "\r\n");
    EXPECT_EQ(c.values["valid"], true);
    expect_findings(c, {{0, "warning", ""}});
    std::string all_crlf;
    for (const std::string& l : lines_of(keys_only))
        all_crlf += l + "\r\n";
    c = check_text(f, all_crlf);
    expect_findings(c, {{0, "warning", ""}});
    EXPECT_TRUE(any_message_has(c, "all " + std::to_string(lines_of(keys_only).size()) + " lines end in CRLF"));

    // An empty file: one finding, not one per key.
    c = check_text(f, "");
    expect_findings(c, {{0, "error", ""}});
    // The count is written out, so it has to follow when a required key is added or removed. The
    // library does run on an empty file, unlike on the files refused in the next test.
    EXPECT_TRUE(any_message_has(c, "the file is empty: all 36 required keys are missing"));
    EXPECT_EQ(c.values["library_ran"], true);
}

TEST(ToolCheckConfig, FilesThatCannotBeReadAreRefusedWithTheReason)
{
    folder f;
    std::string fifo = f / "fifo";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so the tool
    // has to find out the kind of file before it opens it or the test would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string large = f / "large.cfg";
    // One byte over the limit, the smallest size that must be refused.
    write_file(large, std::string(CALIBRATION_FILE_MAX + 1, '#'));
    // A regular file to be used as if it were a folder: opening "plain/x" fails with "Not a
    // directory".
    write_file(f / "plain", "");
    struct refusal {
        std::string path;
        const char* reason;
    };
    // The reasons are parts of the message, and each row fails at a different point: the open
    // itself, the kind of file, or its size. /dev/zero has no end, so reading it first and
    // measuring afterwards would not finish.
    const std::vector<refusal> cases = {
        {f / "missing.cfg", "cannot open the file: No such file or directory"},
        {f / "plain" + "/x", "cannot open the file: Not a directory"},
        {f.path, "it is a directory, not a calibration file"},
        {"/dev/zero", "it is not a regular file but a character device: refused before reading"},
        {fifo, "it is not a regular file but a FIFO: refused before reading"},
        {large, "more than a calibration file can be"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.path);
        int status = 0;
        json j = run_json({"check-config", c.path}, &status);
        EXPECT_EQ(status, 1);
        const json& v = j["values"];
        // Fatal, because the lines below index the first finding.
        ASSERT_EQ(v["findings"].size(), 1u) << j.dump();
        EXPECT_TRUE(v["findings"][0]["line"].is_null());
        EXPECT_EQ(v["findings"][0]["severity"], "error");
        EXPECT_TRUE(has(v["findings"][0]["message"].get<std::string>(), c.reason)) << j.dump();
        // Refused before the library sees the file: valid is false here without a verdict from the
        // library, and library_ran tells the two situations apart.
        EXPECT_EQ(v["library_ran"], false);
        EXPECT_EQ(v["valid"], false);
        EXPECT_EQ(v["errors"], 1);
    }
    run_result r = run({"check-config", f / "missing.cfg"});
    EXPECT_TRUE(has(r.out, "missing.cfg: error: cannot open the file: No such file or directory")) << r.out;
    EXPECT_TRUE(has(r.out, "missing.cfg: not loaded: the library was not run on it; 1 error, 0 warnings")) << r.out;
}

TEST(ToolCheckConfig, StrictFailsOnWarningsAndUsageErrorsAreTwo)
{
    folder f;
    std::string file = f / "warned.cfg";
    // Octal 0120 is read as 80 and gives one warning and no error, the input for which --strict
    // makes the difference.
    write_file(file, replaced("eff_l", {"eff_l = 0120"}));
    run_result r = run({"check-config", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "0 errors, 1 warning\n")) << r.out;
    r = run({"check-config", "--strict", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "0 errors, 1 warning (--strict fails on warnings)")) << r.err;
    write_file(file, clean());
    EXPECT_EQ(run({"check-config", "--strict", file}).status, 0);

    // Status 2 is kept for a wrong command line, here a missing file name and an unknown option,
    // so that a script can tell it from status 1, a check that failed.
    EXPECT_EQ(run({"check-config"}).status, 2);
    EXPECT_EQ(run({"check-config", file, "--bogus"}).status, 2);
}

TEST(ToolCheckConfig, JsonHoldsEveryFindingInTheDocumentedShape)
{
    folder f;
    std::string file = f / "broken.cfg";
    // replaced() ends its text with a newline, so the added key is on a line of its own. The
    // result is one error and one warning, in that order.
    write_file(file, replaced("debug_log", {"debug_log = 256"}) + "EFF_H = 1\n");
    int status = 0;
    json j = run_json({"check-config", file}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(j["command"], "check-config");
    // ok follows the errors, not the verdict: it is false here although valid is true.
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["error"].is_string());
    const json& v = j["values"];
    EXPECT_EQ(v["file"], file);
    EXPECT_EQ(v["valid"], true);
    EXPECT_TRUE(v["library_failure"].is_null());
    EXPECT_EQ(v["errors"], 1);
    EXPECT_EQ(v["warnings"], 1);
    ASSERT_EQ(v["findings"].size(), 2u);
    // Compares the whole object, so a field added to, missing from or renamed in a finding fails
    // the test, as does a change in the message.
    EXPECT_EQ(v["findings"][0], json({{"line", line_of("debug_log")},
                                      {"severity", "error"},
                                      {"key", "debug_log"},
                                      {"message", "debug_log = 256 does not fit its unsigned 8-bit field (0 to 255): "
                                                  "the library holds 0"}}));
    EXPECT_TRUE(v["findings"][1]["key"].is_null());
    // The load's own lines and the library's record come with it.
    EXPECT_FALSE(j["log"].empty());
    ASSERT_FALSE(j["calls"].empty());
    EXPECT_EQ(j["calls"][0]["function"], "flashledcalc_get_params");
    EXPECT_EQ(j["calls"][0]["result"], 0);

    // Each outcome fits the schema.
    std::string objects;
    // One run for each kind of outcome: findings with an error, a file that cannot be read, the
    // strict mode and a wrong command line. A fifth, added after the loop, has a TMPDIR that does
    // not exist.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"check-config", file},
                                               {"check-config", f / "missing.cfg"},
                                               {"check-config", "--strict", file},
                                               {"check-config"}}) {
        std::vector<std::string> with = {"--json"};
        with.insert(with.end(), args.begin(), args.end());
        objects += run(with).out;
    }
    objects += run({"--json", "check-config", file}, {"", {"TMPDIR=" + (f / "nowhere")}, ""}).out;
    write_file(f / "objects.jsonl", objects);
    // The script's output and errors go to check.txt, so that a failure below can show what the
    // schema check said.
    std::string check = std::string(GB_PYTHON) + " " + GB_SOURCE_DIR + "/tests/tool/check_json_schema.py " +
                        GB_SOURCE_DIR + "/docs/json.schema.json " + (f / "objects.jsonl") + " > " +
                        (f / "check.txt") + " 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << read_file(f / "check.txt");
}

TEST(ToolCheckConfig, InAShellItSaysTheSameAndLeavesTheShellsPhoneAlone)
{
    phone p;
    folder f;
    std::string file = f / "broken.cfg";
    // Two mistakes, so that the output to be compared has more than one finding: an indented key
    // that is skipped and an unknown one added at the end.
    write_file(file, replaced("eff_h", {" eff_h = 85"}) + "c_redye = 1\n");
    run_result alone = run({"check-config", file});
    EXPECT_EQ(alone.status, 1);
    // The torch command stands between two checks of the same file: it shows that a check leaves
    // the shell usable, and the second check that the torch has not changed what is reported.
    run_result shell = run({"--root", p.root(), "shell"},
                           {"check-config " + file + "\ntorch on --current 50000\ncheck-config " + file + "\n", {}, ""});
    EXPECT_EQ(shell.status, 1);
    // The shell must contain the output of the lone run word for word. The second search starts
    // after the end of the first match, so one copy cannot be counted twice.
    std::size_t first = shell.out.find(alone.out);
    ASSERT_NE(first, std::string::npos) << "alone:\n" << alone.out << "in the shell:\n" << shell.out;
    EXPECT_NE(shell.out.find(alone.out, first + alone.out.size()), std::string::npos) << shell.out;
    // The torch after the checks drives the shell's own phone.
    EXPECT_EQ(p.file(CHIP_PATH_MODE), std::to_string(CHIP_MODE_TORCH));
    EXPECT_EQ(p.file(CHIP_PATH_CURRENT1), "1");
    EXPECT_EQ(p.file(CHIP_PATH_CURRENT2), "1");
    EXPECT_EQ(p.file(CALCPARAM_CONFIG_PATH), clean()) << "the shell's calibration is not the checked one";
}

TEST(ToolCheckConfig, ScratchFoldersGoUnderTmpdirAndAreRemoved)
{
    // The tool's temporary folder is kept apart from the one with the input files, so that
    // anything found in it was left by the tool.
    folder tmp;
    folder f;
    std::string good = f / "good.cfg";
    std::string bad = f / "bad.cfg";
    write_file(good, clean());
    write_file(bad, replaced("eff_h", {"eff_h"}));
    // A failed load must clean up as well as a good one, so both are run.
    for (const std::string& file : {good, bad}) {
        run_result r = run({"check-config", file}, {"", {"TMPDIR=" + tmp.path}, ""});
        EXPECT_EQ(r.status, file == good ? 0 : 1) << r.err;
        // The streamed text is evaluated only when the expectation fails, that is, when the folder
        // has an entry; reading the first entry of an empty folder would not be valid.
        EXPECT_TRUE(fs::is_empty(tmp.path)) << file << " left " << fs::directory_iterator(tmp.path)->path();
    }
    // The calibration is the good one, so the status of 1 can come only from the scratch folder
    // that cannot be made.
    run_result r = run({"check-config", good}, {"", {"TMPDIR=" + (f / "nowhere")}, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "cannot make a scratch folder under TMPDIR=" + (f / "nowhere"))) << r.err;
}

// The reading against a verdict that does not match it: the checker says
// so rather than report either.
TEST(ToolCheckConfig, DisagreeingWithTheLibraryIsAnInternalError)
{
    // Calls the checker directly with a verdict made up here, since a run of the tool would bring
    // the library's real one.
    calibration_verdict v;
    v.valid = false;
    calibration_findings found = calibration_check(clean(), v);
    // A single finding: once the verdicts differ, the disagreement stands alone in the result.
    ASSERT_EQ(found.findings.size(), 1u);
    EXPECT_TRUE(found.findings[0].error);
    EXPECT_TRUE(has(found.findings[0].message, "internal error: the checker reads the file as valid, but the library "
                                               "loads it as not valid"))
        << found.findings[0].message;

    // A record of zeros disagrees on every key the file sets to a value
    // other than 0, each named.
    v.valid = true;
    v.record = flashledcalc_params{};
    // The indicator level is held beside the record and not in it, so it has to be set to 0
    // separately.
    v.indicator_level = 0;
    found = calibration_check(clean(), v);
    std::vector<std::string> named;
    for (const calibration_finding& f : found.findings) {
        EXPECT_TRUE(f.error);
        EXPECT_TRUE(has(f.message, "internal error: the checker reads " + f.key + " as ")) << f.message;
        named.push_back(f.key);
    }
    std::vector<std::string> nonzero;
    // The value is all that follows " = " on the line. Keys set to exactly "0" are left out,
    // because a record of zeros agrees with them.
    for (const std::string& l : lines_of(clean()))
        if (!l.empty() && l[0] != '#' && l.substr(l.find(" = ") + 3) != "0")
            nonzero.push_back(l.substr(0, l.find(' ')));
    // Sorted on both sides because the order of the findings does not matter here. The comparison
    // still notices a key that is named twice or not at all.
    std::sort(named.begin(), named.end());
    std::sort(nonzero.begin(), nonzero.end());
    EXPECT_EQ(named, nonzero);
}
