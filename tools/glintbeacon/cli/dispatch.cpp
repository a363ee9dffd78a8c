#include "cli/dispatch.h"

#include <algorithm>
#include <iostream>

#include "phone/scratch.h"
#include "commands/shell.h"

namespace {

// The built-in help of every subcommand shows its options' defaults.
void set_up(CLI::App& app)
{
    app.option_defaults()->always_capture_default();
    app.get_formatter()->column_width(36);
}

struct parsed_line {
    bool json = false;
    bool verbose = false;
    bool version = false;
    std::string root;
    bool root_given = false;
};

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

void version(report& r)
{
    r.values["tool_version"] = GLINTBEACON_VERSION;
    r.values["library_version"] = GLINTBEACON_VERSION;
    r.values["library_file"] = library_file();
    r.lines.push_back(std::string("glintbeacon ") + GLINTBEACON_VERSION + ", for libglintbeacon " + GLINTBEACON_VERSION +
                      " (" + library_file() + ")");
}

} // namespace

int run_line(const std::vector<std::string>& words, session& s, const line_context& ctx)
{
    invocation inv;
    parsed_line p;
    p.json = ctx.json;
    p.verbose = ctx.verbose;
    CLI::App app{"glintbeacon: drives libglintbeacon as the camera service does, on a phone or a simulated phone, "
                 "and checks and maps calibrations.",
                 "glintbeacon"};
    set_up(app);
    app.require_subcommand(ctx.kind == line_kind::top ? 0 : 1, 1);
    app.add_flag("--json", p.json, "Print one JSON object per command (see docs/json.md)");
    app.add_flag("-v,--verbose", p.verbose, "Show every log line of the library");
    if (ctx.kind == line_kind::top) {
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
    add_sim_commands(app, inv, s);
    add_status_command(app, inv, s);
    add_avail_command(app, inv, s);
    add_light_commands(app, inv, s);
    add_check_config_command(app, inv, s);
    add_map_command(app, inv, s);
    add_margin_command(app, inv, s);
    add_fit_commands(app, inv, s);
    if (ctx.kind == line_kind::top) {
        CLI::App* sh = add_command(app, "shell", "Read commands from standard input, one per line, in one process");
        choose(inv, sh, runs_on::tool, [](report&) {});
    }

    output_options out;
    out.input_line = ctx.input_line;
    report r;
    // Parsed front to back; CLI11 takes the words in reverse.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        (void)e;
        // The help of the deepest command named.
        CLI::App* at = &app;
        for (CLI::App* sub = at; sub != nullptr;) {
            at = sub;
            sub = nullptr;
            for (CLI::App* c : at->get_subcommands())
                sub = c;
        }
        std::string help = at->help();
        if (p.json || std::find(words.begin(), words.end(), "--json") != words.end()) {
            r.command = "help";
            r.values["topic"] = path_of(app, words);
            r.values["help"] = help;
            out.json = true;
            print_report(r, out);
        } else {
            std::cout << help << std::flush;
        }
        return EXIT_OK;
    } catch (const CLI::ParseError& e) {
        r.command = path_of(app, words);
        std::string why = e.what();
        if (r.command.empty()) {
            // The first word that is not an option names no command.
            for (const std::string& w : words)
                if (!w.empty() && w[0] != '-') {
                    why = "unknown command '" + w + "'";
                    break;
                }
        }
        fail(r, why + " (see: glintbeacon " + (r.command.empty() ? "" : r.command + " ") + "--help)", EXIT_USAGE);
        out.json = p.json || std::find(words.begin(), words.end(), "--json") != words.end();
        out.root = s.root.empty() ? std::nullopt : std::optional<std::string>(s.root);
        print_report(r, out);
        return EXIT_USAGE;
    }
    out.json = p.json;
    out.verbose = p.verbose;
    if (ctx.kind == line_kind::top)
        s.root = p.root;
    out.root = s.root.empty() ? std::nullopt : std::optional<std::string>(s.root);

    if (p.version) {
        r.command = "version";
        version(r);
        print_report(r, out);
        return EXIT_OK;
    }
    if (inv.path.empty()) {
        if (out.json) {
            fail(r, "a command is needed (see: glintbeacon --help)", EXIT_USAGE);
            r.values["help"] = app.help();
            print_report(r, out);
        } else {
            std::cout << app.help() << std::flush;
        }
        return EXIT_USAGE;
    }
    if (inv.path == "shell")
        return run_shell(s, p.json, p.verbose);
    if (inv.where == runs_on::phone && ctx.kind == line_kind::shell_line)
        return shell_phone_line(words, ctx);
    r.command = inv.path;
    r.as_json = out.json;
    try {
        inv.run(r);
    } catch (const std::exception& e) {
        fail(r, e.what());
    }
    if (scratch_take_interrupt()) {
        r.error = "interrupted: the command was stopped and its scratch folders removed";
        r.status = EXIT_FAILED;
    }
    print_report(r, out);
    return r.status;
}
