// --json: every outcome is one object of the documented schema.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "pulse_synth.h"
#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

// Checks what the tool prints under --json: one object per run, whose status equals the exit
// status and which fits docs/json.schema.json. The first test reads single fields of usage errors.
// The second runs a table of commands, good and failing, on shared phones and files, so a row can
// depend on what the rows before it left behind. Each object is gathered as a line of text, a
// shell session's output is added, and a Python checker holds them all against the schema. The
// command names met on the way are then looked up as headings in docs/json.md.
TEST(ToolJson, UsageErrorsAreObjectsToo)
{
    int status = 0;
    json j = run_json({"avail", "flash", "--duration", "0x20"}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["status"], 2);
    EXPECT_EQ(j["command"], "avail");
    EXPECT_TRUE(j["error"].is_string());
    // No command goes by this word, so command is null instead of repeating what was typed.
    j = run_json({"nonsense"}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(j["command"].is_null());
    j = run_json({"--root", "/nowhere", "sim", "set", "--fault", "1"}, &status);
    EXPECT_EQ(j["command"], "sim set") << "the command path, not the first word";
}

// Every command, on success and on failure, as one list of runs.
TEST(ToolJson, EveryCommandFitsTheSchema)
{
    // Three phones let the same command succeed and fail: p stays whole, broken loses its mode and
    // battery voltage files, and invalid holds a calibration with a single key.
    phone p;
    phone broken;
    fs::remove(broken.root() + CHIP_PATH_MODE);
    fs::remove(broken.root() + FLASHLEDCALC_BATTERY_VOLTAGE_PATH);
    phone invalid;
    write_file(invalid.root() + CALCPARAM_CONFIG_PATH, "eff_h = 85\n");
    folder f;
    fs::create_directory(f / "m");
    // Every kind of line a scenario takes; one whose phone shuts down; one
    // with a wrong line.
    write_file(f / "scenario.txt",
               "load camera\nwait 100\nstatus\navail torch --duration 3000\ntorch on --current 100000\nwait 100\n"
               "shot --sync\nflash fire --current 300000 --duration 100 --sync\nstrobe 50\nflash stop\n"
               "force-off on\ntorch on\nforce-off off\nfault\ncharger 1000\nambient 10\nvideo-torch on\nwait 100\n"
               "video-torch off\nexit\n");
    write_file(f / "shutdown.txt", "load 15000\nwait 10\nstatus\n");
    write_file(f / "wrong.txt", "wait soon\n");
    const std::string r = p.root();
    const std::string b = broken.root();
    // A pulse test at one temperature, and an LED sweep.
    write_file(f / "pulses.csv", pulsesynth::log_from_model(battery_default_model(), {25}, {80, 50}, 1000, 5, 5,
                                                            pulsesynth::noise{}));
    // Three currents at 25 C and the same three at 60 C. The voltage falls with heat at each of
    // them, for instance from 2830 to 2740 mV at 100 mA.
    write_file(f / "sweep.csv", "current_ma,voltage_mv,temp_c,input_mw\n100,2830,25,400\n500,3100,25,1800\n"
                                "1000,3290,25,3800\n100,2740,60,390\n500,3010,60,1750\n1000,3200,60,3700\n");
    // The x stands where a number belongs. Both fit battery and fit led are given this file, as
    // their failing run.
    write_file(f / "bad.csv", "time_s,current_ma,voltage_mv,temp_c\n0,x,1,2\n");
    // Rows run from top to bottom and share state, so keep their order: "sim create" on r meets a
    // folder that exists already, the mount rows need the mount state left by the row before, and
    // "force-off on" must be undone by its "off" row or later light commands on r would be
    // refused.
    const std::vector<std::vector<std::string>> runs = {
        {"sim", "create", f / "new"},
        {"sim", "create", r},
        {"--root", r, "sim", "set", "--temp-tenths", "-50", "--status", "Charging"},
        {"--root", r, "sim", "set"},
        {"--root", r, "sim", "show"},
        {"--root", b, "sim", "show"},
#ifdef GB_HAVE_FUSE
        // Mounted, refused while mounted, unmounted, refused once gone.
        {"sim", "mount", f / "m", "--soc", "50"},
        {"sim", "mount", f / "m"},
        {"sim", "unmount", f / "m"},
        {"sim", "unmount", f / "m"},
        {"sim", "mount", f / "m", "--static-battery"},
        {"sim", "unmount", f / "m"},
#endif
        {"--root", r, "status"},
        {"--root", b, "status"},
        {"--root", invalid.root(), "status"},
        {"--root", invalid.root(), "avail", "torch", "--duration", "100"},
        {"--root", r, "avail", "flash", "--duration", "700"},
        {"--root", r, "avail", "torch", "--duration", "5000"},
        {"--root", b, "avail", "flash", "--duration", "100"},
        {"--root", r, "torch", "on", "--current", "100000"},
        {"--root", r, "torch", "off"},
        {"--root", b, "torch", "on"},
        {"--root", r, "video-torch", "on"},
        {"--root", r, "video-torch", "off"},
        {"--root", r, "flash", "fire", "--current", "300000", "--duration", "100"},
        {"--root", r, "flash", "fire", "--current", "3000000", "--duration", "100"},
        {"--root", r, "flash", "stop"},
        {"--root", r, "shot", "--duration", "95", "--sync"},
        {"--root", r, "force-off", "on"},
        {"--root", r, "force-off", "status"},
        {"--root", r, "force-off", "off"},
        {"--root", r, "fault"},
        {"--root", b, "fault"},
        {"check-config", r + CALCPARAM_CONFIG_PATH},
        {"check-config", f / "missing.cfg"},
        {"map", "--config", r + CALCPARAM_CONFIG_PATH, "--v-step", "500", "--t-step", "40"},
        {"map", "--config", r + CALCPARAM_CONFIG_PATH, "--v-from", "1000"},
        {"margin", "--config", r + CALCPARAM_CONFIG_PATH, "--soc-step", "50", "--t-step", "40"},
        {"margin", "--config", r + CALCPARAM_CONFIG_PATH, "--soc-step", "50", "--t-step", "40", "--units", "3"},
        {"--root", r, "avail", "flash", "--duration", "100", "--explain", "--battery", "default"},
        {"--root", r, "shot", "--battery", "default"},
        {"sim", "run", f / "scenario.txt", "--csv", f / "trace.csv", "--svg", f / "timeline.svg"},
        {"sim", "run", f / "shutdown.txt"},
        {"sim", "run", f / "wrong.txt"},
        {"sim", "run", f / "missing.txt"},
        {"fit", "battery", f / "pulses.csv", "--svg", f / "fit.svg"},
        {"fit", "battery", f / "bad.csv"},
        {"fit", "led", f / "sweep.csv"},
        {"fit", "led", f / "bad.csv"},
        {"--version"},
        {"avail", "--help"},
        {"bogus"},
        {"--root", f / "nothing", "status"},
    };
    std::string lines;
    std::set<std::string> commands;
    for (const auto& args : runs) {
        std::vector<std::string> with = {"--json"};
        with.insert(with.end(), args.begin(), args.end());
        run_result got = run(with);
        // With exceptions switched off, text that is not JSON gives a discarded value. The
        // assertion then ends the test with the output shown, before any field is looked up.
        json j = json::parse(got.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << args.back() << ": " << got.out << got.err;
        EXPECT_EQ(j["status"], got.status) << args.back();
        EXPECT_EQ(got.err, "") << "nothing beside the object: " << got.err;
        // A run whose command is null has no name to look for in the document. The set keeps one
        // entry however many rows run the same command.
        if (j["command"].is_string())
            commands.insert(j["command"].get<std::string>());
        // dump() puts the object on a single line whatever layout was printed, because the
        // checker's file holds one object per line.
        lines += j.dump() + "\n";
    }
    // The shell's output is added as it was printed, so the shell itself has to print one object
    // per line. Its last line, nope, is an unknown command and puts a failure among the objects.
    run_result sh = run({"--json", "--root", r, "shell"}, {"status\ntorch on\nnope\n", {}, ""});
    lines += sh.out;

    std::string objects = f / "objects.jsonl";
    write_file(objects, lines);
    // Standard error follows standard output into check.txt, so the checker's complaints can be
    // shown when its status is not 0.
    std::string check = std::string(GB_PYTHON) + " " + GB_SOURCE_DIR + "/tests/tool/check_json_schema.py " +
                        GB_SOURCE_DIR + "/docs/json.schema.json " + objects + " > " + (f / "check.txt") + " 2>&1";
    int status = std::system(check.c_str());
    EXPECT_EQ(status, 0) << read_file(f / "check.txt");

    // Each command has its example in the schema's document.
    std::string doc = read_file(std::string(GB_SOURCE_DIR) + "/docs/json.md");
    for (const std::string& c : commands)
        EXPECT_NE(doc.find("### `" + c + "`"), std::string::npos) << "docs/json.md has no example of " << c;
}
