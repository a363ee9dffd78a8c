// Data and output: the tool never loses what the user has. Each row is a
// real run of the built tool in a folder of its own: a file it writes is
// whole or not there, a link never makes it write elsewhere, `sim create
// --force` replaces only a simulated phone, and a failed standard output is
// an error, not a success.
#include <algorithm>
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// Drives the built tool through tables of cases. For each case a setup step prepares files and
// returns a command line, the tool runs once, and a check step judges the exit status, the
// messages and what is left on disk. The two steps meet only in the folder and phone made for that
// case, so both must spell a path such as f / "out" the same way. Three builder functions group
// the cases by kind of failure, and each TEST plays one group through run_cases.
bool is_link(const std::string& p)
{
    struct stat st;
    // lstat describes the link itself, where stat would follow it and report the target. A path
    // that does not exist also gives false, so a false answer alone does not prove that a regular
    // file is there.
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The names in a folder, hidden ones included.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted to make the result comparable
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
}

// What a row runs: its command line and how.
struct invocation {
    std::vector<std::string> args;
    // Most rows leave this as {}; the others use it for standard input, a shell line that takes
    // effect before the tool starts, or a closed output.
    run_options options;
};

// One case: its own folder and phone, set up, run once, checked.
struct output_case {
    std::string name;
    // Called once, before the tool starts. The folder and phone outlive the call and reach check
    // afterwards, so whatever is written here can be compared there.
    std::function<invocation(const folder& f, const phone& p)> setup;
    // Sees the disk as the tool left it, since it is called after the run has ended and before the
    // folder and phone go out of scope.
    std::function<void(const run_result& r, const folder& f, const phone& p)> check;
};

// Every file the tool writes: the command line that writes one at out.
struct output_writer {
    const char* name;
    // The output path is a parameter so that one row serves both the link case and the full disk
    // case.
    std::function<std::vector<std::string>(const phone& p, const std::string& out)> args;
};

// Two properties of each row matter to file_cases. Its output must be larger than 4096 bytes, or
// the size limit would not stop it and the full disk case would see a success; take care when
// making a step coarser or a range narrower. It must also contain a comma or a closing svg tag, by
// which the link case recognises it.
const output_writer WRITERS[] = {
    {"map --csv",
     [](const phone& p, const std::string& out) {
         return std::vector<std::string>{"map", "--config", p.root() + CALCPARAM_CONFIG_PATH, "--v-step", "50", "--csv",
                                         out};
     }},
    {"map --svg",
     [](const phone& p, const std::string& out) {
         return std::vector<std::string>{"map", "--config", p.root() + CALCPARAM_CONFIG_PATH, "--svg", out};
     }},
    {"margin --csv",
     [](const phone& p, const std::string& out) {
         return std::vector<std::string>{"margin", "--config", p.root() + CALCPARAM_CONFIG_PATH, "--soc-from", "50",
                                         "--soc-step", "5", "--t-from", "20", "--csv", out};
     }},
    {"margin --svg",
     [](const phone& p, const std::string& out) {
         return std::vector<std::string>{"margin", "--config", p.root() + CALCPARAM_CONFIG_PATH, "--soc-from", "50",
                                         "--soc-step", "5", "--t-from", "20", "--svg", out};
     }},
    {"shot --svg",
     [](const phone& p, const std::string& out) {
         return std::vector<std::string>{"--root", p.root(), "shot", "--battery", "default", "--svg", out};
     }},
    {"sim run --csv",
     [](const phone&, const std::string& out) {
         // The scenario comes from the source tree and not from the phone, so the phone parameter
         // stays unnamed here.
         return std::vector<std::string>{"sim", "run", std::string(GB_SOURCE_DIR) + "/docs/scenarios/burst.txt", "--csv",
                                         out};
     }},
    {"sim run --svg",
     [](const phone&, const std::string& out) {
         return std::vector<std::string>{"sim", "run", std::string(GB_SOURCE_DIR) + "/docs/scenarios/burst.txt", "--svg",
                                         out};
     }},
};

