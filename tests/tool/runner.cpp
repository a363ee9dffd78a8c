/*
 * Starts the tool in a child process and gives the test what it printed and how it ended. run does
 * a whole run over pipes, start with read_lines and finish holds a conversation over pipes, and
 * start_on_terminal with its companions uses a pseudo-terminal. The pipe paths share spawn; the
 * terminal path forks by itself. Around them stand scratch folders, a phone tree made by the tool,
 * and helpers for files, SVGs and calibration text.
 */
#include "runner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace tooltest {

namespace {

constexpr int RUN_SECONDS_MAX = 60;

// The emulator of a cross build, then the tool.
std::vector<std::string> command_of(const std::vector<std::string>& args)
{
    std::vector<std::string> cmd;
    std::istringstream emulator(GB_TOOL_EMULATOR);
    for (std::string w; emulator >> w;)
        cmd.push_back(w);
    cmd.push_back(GB_TOOL_PATH);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in, int out, int err,
            const std::string& shell_prefix = "", bool own_group = false)
{
    std::vector<std::string> cmd = command_of(args);
    // The sh after the script becomes $0, so "$@" starts at the tool. An ignored signal stays
    // ignored across exec, so a write past a file size limit returns an error to the tool instead
    // of killing it. exec keeps the pid, so the parent still waits for the tool itself.
    if (!shell_prefix.empty())
        cmd.insert(cmd.begin(), {"/bin/sh", "-c", "trap '' XFSZ; " + shell_prefix + "; exec \"$@\"", "sh"});
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (own_group)
        setpgid(0, 0);
    // The pipes are close-on-exec, but the copies dup2 makes are not. The tool so keeps 0, 1 and 2
    // and no spare write end of its own input, which would hide the end of that input.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    // As from a terminal: a write to a pipe whose reader has gone raises
    // SIGPIPE (the test's own process ignores it).
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (const std::string& a : cmd)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// A signal gives 128 plus its number, as a shell reports it: SIGKILL, 9, becomes 137.
int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

run_result run(const std::vector<std::string>& args, const run_options& o)
{
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    int open_outputs = 2;
    // Closed before the tool starts, so that even its first write to standard output finds no
    // reader. Standard error is then the one output left to drain.
    if (o.output_closed) {
        close(out[0]);
        out[0] = -1;
        --open_outputs;
    }
    pid_t pid = spawn(args, o.env, in[0], out[1], err[1], o.shell_prefix);
    // These ends are the child's now. While this process held out[1] or err[1], read would not
    // report the end of that output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    run_result r;
    std::size_t written = 0;
    if (o.input.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        // A blocking write of much input could wait for a tool that itself waits for its output to
        // be read. Non-blocking, it takes what fits and the loop goes on reading.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    // A write to a tool that has gone then returns EPIPE instead of ending the test. The setting
    // stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    while (open_outputs > 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        // A closed output is -1, which poll skips. The limit counts from each call, so an event
        // starts it anew.
        int n = poll(fds, in[1] >= 0 ? 3 : 2, RUN_SECONDS_MAX * 1000);
        if (n == 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the tool did not end within " << RUN_SECONDS_MAX << " s";
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up leads to a read too: at the end poll may report POLLHUP alone, and read
            // then returns 0.
            if (fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            }
        }
        if (in[1] >= 0 && fds[2].revents != 0) {
            ssize_t put = write(in[1], o.input.data() + written, o.input.size() - written);
            if (put > 0)
                written += static_cast<std::size_t>(put);
            // After the last byte, closing tells the tool that its input has ended. On an error,
            // such as a tool that has stopped reading, the remaining input is dropped.
            if (put < 0 || written == o.input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        if (out[0] < 0 && err[0] < 0)
            break;
    }
    for (int fd : {out[0], err[0], in[1]})
        if (fd >= 0)
            close(fd);
    r.status = wait_status(pid);
    return r;
}

json run_json(const std::vector<std::string>& args, int* status, const run_options& o)
{
    std::vector<std::string> with = {"--json"};
    with.insert(with.end(), args.begin(), args.end());
    run_result r = run(with, o);
    if (status != nullptr)
        *status = r.status;
    // The false turns a parse error into a discarded value instead of an exception, so the test
    // can show the text and go on with an empty object.
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not one JSON object: " << r.out << r.err;
    EXPECT_TRUE(j.is_object()) << r.out;
    return j.is_discarded() ? json::object() : j;
}

running start(const std::vector<std::string>& args, bool own_group)
{
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    running r;
    r.pid = spawn(args, {}, in[0], out[1], null, "", own_group);
    if (own_group)
        setpgid(r.pid, r.pid); // also here, so that the group exists before any kill
    close(in[0]);
    close(out[1]);
    close(null);
    r.in = in[1];
    r.out = out[0];
    return r;
}

std::string read_lines(running& r, int lines)
{
    std::string text;
    int seen = 0;
    while (seen < lines) {
        pollfd p{r.out, POLLIN, 0};
        if (poll(&p, 1, RUN_SECONDS_MAX * 1000) <= 0) {
            ADD_FAILURE() << "no output from the tool within " << RUN_SECONDS_MAX << " s";
            break;
        }
        char c;
        // One byte at a time, so that nothing after the last wanted newline is taken from the
        // pipe; it stays there for the next call or for finish.
        if (read(r.out, &c, 1) != 1)
            break;
        text += c;
        if (c == '\n')
            ++seen;
    }
    return text;
}

int finish(running& r)
{
    if (r.in >= 0)
        close(r.in);
    std::string rest;
    char buf[4096];
    // Drained so that the tool cannot hang on a full pipe while this process waits for it to exit.
    while (read(r.out, buf, sizeof buf) > 0) {
    }
    close(r.out);
    return wait_status(r.pid);
}

terminal start_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    terminal t;
    t.pid = forkpty(&t.master, nullptr, nullptr, nullptr);
    EXPECT_GE(t.pid, 0);
    if (t.pid == 0) {
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(GB_TOOL_PATH)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(GB_TOOL_PATH, argv.data());
        _exit(127);
    }
    return t;
}

void type(terminal& t, const std::string& text)
{
    EXPECT_EQ(write(t.master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void read_terminal_until(terminal& t, const std::string& part, std::size_t from)
{
    char buf[4096];
    // Text already in seen counts before anything is read; to wait for something new, pass the
    // length of seen as from. An empty part would be found at once, so it is tested apart and
    // means reading to the end.
    while (part.empty() || t.seen.find(part, from) == std::string::npos) {
        pollfd p{t.master, POLLIN, 0};
        if (poll(&p, 1, RUN_SECONDS_MAX * 1000) <= 0) {
            ADD_FAILURE() << "no \"" << part << "\" from the tool within " << RUN_SECONDS_MAX << " s";
            return;
        }
        ssize_t n = read(t.master, buf, sizeof buf);
        // On Linux the master gives EIO, not 0, once the other side is closed, so an error counts
        // as the end here.
        if (n <= 0)
            return; // the tool has ended and closed the terminal
        t.seen.append(buf, static_cast<std::size_t>(n));
    }
}

int finish_terminal(terminal& t)
{
    read_terminal_until(t, "");
    int status = 0;
    while (waitpid(t.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Closed last, since closing the master while the tool runs would hang up its terminal and
    // send it SIGHUP.
    close(t.master);
    return status;
}

folder::folder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/glintbeacon-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        ADD_FAILURE() << "cannot make a folder: " << std::strerror(errno);
    path = buf.data();
}

folder::~folder()
{
    // The error_code form does not throw when a removal fails; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
}

phone::phone(const std::string& profile)
{
    run_result r = run({"sim", "create", root(), "--profile", profile});
    EXPECT_EQ(r.status, 0) << r.err;
}

std::string phone::file(const std::string& device_path) const
{
    // Joined as it is, so device_path must start with a slash.
    return read_file(root() + device_path);
}

void phone::write(const std::string& device_path, const std::string& content) const
{
    write_file(root() + device_path, content);
}

std::string read_file(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& p, const std::string& content)
{
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

json svg_facts(const std::string& file, const folder& f)
{
    // Cells are numbered by their order in the document, and a label's data-cell refers to that
    // number. To find the labels on the darkest and lightest fills, the cells are sorted by
    // relative luminance, 0 for #000000 and 1 for #ffffff, so fills must be written as #rrggbb.
    // cell_list and label_list are null above 5000 cells.
    const char* script = R"PY(
import json, sys, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
def lum(c):
    v = [int(c[i:i + 2], 16) / 255 for i in (1, 3, 5)]
    v = [x / 12.92 if x <= 0.03928 else ((x + 0.055) / 1.055) ** 2.4 for x in v]
    return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]
cells = [r for g in root.iter(ns + 'g') if g.get('class') == 'cells' for r in g.iter(ns + 'rect')]
labels = {t.get('data-cell'): t.get('fill') for t in root.iter(ns + 'text') if t.get('class') == 'label'}
order = sorted(range(len(cells)), key=lambda i: lum(cells[i].get('fill')))
w, h = float(root.get('width')), float(root.get('height'))
texts = [t for t in root.iter(ns + 'text') if t.get('x') is not None]
print(json.dumps({
    'width': w, 'height': h, 'cells': len(cells), 'labels': len(labels),
    'fills': sorted(set(c.get('fill') for c in cells)),
    'darkest_label': labels.get(str(order[0])) if cells else None,
    'lightest_label': labels.get(str(order[-1])) if cells else None,
    'points': sorted(set((c.get('data-v-mv'), c.get('data-t-c')) for c in cells)),
    'texts_inside': all(0 <= float(t.get('x')) <= w and 0 <= float(t.get('y')) <= h for t in texts),
    'text': ' '.join(''.join(t.itertext()) for t in root.iter(ns + 'text')),
    'cell_list': [dict(c.attrib, title=''.join(c.itertext())) for c in cells] if len(cells) <= 5000 else None,
    'patterns': {p.get('id'): (p.get('patternTransform') or '') + ''.join(ET.tostring(k, encoding='unicode') for k in p)
                 for p in root.iter(ns + 'pattern')},
    'marks': [dict(r.attrib) for r in root.iter(ns + 'rect') if r.get('class') == 'mark'],
    'legend_patterns': [r.get('data-pattern') for r in root.iter(ns + 'rect') if r.get('class') == 'legend-pattern'],
    'scale_ticks': [float(t.get('data-value')) for t in root.iter(ns + 'text')
                    if t.get('class') == 'scale' and t.get('data-value') is not None],
    'paths': [dict(p.attrib) for p in root.iter(ns + 'path') if p.get('class') is not None],
    'polylines': [l.get('points') for l in root.iter(ns + 'polyline')],
    'cells_covered': sum(int(c.get('data-cells', '1')) for c in cells),
    'label_list': [{'cell': int(t.get('data-cell')), 'size': float(t.get('font-size')), 'text': '\n'.join(
                       [s.text or '' for s in t.iter(ns + 'tspan')] or [t.text or ''])}
                   for t in root.iter(ns + 'text') if t.get('class') == 'label'] if len(cells) <= 5000 else None,
    'lines': [dict(l.attrib) for l in root.iter(ns + 'line') if l.get('class') is not None],
}))
)PY";
    write_file(f / "svg_facts.py", script);
    std::string out = f / "svg_facts.json";
    std::string cmd = std::string(GB_PYTHON) + " " + (f / "svg_facts.py") + " " + file + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(out);
    json j = json::parse(read_file(out), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << read_file(out);
    return j.is_discarded() ? json::object() : j;
}

std::string default_calibration()
{
    return read_file(DEFAULT_CFG);
}

std::string calibration_with(const std::vector<std::pair<std::string, std::string>>& keys)
{
    std::string text = default_calibration();
    for (const auto& [key, value] : keys) {
        // The newline before and the " = " after make this match a whole key at the start of a
        // line, not the tail of a longer one. Replacing from at + 1 up to the next newline keeps
        // both line breaks, so "key = 1" becomes "key = 20" in its place.
        std::size_t at = text.find("\n" + key + " = ");
        EXPECT_NE(at, std::string::npos) << key;
        std::size_t end = text.find('\n', at + 1);
        text.replace(at + 1, end - at - 1, key + " = " + value);
    }
    return text;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace tooltest
