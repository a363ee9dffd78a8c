// shell: one process, one phone library, commands line by line.
#include <filesystem>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;

namespace {
bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

TEST(ToolShell, KeepsTheRememberedCurrentsAndEndsAtExit)
{
    phone p;
    run_result r = run({"--root", p.root(), "shell"},
                       {"torch on --current 50000\n# a comment\n\nstatus\nhelp\nexit\ntorch off\n", {}, ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "50.000 mA (50000 uA) remembered in this shell")) << r.out;
    EXPECT_TRUE(has(r.out, "help | exit | quit")) << r.out;
    EXPECT_EQ(p.file(CHIP_PATH_MODE), "2") << "nothing after exit runs";
    EXPECT_FALSE(has(r.out, "> torch on")) << "input lines are not echoed";
    EXPECT_FALSE(has(r.err, "glintbeacon>")) << "no prompt when the input is not a terminal";

    r = run({"--root", p.root(), "shell"}, {"torch off\nquit\n", {}, ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(p.file(CHIP_PATH_MODE), "0");
}

TEST(ToolShell, ErrorsNameTheirLineAndTheStatusIsTheWorst)
{
    phone p;
    run_result r = run({"--root", p.root(), "shell"},
                       {"status\nbogus\ntorch on --current -5\nfault\n", {}, ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "line 2: unknown command 'bogus'")) << r.err;
    EXPECT_TRUE(has(r.err, "line 3: --current")) << r.err;
    EXPECT_TRUE(has(r.out, "fault status")) << "later lines still run: " << r.out;

    r = run({"--root", p.root(), "shell"}, {"status\nflash stop\n", {}, ""});
    EXPECT_EQ(r.status, 0);
    p.write(FLASHLEDCALC_BATTERY_VOLTAGE_PATH, "");
    std::filesystem::remove(p.root() + CHIP_PATH_MODE);
    r = run({"--root", p.root(), "shell"}, {"flash stop\nstatus\n", {}, ""});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "line 1: glintbeacon_flash_stop failed")) << r.err;
}

TEST(ToolShell, PrintsOneJsonObjectPerLine)
{
    phone p;
    run_result r = run({"--root", p.root(), "--json", "shell"}, {"torch on\nnope\nfault\n", {}, ""});
    std::vector<json> objects;
    std::size_t start = 0;
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        objects.push_back(json::parse(r.out.substr(start, nl - start)));
    ASSERT_EQ(objects.size(), 3u) << r.out;
    EXPECT_EQ(objects[0]["command"], "torch");
    EXPECT_EQ(objects[0]["input_line"], 1);
    EXPECT_EQ(objects[1]["ok"], false);
    EXPECT_EQ(objects[1]["status"], 2);
    EXPECT_EQ(objects[2]["command"], "fault");
    EXPECT_EQ(r.err, "") << "in JSON mode errors are in the objects";
}

TEST(ToolShell, RefusesAnotherRootOrShell)
{
    phone p;
    run_result r = run({"--root", p.root(), "shell"}, {"--root /elsewhere status\nshell\n", {}, ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "line 1: the shell's phone is fixed")) << r.err;
    EXPECT_TRUE(has(r.err, "line 2: a shell does not start another shell")) << r.err;
}

TEST(ToolShell, PromptsOnlyOnATerminal)
{
    if (std::string(GB_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the tool runs under an emulator here";
    phone p;
    terminal t = start_on_terminal({"--root", p.root(), "shell"});
    type(t, "fault\nexit\n");
    int status = finish_terminal(t);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << t.seen;
    EXPECT_TRUE(has(t.seen, "glintbeacon> ")) << t.seen;
    EXPECT_TRUE(has(t.seen, "fault status")) << t.seen;
}

TEST(ToolShell, CtrlCAtATerminalStopsTheCommandNotTheShell)
{
    if (std::string(GB_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the tool runs under an emulator here";
    phone p;
    folder tmp;
    terminal t = start_on_terminal({"--root", p.root(), "shell"}, {"TMPDIR=" + tmp.path});
    read_terminal_until(t, "glintbeacon> ");
    type(t, "torch on --current 50000\n");
    read_terminal_until(t, "torch current");
    type(t, "\x03"); // at the prompt: a new prompt
    // The largest map there is: it shows its progress after a second.
    type(t, "map --config " + p.root() + CALCPARAM_CONFIG_PATH +
                " --v-from 2000 --v-to 5000 --v-step 1 --t-from -40 --t-to 100 --t-step 1 --csv " + (tmp / "big.csv") +
                "\n");
    read_terminal_until(t, "map: ");
    type(t, "\x03");
    read_terminal_until(t, "interrupted");
    type(t, "status\n");
    read_terminal_until(t, "flash current");
    type(t, "exit\n");
    int status = finish_terminal(t);
    EXPECT_TRUE(has(t.seen, "line 2: interrupted")) << t.seen;
    EXPECT_TRUE(has(t.seen, "50.000 mA (50000 uA) remembered in this shell")) << "the phone session lives on: " << t.seen;
    EXPECT_TRUE(WIFEXITED(status)) << "the shell ended at exit, not by the signal";
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path))
        if (e.path().filename() != "big.csv")
            left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}
