// The exported interface as the camera service uses it: null pointers, the
// force-off switch, the duration rules and long-flash limit, whole shots.
#include <functional>
#include <string>
#include <vector>

#include <cutils/properties.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"
#include "seam.h"
#include "worked_example.h"

using namespace gbtest;
using ::testing::IsEmpty;

namespace {
// Log lines are compared whole, source file prefix included. Some of the expected lines end in a
// newline and some do not, and that difference is part of the comparison.
const std::string LIMIT = "glintbeacon_limit.cpp ";
const std::string P = "pmi8994_flash.cpp ";
const LogLine TALLY = D("not_applicable_tally.cpp glintbeacon_indicator_enable:tally light not supported!\n");

// Snapshot of the driver files the library writes, in the fixed order given at the return. Tests
// empty the files first, so an empty string means that file was not written since.
std::vector<std::string> written(const Phone& phone)
{
    std::vector<std::string> out;
    for (const char* f : WRITTEN_DRIVER_FILES)
        out.push_back(phone.read(f));
    return out; // current1, current2, strobe, mode, flash_timer
}
// Has to keep one empty string per driver file, or comparing it with the snapshot fails on length
// alone.
const std::vector<std::string> NOTHING = {"", "", "", "", ""};
} // namespace

// Functions with two outputs get a row for each pointer, so a check on just one of them would be
// caught.
TEST(PublicNullPointers, RefusedBeforeAnythingHappens)
{
    Phone phone;
    // With debug logging on, an empty log shows that the call returned before reaching any debug
    // line, not merely that logging was off.
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        // Both outputs start at 7, a marker that must survive: when one pointer is null, the valid
        // one must not be written either.
        uint64_t current = 7;
        uint16_t ms = 7;
        const std::pair<const char*, std::function<int32_t()>> calls[] = {
            {"torch_get_current", [&] { return lib.glintbeacon_torch_get_current(nullptr); }},
            {"flash_get_current", [&] { return lib.glintbeacon_flash_get_current(nullptr); }},
            {"flash_get_duration", [&] { return lib.glintbeacon_flash_get_duration(nullptr); }},
            {"torch_avail", [&] { return lib.glintbeacon_torch_get_availablecurrent(100, nullptr); }},
            {"torch_avail_time current", [&] { return lib.glintbeacon_torch_get_availablecurrent_time(100, nullptr, &ms); }},
            {"torch_avail_time duration", [&] { return lib.glintbeacon_torch_get_availablecurrent_time(100, &current, nullptr); }},
            {"flash_avail", [&] { return lib.glintbeacon_flash_get_availablecurrent(100, 0, nullptr); }},
            {"flash_avail_time current", [&] { return lib.glintbeacon_flash_get_availablecurrent_time(100, 0, nullptr, &ms); }},
            {"flash_avail_time duration", [&] { return lib.glintbeacon_flash_get_availablecurrent_time(100, 0, &current, nullptr); }},
        };
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            // The counter and the log are reset right before the call, so the opens and lines of
            // the load or of an earlier row are not counted.
            seam::reset();
            log_clear();
            EXPECT_EQ(call(), -1);
            // No file is opened, so the refusal comes before any read of the force-off property,
            // the battery state or the driver.
            EXPECT_EQ(seam::opens(), 0);
            EXPECT_THAT(log_lines(), IsEmpty());
        }
        EXPECT_EQ(current, 7u);
        EXPECT_EQ(ms, 7);
    });
}

// Any nonzero argument, negative ones included, is stored as "1", so the property never carries
// the caller's own number.
TEST(PublicForceOff, SettingStoresOneAndCutsTheLightsInOrder)
{
    for (int32_t force : {1, 7, -1}) {
        SCOPED_TRACE(force);
        Phone phone;
        phone.set("debug_log", "1");
        run_loaded(phone, [&](const Lib& lib) {
            // Lights the torch first, then empties the driver files, so the "0" found in the mode
            // file below must come from the cut itself.
            lib.glintbeacon_torch_turnon();
            phone.clear_driver_files();
            log_clear();
            EXPECT_EQ(lib.glintbeacon_force_turning_off_torch(force), 0); // although the indicator fails
            EXPECT_EQ(phone.read(FORCE_OFF), "1");
            EXPECT_EQ(phone.read(MODE), "0"); // torch off, then video torch off
            // Turning the torch off and turning the video torch off both leave "0" in the mode
            // file, so the file cannot show that both happened or in which order; the log can. The
            // video torch line after the tally line also proves that the failing indicator does
            // not end the sequence early.
            EXPECT_EQ(log_lines(), (std::vector<LogLine>{
                                       D(LIMIT + "glintbeacon_force_turning_off_torch called. force turn off.\n"),
                                       D(P + "chip_torch_turnoff: "),
                                       D(P + "chip_indicator_turnoff: "),
                                       TALLY,
                                       D(P + "chip_vr_torch_turnoff: "),
                                   }));
            EXPECT_EQ(lib.glintbeacon_is_force_turning_off_torch(), 1);
        });
    }
}

