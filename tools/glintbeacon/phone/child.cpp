/*
 * Runs a function on a freshly loaded library in a forked process and brings its JSON result back
 * through a pipe. child_start forks and returns at once with the pid and the pipe's read end;
 * child_finish reads to the end, reaps the process and tells a result from a failure. A successful
 * start must be followed by one finish, which releases both. Failures inside the child travel as
 * an object with a child_error key.
 */
#include "phone/child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "phone/scratch.h"

namespace {

[[noreturn]] void run_child(int out, const std::string& root, const child_body& body)
{
    scratch_disown();
    std::string error;
    json result;
    const library* lib = library_load(root, &error);
    if (lib == nullptr) {
        result = {{"child_error", error}};
    } else {
        try {
            result = body(*lib);
        } catch (const std::exception& e) {
            result = {{"child_error", std::string("the child failed: ") + e.what()}};
        }
    }
    // Text that is not valid UTF-8 would make dump throw; the replace handler substitutes those
    // bytes so that the result still gets through.
    bool ok = file_write_all(out, result.dump(-1, ' ', false, json::error_handler_t::replace));
    // _exit skips the exit handlers and stream flushing inherited from the parent, which would
    // otherwise run a second time here.
    _exit(ok ? 0 : 1);
}

} // namespace

bool child_start(const std::string& root, const child_body& body, child* c, std::string* error)
{
    // A fork copies the parent's memory, so a library already loaded here would arrive in the
    // child with its state.
    if (library_loaded()) {
        *error = "internal error: a fresh library was asked for in a process that has loaded it";
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    // Flushed before the fork so that the child does not inherit pending text and print it again.
    std::cout.flush();
    std::cerr.flush();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start a child process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // A child ends with the tool, even when the tool is killed outright.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        run_child(fds[1], root, body);
    }
    // The parent must drop its write end, or the read in child_finish would not see the end of the
    // data. Doing it now also keeps children forked later from inheriting it.
    close(fds[1]);
    scratch_track_child(pid);
    c->pid = pid;
    c->fd = fds[0];
    return true;
}

bool child_finish(child& c, json* result, std::string* error)
{
    std::string text;
    char buf[65536];
    // The pipe is drained before waitpid: a child with more to write than the pipe holds blocks
    // until someone reads, so waiting first could hang both.
    for (;;) {
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(c.fd);
    c.fd = -1;
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    scratch_forget_child(c.pid);
    c.pid = -1;
    // The exit status is judged before the text, because a child that died midway may have left
    // part of its JSON.
    if (WIFSIGNALED(status)) {
        *error = std::string("the child process was ended by signal ") + strsignal(WTERMSIG(status));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the child process could not pass its result back";
        return false;
    }
    // With exceptions turned off, malformed or empty text gives a discarded value, which is
    // checked next.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        *error = "the child process passed back no result";
        return false;
    }
    if (parsed.is_object() && parsed.contains("child_error")) {
        *error = parsed["child_error"].get<std::string>();
        return false;
    }
    *result = std::move(parsed);
    return true;
}

bool child_run(const std::string& root, const child_body& body, json* result, std::string* error)
{
    child c;
    return child_start(root, body, &c, error) && child_finish(c, result, error);
}

json child_log_json(const std::vector<log_line>& lines)
{
    json out = json::array();
    for (const log_line& l : lines)
        out.push_back({{"priority", l.priority}, {"text", l.text}});
    return out;
}

std::vector<log_line> child_log_lines(const json& j)
{
    std::vector<log_line> out;
    for (const json& l : j)
        out.push_back({l.at("priority").get<int>(), l.at("text").get<std::string>()});
    return out;
}