// Makes two cases for each writer, so the seven rows of WRITERS give fourteen. A new row there
// gets both checks without any change here.
std::vector<output_case> file_cases()
{
    std::vector<output_case> cases;
    for (const output_writer& w : WRITERS) {
        // A link at the output path (planted there before or during the
        // run) is replaced; what it points to is never written.
        cases.push_back({std::string(w.name) + ": a link at the output path is replaced, not written through",
                         [&w](const folder& f, const phone& p) {
                             write_file(f / "victim", "precious\n");
                             fs::create_symlink(f / "victim", f / "out");
                             return invocation{w.args(p, f / "out"), {}};
                         },
                         [](const run_result& r, const folder& f, const phone&) {
                             // Had the tool opened the path and written through the link, the new
                             // content would have landed in victim.
                             EXPECT_EQ(read_file(f / "victim"), "precious\n") << r.err;
                             EXPECT_FALSE(is_link(f / "out"));
                             std::string out = read_file(f / "out");
                             // The check does not know which format its row writes, so either mark
                             // will do. The victim's text, "precious", has neither, so a mere copy
                             // of it would not pass, and nor would an empty file.
                             EXPECT_TRUE(has(out, "</svg>") || has(out, ",")) << "the tool's own file: " << out;
                         }});
        // No file may grow past 4 KB: the scratch phones fit, the output
        // does not. The previous file stays whole and nothing is left.
        cases.push_back({std::string(w.name) + ": a full disk leaves the previous file",
                         [&w](const folder& f, const phone& p) {
                             write_file(f / "out", "previous\n");
                             // The shell counts this limit in blocks of 512 bytes, so 8 blocks are
                             // 4096 bytes. It applies to each file separately, not to their sum.
                             return invocation{w.args(p, f / "out"), {"", {}, "ulimit -f 8"}};
                         },
                         [](const run_result& r, const folder& f, const phone&) {
                             EXPECT_EQ(r.status, 1);
                             EXPECT_TRUE(has(r.err, "cannot write " + (f / "out"))) << r.err;
                             EXPECT_EQ(read_file(f / "out"), "previous\n");
                             // The phone lives outside this folder, so "out" is the only name
                             // expected. A temporary file left after the failed write would show
                             // up as a second one, even with a leading dot.
                             EXPECT_EQ(names_in(f.path), std::vector<std::string>{"out"}) << "no part file left";
                         }});
    }
    return cases;
}

// sim create: --force replaces a simulated phone and nothing else, and says
// which of the user's files it replaced.
std::vector<output_case> create_cases()
{
    // A folder of the user's own, with folders named as a phone's parts.
    auto users_folder = [](const folder& f) {
        // The folder has data/ and system/ but neither properties/ nor sys/. The refusal is
        // expected to name the missing properties/, and the absent sys/ later shows that no part
        // of a phone was created.
        write_file(f / "mine/data/results.txt", "mine\n");
        write_file(f / "mine/system/notes.txt", "mine\n");
        return f / "mine";
    };
    // Shared by the rows with and without --force, which must end the same way: the flag gives no
    // right to replace a folder that is not a phone.
    auto untouched = [](const run_result& r, const folder& f, const phone&) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "is not a simulated phone (it has no properties/")) << r.err;
        EXPECT_FALSE(has(r.err, "--force")) << "never proposed for what is not a phone: " << r.err;
        EXPECT_EQ(read_file(f / "mine/data/results.txt"), "mine\n");
        EXPECT_EQ(read_file(f / "mine/system/notes.txt"), "mine\n");
        EXPECT_FALSE(fs::exists(f / "mine/sys"));
    };
    return {
        {"a folder that is not a phone is refused",
         [users_folder](const folder& f, const phone&) { return invocation{{"sim", "create", users_folder(f)}, {}}; },
         untouched},
        {"a folder that is not a phone is refused with --force too",
         [users_folder](const folder& f, const phone&) {
             return invocation{{"sim", "create", users_folder(f), "--force"}, {}};
         },
         untouched},
        {"/ is refused without proposing --force",
         [](const folder&, const phone&) { return invocation{{"sim", "create", "/"}, {}}; },
         [](const run_result& r, const folder&, const phone&) {
             EXPECT_EQ(r.status, 1);
             EXPECT_TRUE(has(r.err, "/ is not empty")) << r.err;
             EXPECT_FALSE(has(r.err, "--force")) << r.err;
         }},
        {"a phone is refused, proposing --force",
         [](const folder&, const phone& p) { return invocation{{"sim", "create", p.root()}, {}}; },
         [](const run_result& r, const folder&, const phone&) {
             EXPECT_EQ(r.status, 1);
             EXPECT_TRUE(has(r.err, "a simulated phone): use --force")) << r.err;
         }},
        {"--force names the calibration and factory file it replaced",
         [](const folder&, const phone& p) {
             // One line is added to the existing calibration, so it differs from the profile's
             // only by that comment. This shows that a small edit by the user is enough to be
             // reported.
             p.write(CALCPARAM_CONFIG_PATH, p.file(CALCPARAM_CONFIG_PATH) + "# tuned by hand\n");
             p.write(CALCPARAM_FACTORY_PATH, "3150\n");
             return invocation{{"--json", "sim", "create", p.root(), "--force"}, {}};
         },
         [](const run_result& r, const folder&, const phone& p) {
             EXPECT_EQ(r.status, 0) << r.out;
             json j = json::parse(r.out);
             // Arrays compare in order, so the calibration must be named first and the factory
             // file second, with no further entry.
             EXPECT_EQ(j["values"]["replaced"],
                       json::array({"the calibration " + p.root() + CALCPARAM_CONFIG_PATH,
                                    "the factory file " + p.root() + CALCPARAM_FACTORY_PATH}));
             EXPECT_TRUE(has(j["notes"].dump(), "which differed from the profile's")) << j["notes"];
             EXPECT_FALSE(has(p.file(CALCPARAM_CONFIG_PATH), "tuned by hand"));
         }},
        {"--force on a phone as the profile made it names nothing",
         [](const folder&, const phone& p) { return invocation{{"sim", "create", p.root(), "--force"}, {}}; },
         [](const run_result& r, const folder&, const phone&) {
             EXPECT_EQ(r.status, 0) << r.err;
             // The phone's files did exist and were written again, but with equal content. Only a
             // difference counts as a replacement, which is what separates this row from the one
             // before.
             EXPECT_FALSE(has(r.out, "replaced")) << r.out;
         }},
    };
}