TEST(PublicForceOff, ClearingStoresZeroAndDoesNothingElse)
{
    Phone phone;
    phone.set("debug_log", "1");
    // The switch is already on when the library loads, so the clearing below starts from a set
    // state.
    phone.write(FORCE_OFF, "1");
    run_loaded(phone, [&](const Lib& lib) {
        phone.clear_driver_files();
        EXPECT_EQ(lib.glintbeacon_force_turning_off_torch(0), 0);
        EXPECT_EQ(phone.read(FORCE_OFF), "0");
        // Clearing the switch neither turns a light off nor brings back one that was cut earlier;
        // the caller has to turn the torch on again.
        EXPECT_EQ(written(phone), NOTHING);
        EXPECT_THAT(log_lines(), IsEmpty());
        EXPECT_EQ(lib.glintbeacon_torch_turnon(), 0); // lights again
        EXPECT_EQ(phone.read(MODE), "2");
    });
}

TEST(PublicForceOff, FailedStoreStillCutsTheLights)
{
    Phone phone;
    // Without the property directory the store cannot succeed, which separates the result of the
    // store from the cutting of the lights.
    phone.remove("/properties");
    run_loaded(phone, [&](const Lib& lib) {
        phone.clear_driver_files();
        // The caller gets -1 for the failed store even though the torch is off by then, so -1 here
        // does not mean that the light is still on.
        EXPECT_EQ(lib.glintbeacon_force_turning_off_torch(1), -1);
        EXPECT_EQ(phone.read(MODE), "0");
        EXPECT_EQ(log_lines().back(),
                  E(LIMIT + "glintbeacon_force_turning_off_torch - Failed to set property : libglintbeacon.force_off.\n"));
        log_clear();
        EXPECT_EQ(lib.glintbeacon_force_turning_off_torch(0), -1);
        // Clearing cuts no lights, so the failed store leaves its error as the single line.
        EXPECT_EQ(log_lines().size(), 1u);
    });
}

TEST(PublicForceOff, OnlyALeadingOneCounts)
{
    struct Case {
        const char* value; // nullptr: unset
        int32_t set;
    };
    // 91 characters is the longest value that fits libcutils' 92-byte property buffer with its
    // terminator. The string must outlive the table, which keeps a pointer into it.
    const std::string ones(91, '1');
    // Just the first character decides: "10" and "1\n" count as set, while " 1" does not because
    // leading space is not skipped.
    const Case cases[] = {{nullptr, 0}, {"1", 1}, {"10", 1}, {"1\n", 1}, {ones.c_str(), 1}, {"0", 0},
                          {"", 0},      {"x", 0}, {" 1", 0}, {"2", 0}};
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
            if (c.value != nullptr)
                phone.write(FORCE_OFF, c.value);
            else
                phone.remove(FORCE_OFF);
            EXPECT_EQ(lib.glintbeacon_is_force_turning_off_torch(), c.set);
        }
        // An unset or empty property is an ordinary "not set" and logs nothing, unlike the read
        // failure that follows.
        EXPECT_THAT(log_lines(), IsEmpty());
        // A directory in place of the property file makes the read fail. The answer is then 0, so
        // a property that cannot be read leaves the lights allowed, with an error in the log.
        phone.make_dir(FORCE_OFF); // present but unreadable
        EXPECT_EQ(lib.glintbeacon_is_force_turning_off_torch(), 0);
        EXPECT_EQ(log_lines(), std::vector<LogLine>{E(LIMIT + "glintbeacon_is_force_turning_off_torch - Failed to get "
                                                              "property : libglintbeacon.force_off.\n")});
        // Cleared with no value, as libcutils clears a property: not set.
        phone.remove(FORCE_OFF);
        // Goes through the real property call instead of writing the file, to cover the form in
        // which a cleared property is left behind.
        EXPECT_EQ(property_set("libglintbeacon.force_off", "1"), 0);
        EXPECT_EQ(lib.glintbeacon_is_force_turning_off_torch(), 1);
        EXPECT_EQ(property_set("libglintbeacon.force_off", nullptr), 0);
        EXPECT_EQ(lib.glintbeacon_is_force_turning_off_torch(), 0);
    });
}

