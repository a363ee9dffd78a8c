#include "cli/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/output.h"
#include "base/words.h"
#include "cli/command_table.h"
#include "phone/lock.h"
#include "phone/scratch.h"

namespace {

struct parsed_line {
    bool json = false;
    bool verbose = false;
    bool version = false;
    std::string root;
};

// The command the words chose, once parsed.
struct chosen {
    const command_row* row = nullptr;
    CLI::App* cmd = nullptr;
    command_run run;
};

// A subcommand of parent. The tool's own options (--json, -v, --root) may
// also follow the command.
CLI::App* add_subcommand(CLI::App& parent, const std::string& name, const std::string& help)
{
    CLI::App* cmd = parent.add_subcommand(name, help);
    cmd->fallthrough(true);
    return cmd;
}

// The subcommand a row's path names under app, made with its parents'.
CLI::App* subcommand_of(CLI::App& app, const command_row& row)
{
    std::string path = row.path;
    CLI::App* at = &app;
    for (std::size_t space; (space = path.find(' ')) != std::string::npos; path = path.substr(space + 1))
        at = at->get_subcommand(path.substr(0, space));
    return add_subcommand(*at, path, row.help);
}

// Every command of the table (the shell only on the tool's own command
// line); the one the words choose is noted in c.
void add_commands(CLI::App& app, const line_context& ctx, chosen& c)
{
    for (std::size_t i = 0; i < COMMAND_TABLE_SIZE; ++i) {
        const command_row& row = COMMAND_TABLE[i];
        if (row.where == runs::shell && ctx.kind != line_kind::top)
            continue;
        CLI::App* cmd = subcommand_of(app, row);
        if (row.define == nullptr && row.where != runs::shell) {
            cmd->require_subcommand(1);
            continue;
        }
        command_run run = row.define != nullptr ? row.define(*cmd) : command_run();
        const command_row* chosen_row = &row;
        cmd->callback([&c, chosen_row, cmd, run] { c = {chosen_row, cmd, run}; });
    }
}

// The global options.
void add_options(CLI::App& app, const line_context& ctx, parsed_line& p)
{
    // The built-in help of every subcommand shows its options' defaults.
    app.option_defaults()->always_capture_default();
    app.footer(EXIT_STATUS_TEXT);
    app.get_formatter()->column_width(36);
    app.require_subcommand(ctx.kind == line_kind::top ? 0 : 1, 1);
    app.add_flag("--json", p.json, "Print one JSON object per command (see docs/json.md)");
    app.add_flag("-v,--verbose", p.verbose, "Show every log line of the library");
    if (ctx.kind != line_kind::top)
        return;
    const char* env = std::getenv("GLINTBEACON_ROOT");
    p.root = env != nullptr ? env : "";
    app.add_option("--root", p.root, "The simulated phone's folder (default: $GLINTBEACON_ROOT; none: the device)")
        ->type_name("DIR")
        ->check([](const std::string& dir) {
            // An empty folder name would silently mean the device's own files.
            return dir.empty() ? std::string("an empty folder name: leave --root out to drive the device's own "
                                             "files")
                               : std::string();
        });
    app.add_flag("--version", p.version, "Print the tool's and the library's version");
}

// The command path the words name, as far as they name one: for a usage
// error's report.
std::string path_of(CLI::App& app, const std::vector<std::string>& words)
{
    CLI::App* at = &app;
    std::string path;
    for (const std::string& w : words) {
        CLI::App* sub = nullptr;
        for (CLI::App* c : at->get_subcommands([](CLI::App*) { return true; }))
            if (c->get_name() == w)
                sub = c;
        if (sub == nullptr)
            continue;
        path += (path.empty() ? "" : " ") + w;
        at = sub;
    }
    return path;
}

// The option of at, or of a command above it (their options may follow a
// subcommand), that a word names: "--duration", "-v".
const CLI::Option* option_named(CLI::App* at, const std::string& name)
{
    for (CLI::App* app = at; app != nullptr; app = app->get_parent())
        for (const CLI::Option* o : app->get_options()) {
            for (const std::string& l : o->get_lnames())
                if (name == "--" + l)
                    return o;
            for (const std::string& sn : o->get_snames())
                if (name == "-" + sn)
                    return o;
        }
    return nullptr;
}

// Every option a word could have meant at this point.
std::vector<std::string> option_names(CLI::App* at)
{
    std::vector<std::string> names;
    for (CLI::App* app = at; app != nullptr; app = app->get_parent())
        for (const CLI::Option* o : app->get_options())
            for (const std::string& l : o->get_lnames())
                names.push_back("--" + l);
    return names;
}

std::vector<std::string> subcommand_names(CLI::App* at)
{
    std::vector<std::string> names;
    for (CLI::App* c : at->get_subcommands([](CLI::App*) { return true; }))
        names.push_back(c->get_name());
    return names;
}

CLI::App* subcommand_named(CLI::App* at, const std::string& name)
{
    for (CLI::App* c : at->get_subcommands([](CLI::App*) { return true; }))
        if (c->get_name() == name)
            return c;
    return nullptr;
}

std::string did_you_mean(const std::string& word, const std::vector<std::string>& known)
{
    std::vector<std::string> near = nearest_words(word, known);
    return near.empty() ? "" : " (did you mean " + words_or(near) + "?)";
}

// A word that is a number, not an option: "-5".
bool negative_number(const std::string& w)
{
    return w.size() > 1 && w[0] == '-' && w.find_first_not_of("0123456789", 1) == std::string::npos;
}

// The first word of a command line that names nothing where it stands (an
// unknown command, subcommand or option, a word beyond a command's
// positionals), said with "did you mean" for what is near it, and the
// command whose --help helps; nothing when every word names something
// (the parser's own error then says what is wrong).
struct wrong_word {
    std::string why;
    std::string command;
};

std::optional<wrong_word> first_wrong_word(CLI::App& app, const std::vector<std::string>& words)
{
    CLI::App* at = &app;
    std::string path;
    std::size_t positionals_used = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--")
            return std::nullopt;
        if (w.size() > 1 && w[0] == '-' && !negative_number(w)) {
            bool is_long = w.rfind("--", 0) == 0;
            std::string name = is_long ? w.substr(0, w.find('=')) : w.substr(0, 2);
            const CLI::Option* o = option_named(at, name);
            if (o == nullptr)
                return wrong_word{"unknown option '" + name + "'" + (path.empty() ? "" : " for " + path) +
                                      did_you_mean(name, option_names(at)),
                                  path};
            bool value_inline = is_long ? name.size() < w.size() : w.size() > 2;
            if (o->get_expected_max() > 0 && !value_inline)
                ++i; // its value, whatever it looks like
            continue;
        }
        if (CLI::App* sub = subcommand_named(at, w); sub != nullptr) {
            at = sub;
            path += (path.empty() ? "" : " ") + w;
            positionals_used = 0;
            continue;
        }
        std::size_t positionals = at->get_options([](const CLI::Option* o) { return o->get_positional(); }).size();
        if (positionals_used < positionals) {
            ++positionals_used;
            continue;
        }
        std::vector<std::string> subs = subcommand_names(at);
        if (!subs.empty())
            return wrong_word{(path.empty() ? "unknown command '" + w + "'"
                                            : "unknown subcommand '" + w + "' of " + path + " (its subcommands: " +
                                                  words_or(subs) + ")") +
                                  did_you_mean(w, subs),
                              path};
        return wrong_word{"unexpected word '" + w + "': " + path + " takes " +
                              (positionals == 0 ? "no words but its options" : "no further words"),
                          path};
    }
    // A group named without its subcommand.
    std::vector<std::string> subs = subcommand_names(at);
    if (at != &app && at->get_require_subcommand_min() > 0 && !subs.empty())
        return wrong_word{path + " needs a subcommand: " + words_or(subs), path};
    return std::nullopt;
}

