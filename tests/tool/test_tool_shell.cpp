// shell: one process, one phone library, commands line by line.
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
    EXPECT_TRUE(has(r.out, "50.000 mA (50000 uA) set in this shell")) << r.out;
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
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string root = p.root();
        execl(GB_TOOL_PATH, GB_TOOL_PATH, "--root", root.c_str(), "shell", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string input = "fault\nexit\n";
    ASSERT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::string seen;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break; // the tool has ended and closed the terminal
        seen.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_TRUE(has(seen, "glintbeacon> ")) << seen;
    EXPECT_TRUE(has(seen, "fault status")) << seen;
}
