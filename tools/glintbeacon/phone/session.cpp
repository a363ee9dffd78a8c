#include "phone/session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "base/output.h"
#include "phone/scratch.h"

namespace {

// The session: a child that runs phone lines on its library.
struct phone_session {
    pid_t pid = -1;
    FILE* to = nullptr;   // lines, one JSON request each
    FILE* from = nullptr; // statuses, one line each
};

phone_session the_session;

[[noreturn]] void serve(const session_runner& runner, FILE* in, FILE* out)
{
    char* text = nullptr;
    std::size_t cap = 0;
    while (getline(&text, &cap, in) > 0) {
        json request = json::parse(text, nullptr, false);
        int status = 1;
        if (!request.is_discarded()) {
            session_line line;
            line.words = request["words"].get<std::vector<std::string>>();
            line.input_line = request.value("line", 0L);
            line.json = request.value("json", false);
            line.verbose = request.value("verbose", false);
            status = runner(line);
        }
        std::cout.flush();
        std::cerr.flush();
        // The line's status, and whether standard output failed.
        std::fprintf(out, "%d %d\n", status, output_error());
        std::fflush(out);
    }
    _exit(0);
}

bool start_session(const session_runner& runner, std::string* error)
{
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::cout.flush();
    std::cerr.flush();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start the phone session: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Ends with the shell, however the shell ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        scratch_disown();
        // Ctrl-C at the terminal is for the command that runs, not for the
        // library and the currents it remembers.
        signal(SIGINT, SIG_IGN);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        close(down[1]);
        close(up[0]);
        serve(runner, fdopen(down[0], "r"), fdopen(up[1], "w"));
    }
    close(down[0]);
    close(up[1]);
    // Not one of the children an interrupt stops: it ends with the shell.
    the_session = {pid, fdopen(down[1], "w"), fdopen(up[0], "r")};
    return true;
}

} // namespace

bool phone_session_run(const session_runner& runner, const session_line& line, int* status, std::string* error)
{
    error->clear();
    int output = 0;
    if (the_session.pid < 0 && !start_session(runner, error))
        return false;
    json request = {{"words", line.words}, {"line", line.input_line}, {"json", line.json}, {"verbose", line.verbose}};
    std::cout.flush();
    std::cerr.flush();
    std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (std::fputs(text.c_str(), the_session.to) >= 0 && std::fflush(the_session.to) == 0) {
        for (;;) {
            errno = 0;
            if (std::fscanf(the_session.from, "%d %d", status, &output) == 2) {
                output_failed(output);
                return true;
            }
            // Ctrl-C while the session works: it ignores it and goes on.
            if (errno != EINTR)
                break;
            std::clearerr(the_session.from);
        }
    }
    // The session is gone (it crashed or was killed).
    phone_session_end();
    return false;
}

void phone_session_end()
{
    if (the_session.pid < 0)
        return;
    std::fclose(the_session.to);
    std::fclose(the_session.from);
    int status = 0;
    while (waitpid(the_session.pid, &status, 0) < 0 && errno == EINTR) {
    }
    the_session = {};
}
