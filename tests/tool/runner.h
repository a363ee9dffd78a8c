// Runs the built glintbeacon tool as its users do, and captures what it says.
#ifndef GLINTBEACON_TOOL_TEST_RUNNER_H
#define GLINTBEACON_TOOL_TEST_RUNNER_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/types.h>

namespace tooltest {

using json = nlohmann::ordered_json;

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct run_options {
    std::string input;                    // standard input
    std::vector<std::string> env;         // NAME=VALUE added to the environment
    std::string shell_prefix;             // shell commands run first ("ulimit -f 0"), SIGXFSZ ignored
    bool output_closed = false;           // standard output a pipe nobody reads: its reader closed before the start
};

// The tool with these arguments; fails the test when it does not end within a minute.
run_result run(const std::vector<std::string>& args, const run_options& o = {});
// The same with --json: the one object it printed (the test fails otherwise).
json run_json(const std::vector<std::string>& args, int* status = nullptr, const run_options& o = {});

// Starts the tool with pipes to its standard input and output.
struct running {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};
// With own_group, it leads a process group of its own (kill(-pid) reaches its children).
running start(const std::vector<std::string>& args, bool own_group = false);
// Reads from the tool's output until it holds `lines` newlines or ends.
std::string read_lines(running& r, int lines);
int finish(running& r); // closes its input, waits

// The tool on a terminal of its own (a pseudo-terminal), NAME=VALUE pairs
// added to its environment. Not under an emulator: the caller skips then.
struct terminal {
    pid_t pid = -1;
    int master = -1;
    std::string seen; // everything the tool printed so far
};
terminal start_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
// Types text at the terminal.
void type(terminal& t, const std::string& text);
// Reads until the tool's text holds part (at or after from), it closes the
// terminal, or a minute passes.
void read_terminal_until(terminal& t, const std::string& part, std::size_t from = 0);
// Reads to the end and waits: the raw wait status.
int finish_terminal(terminal& t);

// A scratch folder, removed with the test's fixture.
struct folder {
    folder();
    ~folder();
    folder(const folder&) = delete;
    folder& operator=(const folder&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A simulated phone made by the tool itself.
struct phone : folder {
    explicit phone(const std::string& profile = "default");
    std::string root() const { return path + "/phone"; }
    std::string file(const std::string& device_path) const;
    void write(const std::string& device_path, const std::string& content) const;
};

// What /usr/bin/python3's XML parser finds in an SVG heat map (the test
// fails when it does not parse): its size, its cells and their fills, the
// labels' colours, every text, and each cell's attributes and tooltip
// ("cell_list", for up to 5000 cells); the patterns (id: their drawing),
// the pattern rectangles over the cells ("marks"), the legend's pattern
// samples, the colour bar's tick values, every path with a class and every
// polyline's points.
json svg_facts(const std::string& file, const folder& f);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The default profile's calibration file, its text, and that text with some
// keys' values replaced (the test fails on a key it does not hold).
inline const std::string DEFAULT_CFG =
    std::string(GB_SOURCE_DIR) + "/profiles/default/system/etc/flashled_calc_parameters.cfg";
std::string default_calibration();
std::string calibration_with(const std::vector<std::pair<std::string, std::string>>& keys);

bool has(const std::string& text, const std::string& part);
// a, then b.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b);

} // namespace tooltest

#endif