bool json_asked(const parsed_line& p, const std::vector<std::string>& words)
{
    return p.json || std::find(words.begin(), words.end(), "--json") != words.end();
}

// --help: the help of the deepest command named.
int print_help(CLI::App& app, const parsed_line& p, const std::vector<std::string>& words, output_options& out)
{
    CLI::App* at = &app;
    for (CLI::App* sub = at; sub != nullptr;) {
        at = sub;
        sub = nullptr;
        for (CLI::App* c : at->get_subcommands())
            sub = c;
    }
    std::string help = at->help();
    if (!json_asked(p, words)) {
        output_write(help);
        return EXIT_OK;
    }
    report r;
    r.command = "help";
    r.values["topic"] = path_of(app, words);
    r.values["help"] = help;
    out.json = true;
    print_report(r, out);
    return EXIT_OK;
}

// Why the words are not a command line, with where to find its help.
std::string usage_reason(CLI::App& app, const CLI::ParseError& e, const std::vector<std::string>& words,
                         const std::string& command)
{
    std::string why = e.what();
    std::string help_of = command;
    // The word that is wrong, named, rather than what the parser made of it.
    if (std::optional<wrong_word> wrong = first_wrong_word(app, words)) {
        why = wrong->why;
        help_of = wrong->command;
    }
    return why + " (see: glintbeacon " + (help_of.empty() ? "" : help_of + " ") + "--help)";
}

int print_usage_error(CLI::App& app, const CLI::ParseError& e, const parsed_line& p,
                      const std::vector<std::string>& words, const session& s, output_options& out)
{
    report r;
    r.command = path_of(app, words);
    mark_failed(r, usage_reason(app, e, words, r.command), EXIT_USAGE);
    out.json = json_asked(p, words);
    out.root = s.root.empty() ? std::nullopt : std::optional<std::string>(s.root);
    print_report(r, out);
    return EXIT_USAGE;
}

