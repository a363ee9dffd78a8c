// sim create, set and show, and what every --root command asks of a root.
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// Uses lstat because stat would follow the link and describe its target. A path that does not
// exist gives false, so a false result alone does not show that a regular file is there.
bool is_link(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

TEST(ToolPhone, CreateRefusesAFolderThatIsNotEmptyAndForceStartsItClean)
{
    // The phone starts populated, so the first create meets a folder in use. The three files
    // written next separate the outcomes: a customised config must be replaced, a leftover
    // property removed and a foreign file kept.
    phone p;
    std::string cfg = p.root() + CALCPARAM_CONFIG_PATH;
    write_file(cfg, "# customised\n");
    write_file(p.root() + "/properties/" + GLINTBEACON_FORCE_OFF_PROPERTY, "1");
    write_file(p.root() + "/notes.txt", "mine");

    run_result again = run({"sim", "create", p.root()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("is not empty"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(cfg), "# customised\n") << "a refused create changes nothing";

    // The cold profile makes the rewrite visible: the battery temperature is held in tenths of a
    // degree, so -100 below means -10.0 C.
    run_result forced = run({"sim", "create", p.root(), "--force", "--profile", "cold"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(read_file(cfg), "# customised\n");
    EXPECT_FALSE(fs::exists(p.root() + "/properties/" + GLINTBEACON_FORCE_OFF_PROPERTY)) << "no stale force-off";
    EXPECT_EQ(read_file(p.root() + "/notes.txt"), "mine") << "files that are not the phone's stay";
    EXPECT_EQ(p.file(FLASHLEDCALC_BATTERY_TEMP_PATH), "-100\n");
    EXPECT_EQ(run({"--root", p.root(), "torch", "on"}).status, 0) << "a created phone lights its torch";
}

TEST(ToolPhone, UnknownProfileIsAUsageErrorListingTheProfiles)
{
    // The target is a path that does not exist yet inside an empty folder, so its absence at the
    // end shows that the bad profile was rejected before anything was created.
    folder f;
    run_result r = run({"sim", "create", f / "p", "--profile", "arctic"});
    EXPECT_EQ(r.status, 2);
    for (const char* name : {"default", "cold", "nearly-empty", "charging", "hot", "fault", "unknown-battery"})
        EXPECT_NE(r.err.find(name), std::string::npos) << name << " in: " << r.err;
    run_result help = run({"sim", "create", "--help"});
    EXPECT_NE(help.out.find("unknown-battery"), std::string::npos) << help.out;
    EXPECT_FALSE(fs::exists(f / "p"));
}

TEST(ToolPhone, WritesAndReadsNeverFollowALinkPlantedInThePhone)
{
    phone p;
    folder outside;
    std::string victim = outside / "victim";
    write_file(victim, "precious\n");
    std::string temp = p.root() + FLASHLEDCALC_BATTERY_TEMP_PATH;
    // create_symlink fails when the name is already taken, so the real file has to go first.
    fs::remove(temp);
    fs::create_symlink(victim, temp);

    run_result shown = run({"--root", p.root(), "sim", "show"});
    EXPECT_NE(shown.out.find("unreadable: is a link"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("precious"), std::string::npos) << "nothing read through the link: " << shown.out;

    // This set succeeds by putting a regular file in place of the link. Writing through the link
    // would have left it standing and changed the victim, which is why both are checked along with
    // the new value.
    EXPECT_EQ(run({"--root", p.root(), "sim", "set", "--temp-tenths", "100"}).status, 0);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_FALSE(is_link(temp));
    EXPECT_EQ(read_file(temp), "100\n");

    // A driver file linked out of the phone: the library is not let near it.
    std::string mode = p.root() + CHIP_PATH_MODE;
    fs::remove(mode);
    fs::create_symlink(victim, mode);
    run_result lit = run({"--root", p.root(), "torch", "on", "--current", "100000"});
    EXPECT_EQ(lit.status, 1);
    EXPECT_NE(lit.err.find("is a link out of the phone"), std::string::npos) << lit.err;
    EXPECT_EQ(read_file(victim), "precious\n");
    // Puts a plain driver file back, so that the linked mode file cannot be the cause of the
    // failure expected in the next step.
    fs::remove(mode);
    write_file(mode, "0");

    // A linked folder: the battery folder points outside.
    std::string battery = p.root() + "/sys/class/power_supply/battery";
    // The battery folder has contents, which fs::remove would refuse to delete.
    fs::remove_all(battery);
    fs::create_symlink(outside.path, battery);
    run_result r = run({"--root", p.root(), "sim", "set", "--voltage-uv", "3700000"});
    EXPECT_NE(r.status, 0);
    // The outside folder held only the victim, so a voltage_now there could come only from this
    // set.
    EXPECT_FALSE(fs::exists(outside / "voltage_now")) << "nothing written through the linked folder";
}

// A phone whose sys, system or data folder is a link out of it: every
// command that reads the phone refuses it up front, naming the link, and
// nothing is read from (or written to) where the link leads.
TEST(ToolPhone, AFolderLinkedOutOfThePhoneIsRefusedBeforeAnythingIsRead)
{
    struct part {
        const char* name;
        const char* device_path; // a file below it, given a marker outside
        const char* marker;
    };
    const part parts[] = {
        {"sys", FLASHLEDCALC_BATTERY_VOLTAGE_PATH, "3123456\n"},
        {"system", CALCPARAM_CONFIG_PATH, "# the outside copy\n"},
        {"data", CALCPARAM_FACTORY_PATH, "3321\n"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"sim", "show"}, {"sim", "set", "--voltage-uv", "3700000"},
        {"avail", "flash", "--duration", "100", "--explain"}, {"fault"}};
    // Three folders times five commands give 15 cases. Each builds its own phone and outside
    // folder, because the rename and the link alter the phone for good.
    for (const part& pt : parts) {
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(std::string(pt.name) + ": " + command[0] + " " + (command.size() > 1 ? command[1] : ""));
            phone p;
            folder outside;
            // Moving the real folder out, instead of linking to an empty one, leaves a complete
            // tree behind the link. A command that followed it would find its files, so the
            // refusal cannot be mistaken for a missing file.
            fs::rename(p.root() + "/" + pt.name, outside / pt.name);
            // The moved tree need not contain the marker's parent folder, and this call does
            // nothing when it already exists.
            fs::create_directories(fs::path(outside.path + pt.device_path).parent_path());
            write_file(outside.path + pt.device_path, pt.marker);
            fs::create_symlink(outside / pt.name, p.root() + "/" + pt.name);
            std::vector<std::string> args = {"--root", p.root()};
            args.insert(args.end(), command.begin(), command.end());
            run_result r = run(args);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.err.find("refused: in the simulated phone at " + p.root() + ", " + pt.name + " (to " +
                                 (outside / pt.name) + ") is a link out of the phone"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "") << "nothing read";
            EXPECT_EQ(read_file(outside.path + pt.device_path), pt.marker) << "nothing written";
        }
    }
}

TEST(ToolPhone, SetRefusesWhatIsNotAPhoneAndNeedsAnOption)
{
    folder f;
    std::string typo = f / "typo";
    run_result r = run({"--root", typo, "sim", "set", "--temp-tenths", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no simulated phone at " + typo), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(typo)) << "a refused set creates nothing";

    // This root exists but has only a properties folder, so it gets past the check for a missing
    // root and has to fail on the absent battery folder.
    fs::create_directories(f / "half/properties");
    r = run({"--root", f / "half", "sim", "set", "--temp-tenths", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sys/class/power_supply/battery/"), std::string::npos) << "names what is missing: " << r.err;

    phone p;
    // A valid phone with no option to set is a usage error, status 2, while a bad root gives
    // status 1.
    r = run({"--root", p.root(), "sim", "set"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(run({"--root", f / "half", "status"}).status, 1) << "every --root command checks its root";
}

TEST(ToolPhone, AFailedWriteIsReportedAndLeavesTheOldValue)
{
    phone p;
    // Kept for comparison because a file size limit stops growth but not truncation: a write that
    // emptied the file before failing would lose the old value, and only this check would notice.
    std::string before = p.file(FLASHLEDCALC_BATTERY_VOLTAGE_PATH);
    // No file may grow: every write fails as on a full disk.
    run_result r = run({"--root", p.root(), "sim", "set", "--voltage-uv", "3500000"},
                       {"", {}, "ulimit -f 0"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(p.file(FLASHLEDCALC_BATTERY_VOLTAGE_PATH), before);
}

TEST(ToolPhone, ShowPrintsEveryFileAsItStands)
{
    phone p("fault");
    json j = run_json({"--root", p.root(), "sim", "show"});
    EXPECT_EQ(j["command"], "sim show");
    // The two strings differ in their ending: fault_status has no newline and technology keeps its
    // own, so show must neither trim nor add one. A property file that is absent comes out as
    // null, not as an empty string.
    EXPECT_EQ(j["values"]["files"]["fault_status"], "16");
    EXPECT_EQ(j["values"]["files"]["technology"], "Li-ion\n");
    EXPECT_TRUE(j["values"]["files"]["force_off_property"].is_null());
}
