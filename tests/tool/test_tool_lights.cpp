// The light commands, availability and status: right answers, the reason
// for every failure, and refusals of what would harm the hardware.
#include <filesystem>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// Runs the tool on a phone's folder and checks the exit status, the words printed and the files
// left behind. Status 2 marks a command line that is wrong in itself, and status 1 a request that
// was refused or could not be carried out. Runs on one phone see what earlier runs wrote there,
// such as a fault flag or the force-off switch, so the steps inside a test depend on their order,
// while each test makes phones of its own. The chip's mode file is the main witness: it still
// reads 0 after a refused request, 1 after a flash and is written 2 for a torch.
std::string mode_file(const phone& p)
{
    return p.file(CHIP_PATH_MODE);
}

} // namespace

TEST(ToolNumbers, AreDecimalAndWithinTheirRange)
{
    phone p;
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // The values sit at the edges of what is taken: 65536 is one above the largest duration, and
    // 99999999999999999999 does not fit in 64 bits, so it is out of range before the option's own
    // limits are looked at. -5 does fit, so that message can name the range. The last row is the
    // one that must be accepted.
    const row rows[] = {
        {{"avail", "flash", "--duration", ""}, 2, "an empty value"},
        {{"avail", "flash", "--duration", "0x20"}, 2, "not a decimal number"},
        {{"avail", "flash", "--duration", "65536"}, 2, "from 0 to 65535"},
        {{"avail", "flash", "--duration", "-1"}, 2, "out of range"},
        {{"avail", "flash", "--duration", "1e3"}, 2, "not a decimal number"},
        {{"avail", "flash", "--duration", " 5"}, 2, "not a decimal number"},
        {{"torch", "on", "--current", "-5"}, 2, "from 0 to 9223372036854775807"},
        {{"torch", "on", "--current", "99999999999999999999"}, 2, "out of range"},
        {{"sim", "set", "--temp-tenths", "9999999999999999"}, 2, "out of range"},
        {{"avail", "flash", "--duration", "010"}, 0, ""},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {"--root", p.root()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result got = run(args);
        EXPECT_EQ(got.status, r.status) << r.args.back() << ": " << got.err;
        EXPECT_TRUE(has(got.err, r.says)) << r.args.back() << ": " << got.err;
    }
    // Status 0 alone does not tell how 010 was read, since octal would give a valid 8. The
    // duration echoed in the object settles it.
    json j = run_json({"--root", p.root(), "avail", "flash", "--duration", "010"});
    EXPECT_EQ(j["values"]["duration_asked_ms"], 10) << "a leading 0 is decimal";
}

TEST(ToolSafety, FlashAboveTheBatteryOrTheCeilingIsRefusedUnlessForced)
{
    phone p;
    // One request breaks two limits, and the refusal has to name both with the excess: 5000000 -
    // 2000000 = 3000000 uA over the ceiling, and 5000000 - 500000 = 4500000 uA over what so long a
    // flash is allowed.
    run_result r = run({"--root", p.root(), "flash", "fire", "--current", "5000000", "--duration", "65535"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "3000000 uA above the chip's flash ceiling of 2000000 uA")) << r.err;
    // At 1280 ms it is the chip's long-flash limit, not the battery, that allows 500 mA.
    EXPECT_TRUE(has(r.err, "4500000 uA above the 500000 uA the chip's long-flash limit allows a 1280 ms flash"))
        << r.err;
    EXPECT_TRUE(has(r.err, "--force")) << r.err;
    EXPECT_EQ(p.file(CHIP_PATH_FLASH_TIMER), "0") << "nothing was written";
    EXPECT_EQ(mode_file(p), "0");

    // --force lifts the refusal but not the chip's limits: the same request now fires at 2000000
    // uA for 1280 ms, and a note tells of each cut.
    json forced = run_json({"--root", p.root(), "flash", "fire", "--current", "5000000", "--duration", "65535", "--force"});
    EXPECT_TRUE(forced["ok"]);
    EXPECT_EQ(forced["values"]["current_ua"], 2000000);
    EXPECT_EQ(forced["values"]["duration_ms"], 1280);
    std::string notes = forced["notes"].dump();
    EXPECT_TRUE(has(notes, "caps 5000000 uA at the ceiling of 2000000 uA")) << notes;
    EXPECT_TRUE(has(notes, "65535 ms is capped")) << notes;
    EXPECT_EQ(mode_file(p), "1");

    // Within both: fired at once, as asked, the current cut to a whole step.
    json fired = run_json({"--root", p.root(), "flash", "fire", "--current", "900001", "--duration", "100"});
    EXPECT_TRUE(fired["ok"]);
    EXPECT_TRUE(has(fired["notes"].dump(), "sets 900000 uA of the 900001 uA asked")) << fired["notes"];

    // With a fault flag set the allowance is the fallback, and the refusal says so.
    EXPECT_EQ(run({"--root", p.root(), "sim", "set", "--fault", "16"}).status, 0);
    run_result fault = run({"--root", p.root(), "flash", "fire", "--current", "300000", "--duration", "100"});
    EXPECT_EQ(fault.status, 1);
    EXPECT_TRUE(has(fault.err, "the 250000 uA fallback the library answers for a 100 ms flash while a fault flag is set"))
        << fault.err;
}

// The two refusals need different currents: 500000 uA is above the ceiling of 400000 uA, while
// 300000 uA is below the ceiling and exceeds only the battery's 275000 uA, by 25000 uA.
TEST(ToolSafety, TorchAboveTheBatteryOrTheCeilingIsRefused)
{
    phone p;
    run_result ceiling = run({"--root", p.root(), "torch", "on", "--current", "500000"});
    EXPECT_EQ(ceiling.status, 1);
    EXPECT_TRUE(has(ceiling.err, "above the chip's torch ceiling of 400000 uA")) << ceiling.err;
    // The default phone affords 275 mA for a torch of 3 s.
    run_result battery = run({"--root", p.root(), "torch", "on", "--current", "300000"});
    EXPECT_EQ(battery.status, 1);
    EXPECT_TRUE(has(battery.err, "25000 uA above the 275000 uA the battery affords a 3000 ms torch")) << battery.err;
    EXPECT_EQ(mode_file(p), "0");

    // A current that is too low is raised and explained in a note, unlike one that is too high,
    // which is refused.
    json low = run_json({"--root", p.root(), "torch", "on", "--current", "10000"});
    EXPECT_TRUE(has(low["notes"].dump(), "raises 10000 uA to 25000 uA")) << low["notes"];
    EXPECT_EQ(run({"--root", p.root(), "torch", "off", "--current", "5"}).status, 2) << "--current is for on";

    json lit = run_json({"--root", p.root(), "torch", "on", "--current", "100000"});
    ASSERT_TRUE(lit["ok"]) << lit.dump();
    // The writes of all calls are joined into one list and compared whole, so a missing, extra or
    // reordered write fails. Both currents come before the mode: the torch is switched on only
    // once its current is in place.
    json writes = json::array();
    for (const json& c : lit["calls"])
        for (const json& w : c["writes"])
            writes.push_back(w);
    EXPECT_EQ(writes, json::parse(R"([{"file":"/sys/class/misc/pmi8994-flash/device//current1","value":"3"},
                                      {"file":"/sys/class/misc/pmi8994-flash/device//current2","value":"3"},
                                      {"file":"/sys/class/misc/pmi8994-flash/device//mode","value":"2"}])"));
    // Red-eye belongs to the flash, so asking for it with a torch is an error of the command line
    // and gives 2, not 1.
    EXPECT_EQ(run({"--root", p.root(), "avail", "torch", "--duration", "100", "--redeye"}).status, 2);
}

TEST(ToolSafety, AShotWhosePictureCannotBeWrittenDoesNotFire)
{
    phone p;
    folder f;
    // The folder in the picture's path does not exist. The path has to be tried before the light
    // is touched, because a flash once fired cannot be taken back when the picture then fails.
    run_result r = run({"--root", p.root(), "shot", "--battery", "default", "--svg", f / "no-such-folder/shot.svg"});
    EXPECT_EQ(r.status, 1) << "where the picture would go, not the command line";
    EXPECT_TRUE(has(r.err, "cannot write")) << r.err;
    EXPECT_EQ(p.file(CHIP_PATH_FLASH_TIMER), "0") << "nothing was written";
    EXPECT_EQ(mode_file(p), "0");
}

// torch on without --current lights at the current the library remembers,
// and says which and why: its default in a run of its own, what a line set
// in a shell.
TEST(ToolLights, TorchWithoutACurrentSaysWhichItLitAtAndWhy)
{
    phone p;
    run_result alone = run({"--root", p.root(), "torch", "on"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(has(alone.out, "note: no --current: the torch came on at 25.000 mA (25000 uA), the torch current the "
                               "library remembers, which in a run of its own is what it starts with"))
        << alone.out;
    json j = run_json({"--root", p.root(), "torch", "on"});
    EXPECT_EQ(j["values"]["current_from"], "default");
    EXPECT_EQ(j["values"]["current_ua"], 25000);
    j = run_json({"--root", p.root(), "torch", "on", "--current", "100000"});
    EXPECT_EQ(j["values"]["current_from"], "asked");
    EXPECT_EQ(j["notes"], json::array()) << "a current asked needs no word";

    // The torch is lit, put out and lit again in one session. The third line names no current and
    // must come on at the 100000 uA of the first, so "torch off" must not clear the remembered
    // value.
    run_result shell = run({"--root", p.root(), "shell"}, {"torch on --current 100000\ntorch off\ntorch on\n", {}, ""});
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_TRUE(has(shell.out, "note: no --current: the torch came on at 100.000 mA (100000 uA), the torch current "
                               "remembered in this shell"))
        << shell.out;
}

TEST(ToolFailures, ShowTheLibrarysOwnReason)
{
    phone p;
    // Without the mode file the torch cannot be switched on. The library's own reason has to show
    // up twice: on standard output beside the call's result, and on standard error within the
    // final message.
    fs::remove(p.root() + CHIP_PATH_MODE);
    run_result r = run({"--root", p.root(), "torch", "on"});
    EXPECT_EQ(r.status, 1);
    const std::string why = "unable open file /sys/class/misc/pmi8994-flash/device//mode";
    EXPECT_TRUE(has(r.out, why)) << "after the call's result: " << r.out;
    EXPECT_TRUE(has(r.err, "glintbeacon_torch_turnon failed (result -1)")) << r.err;
    EXPECT_TRUE(has(r.err, why)) << r.err;

    p.write(FLASHLEDCALC_BATTERY_TEMP_PATH, "");
    fs::remove(p.root() + FLASHLEDCALC_BATTERY_TEMP_PATH);
    // The mode file is still missing here, yet the reason looked for is the battery temperature's:
    // avail must report the reading it could not make.
    run_result avail = run({"--root", p.root(), "avail", "flash", "--duration", "100"});
    EXPECT_EQ(avail.status, 1);
    EXPECT_TRUE(has(avail.err, "Cannot read battery information.[t_batt]")) << avail.err;
}

TEST(ToolLights, ForceOffReportsEveryWriteInOrder)
{
    phone p;
    json j = run_json({"--root", p.root(), "force-off", "on"});
    ASSERT_EQ(j["calls"][0]["function"], "glintbeacon_force_turning_off_torch");
    // The library writes mode 0 twice in this call. The list is compared whole, so folding equal
    // writes into one would fail.
    EXPECT_EQ(j["calls"][0]["writes"], json::parse(R"([{"file":"/sys/class/misc/pmi8994-flash/device//mode","value":"0"},
                                                      {"file":"/sys/class/misc/pmi8994-flash/device//mode","value":"0"}])"));
    EXPECT_EQ(j["values"]["force_off"], true);
    // The switch outlasts the run that set it: this separate run finds it set and refuses with
    // status 1.
    run_result refused = run({"--root", p.root(), "torch", "on"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.err, "force-off switch is set")) << refused.err;
}

TEST(ToolStatus, ShowsTheFilesAsTheyAre)
{
    // The argument picks the state the phone starts in. A positive battery current flows into the
    // battery, as here, and a negative one flows out, as on the fault phone below with -150000 uA.
    phone charging("charging");
    run_result text = run({"--root", charging.root(), "status"});
    EXPECT_TRUE(has(text.out, "\"Li-ion\"")) << text.out;
    EXPECT_TRUE(has(text.out, "1000.000 mA (1000000 uA), into the battery")) << text.out;
    EXPECT_TRUE(has(text.out, "\"Charging\" (the library derates: charging)")) << text.out;
    EXPECT_FALSE(has(text.out, "torch current")) << "nothing is remembered in a one-shot run";

    phone fault("fault");
    // 16 is 1 << 4, so the list of set bits holds just 4.
    json j = run_json({"--root", fault.root(), "status"});
    EXPECT_EQ(j["values"]["fault_status"], 16);
    EXPECT_EQ(j["values"]["fault_bits"], json::parse("[4]"));
    EXPECT_EQ(j["values"]["battery"]["current_ua"], -150000);
    EXPECT_EQ(j["values"]["battery"]["current_direction"], "out");
    EXPECT_EQ(j["values"]["force_off"], false);

    // With the file gone there is neither a raw value nor a library value, so both are null and
    // the error gives the reason. Text that is not a number, tried next, differs: the library
    // still makes 0 of it.
    fs::remove(fault.root() + FLASHLEDCALC_BATTERY_VOLTAGE_PATH);
    j = run_json({"--root", fault.root(), "status"});
    EXPECT_TRUE(j["values"]["battery"]["voltage_uv"].is_null());
    EXPECT_TRUE(has(j["values"]["battery"]["voltage_uv_error"].get<std::string>(), "unable open file")) << j.dump();
    EXPECT_TRUE(j["values"]["battery"]["library_v_batt_mv"].is_null()) << "no reading is made up";

    // A file that is not a plain number still reads as some number: the
    // file's value is null with what the library makes of it beside it.
    fault.write(FLASHLEDCALC_BATTERY_VOLTAGE_PATH, "abc\n");
    // The text is longer than the 15 the message speaks of, so the library works on a cut-off
    // number. That is why the file's own value is given as null with an explanation.
    fault.write(FLASHLEDCALC_BATTERY_TEMP_PATH, "99999999999999999999999\n");
    j = run_json({"--root", fault.root(), "status"});
    // b refers into j, so j must not be assigned again while b is in use.
    const json& b = j["values"]["battery"];
    EXPECT_TRUE(b["voltage_uv"].is_null());
    EXPECT_TRUE(has(b["voltage_uv_error"].get<std::string>(), "\"abc\", not a decimal number")) << b.dump();
    EXPECT_EQ(b["library_v_batt_mv"], 0);
    EXPECT_TRUE(b["temp_tenths"].is_null());
    EXPECT_TRUE(has(b["temp_tenths_error"].get<std::string>(), "reads only the first 15")) << b.dump();
}

TEST(ToolStatus, NamesTheMissingKeyOfAnInvalidCalibration)
{
    phone p;
    std::string cfg = p.root() + CALCPARAM_CONFIG_PATH;
    std::string text = read_file(cfg);
    // The newline in the search ties the key to the start of a line. The erase begins after that
    // newline and takes the line with its own end: for "eff_h = 85" that is 11 characters, and the
    // neighbouring lines stay whole.
    std::size_t at = text.find("\neff_h = ");
    text.erase(at + 1, text.find('\n', at + 1) - at);
    write_file(cfg, text);
    run_result r = run({"--root", p.root(), "status"});
    // An invalid calibration is something status reports, not a failure of status itself, so the
    // run still ends with 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "NOT VALID: the required key eff_h is missing (check it with: glintbeacon check-config " +
                               cfg + ")"))
        << r.out;
}

TEST(ToolHost, WithoutARootSaysTheRealDeviceFilesAreDriven)
{
    // GLINTBEACON_ROOT is given here so that a root set in the environment of the test run is not
    // picked up. The exit status is not checked, since what the command finds depends on the host.
    run_result r = run({"status"}, {"", {"GLINTBEACON_ROOT="}, ""});
    EXPECT_TRUE(has(r.out, "driving this host's real device files")) << r.out;
}

TEST(ToolHelp, ShowsVersionDefaultsAndChoices)
{
    run_result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(has(v.out, "glintbeacon 0.")) << v.out;
    // The library's version is the one its header states.
    EXPECT_TRUE(has(v.out, std::string(", for libglintbeacon ") + GLINTBEACON_LIBRARY_VERSION + " (")) << v.out;
    EXPECT_EQ(run_json({"--version"})["values"]["library_version"], GLINTBEACON_LIBRARY_VERSION);
    // Only fragments of the help are looked for: its wording may change as long as the choices and
    // the range stay listed.
    run_result avail = run({"avail", "--help"});
    EXPECT_TRUE(has(avail.out, "flash,torch")) << avail.out;
    EXPECT_TRUE(has(avail.out, "0 to 65535")) << avail.out;
    run_result shot = run({"shot", "--help"});
    EXPECT_TRUE(has(shot.out, "100")) << shot.out;
}
