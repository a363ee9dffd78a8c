// shell: one process, one phone library, commands line by line.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;

namespace {
// Types text at the terminal, then waits for each part in turn, each after
// the one before and after everything seen until now.
void type_then(terminal& t, const std::string& text, std::initializer_list<std::string> parts)
{
    std::size_t from = t.seen.size();
    type(t, text);
    for (const std::string& part : parts) {
        read_terminal_until(t, part, from);
        std::size_t at = t.seen.find(part, from);
        if (at == std::string::npos)
            return;
        from = at + part.size();
    }
}
// The one child process of parent, or -1.
pid_t only_child(pid_t parent)
{
    pid_t found = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "PID (COMMAND) STATE PPID ...": the command may hold blanks, not ')'.
        std::string stat = read_file(e.path().string() + "/stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
            if (found != -1)
                return -1;
            found = static_cast<pid_t>(std::stol(name));
        }
    }
    return found;
}

// Waits until the process has stopped (a process that is not its parent
// learns it only by asking /proc again); false after a minute.
bool wait_until_stopped(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        std::string stat = read_file(path);
        std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't'))
            return true;
        sched_yield();
    }
    return false;
}

// Every pipe the process holds, opened again here to be watched.
std::vector<int> pipes_of(pid_t pid)
{
    std::vector<int> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().rfind("pipe:", 0) != 0)
            continue;
        int fd = open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            out.push_back(fd);
    }
    return out;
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
    type_then(t, "torch on --current 50000\n", {"torch current", "glintbeacon> "});
    type_then(t, "\x03", {"glintbeacon> "}); // at the prompt: a fresh prompt
    // The largest map there is: it shows its progress after a second.
    type_then(t,
              "map --config " + p.root() + CALCPARAM_CONFIG_PATH +
                  " --v-from 2000 --v-to 5000 --v-step 1 --t-from -40 --t-to 100 --t-step 1 --csv " + (tmp / "big.csv") +
                  "\n",
              {"map: "});
    type_then(t, "\x03", {"interrupted", "glintbeacon> "});
    type_then(t, "status\n", {"flash current", "glintbeacon> "});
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

// A Ctrl-C that comes while no command can be stopped (here while the
// shell waits for a phone line, its phone session held stopped by the test)
// belongs to the prompt: the next command runs whole.
TEST(ToolShell, CtrlCBetweenCommandsNeverReachesTheNextCommand)
{
    if (std::string(GB_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the tool runs under an emulator here";
    phone p;
    folder tmp;
    terminal t = start_on_terminal({"--root", p.root(), "shell"}, {"TMPDIR=" + tmp.path});
    read_terminal_until(t, "glintbeacon> ");
    type_then(t, "fault\n", {"fault status", "glintbeacon> "});
    pid_t session = only_child(t.pid);
    ASSERT_GT(session, 0) << "the phone session is the shell's only child";
    std::vector<int> pipes = pipes_of(session);
    ASSERT_FALSE(pipes.empty());
    ASSERT_EQ(kill(session, SIGSTOP), 0);
    // Stopped before the line comes, so that the line stays in its pipe.
    ASSERT_TRUE(wait_until_stopped(session));
    type(t, "fault\n");
    // The line reaches the session's pipe: the shell has taken it and waits
    // for its end, reading no input.
    std::vector<pollfd> fds;
    for (int fd : pipes)
        fds.push_back({fd, POLLIN, 0});
    ASSERT_GT(poll(fds.data(), fds.size(), 60000), 0) << "the shell never handed the line on";
    type_then(t, "\x03", {"^C"}); // echoed once the terminal has sent the interrupt
    ASSERT_EQ(kill(session, SIGCONT), 0);
    for (int fd : pipes)
        close(fd);
    type_then(t, "", {"fault status", "glintbeacon> "});
    type_then(t, "check-config " + p.root() + CALCPARAM_CONFIG_PATH + "\n", {"0 errors", "glintbeacon> "});
    type(t, "exit\n");
    int status = finish_terminal(t);
    EXPECT_FALSE(has(t.seen, "interrupted")) << t.seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << t.seen;
}