// The gate covers the torch, the video torch and the indicator. Flash, current settings and
// availability queries keep working while it is on.
TEST(PublicForceOff, GateRefusesOnlyTheTorchTypeLights)
{
    Phone phone;
    phone.write(FORCE_OFF, "1");
    run_loaded(phone, [&](const Lib& lib) {
        phone.clear_driver_files();
        // A refusal returns 2, distinct from 0 for success and -1 for failure, so a caller can
        // tell a forced-off light from a broken one.
        EXPECT_EQ(lib.glintbeacon_torch_turnon(), 2);
        EXPECT_EQ(lib.glintbeacon_vr_torch_turnon(), 2);
        EXPECT_EQ(lib.glintbeacon_indicator_turnon(), 2);
        EXPECT_EQ(written(phone), NOTHING);
        EXPECT_THAT(log_lines(), IsEmpty());

        // Setting the torch current is not a turn-on, so it is accepted and can be read back while
        // the torch itself is refused.
        EXPECT_EQ(lib.glintbeacon_torch_set_current(50000), 0);
        int64_t current = 0;
        EXPECT_EQ(lib.glintbeacon_torch_get_current(&current), 0);
        EXPECT_EQ(current, 50000);
        EXPECT_EQ(lib.glintbeacon_flash_trigger(), 0);
        // The flash still fires: mode is "1" with the software strobe "0". Both currents are "0"
        // because no flash current was set here, and the torch's 50000 is not used for the flash.
        // The timer stays empty since no duration was set.
        EXPECT_EQ(written(phone), (std::vector<std::string>{"0", "0", "0", "1", ""}));
        uint64_t avail = 0;
        uint16_t used = 0;
        EXPECT_EQ(lib.glintbeacon_torch_get_availablecurrent_time(100, &avail, &used), 0);
        EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent_time(100, 0, &avail, &used), 0);
        // The property is read afresh on every request.
        phone.write(FORCE_OFF, "0");
        // The result changes from 2 to -1: the request now gets past the gate and fails because
        // the indicator is not supported.
        EXPECT_EQ(lib.glintbeacon_indicator_turnon(), -1);
        EXPECT_EQ(lib.glintbeacon_torch_turnon(), 0);
    });
}

// Torch durations are capped at 3000 ms and otherwise kept, even 0. Flash durations are rounded up
// to a multiple of 10 and held between 10 and 1280 ms: 591 becomes 600, 0 becomes 10 and 2000
// becomes 1280. Rounding 65535 up would give 65540, which does not fit in 16 bits, so that row
// also shows that large requests end at the cap instead of wrapping to a tiny duration.
TEST(PublicAvailability, DurationRules)
{
    struct Case {
        bool torch;
        uint16_t requested;
        uint16_t used;
    };
    const Case cases[] = {{true, 5000, 3000}, {true, 3000, 3000}, {true, 2999, 2999}, {true, 0, 0},
                          {false, 0, 10},     {false, 95, 100},    {false, 590, 590},  {false, 591, 600},
                          {false, 2000, 1280}, {false, 65535, 1280}};
    Phone phone;
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.requested);
            uint64_t current = 0;
            // Starts at 1, a value no row expects, so that the torch row with 0 proves the output
            // was really written.
            uint16_t used = 1;
            // Leaves this query's lines alone in the log, which makes the duration line the first
            // one.
            log_clear();
            EXPECT_EQ(c.torch ? lib.glintbeacon_torch_get_availablecurrent_time(c.requested, &current, &used)
                              : lib.glintbeacon_flash_get_availablecurrent_time(c.requested, 0, &current, &used),
                      0);
            EXPECT_EQ(used, c.used);
            const std::string rule = c.torch ? "chip_torch_get_availablecurrent_time: torch time is "
                                             : "chip_flash_get_availablecurrent_time: duration time is ";
            EXPECT_EQ(log_lines().front(), D(P + rule + std::to_string(c.used) + " [ms] (from " +
                                             std::to_string(c.requested) + " [ms])\n"));
            // The calculation ran for the duration used.
            EXPECT_THAT(log_lines(), ::testing::Contains(::testing::Field(
                                         &LogLine::text, ::testing::HasSubstr("duration = " + std::to_string(c.used) + ","))));
        }
    });
}

