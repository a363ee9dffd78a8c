#include "commands/shell.h"

#include <algorithm>
#include <cerrno>
#include <iostream>

#include <unistd.h>

#include "base/output.h"
#include "phone/scratch.h"
#include "phone/session.h"

namespace {

session* the_shell = nullptr;
const shell_setup* the_setup = nullptr;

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
    mark_failed(r, why, EXIT_USAGE);
    output_options o;
    o.json = json;
    o.input_line = line;
    if (the_shell != nullptr && !the_shell->root.empty())
        o.root = the_shell->root;
    print_report(r, o);
}

} // namespace

bool shell_split_words(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    return split_words(line, words, error);
}

int shell_phone_line(const std::vector<std::string>& words, const line_context& ctx)
{
    if (the_shell == nullptr || the_setup == nullptr) {
        usage_error(ctx.input_line, "no shell", ctx.json);
        return EXIT_FAILED;
    }
    session_runner runner = [shell = the_shell, setup = the_setup](const session_line& line) {
        line_context in_session;
        in_session.kind = line_kind::phone_line;
        in_session.input_line = line.input_line;
        in_session.json = line.json;
        in_session.verbose = line.verbose;
        return setup->run_line(line.words, *shell, in_session);
    };
    int status = EXIT_FAILED;
    std::string error;
    if (phone_session_run(runner, {words, ctx.input_line, ctx.json, ctx.verbose}, &status, &error))
        return status;
    if (!error.empty()) {
        usage_error(ctx.input_line, error, ctx.json);
        return EXIT_FAILED;
    }
    report r;
    mark_failed(r, "the phone session ended unexpectedly; the currents it remembered are lost");
    output_options o;
    o.json = ctx.json;
    o.input_line = ctx.input_line;
    print_report(r, o);
    return EXIT_FAILED;
}

namespace {

// help: the shell's own help, from the command table.
void print_help(const session& s, bool json, long number, const shell_setup& setup)
{
    report r;
    r.command = "help";
    r.values["topic"] = "shell";
    r.values["help"] = setup.help;
    std::string text = setup.help;
    text.pop_back(); // the report ends each line itself
    r.lines.push_back(text);
    output_options o;
    o.json = json;
    o.input_line = number;
    o.root = s.root.empty() ? std::nullopt : std::optional<std::string>(s.root);
    print_report(r, o);
}

// Runs one line of input; its status, or -1 at exit or quit.
int run_input_line(session& s, const std::string& line, long number, bool json, bool verbose,
                   const shell_setup& setup)
{
    std::vector<std::string> words;
    std::string error;
    if (!split_words(line, &words, &error)) {
        usage_error(number, error, json);
        return EXIT_USAGE;
    }
    if (words.empty() || words[0][0] == '#')
        return EXIT_OK;
    if (words[0] == "exit" || words[0] == "quit")
        return -1;
    if (words[0] == "help") {
        print_help(s, json, number, setup);
        return EXIT_OK;
    }
    if (words[0] == "shell" || std::find(words.begin(), words.end(), "--root") != words.end()) {
        usage_error(number, words[0] == "shell" ? "a shell does not start another shell"
                                               : "the shell's phone is fixed: give --root before shell",
                    json, words[0] == "shell" ? "shell" : "");
        return EXIT_USAGE;
    }
    line_context ctx;
    ctx.kind = line_kind::shell_line;
    ctx.input_line = number;
    ctx.json = json;
    ctx.verbose = verbose;
    return setup.run_line(words, s, ctx);
}

// What the terminal gave beyond the last line taken.
std::string terminal_pending;

// The next line at a terminal, read from its descriptor so that the wait
// for it ends at a Ctrl-C; false at its end. Ctrl-C at the prompt gives a
// fresh prompt, as a shell does, and so does one that came while no
// command ran (one finishing, the prompt not yet shown): it is taken
// here and never stops the next command.
bool read_terminal_line(std::string* line)
{
    scratch_take_interrupt();
    std::cerr << "glintbeacon> " << std::flush;
    for (;;) {
        std::size_t nl = terminal_pending.find('\n');
        if (nl != std::string::npos) {
            *line = terminal_pending.substr(0, nl);
            terminal_pending.erase(0, nl + 1);
            return true;
        }
        if (!scratch_wait_input(STDIN_FILENO)) {
            terminal_pending.clear(); // the terminal discards what was typed, too
            std::cerr << "\nglintbeacon> " << std::flush;
            continue;
        }
        char buf[4096];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue; // the next wait takes the interrupt
        if (n <= 0) {
            if (terminal_pending.empty())
                return false;
            *line = terminal_pending;
            terminal_pending.clear();
            return true;
        }
        terminal_pending.append(buf, static_cast<std::size_t>(n));
    }
}

// The next line of input; false at its end.
bool read_input_line(bool prompt, std::string* line)
{
    if (prompt)
        return read_terminal_line(line);
    return static_cast<bool>(std::getline(std::cin, *line));
}

} // namespace

int run_shell(session& s, bool json, bool verbose, const shell_setup& setup)
{
    the_shell = &s;
    the_setup = &setup;
    s.in_shell = true;
    bool prompt = isatty(STDIN_FILENO) != 0;
    scratch_interactive(prompt);
    int worst = EXIT_OK;
    long number = 0;
    std::string line;
    while (read_input_line(prompt, &line)) {
        // Once standard output cannot be written, no further line runs: a
        // script's later lines may drive the phone.
        if (output_reader_gone()) {
            worst = output_checked(worst, "line " + std::to_string(number + 1) + ": ");
            break;
        }
        int status = run_input_line(s, line, ++number, json, verbose, setup);
        if (status < 0)
            break;
        worst = std::max(worst, status);
        if (!output_failure().empty()) {
            worst = output_checked(worst, "line " + std::to_string(number) + ": ");
            break;
        }
    }
    if (prompt)
        std::cerr << "\n";
    phone_session_end();
    scratch_interactive(false);
    the_shell = nullptr;
    the_setup = nullptr;
    return worst;
}
