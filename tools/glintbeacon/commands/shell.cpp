#include "commands/shell.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "phone/scratch.h"

namespace {

const char* const SHELL_HELP =
    "Commands, one per line (a line starting with # is a comment):\n"
    "  status | avail flash|torch --duration MS [--redeye] | torch on|off [--current UA]\n"
    "  video-torch on|off | flash fire --current UA --duration MS [--sync] | flash stop\n"
    "  shot [--duration MS] [--redeye] [--sync] | force-off on|off|status | fault\n"
    "  sim set ... | sim show | check-config FILE | map --config FILE ... | margin --config FILE ...\n"
    "  help | exit | quit\n"
    "Each command takes --help. Words may be quoted with ' or \".\n";

// The phone session: a child that runs phone commands on its library.
struct phone_session {
    pid_t pid = -1;
    FILE* to = nullptr;   // commands, one JSON line each
    FILE* from = nullptr; // statuses, one line each
};

phone_session the_session;
session* the_shell = nullptr;

[[noreturn]] void serve(session& s, FILE* in, FILE* out)
{
    char* line = nullptr;
    std::size_t cap = 0;
    while (getline(&line, &cap, in) > 0) {
        json request = json::parse(line, nullptr, false);
        int status = EXIT_FAILED;
        if (!request.is_discarded()) {
            line_context ctx;
            ctx.kind = line_kind::phone_line;
            ctx.input_line = request.value("line", 0L);
            ctx.json = request.value("json", false);
            ctx.verbose = request.value("verbose", false);
            status = run_line(request["words"].get<std::vector<std::string>>(), s, ctx);
        }
        std::cout.flush();
        std::cerr.flush();
        std::fprintf(out, "%d\n", status);
        std::fflush(out);
    }
    _exit(0);
}

bool start_session(session& s, std::string* error)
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
        serve(s, fdopen(down[0], "r"), fdopen(up[1], "w"));
    }
    close(down[0]);
    close(up[1]);
    // Not one of the children an interrupt stops: it ends with the shell.
    the_session = {pid, fdopen(down[1], "w"), fdopen(up[0], "r")};
    return true;
}

void end_session()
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

// The words of a line: blanks separate them; '...' and "..." quote, and a
// backslash takes the next character as it is.
bool split_words(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    std::string cur;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size())
                cur += line[++i];
            else
                cur += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            cur += line[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word)
                words->push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (quote != 0) {
        *error = std::string("a quote (") + quote + ") is not closed";
        return false;
    }
    if (in_word)
        words->push_back(cur);
    return true;
}

void usage_error(long line, const std::string& why, bool json, const std::string& command = "")
{
    report r;
    r.command = command;
    fail(r, why, EXIT_USAGE);
    output_options o;
    o.json = json;
    o.input_line = line;
    if (the_shell != nullptr && !the_shell->root.empty())
        o.root = the_shell->root;
    print_report(r, o);
}

} // namespace

int shell_phone_line(const std::vector<std::string>& words, const line_context& ctx)
{
    std::string error;
    if (the_session.pid < 0 && (the_shell == nullptr || !start_session(*the_shell, &error))) {
        usage_error(ctx.input_line, error.empty() ? "no shell" : error, ctx.json);
        return EXIT_FAILED;
    }
    json request = {{"words", words}, {"line", ctx.input_line}, {"json", ctx.json}, {"verbose", ctx.verbose}};
    std::cout.flush();
    std::cerr.flush();
    std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int status = -1;
    if (std::fputs(text.c_str(), the_session.to) >= 0 && std::fflush(the_session.to) == 0) {
        for (;;) {
            errno = 0;
            if (std::fscanf(the_session.from, "%d", &status) == 1)
                return status;
            // Ctrl-C while the session works: it ignores it and goes on.
            if (errno != EINTR)
                break;
            std::clearerr(the_session.from);
        }
    }
    // The session is gone (it crashed or was killed): the next line starts
    // a new one, with nothing remembered.
    end_session();
    report r;
    fail(r, "the phone session ended unexpectedly; the currents it remembered are lost");
    output_options o;
    o.json = ctx.json;
    o.input_line = ctx.input_line;
    print_report(r, o);
    return EXIT_FAILED;
}

int run_shell(session& s, bool json, bool verbose)
{
    the_shell = &s;
    s.in_shell = true;
    bool prompt = isatty(STDIN_FILENO) != 0;
    scratch_interactive(prompt);
    int worst = EXIT_OK;
    long number = 0;
    std::string line;
    for (;;) {
        if (prompt)
            std::cerr << "glintbeacon> " << std::flush;
        if (!std::getline(std::cin, line)) {
            // Ctrl-C at the prompt: a fresh prompt, as a shell gives.
            if (prompt && scratch_take_interrupt()) {
                std::cin.clear();
                std::clearerr(stdin);
                std::cerr << "\n";
                continue;
            }
            break;
        }
        ++number;
        std::vector<std::string> words;
        std::string error;
        if (!split_words(line, &words, &error)) {
            usage_error(number, error, json);
            worst = std::max(worst, EXIT_USAGE);
            continue;
        }
        if (words.empty() || words[0][0] == '#')
            continue;
        if (words[0] == "exit" || words[0] == "quit")
            break;
        if (words[0] == "help") {
            report r;
            r.command = "help";
            r.values["topic"] = "shell";
            r.values["help"] = SHELL_HELP;
            std::string text = SHELL_HELP;
            text.pop_back(); // the report ends each line itself
            r.lines.push_back(text);
            output_options o;
            o.json = json;
            o.input_line = number;
            o.root = s.root.empty() ? std::nullopt : std::optional<std::string>(s.root);
            print_report(r, o);
            continue;
        }
        if (words[0] == "shell" || std::find(words.begin(), words.end(), "--root") != words.end()) {
            usage_error(number, words[0] == "shell" ? "a shell does not start another shell"
                                                   : "the shell's phone is fixed: give --root before shell",
                        json, words[0] == "shell" ? "shell" : "");
            worst = std::max(worst, EXIT_USAGE);
            continue;
        }
        line_context ctx;
        ctx.kind = line_kind::shell_line;
        ctx.input_line = number;
        ctx.json = json;
        ctx.verbose = verbose;
        worst = std::max(worst, run_line(words, s, ctx));
    }
    if (prompt)
        std::cerr << "\n";
    end_session();
    scratch_interactive(false);
    the_shell = nullptr;
    return worst;
}