TEST(PublicAvailability, LongFlashLimit)
{
    Phone phone;
    use_worked_example(phone); // 1 200 000 uA at any duration
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        uint64_t current = 0;
        uint16_t used = 0;
        // 599 ms is the last duration below the limit, and the full 1200000 uA comes back.
        EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent(599, 0, &current), 0);
        EXPECT_EQ(current, 1200000u);
        log_clear();
        EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent(600, 1, &current), 0);
        EXPECT_EQ(current, 500000u);
        // The limit line is second to last because it is written before the closing summary, and
        // the summary then reports the current after limiting.
        EXPECT_EQ(log_lines()[log_lines().size() - 2],
                  D(P + "chip_flash_get_availablecurrent:LED limit over. set limited current to(500000uA)\n"));
        EXPECT_EQ(log_lines().back(), D(P + "chip_flash_get_availablecurrent: duration 600 redeye 1 current 500000"));
        // 595 ms is limited only once the duration rule has made it 600 ms.
        EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent(595, 0, &current), 0);
        // This query takes 595 ms as given, below 600. The next one rounds the duration first and
        // calculates with 600, so the same request gives 500000 there.
        EXPECT_EQ(current, 1200000u);
        EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent_time(595, 0, &current, &used), 0);
        EXPECT_EQ(current, 500000u);
        EXPECT_EQ(used, 600);
        // Not applied when the calculation fails: the fallback stays as it is.
        phone.remove(FAULT_STATUS);
        EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent(1000, 0, &current), -1);
        // The output is filled in even when the result is -1, so a caller that ignores the result
        // still gets the fallback current.
        EXPECT_EQ(current, 250000u);
    });

    // The limit at its edge: a current above it is limited with its line,
    // one exactly at it is left alone without the line.
    struct Case {
        const char* name;
        const char* max_if_flash;
        const char* fallback;
        bool limited;
    };
    // The higher of the computed current and the fallback comes out: 500000 against 800000 gives
    // 800000, which is limited, while 250000 against 500000 gives exactly 500000, which is not.
    // All the rows therefore end at 500000, and it is the presence of the limit line that tells
    // them apart.
    const Case cases[] = {
        {"fallback above the limit", "500000", "800000", true}, // the fallback is limited too
        {"computed current exactly at the limit", "500000", "250000", false},
        {"fallback exactly at the limit", "250000", "500000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone exact;
        use_worked_example(exact);
        // The calibration is changed on top of the worked example and before the load, so the
        // library takes these values instead of the example's own.
        exact.set("max_if_flash", c.max_if_flash).set("if_flash_critical", c.fallback).set("debug_log", "1");
        run_loaded(exact, [&](const Lib& lib) {
            uint64_t current = 0;
            EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent(1000, 0, &current), 0);
            EXPECT_EQ(current, 500000u);
            const LogLine limit_line =
                D(P + "chip_flash_get_availablecurrent:LED limit over. set limited current to(500000uA)\n");
            // Turns the matcher into a plain bool, so one line checks both that the limit line is
            // there and, for the edge rows, that it is absent.
            EXPECT_EQ(::testing::Matches(::testing::Contains(limit_line))(log_lines()), c.limited);
            EXPECT_EQ(log_lines().back(), D(P + "chip_flash_get_availablecurrent: duration 1000 redeye 0 current 500000"));
            // Not applied when the calculation fails: the fallback stays as it is.
            exact.remove(FAULT_STATUS);
            EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent(1000, 0, &current), -1);
            // For the first row this is 800000, above the limit: the same fallback that was cut to
            // 500000 after a successful calculation passes through whole after a failed one.
            EXPECT_EQ(current, std::stoull(c.fallback));
        });
    }
}

