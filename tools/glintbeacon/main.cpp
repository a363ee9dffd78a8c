// glintbeacon: drives libglintbeacon exactly as the camera service does, on a
// device or on a simulated phone in a directory, and shows what happened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <android/log.h>

#include <glintbeacon_constants.h>
#include "sim.h"
#include "tool.h"

namespace gbtool {

tool* the_tool = nullptr;

std::string trim_newlines(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

void capture_log(const struct __android_logger_data* data, const char* message)
{
    if (the_tool == nullptr)
        return;
    the_tool->out.log.push_back({data->priority, message});
    if (the_tool->verbose && !the_tool->json)
        the_tool->out.text.push_back(std::string("  log ") + (data->priority >= ANDROID_LOG_ERROR ? "E " : "D ") +
                                     trim_newlines(message));
}

std::string json_escape(const std::string& s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

std::string ma(uint64_t ua)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llu.%03llu mA (%llu uA)", static_cast<unsigned long long>(ua / 1000),
                  static_cast<unsigned long long>(ua % 1000), static_cast<unsigned long long>(ua));
    return buf;
}

void say(tool& t, const std::string& line) { t.out.text.push_back(line); }
void field(tool& t, const std::string& key, const std::string& json_value) { t.out.fields.emplace_back(key, json_value); }
void field(tool& t, const std::string& key, long long v) { field(t, key, std::to_string(v)); }
void field_str(tool& t, const std::string& key, const std::string& v) { field(t, key, json_escape(v)); }

std::string row(const std::string& label, const std::string& value)
{
    std::string l = "  " + label;
    if (l.size() < 18)
        l.resize(18, ' ');
    return l + value;
}

// Loads the library with the log hooked and the root chosen, as the camera
// service's process would load it.
bool load(tool& t, std::string* error)
{
    if (t.handle != nullptr)
        return true;
    if (!t.root.empty()) {
        if (access((t.root + "/properties").c_str(), F_OK) != 0) {
            *error = "no simulated phone at " + t.root + " (create one with: glintbeacon sim create " + t.root + ")";
            return false;
        }
        setenv("GLINTBEACON_ROOT", t.root.c_str(), 1);
    }
    the_tool = &t;
    __android_log_set_logger(capture_log);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    const char* file = std::getenv("GLINTBEACON_LIBRARY");
    if (file == nullptr)
        file = access(GLINTBEACON_LIBRARY_DEFAULT, F_OK) == 0 ? GLINTBEACON_LIBRARY_DEFAULT : "libglintbeacon.so";
    t.handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (t.handle == nullptr) {
        *error = std::string("cannot load the library: ") + dlerror();
        return false;
    }
#define GB_RESOLVE(name)                                                                   \
    t.lib.name = reinterpret_cast<decltype(t.lib.name)>(dlsym(t.handle, #name));           \
    if (t.lib.name == nullptr) {                                                           \
        *error = "the library does not export " #name;                                     \
        return false;                                                                      \
    }
    GLINTBEACON_EXPORTED_FUNCTIONS(GB_RESOLVE)
#undef GB_RESOLVE
    return true;
}

bool logged(const tool& t, const char* part)
{
    for (const log_line& l : t.out.log)
        if (l.text.find(part) != std::string::npos)
            return true;
    return false;
}

// How the answer came about, from the lines the request always writes.
std::string source_of(const tool& t, int32_t result, uint64_t current, uint64_t fallback)
{
    if (result != 0)
        return "fallback (the request failed)";
    if (logged(t, "due to flag register set"))
        return "fallback (a fault flag is set)";
    if (logged(t, "after the caluculation"))
        return "fallback (the battery affords no current)";
    if (current == fallback)
        return "fallback (the calculation found no more)";
    return "computed";
}

void print_report(tool& t, const std::string& command, const std::string& error)
{
    if (t.json) {
        std::string o = "{\"command\":" + json_escape(command) + ",\"ok\":" + (error.empty() ? "true" : "false");
        if (!error.empty())
            o += ",\"error\":" + json_escape(error);
        for (const auto& [k, v] : t.out.fields)
            o += "," + json_escape(k) + ":" + v;
        std::string calls;
        for (const std::string& c : t.out.calls)
            calls += (calls.empty() ? "" : ",") + c;
        o += ",\"calls\":[" + calls + "]";
        std::string log = "[";
        for (const log_line& l : t.out.log)
            log += (log.size() > 1 ? "," : "") + std::string("{\"priority\":") + std::to_string(l.priority) +
                   ",\"text\":" + json_escape(l.text) + "}";
        o += ",\"log\":" + log + "]}";
        std::cout << o << std::endl;
    } else {
        for (const auto& line : t.out.text)
            std::cout << line << "\n";
        std::cout.flush();
        if (!error.empty())
            std::cerr << "glintbeacon: " << error << std::endl;
    }
    t.out = report{};
}

} // namespace gbtool

namespace {

using namespace gbtool;

// Runs one library call; on a simulated phone, records the driver writes.
int32_t call(tool& t, const std::string& what, const std::function<int32_t()>& fn)
{
    std::vector<std::pair<std::string, std::string>> writes;
    int32_t result;
    if (!t.root.empty()) {
        sim::recorder rec(t.root);
        rec.begin();
        result = fn();
        writes = rec.end();
    } else {
        result = fn();
    }
    std::string line = "  " + what;
    if (line.size() < 40)
        line.resize(40, ' ');
    line += "-> " + std::to_string(result);
    std::string json_writes = "[";
    for (const auto& [file, value] : writes) {
        line += "   " + file + "=" + value;
        json_writes += (json_writes.size() > 1 ? "," : "") + std::string("{\"file\":") + json_escape(file) +
                       ",\"value\":" + json_escape(value) + "}";
    }
    say(t, line);
    t.out.calls.push_back("{\"call\":" + json_escape(what) + ",\"result\":" + std::to_string(result) +
                          ",\"writes\":" + json_writes + "]}");
    return result;
}

void require(int32_t result, const std::string& what)
{
    if (result != 0 && result != 2)
        throw failure{what + " failed with result " + std::to_string(result)};
    if (result == 2)
        throw failure{what + " refused: the torch force-off switch is set (result 2)"};
}

void do_avail(tool& t, const std::string& light, uint16_t duration, bool redeye)
{
    uint64_t current = 0;
    uint16_t used = 0;
    t.out.log.clear();
    int32_t result = light == "torch"
                         ? call(t, "torch_get_availablecurrent_time",
                                [&] { return t.lib.glintbeacon_torch_get_availablecurrent_time(duration, &current, &used); })
                         : call(t, "flash_get_availablecurrent_time", [&] {
                               return t.lib.glintbeacon_flash_get_availablecurrent_time(duration, redeye ? 1 : 0,
                                                                                        &current, &used);
                           });
    uint64_t fallback = 0;
    if (light == "torch")
        t.lib.flashledcalc_get_torch_level(&fallback);
    else
        t.lib.flashledcalc_get_critical_flash(&fallback);
    std::string source = source_of(t, result, current, fallback);
    say(t, row("light", light + (redeye ? " (red-eye)" : "")));
    say(t, row("duration used", std::to_string(used) + " ms (asked " + std::to_string(duration) + " ms)"));
    say(t, row("current", ma(current)));
    say(t, row("source", source));
    field_str(t, "light", light);
    field(t, "duration_ms", used);
    field(t, "current_ua", static_cast<long long>(current));
    field_str(t, "source", source);
    require(result, "the availability query");
}

void do_status(tool& t)
{
    struct flashledcalc_params p = {};
    bool valid = t.lib.flashledcalc_get_params(&p) == 0;
    say(t, row("calibration", valid ? "valid" : "not valid (run with -v to see why)"));
    field(t, "calibration_valid", valid ? "true" : "false");
    uint16_t v = 0;
    uint64_t i = 0;
    int16_t temp = 0;
    uint8_t charging = 0;
    uint8_t unknown = 0;
    int rv = t.lib.flashledcalc_get_v_batt(&v);
    int ri = t.lib.flashledcalc_get_i_batt(&i);
    int rt = t.lib.flashledcalc_get_t_batt(&temp);
    int rc = t.lib.flashledcalc_get_charging(&charging);
    int rb = t.lib.flashledcalc_get_batt_type(&unknown);
    auto or_unreadable = [](int r, const std::string& s) { return r == 0 ? s : std::string("unreadable"); };
    say(t, row("battery voltage", or_unreadable(rv, std::to_string(v) + " mV")));
    say(t, row("battery current", or_unreadable(ri, ma(i))));
    say(t, row("battery temp", or_unreadable(rt, std::to_string(temp) + " C")));
    say(t, row("charging", or_unreadable(rc, charging ? "yes" : "no")));
    say(t, row("technology", or_unreadable(rb, unknown ? "Unknown" : "known")));
    field(t, "v_batt_mv", v);
    field(t, "i_batt_ua", static_cast<long long>(i));
    field(t, "t_batt_c", temp);
    field(t, "charging", charging);
    field(t, "battery_unknown", unknown);
    int64_t torch = 0;
    int64_t flash = 0;
    t.lib.glintbeacon_torch_get_current(&torch);
    t.lib.glintbeacon_flash_get_current(&flash);
    say(t, row("torch current", ma(static_cast<uint64_t>(torch)) + " remembered by this process"));
    say(t, row("flash current", ma(static_cast<uint64_t>(flash)) + " remembered by this process"));
    field(t, "torch_current_ua", torch);
    field(t, "flash_current_ua", flash);
    // The driver's registers as they hold now.
    auto read_register = [&](const char* name, int64_t* value) {
        std::string path = std::string("/sys/class/misc/pmi8994-flash/device//") + name;
        bool ok = t.lib.sysfs_read_value(path.c_str(), value) == 0;
        if (ok)
            field(t, name, *value);
        return ok;
    };
    int64_t code1 = 0;
    int64_t code2 = 0;
    bool read1 = read_register("current1", &code1);
    bool read2 = read_register("current2", &code2);
    say(t, row("current1", read1 ? std::to_string(code1) + " (" + std::to_string(code1 + 1) + " x 12.5 mA)" : "unreadable"));
    say(t, row("current2", read2 ? std::to_string(code2) + " (" + std::to_string(code2 + 1) + " x 12.5 mA)" : "unreadable"));
    if (read1 && read2)
        say(t, row("LED current", ma(static_cast<uint64_t>((code1 + code2 + 2) * 12500)) + " as written"));
    const char* modes[] = {"off", "flash", "torch"};
    int64_t mode = 0;
    say(t, row("mode", !read_register("mode", &mode) ? "unreadable"
                       : std::to_string(mode) + " (" + (mode >= 0 && mode <= 2 ? modes[mode] : "?") + ")"));
    int64_t strobe = 0;
    say(t, row("strobe", !read_register("strobe", &strobe) ? "unreadable"
                         : std::to_string(strobe) + (strobe == 0 ? " (software)" : " (sensor)")));
    uint16_t ms = 0;
    int rd = t.lib.glintbeacon_flash_get_duration(&ms);
    say(t, row("flash timer", or_unreadable(rd, std::to_string(ms) + " ms")));
    field(t, "flash_timer_ms", ms);
    int32_t fault = t.lib.glintbeacon_device_get_errorsituation();
    say(t, row("fault status", fault == -1 ? "unreadable" : fault == 0 ? "0 (no fault)" : std::to_string(fault)));
    field(t, "fault_status", fault);
    int32_t forced = t.lib.glintbeacon_is_force_turning_off_torch();
    say(t, row("force-off", forced ? "set" : "not set"));
    field(t, "force_off", forced ? "true" : "false");
}

void do_shot(tool& t, uint16_t duration, bool redeye, bool sync)
{
    uint64_t current = 0;
    uint16_t used = 0;
    require(call(t, "flash_get_availablecurrent_time",
                 [&] { return t.lib.glintbeacon_flash_get_availablecurrent_time(duration, redeye, &current, &used); }),
            "the availability query");
    say(t, row("available", ma(current) + " for " + std::to_string(used) + " ms"));
    require(call(t, "flash_set_current", [&] { return t.lib.glintbeacon_flash_set_current(static_cast<int64_t>(current)); }),
            "flash_set_current");
    require(call(t, "flash_set_duration", [&] { return t.lib.glintbeacon_flash_set_duration(used); }), "flash_set_duration");
    if (sync)
        require(call(t, "flash_enable_synchronization", [&] { return t.lib.glintbeacon_flash_enable_synchronization(); }),
                "flash_enable_synchronization");
    else
        require(call(t, "flash_trigger", [&] { return t.lib.glintbeacon_flash_trigger(); }), "flash_trigger");
    if (sync)
        require(call(t, "flash_disable_synchronization",
                     [&] { return t.lib.glintbeacon_flash_disable_synchronization(); }),
                "flash_disable_synchronization");
    else
        require(call(t, "flash_stop", [&] { return t.lib.glintbeacon_flash_stop(); }), "flash_stop");
    field(t, "current_ua", static_cast<long long>(current));
    field(t, "duration_ms", used);
}

// One command line, parsed and run. Returns the exit status.
int run_command(tool& t, std::vector<std::string> args, bool top_level);

int run_shell(tool& t)
{
    int status = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> args;
        for (std::string word; in >> word;)
            args.push_back(word);
        if (args.empty() || args[0][0] == '#')
            continue;
        if (!t.json)
            std::cout << "> " << line << "\n";
        int s = run_command(t, args, false);
        if (s != 0)
            status = s;
    }
    return status;
}

int run_command(tool& t, std::vector<std::string> args, bool top_level)
{
    CLI::App app{"Drive libglintbeacon as the camera service does, on a device or a simulated phone.", "glintbeacon"};
    app.require_subcommand(1);
    app.fallthrough();
    if (top_level) {
        app.add_option("--root", t.root, "Simulated phone directory (default: $GLINTBEACON_ROOT; none: the device)");
        app.add_flag("-v,--verbose", t.verbose, "Show the library's log lines");
        app.add_flag("--json", t.json, "Print one JSON object per command");
    }

    sim::overrides o;
    auto add_overrides = [&](CLI::App* c) {
        c->add_option("--voltage-uv", o.voltage_uv, "Battery voltage in uV");
        c->add_option("--current-ua", o.current_ua, "Battery current in uA (negative: discharging)");
        c->add_option("--temp-tenths", o.temp_tenths, "Battery temperature in tenths of a degree C");
        c->add_option("--status", o.status, "Battery status word (Charging, Discharging, Full, ...)");
        c->add_option("--technology", o.technology, "Battery technology word (Li-ion, Unknown, ...)");
        c->add_option("--fault", o.fault, "Flash block fault flags");
    };
    std::string sim_dir;
    std::string profile = "default";
    auto* simc = app.add_subcommand("sim", "Create or change a simulated phone");
    simc->require_subcommand(1);
    auto* create = simc->add_subcommand("create", "Lay out a simulated phone in a directory");
    create->add_option("dir", sim_dir, "Directory")->required();
    create->add_option("--profile", profile, "Profile: default, cold, nearly-empty, charging, hot, fault, unknown-battery");
    add_overrides(create);
    auto* set = simc->add_subcommand("set", "Change the battery state or fault flags of the simulated phone");
    add_overrides(set);

    app.add_subcommand("status", "Calibration, battery, registers, fault status and force-off");
    std::string light;
    uint16_t duration = 100;
    bool redeye = false;
    bool sync = false;
    auto* avail = app.add_subcommand("avail", "The available current for a light of a duration");
    avail->add_option("light", light, "flash or torch")->required()->check(CLI::IsMember({"flash", "torch"}));
    avail->add_option("--duration", duration, "Duration in ms")->required();
    avail->add_flag("--redeye", redeye, "A flash with red-eye reduction");

    std::string state;
    int64_t current = -1;
    auto* torch = app.add_subcommand("torch", "Torch on (optionally at a current) or off");
    torch->add_option("state", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    torch->add_option("--current", current, "Torch current in uA");
    auto* video = app.add_subcommand("video-torch", "Video torch on (calibrated level) or off");
    video->add_option("state", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    auto* flash = app.add_subcommand("flash", "Fire or stop the flash");
    flash->require_subcommand(1);
    auto* fire = flash->add_subcommand("fire", "Set current and duration, then trigger (or arm with --sync)");
    fire->add_option("--current", current, "Flash current in uA")->required();
    fire->add_option("--duration", duration, "Flash duration in ms")->required();
    fire->add_flag("--sync", sync, "Hand the firing to the sensor's strobe");
    flash->add_subcommand("stop", "Output off");
    auto* force = app.add_subcommand("force-off", "The torch force-off switch");
    force->add_option("state", state, "on, off or status")->required()->check(CLI::IsMember({"on", "off", "status"}));
    app.add_subcommand("fault", "The flash block's fault status");
    auto* shot = app.add_subcommand("shot", "A whole flash shot: query, set current and duration, fire, stop");
    shot->add_option("--duration", duration, "Flash duration in ms");
    shot->add_flag("--redeye", redeye, "A flash with red-eye reduction");
    shot->add_flag("--sync", sync, "Synchronise to the sensor's strobe instead of firing by software");
    std::string config_file;
    bool strict = false;
    auto* check = app.add_subcommand("check-config", "Check a calibration file with the library's own loader");
    check->add_option("file", config_file, "Calibration file")->required();
    check->add_flag("--strict", strict, "Fail on warnings too");
    map_options mo;
    auto* mapc = app.add_subcommand("map", "Available current over a grid of battery voltage and temperature");
    mapc->add_option("--config", mo.config, "Calibration file")->required();
    mapc->add_option("--mode", mo.mode, "flash, redeye or torch")->check(CLI::IsMember({"flash", "redeye", "torch"}));
    mapc->add_option("--duration", mo.duration, "Duration in ms");
    mapc->add_option("--v-from", mo.v_from, "Lowest battery voltage, mV");
    mapc->add_option("--v-to", mo.v_to, "Highest battery voltage, mV");
    mapc->add_option("--v-step", mo.v_step, "Voltage step, mV");
    mapc->add_option("--t-from", mo.t_from, "Lowest battery temperature, C");
    mapc->add_option("--t-to", mo.t_to, "Highest battery temperature, C");
    mapc->add_option("--t-step", mo.t_step, "Temperature step, C");
    mapc->add_option("--battery-current-ua", mo.i_batt_ua, "Battery current in uA (negative: discharging)");
    mapc->add_flag("--charging", mo.charging, "The battery is charging");
    mapc->add_option("--technology", mo.technology, "Battery technology word (Unknown derates)");
    mapc->add_option("--svg", mo.svg, "Write the map as an SVG heat map");
    mapc->add_option("--csv", mo.csv, "Write the raw grid as CSV");
    auto* shell = app.add_subcommand("shell", "Read commands from standard input, one per line, in one process");
    if (!top_level)
        shell->group(""); // no shells within the shell

    std::string command = args.empty() ? "" : args[0];
    try {
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "glintbeacon: " << e.what() << " (see --help)" << std::endl;
        return 2;
    }
    if (top_level && t.root.empty()) {
        const char* env = std::getenv("GLINTBEACON_ROOT");
        if (env != nullptr)
            t.root = env;
    }

    if (check->parsed())
        return check_config(t, config_file, strict);
    if (mapc->parsed())
        return map_command(t, mo);

    std::string error;
    try {
        if (simc->parsed()) {
            std::string dir = create->parsed() ? sim_dir : t.root;
            if (dir.empty())
                throw failure{"sim set needs --root"};
            std::string e = create->parsed() ? sim::create(dir, profile, o) : sim::apply(dir, o);
            if (!e.empty())
                throw failure{e};
            say(t, std::string(create->parsed() ? "created" : "updated") + " simulated phone " + dir);
            field_str(t, "root", dir);
            print_report(t, command, "");
            return 0;
        }
        if (shell->parsed()) {
            if (!load(t, &error))
                throw failure{error};
            return run_shell(t);
        }
        if (!load(t, &error))
            throw failure{error};
        t.out.log.clear();

        if (app.got_subcommand("status")) {
            do_status(t);
        } else if (avail->parsed()) {
            do_avail(t, light, duration, redeye);
        } else if (torch->parsed()) {
            if (state == "on") {
                if (current >= 0)
                    require(call(t, "torch_set_current", [&] { return t.lib.glintbeacon_torch_set_current(current); }),
                            "torch_set_current");
                require(call(t, "torch_turnon", [&] { return t.lib.glintbeacon_torch_turnon(); }), "torch_turnon");
            } else {
                require(call(t, "torch_turnoff", [&] { return t.lib.glintbeacon_torch_turnoff(); }), "torch_turnoff");
            }
        } else if (video->parsed()) {
            if (state == "on")
                require(call(t, "vr_torch_turnon", [&] { return t.lib.glintbeacon_vr_torch_turnon(); }), "vr_torch_turnon");
            else
                require(call(t, "vr_torch_turnoff", [&] { return t.lib.glintbeacon_vr_torch_turnoff(); }),
                        "vr_torch_turnoff");
        } else if (fire->parsed()) {
            require(call(t, "flash_set_current", [&] { return t.lib.glintbeacon_flash_set_current(current); }),
                    "flash_set_current");
            require(call(t, "flash_set_duration", [&] { return t.lib.glintbeacon_flash_set_duration(duration); }),
                    "flash_set_duration");
            if (sync)
                require(call(t, "flash_enable_synchronization",
                             [&] { return t.lib.glintbeacon_flash_enable_synchronization(); }),
                        "flash_enable_synchronization");
            else
                require(call(t, "flash_trigger", [&] { return t.lib.glintbeacon_flash_trigger(); }), "flash_trigger");
        } else if (flash->parsed()) {
            require(call(t, "flash_stop", [&] { return t.lib.glintbeacon_flash_stop(); }), "flash_stop");
        } else if (force->parsed()) {
            if (state == "status") {
                int32_t set_now = t.lib.glintbeacon_is_force_turning_off_torch();
                say(t, row("force-off", set_now ? "set" : "not set"));
                field(t, "force_off", set_now ? "true" : "false");
            } else {
                int32_t f = state == "on" ? 1 : 0;
                require(call(t, "force_turning_off_torch", [&] { return t.lib.glintbeacon_force_turning_off_torch(f); }),
                        "force_turning_off_torch");
            }
        } else if (app.got_subcommand("fault")) {
            int32_t fault = t.lib.glintbeacon_device_get_errorsituation();
            field(t, "fault_status", fault);
            if (fault == -1)
                throw failure{"the fault register cannot be read (result -1)"};
            say(t, row("fault status", fault == 0 ? "0 (no fault)" : std::to_string(fault)));
        } else if (shot->parsed()) {
            do_shot(t, duration, redeye, sync);
        }
    } catch (const failure& f) {
        error = f.reason;
    }
    print_report(t, command, error);
    return error.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    tool t;
    std::vector<std::string> args(argv + 1, argv + argc);
    return run_command(t, args, true);
}