// Standard output that cannot be written: /dev/full, or a pipe whose reader
// has gone (SIGPIPE ignored, as under many CI runners, so that the tool
// sees the failed write).
std::vector<output_case> standard_output_cases()
{
    // The redirection is made by the shell, so the tool inherits a standard output on which writes
    // fail with ENOSPC. The checks therefore look for the tool's message on standard error.
    const run_options full = {"", {}, "exec >/dev/full"};
    run_options closed;
    closed.output_closed = true;
    std::vector<output_case> cases;
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"text", {"status"}}, {"JSON", {"--json", "status"}}, {"help", {"status", "--help"}}};
    for (const auto& [name, words] : commands)
        cases.push_back({"a full standard output fails " + name,
                         [full, words = words](const folder&, const phone& p) {
                             std::vector<std::string> args = {"--root", p.root()};
                             args.insert(args.end(), words.begin(), words.end());
                             return invocation{args, full};
                         },
                         [](const run_result& r, const folder&, const phone&) {
                             EXPECT_EQ(r.status, 1);
                             EXPECT_TRUE(has(r.err, "glintbeacon: cannot write standard output: No space left on device"))
                                 << r.err;
                         }});
    cases.push_back({"a full standard output stops a shell",
                     [full](const folder&, const phone& p) {
                         run_options o = full;
                         // The first line prints and so meets the failure; the second would change
                         // the phone. With this order, the mode file tells whether the shell went
                         // on after the error.
                         o.input = "status\ntorch on --current 50000\n";
                         return invocation{{"--root", p.root(), "shell"}, o};
                     },
                     [](const run_result& r, const folder&, const phone& p) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_TRUE(has(r.err, "line 1: cannot write standard output: No space left on device")) << r.err;
                         // Turning the torch on stores 2 in this file, so a remaining 0 proves
                         // that the second line had no effect.
                         EXPECT_EQ(p.file(CHIP_PATH_MODE), "0") << "no later line ran";
                     }});
    cases.push_back({"a closed standard output fails a command",
                     [closed](const folder&, const phone& p) {
                         return invocation{{"--root", p.root(), "status"}, closed};
                     },
                     [](const run_result& r, const folder&, const phone&) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_TRUE(has(r.err, "cannot write standard output: Broken pipe")) << r.err;
                     }});
    cases.push_back({"a closed standard output stops a shell at once",
                     [closed](const folder&, const phone& p) {
                         run_options o = closed;
                         o.input = "status\ntorch on --current 50000\n";
                         return invocation{{"--root", p.root(), "shell"}, o};
                     },
                     [](const run_result& r, const folder&, const phone& p) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_TRUE(has(r.err, "cannot write standard output: Broken pipe")) << r.err;
                         EXPECT_EQ(p.file(CHIP_PATH_MODE), "0") << "the torch line never ran";
                     }});
    // The largest map there is takes seconds: its workers stop at once.
    cases.push_back({"a closed standard output stops a map's work",
                     [closed](const folder& f, const phone& p) {
                         // With both ends counted, 3001 voltages by 141 temperatures make 423141
                         // points, enough work for the closed output to be noticed while it is
                         // still going on. The CSV goes to a file, so it is not the failing stream
                         // itself.
                         return invocation{{"map", "--config", p.root() + CALCPARAM_CONFIG_PATH, "--v-from", "2000",
                                            "--v-to", "5000", "--v-step", "1", "--t-from", "-40", "--t-to", "100",
                                            "--t-step", "1", "--csv", f / "big.csv"},
                                           closed};
                     },
                     [](const run_result& r, const folder& f, const phone&) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_TRUE(has(r.err, "standard output was closed: the work was stopped")) << r.err;
                         // Stopping early must not leave a partial CSV that could be taken for a
                         // finished map.
                         EXPECT_FALSE(fs::exists(f / "big.csv"));
                     }});
    return cases;
}

// Every case gets a new folder and phone, so no case depends on the order of the table or on what
// an earlier one left. The trace adds the case's name to a failure, which would otherwise point
// only at a line shared by many cases.
void run_cases(const std::vector<output_case>& cases)
{
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.name);
        folder f;
        phone p;
        invocation in = c.setup(f, p);
        run_result r = run(in.args, in.options);
        c.check(r, f, p);
    }
}

} // namespace

TEST(ToolOutput, SimCreateForceReplacesOnlyASimulatedPhone)
{
    // The table is a temporary that lives until run_cases returns, so the closures stay valid
    // while they are called.
    run_cases(create_cases());
}

TEST(ToolOutput, FilesAreWrittenWholeAndNeverThroughALink)
{
    run_cases(file_cases());
}

TEST(ToolOutput, AStandardOutputThatFailsIsAnErrorAndStopsTheWork)
{
    run_cases(standard_output_cases());
}