// Follows the order of a real shot: ask for the current, set current and duration, fire, stop. The
// driver files are emptied between steps, so each snapshot shows what that step wrote and nothing
// older.
TEST(PublicShot, QuerySetTriggerStop)
{
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sensor strobe" : "software strobe");
        Phone phone;
        use_worked_example(phone);
        run_loaded(phone, [&](const Lib& lib) {
            uint64_t current = 0;
            uint16_t used = 0;
            phone.clear_driver_files();
            // Stops here on failure, because the current and duration it returns feed the steps
            // below.
            ASSERT_EQ(lib.glintbeacon_flash_get_availablecurrent_time(95, 0, &current, &used), 0);
            EXPECT_EQ(current, 1200000u);
            EXPECT_EQ(used, 100);
            EXPECT_EQ(lib.glintbeacon_flash_set_current(static_cast<int64_t>(current)), 0);
            // Setting the flash current writes no driver file; the value is held until the flash
            // is fired.
            EXPECT_EQ(written(phone), NOTHING);
            EXPECT_EQ(lib.glintbeacon_flash_set_duration(used), 0);
            // The duration, in contrast, goes to the driver at once, and the timer file holds 9
            // for 100 ms.
            EXPECT_EQ(written(phone), (std::vector<std::string>{"", "", "", "", "9"}));
            phone.clear_driver_files();
            EXPECT_EQ(sync ? lib.glintbeacon_flash_enable_synchronization() : lib.glintbeacon_flash_trigger(), 0);
            // Firing writes the held current, with the same value in both current files. The two
            // ways of firing differ in the strobe file alone: "0" for software, "1" for the
            // sensor. The timer is not written again, so the duration must be set before this.
            EXPECT_EQ(written(phone), (std::vector<std::string>{"47", "47", sync ? "1" : "0", "1", ""}));
            phone.clear_driver_files();
            EXPECT_EQ(sync ? lib.glintbeacon_flash_disable_synchronization() : lib.glintbeacon_flash_stop(), 0);
            // Stopping writes just the mode and leaves the current and strobe files as they were.
            EXPECT_EQ(written(phone), (std::vector<std::string>{"", "", "", "0", ""}));
            uint16_t back = 0;
            // Emptying the files also wiped the timer, so its value is put back; the duration is
            // read from the driver file, and 9 has to come back as 100.
            phone.write(FLASH_TIMER, "9");
            EXPECT_EQ(lib.glintbeacon_flash_get_duration(&back), 0);
            EXPECT_EQ(back, 100);
        });
    }
}

// The public functions must hand on the lower layer's result as it is, both a fault value and a
// failure.
TEST(PublicControl, ResultsPassUpUnchanged)
{
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        phone.write(FAULT_STATUS, "5");
        EXPECT_EQ(lib.glintbeacon_device_get_errorsituation(), 5);
        EXPECT_EQ(lib.glintbeacon_indicator_turnoff(), -1);
        EXPECT_EQ(lib.glintbeacon_indicator_turnon(), -1);
        // A directory in place of the mode file makes its writes fail. The turn-ons then give -1
        // and not 2, which shows that they passed the force-off gate and failed at the driver.
        phone.make_dir(MODE);
        // The loop can hold these functions in one list because they share one signature, no
        // arguments and the same result type; one with another signature needs its own check, like
        // the duration below.
        for (auto op : {lib.glintbeacon_torch_turnon, lib.glintbeacon_torch_turnoff, lib.glintbeacon_flash_trigger,
                        lib.glintbeacon_flash_stop, lib.glintbeacon_flash_enable_synchronization,
                        lib.glintbeacon_flash_disable_synchronization, lib.glintbeacon_vr_torch_turnon,
                        lib.glintbeacon_vr_torch_turnoff})
            EXPECT_EQ(op(), -1);
        // Setting a duration writes the timer file and not the mode file, so it needs its own
        // broken file to fail.
        phone.make_dir(FLASH_TIMER);
        EXPECT_EQ(lib.glintbeacon_flash_set_duration(100), -1);
    });
}