// The tool's own version, and the library's as the library's header states it.
int print_version(const output_options& out)
{
    report r;
    r.command = "version";
    r.values["tool_version"] = GLINTBEACON_VERSION;
    r.values["library_version"] = GLINTBEACON_LIBRARY_VERSION;
    r.values["library_file"] = library_file();
    r.lines.push_back(std::string("glintbeacon ") + GLINTBEACON_VERSION + ", for libglintbeacon " +
                      GLINTBEACON_LIBRARY_VERSION + " (" + library_file() + ")");
    print_report(r, out);
    return EXIT_OK;
}

// No command on the tool's own command line: its help.
int print_no_command(CLI::App& app, const output_options& out)
{
    if (!out.json) {
        output_write(app.help());
        return EXIT_USAGE;
    }
    report r;
    mark_failed(r, "a command is needed (see: glintbeacon --help)", EXIT_USAGE);
    r.values["help"] = app.help();
    print_report(r, out);
    return EXIT_USAGE;
}

// Runs the chosen command in this process and prints its report.
int run_here(const chosen& c, const session& s, const output_options& out)
{
    report r;
    r.command = c.row->path;
    r.as_json = out.json;
    r.verbose = out.verbose;
    // A command that writes the phone holds it while it runs: a shell's
    // line takes the lock for itself alone, so an idle shell keeps no one
    // waiting and its phone session and its own process never wait on
    // each other.
    phone_lock_held held;
    std::string not_held = c.row->holds_phone ? phone_lock(s.root, &held) : std::string();
    if (!not_held.empty()) {
        mark_failed(r, not_held);
    } else {
        try {
            c.run(r, s);
        } catch (const std::exception& e) {
            mark_failed(r, e.what());
        }
    }
    phone_unlock(&held);
    if (scratch_take_interrupt()) {
        r.error = "interrupted: the command was stopped and its scratch folders removed";
        r.status = EXIT_FAILED;
    }
    print_report(r, out);
    return r.status;
}

// Whether the chosen command drives the phone's own library.
bool on_the_phone(const chosen& c)
{
    if (c.row->where != runs::phone)
        return false;
    return c.row->children_with == nullptr || c.cmd->get_option(c.row->children_with)->count() == 0;
}

// The words of one line as the command table's command, as a shell's line
// is parsed, without running it.
parsed_command parse_words(const std::vector<std::string>& words)
{
    parsed_command out;
    parsed_line p;
    line_context ctx;
    ctx.kind = line_kind::shell_line;
    CLI::App app{"glintbeacon", "glintbeacon"};
    chosen c;
    add_options(app, ctx, p);
    add_commands(app, ctx, c);
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out.error = "--help is not a command to run";
        return out;
    } catch (const CLI::ParseError& e) {
        out.error = usage_reason(app, e, words, path_of(app, words));
        return out;
    }
    if (c.row == nullptr) {
        out.error = "a command is needed";
        return out;
    }
    out.command = c.row->path;
    if (p.json || p.verbose) {
        out.error = "--json and -v are given to the whole run, not to one of its lines";
        return out;
    }
    out.on_phone = on_the_phone(c);
    out.run = c.run;
    for (const CLI::Option* o : c.cmd->get_options())
        if (o->count() > 0 && o->get_name() != "--help")
            out.options.emplace_back(o->get_name(), o->results().empty() ? "" : o->results().front());
    return out;
}

} // namespace

int run_line(const std::vector<std::string>& words, session& s, const line_context& ctx)
{
    if (!s.parse)
        s.parse = parse_words;
    parsed_line p;
    p.json = ctx.json;
    p.verbose = ctx.verbose;
    CLI::App app{"glintbeacon: drives libglintbeacon as the camera service does, on a phone or a simulated phone, "
                 "and checks and maps calibrations.",
                 "glintbeacon"};
    chosen c;
    add_options(app, ctx, p);
    add_commands(app, ctx, c);

    output_options out;
    out.input_line = ctx.input_line;
    // Parsed front to back; CLI11 takes the words in reverse.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return print_help(app, p, words, out);
    } catch (const CLI::ParseError& e) {
        return print_usage_error(app, e, p, words, s, out);
    }
    out.json = p.json;
    out.verbose = p.verbose;
    if (ctx.kind == line_kind::top)
        s.root = p.root;
    out.root = s.root.empty() ? std::nullopt : std::optional<std::string>(s.root);

    if (p.version)
        return print_version(out);
    if (c.row == nullptr)
        return print_no_command(app, out);
    if (c.row->where == runs::shell)
        return run_shell(s, p.json, p.verbose, {run_line, shell_help_text()});
    if (ctx.kind == line_kind::shell_line && on_the_phone(c))
        return shell_phone_line(words, ctx);
    return run_here(c, s, out);
}
