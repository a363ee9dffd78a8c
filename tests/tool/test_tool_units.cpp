// Plausible mistakes caught where a battery file meets a phone: a value
// that reads as a slip of the unit is a warning wherever the file is read,
// a state beyond the file's tables is said to have used a table's end, and
// a battery current whose sign contradicts the status file is named with
// the convention the tool applies.
#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;

namespace {

std::string notes_of(const json& j)
{
    std::string all;
    for (const json& n : j["notes"])
        all += n.get<std::string>() + "\n";
    return all;
}

} // namespace

// Each row one real run on a phone in the row's battery state: the notes
// the run gives (in its text and its JSON) and, where it matters, the
// tables the JSON says were held.
TEST(ToolUnits, BatteryStatesAndFilesTheModelMustWarnAbout)
{
    folder f;
    // R0 in ohms: a 3000 mAh cell's 400 mOhm written as 0.4.
    write_file(f / "ohms.ini", "[r0]\n-20 = 0.4\n60 = 0.08\n");
    // A cell measured only from 0 to 40 C.
    write_file(f / "narrow.ini", "[r0]\n0 = 200\n40 = 90\n[r1]\n0 = 160\n40 = 40\n[r2]\n0 = 100\n40 = 33\n"
                                 "[led_vf]\ntemps_c = 0 40\n100 = 2950 2870\n2000 = 3860 3780\n");
    struct row {
        const char* name;
        std::vector<std::string> state; // sim set's options
        std::vector<std::string> command;
        const char* note;               // in a note; nullptr: no note at all
        const char* held;               // the JSON's held tables
    };
    const std::vector<row> rows = {
        {"-70 C beyond the tables", {"--temp-tenths", "-700"}, {"avail", "flash", "--duration", "100", "--battery", "default"},
         "-70.0 C lies beyond the -20 to 60 C they cover, so it is simulated with the figures of their coldest rows, "
         "-20 C, which is optimistic",
         "[r0], [r1], [r2], [led_vf] (temperature)"},
        {"-70 C in a shot", {"--temp-tenths", "-700"}, {"shot", "--duration", "100", "--battery", "default"},
         "[r0], [r1], [r2], [led_vf] (temperature) held at their ends", "[r0], [r1], [r2], [led_vf] (temperature)"},
        {"80 C above a narrow file's tables", {"--temp-tenths", "800"},
         {"avail", "torch", "--duration", "1000", "--battery", f / "narrow.ini"},
         "80.0 C lies beyond the 0 to 40 C they cover, so it is simulated with the figures of their warmest rows, 40 C",
         "[r0], [r1], [r2], [led_vf] (temperature)"},
        {"-20 C within the tables", {"--temp-tenths", "-200"}, {"avail", "flash", "--duration", "100", "--battery", "default"},
         nullptr, ""},
        {"discharging with current flowing in", {"--current-ua", "150000"},
         {"avail", "flash", "--duration", "100", "--battery", "default"},
         "current_now is +150000 uA while status says \"Discharging\": the tool takes a negative current_now as current "
         "out of the battery and a positive one as current into it, so it reads this battery as charging at 150.0 mA",
         ""},
        {"charging with current flowing out", {"--status", "Charging", "--current-ua", "-300000"},
         {"shot", "--duration", "100", "--battery", "default"},
         "while status says \"Charging\": the tool takes a negative current_now as current out of the battery", ""},
        {"charging with current flowing in", {"--status", "Charging", "--current-ua", "300000"},
         {"avail", "flash", "--duration", "100", "--battery", "default"}, nullptr, ""},
        {"a resistance in ohms", {}, {"avail", "flash", "--duration", "100", "--battery", f / "ohms.ini"},
         "ohms.ini:2: r0_mohm = 0.4 at -20 C is far below a 3000 mAh cell's; in ohms?", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        phone p;
        std::vector<std::string> set = {"--root", p.root(), "sim", "set"};
        set.insert(set.end(), r.state.begin(), r.state.end());
        if (!r.state.empty()) {
            ASSERT_EQ(run(set).status, 0);
        }
        std::vector<std::string> args = {"--root", p.root()};
        args.insert(args.end(), r.command.begin(), r.command.end());
        json j = run_json(args);
        ASSERT_TRUE(j["values"].contains("battery")) << j.dump();
        std::string notes = notes_of(j);
        if (r.note != nullptr) {
            EXPECT_TRUE(has(notes, r.note)) << notes;
        } else {
            EXPECT_FALSE(has(notes, "held at their ends")) << notes;
            EXPECT_FALSE(has(notes, "current_now is")) << notes;
        }
        EXPECT_EQ(j["values"]["battery"]["held"], r.held);
        run_result text = run(args);
        if (r.note != nullptr) {
            EXPECT_TRUE(has(text.out, "note: ")) << text.out;
            EXPECT_TRUE(has(text.out, r.note)) << text.out;
        }
    }
}

// margin reads the battery file too: its warnings are notes there, and a
// grid beyond the file's temperature tables is refused before anything runs.
TEST(ToolUnits, MarginWarnsOfTheBatteryFileAndRefusesAGridBeyondItsTables)
{
    folder f;
    write_file(f / "ohms.ini", "[r0]\n-20 = 0.4\n60 = 0.08\n");
    json j = run_json({"margin", "--config", DEFAULT_CFG, "--battery", f / "ohms.ini", "--soc-from", "50", "--soc-to",
                       "50", "--t-from", "20", "--t-to", "20"});
    EXPECT_TRUE(has(notes_of(j), "the battery file: " + (f / "ohms.ini") + ":2: r0_mohm = 0.4")) << notes_of(j);
    EXPECT_TRUE(has(notes_of(j), (f / "ohms.ini") + ":3: r0_mohm = 0.08")) << notes_of(j);
    run_result cold = run({"margin", "--config", DEFAULT_CFG, "--t-from", "-30"});
    EXPECT_EQ(cold.status, 2);
    EXPECT_TRUE(has(cold.err, "tables cover -20 to 60 C")) << cold.err;
}
