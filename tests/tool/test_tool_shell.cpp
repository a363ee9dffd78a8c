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

// Reads a terminal until its text holds `part` or the tool closes it.
std::string read_until(int master, const std::string& part, std::string& seen)
{
    char buf[4096];
    while (seen.find(part) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen;
}

TEST(ToolShell, CtrlCAtATerminalStopsTheCommandNotTheShell)
{
    if (std::string(GB_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the tool runs under an emulator here";
    phone p;
    folder tmp;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("TMPDIR", tmp.path.c_str(), 1);
        const std::string root = p.root();
        execl(GB_TOOL_PATH, GB_TOOL_PATH, "--root", root.c_str(), "shell", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto say = [&](const std::string& text) {
        ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    std::string seen;
    read_until(master, "glintbeacon> ", seen);
    say("torch on --current 50000\n");
    read_until(master, "torch current", seen);
    say("\x03"); // at the prompt: a new prompt
    // The largest map there is: it shows its progress after a second.
    say("map --config " + p.root() + CALCPARAM_CONFIG_PATH +
        " --v-from 2000 --v-to 5000 --v-step 1 --t-from -40 --t-to 100 --t-step 1 --csv " + (tmp / "big.csv") + "\n");
    read_until(master, "map: ", seen);
    say("\x03");
    read_until(master, "interrupted", seen);
    say("status\n");
    read_until(master, "flash current", seen);
    say("exit\n");
    read_until(master, "\x04never", seen); // to the end
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(has(seen, "line 2: interrupted")) << seen;
    EXPECT_TRUE(has(seen, "50.000 mA (50000 uA) set in this shell")) << "the phone session lives on: " << seen;
    EXPECT_TRUE(WIFEXITED(status)) << "the shell ended at exit, not by the signal";
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path))
        if (e.path().filename() != "big.csv")
            left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}
