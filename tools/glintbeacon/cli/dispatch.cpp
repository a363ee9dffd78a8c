#include "cli/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "cli/command_table.h"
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
        std::cout << help << std::flush;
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
std::string usage_reason(const CLI::ParseError& e, const std::vector<std::string>& words,
                         const std::string& command)
{
    std::string why = e.what();
    if (command.empty()) {
        // The first word that is not an option names no command.
        for (const std::string& w : words)
            if (!w.empty() && w[0] != '-') {
                why = "unknown command '" + w + "'";
                break;
            }
    }
    return why + " (see: glintbeacon " + (command.empty() ? "" : command + " ") + "--help)";
}

int print_usage_error(CLI::App& app, const CLI::ParseError& e, const parsed_line& p,
                      const std::vector<std::string>& words, const session& s, output_options& out)
{
    report r;
    r.command = path_of(app, words);
    mark_failed(r, usage_reason(e, words, r.command), EXIT_USAGE);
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
        std::cout << app.help() << std::flush;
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
    try {
        c.run(r, s);
    } catch (const std::exception& e) {
        mark_failed(r, e.what());
    }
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
        out.error = usage_reason(e, words, path_of(app, words));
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
