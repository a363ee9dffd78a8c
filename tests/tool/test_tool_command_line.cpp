// The command line and the exit status: a wrong word is named, with what it
// was likely meant to be, and every exit status means one thing a CI script
// can act on without parsing. Each row is a real run of the built tool.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// Blanks and line breaks made single spaces, backticks dropped: a table
// row as --help wraps it and as README.md writes it.
std::string flat(const std::string& text)
{
    // A blank is kept only after a character that is not one, so leading blanks vanish and a run
    // shrinks to one space: "`on`\n     or  off " comes out as "on or off".
    std::string out;
    for (char c : text) {
        // Dropped before the blank test, so blanks on both sides of a lone backtick still meet and
        // merge into one space.
        if (c == '`')
            continue;
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    // The loop above can leave one space at the end. The empty test comes first because back() on
    // an empty string is undefined.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// A calibration the library holds as valid, and its phone.
struct setting {
    // Each row of the tables below builds its own setting, so what one row writes cannot reach the
    // next.
    phone p;
    folder f;
    std::string cfg() const { return p.root() + CALCPARAM_CONFIG_PATH; }
};

// A command line, made in a setting.
using words = std::function<std::vector<std::string>(const setting& s)>;

} // namespace

// Each row: the words, what the error says (and must not say), and that
// nothing ran: a usage error prints nothing on standard output and drives
// nothing.
TEST(ToolCommandLine, NamesTheWordThatIsWrong)
{
    // The words are a function, not a list, because they hold paths of a setting that exists only
    // once the loop has made it.
    struct row {
        const char* name;
        words args;
        std::string says;
        // Left empty, the loop skips this check. It is set where a second complaint could hide the
        // useful one.
        std::string never = "";
    };
    const std::vector<row> rows = {
        {"a slip in a command",
         [](const setting& s) { return std::vector<std::string>{"--root", s.p.root(), "stauts"}; },
         "unknown command 'stauts' (did you mean status?)", "unknown command '/" /* not the --root value */},
        {"a slip in an option",
         [](const setting& s) {
             // With its name misspelled, --duration is also absent. The error has to name the
             // slip, not complain of a missing option.
             return std::vector<std::string>{"--root", s.p.root(), "avail", "flash", "--duraton", "100"};
         },
         "unknown option '--duraton' for avail (did you mean --duration?)", "is required"},
        {"a slip in a subcommand",
         [](const setting& s) { return std::vector<std::string>{"--root", s.p.root(), "flash", "fier"}; },
         "unknown subcommand 'fier' of flash (its subcommands: fire or stop) (did you mean fire?)"},
        {"a slip in a global option",
         [](const setting& s) { return std::vector<std::string>{"--roo", s.p.root(), "status"}; },
         "unknown option '--roo' (did you mean --root?)"},
        {"a slip in an option after its value's option",
         [](const setting& s) {
             // Once --curent is unknown, its value 5000 is left as a loose word. The error must
             // name the option and not that word.
             return std::vector<std::string>{"--root", s.p.root(), "torch", "on", "--curent", "5000"};
         },
         "unknown option '--curent' for torch (did you mean --current?)", "not expected"},
        {"a word nothing is near",
         [](const setting& s) { return std::vector<std::string>{"--root", s.p.root(), "frobnicate"}; },
         "unknown command 'frobnicate' (see: glintbeacon --help)", "did you mean"},
        {"a word beyond a command's own",
         [](const setting& s) { return std::vector<std::string>{"--root", s.p.root(), "status", "now"}; },
         "unexpected word 'now': status takes no words but its options"},
        {"a group without its subcommand",
         [](const setting& s) { return std::vector<std::string>{"--root", s.p.root(), "flash"}; },
         "flash needs a subcommand: fire or stop"},
        {"--csv - for map", [](const setting& s) { return std::vector<std::string>{"map", "--config", s.cfg(), "--csv", "-"}; },
         "--csv -: standard output holds the map's report"},
        {"--svg - for margin",
         [](const setting& s) { return std::vector<std::string>{"margin", "--config", s.cfg(), "--svg", "-"}; },
         "--svg -: standard output holds margin's report"},
        {"--scale-min without --svg",
         [](const setting& s) {
             // Both scale limits are given, so the missing --svg is the only thing left to
             // complain of.
             return std::vector<std::string>{"map", "--config", s.cfg(), "--scale-min", "0", "--scale-max", "900"};
         },
         "--scale-min requires --svg"},
        {"torch --force without --current",
         [](const setting& s) { return std::vector<std::string>{"--root", s.p.root(), "torch", "on", "--force"}; },
         "--force requires --current"},
        {"torch --duration without --current",
         [](const setting& s) {
             return std::vector<std::string>{"--root", s.p.root(), "torch", "on", "--duration", "500"};
         },
         "--duration requires --current"},
        // One above 2^64 - 1 must not wrap to 0, which is in range.
        {"a number one above 2^64 - 1",
         [](const setting& s) {
             // The accepted range ends at 2^63 - 1, the largest signed 64-bit number, and the
             // message must print both bounds.
             return std::vector<std::string>{"--root", s.p.root(), "torch", "on", "--current", "18446744073709551616"};
         },
         "--current: '18446744073709551616' is out of range: a decimal number from 0 to 9223372036854775807"},
        {"2^64 - 1",
         [](const setting& s) {
             // This value fits an unsigned 64-bit number but not a signed one. Converted without a
             // range check it would turn into -1, so it must be refused before any conversion.
             return std::vector<std::string>{"--root", s.p.root(), "torch", "on", "--current", "18446744073709551615"};
         },
         "'18446744073709551615' is out of range"},
        {"one below the smallest signed number",
         [](const setting& s) {
             // This is -2^63 - 1. Wrapped in 64 bits it would become 9223372036854775807, a large
             // positive current. The row also shows that a word starting with a minus sign is
             // taken as the option's value.
             return std::vector<std::string>{"--root",     s.p.root(), "sim", "set", "--current-ua",
                                             "-9223372036854775809"};
         },
         "'-9223372036854775809' is out of range"},
    };
    for (const row& r : rows) {
        // The checks in this loop are EXPECTs, so one bad row does not stop the others. The trace
        // puts the row's name on each failure.
        SCOPED_TRACE(r.name);
        // Made before the words, since args reads its paths, and kept until the end of the pass,
        // since the driver files are read after the run.
        setting s;
        run_result got = run(r.args(s));
        EXPECT_EQ(got.status, 2) << got.err;
        EXPECT_TRUE(has(got.err, r.says)) << got.err;
        if (!r.never.empty()) {
            EXPECT_FALSE(has(got.err, r.never)) << got.err;
        }
        EXPECT_EQ(got.out, "") << "nothing ran";
        // A torch or flash that ran would leave its own mode and current code here, such as mode 2
        // for the torch, so "0" in both files shows that the rows asking for light stopped before
        // driving it.
        EXPECT_EQ(s.p.file(CHIP_PATH_MODE), "0") << "nothing was driven";
        EXPECT_EQ(s.p.file(CHIP_PATH_CURRENT1), "0");
    }
}

// The same naming in JSON and in a shell's line.
TEST(ToolCommandLine, NamesTheWrongWordInJsonAndInAShell)
{
    phone p;
    // Starts at 0, not at the expected 2, so a status that is never filled in fails the check
    // below.
    int status = 0;
    json j = run_json({"--root", p.root(), "stauts"}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(has(j["error"].get<std::string>(), "unknown command 'stauts' (did you mean status?)")) << j["error"];
    // Both lines are wrong on purpose: the second must still be read and reported after the first
    // fails, lines are counted from 1, and the shell as a whole ends with 2.
    run_result r = run({"--root", p.root(), "shell"}, {"fualt\nfault --jsno\n", {}, ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "line 1: unknown command 'fualt' (did you mean fault?)")) << r.err;
    EXPECT_TRUE(has(r.err, "line 2: unknown option '--jsno' for fault (did you mean --json?)")) << r.err;
}

// force-off's line in --help names the words the command takes, and each
// of them runs.
TEST(ToolCommandLine, ForceOffsHelpLineNamesTheStatesItTakes)
{
    run_result help = run({"--help"});
    ASSERT_EQ(help.status, 0);
    // The line break and the two spaces tie the match to the start of a command's own line, so a
    // mention of force-off inside other text is not taken.
    std::size_t at = help.out.find("\n  force-off ");
    ASSERT_NE(at, std::string::npos) << help.out;
    // Starts past the line break at `at` and stops before the next one. With breaks at 100 and 160
    // it takes 59 characters, 101 to 159. If no break follows, the length is huge and substr cuts
    // it at the end of the text.
    std::string line = help.out.substr(at + 1, help.out.find('\n', at + 1) - at - 1);
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise never be pushed.
    for (char c : line + " ") {
        // A hyphen belongs to a word, so "force-off" stays whole and cannot pass for the state
        // "off". The cast is needed because isalpha is undefined for a negative char.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '-') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    // One phone serves all three states in turn, so status is asked after on and off have run.
    phone p;
    for (const char* state : {"on", "off", "status"}) {
        EXPECT_NE(std::find(words.begin(), words.end(), state), words.end()) << state << " in: " << line;
        run_result r = run({"--root", p.root(), "force-off", state});
        EXPECT_EQ(r.status, 0) << state << ": " << r.err;
    }
}

// Every row of the table --help and README.md show, each a real run: 0 done
// (a verdict: valid, safe); 1 a verdict against, a bad input file or the
// environment; 2 the command line.
TEST(ToolExitStatus, EachRowOfTheTableIsWhatTheToolDoes)
{
    struct row {
        const char* name;
        int status;
        // Runs before args and before the tool, to put in place the files the row needs.
        std::function<void(const setting& s)> prepare;
        words args;
        std::vector<std::string> env; // NAME=VALUE, "{f}" standing for the row's folder
        std::string says = "";
    };
    auto none = [](const setting&) {};
    const std::vector<row> rows = {
        {"done", 0, none, [](const setting& s) { return std::vector<std::string>{"--root", s.p.root(), "status"}; }, {}},
        {"a valid calibration", 0, none,
         [](const setting& s) { return std::vector<std::string>{"check-config", s.cfg()}; }, {}},
        {"a safe calibration", 0, none,
         [](const setting& s) {
             return std::vector<std::string>{"margin", "--config", s.cfg(), "--soc-from", "60", "--t-from", "20",
                                             "--t-step", "40"};
         },
         {}},
        // At 10 % and -20 C the default calibration browns the phone out.
        {"a brownout", 1, none,
         [](const setting& s) {
             // Equal from and to values narrow each range to one point, so the verdict rests on
             // that single state.
             return std::vector<std::string>{"margin", "--config", s.cfg(), "--soc-from", "10", "--soc-to", "10",
                                             "--t-from", "-20", "--t-to", "-20"};
         },
         {}, "browns the phone out"},
        {"an invalid calibration", 1,
         [](const setting& s) { write_file(s.f / "invalid.cfg", "v_batt_min = 3400\n"); },
         [](const setting& s) { return std::vector<std::string>{"check-config", s.f / "invalid.cfg"}; }, {}},
        {"a refused request", 1, none,
         [](const setting& s) {
             // The number is decimal and within the range the command line takes, so this is a
             // refusal with status 1, not a usage error with 2.
             return std::vector<std::string>{"--root", s.p.root(), "torch", "on", "--current", "9000000"};
         },
         {}, "refused"},
        {"a calibration that cannot be read (margin)", 1, none,
         [](const setting& s) { return std::vector<std::string>{"margin", "--config", s.f / "missing.cfg"}; }, {},
         "cannot read the calibration"},
        {"a calibration that cannot be read (map)", 1, none,
         [](const setting& s) { return std::vector<std::string>{"map", "--config", s.f / "missing.cfg"}; }, {},
         "cannot read"},
        {"a battery file that cannot be used (margin)", 1, none,
         [](const setting& s) {
             return std::vector<std::string>{"margin", "--config", s.cfg(), "--battery", s.f / "missing.ini"};
         },
         {}, "the battery file cannot be used"},
        {"a battery file that cannot be used (avail)", 1, none,
         [](const setting& s) {
             return std::vector<std::string>{"--root", s.p.root(), "avail", "flash", "--duration", "100",
                                             "--battery", s.f / "missing.ini"};
         },
         {}, "the battery file cannot be used"},
        {"a battery file that cannot be used (shot)", 1, none,
         [](const setting& s) {
             return std::vector<std::string>{"--root", s.p.root(), "shot", "--battery", s.f / "missing.ini"};
         },
         {}, "the battery file cannot be used"},
        {"a factory file that cannot be read", 1, none,
         [](const setting& s) {
             return std::vector<std::string>{"map", "--config", s.cfg(), "--factory", s.f / "missing"};
         },
         {}, "cannot read"},
        {"TMPDIR missing", 1, none,
         [](const setting& s) { return std::vector<std::string>{"map", "--config", s.cfg()}; },
         {"TMPDIR=/nonexistent/glintbeacon"}, "cannot make a scratch folder under TMPDIR=/nonexistent/glintbeacon"},
        {"TMPDIR not a folder", 1, [](const setting& s) { write_file(s.f / "file", ""); },
         [](const setting& s) { return std::vector<std::string>{"check-config", s.cfg()}; }, {"TMPDIR={f}/file"},
         "cannot make a scratch folder under TMPDIR="},
        {"no phone at --root", 1, none,
         [](const setting& s) { return std::vector<std::string>{"--root", s.f / "nophone", "status"}; }, {},
         "no simulated phone at"},
        {"an output that cannot be written", 1, none,
         [](const setting& s) {
             return std::vector<std::string>{"--root", s.p.root(), "shot", "--battery", "default", "--svg",
                                             s.f / "no-such-folder/x.svg"};
         },
         {}, "cannot write"},
        {"an unknown command", 2, none, [](const setting&) { return std::vector<std::string>{"bogus"}; }, {}},
        {"an unknown option", 2, none,
         [](const setting& s) { return std::vector<std::string>{"--root", s.p.root(), "status", "--bogus"}; }, {}},
        {"a number that is not decimal", 2, none,
         [](const setting& s) {
             // Must be rejected as a word, not read as 16, or as 0 with the rest dropped. That
             // makes it status 2.
             return std::vector<std::string>{"--root", s.p.root(), "avail", "flash", "--duration", "0x10"};
         },
         {}, "decimal"},
        {"an option missing", 2, none, [](const setting&) { return std::vector<std::string>{"map"}; }, {},
         "--config is required"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        setting s;
        r.prepare(s);
        // A copy, because the rows are const and the folder's path differs for each setting.
        std::vector<std::string> env = r.env;
        // Only the first "{f}" of an entry is replaced: "TMPDIR={f}/file" becomes TMPDIR= followed
        // by the row's folder and "/file". Entries without it pass unchanged.
        for (std::string& e : env)
            if (std::size_t at = e.find("{f}"); at != std::string::npos)
                e.replace(at, 3, s.f.path);
        run_result got = run(r.args(s), {"", env, ""});
        EXPECT_EQ(got.status, r.status) << got.err;
        // Rows without a text are judged by their exit status alone.
        if (!r.says.empty()) {
            EXPECT_TRUE(has(got.err, r.says)) << got.err;
        }
    }
}

// The table is written once, the same in --help and in README.md.
TEST(ToolExitStatus, TheTableIsInTheHelpAndTheReadme)
{
    run_result help = run({"--help"});
    ASSERT_EQ(help.status, 0);
    std::size_t at = help.out.find("Exit status:\n");
    ASSERT_NE(at, std::string::npos) << help.out;
    // Runs to the end of the help, not only to the end of the table, so the last row is bounded by
    // the next indented line or by the end of the text.
    std::string table = help.out.substr(at);
    std::string readme = flat(read_file(std::string(GB_SOURCE_DIR) + "/README.md"));
    for (const char* status : {"0", "1", "2"}) {
        // The row as --help gives it: from "  N  " to the next row or the end.
        std::size_t from = table.find(std::string("\n  ") + status + "  ");
        ASSERT_NE(from, std::string::npos) << table;
        // The search starts at the last character of the six-character row marker, past the row's
        // own line break, so it cannot find the row itself.
        std::size_t to = table.find("\n  ", from + 5);
        while (to != std::string::npos && table.compare(to, 6, "\n     ") == 0)
            to = table.find("\n  ", to + 1);
        // The text begins at the marker's last space, which flat() drops. With from 0 and to 40 it
        // takes 35 characters, 5 to 39.
        std::string text = flat(table.substr(from + 5, to == std::string::npos ? std::string::npos : to - from - 5));
        // The bars on both sides make the whole cell match: a README cell with extra words before
        // or after the text fails.
        EXPECT_TRUE(has(readme, std::string("| ") + status + " | " + text + " |")) << text;
    }
}
