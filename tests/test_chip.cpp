// The PMI8994 flash block: current encoding, quantising, the fault register,
// the flash timer and every light output sequence.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"

using namespace gbtest;
using ::testing::IsEmpty;

namespace {

// Start of the log lines written by the flash chip code, up to and including the space before the
// function name.
constexpr const char P[] = "pmi8994_flash.cpp ";

using Writes = std::vector<std::pair<const char*, std::string>>;

// What each driver file a sequence may write holds, "" for untouched.
Writes driver_files(const Phone& phone)
{
    Writes out;
    for (const char* f : WRITTEN_DRIVER_FILES)
        out.emplace_back(f, phone.read(f));
    return out;
}

// Spreads a short list of writes over the full list of driver files, in the same order as
// driver_files(), so the two can be compared directly. Files not named are expected to be empty,
// which turns each comparison into a check that nothing else was written. If a file is named
// twice, the later value counts.
Writes expect_only(const Writes& written)
{
    Writes out;
    for (const char* f : WRITTEN_DRIVER_FILES) {
        std::string v;
        for (const auto& [file, value] : written)
            if (std::string(file) == f)
                v = value;
        out.emplace_back(f, v);
    }
    return out;
}

// Runs the sequence once with every file writable, then once for each of its
// writes with that file refusing (a directory in its place): the sequence
// stops there with -1, the writes before it stay, none after it is made.
void check_sequence(const Phone& phone, const std::function<int32_t()>& sequence, const Writes& writes)
{
    // Emptying the files first keeps values from an earlier sequence from passing as writes of
    // this one.
    phone.clear_driver_files();
    EXPECT_EQ(sequence(), 0);
    EXPECT_EQ(driver_files(phone), expect_only(writes));
    for (std::size_t failing = 0; failing < writes.size(); ++failing) {
        SCOPED_TRACE(std::string("refusing ") + writes[failing].first);
        // A directory cannot be opened for writing whatever the permissions are, so the refusal
        // does not depend on the user who runs the tests.
        phone.make_dir(writes[failing].first);
        phone.clear_driver_files();
        log_clear();
        EXPECT_EQ(sequence(), -1);
        EXPECT_EQ(log_lines().back(),
                  E(std::string("sysfs_interface.cpp sysfs_write_value:unable open file ") + writes[failing].first + "\n"));
        // The directory has to give way to an empty file before the comparison, so that this file
        // reads as untouched, and before the next round, which needs it writable again.
        phone.remove(writes[failing].first);
        phone.write(writes[failing].first, "");
        // The first "failing" entries are the writes that come before the refused one. Since each
        // position is tried in turn, this also proves the order of the writes, which the final
        // contents alone would not show.
        EXPECT_EQ(driver_files(phone), expect_only(Writes(writes.begin(), writes.begin() + failing)));
    }
}

} // namespace

// The current starts at 25000 and grows in steps of 12500, rounded down, with the steps shared
// between two codes and an odd one going to the first. 1012500 is (1012500 - 25000) / 12500 = 79
// steps, so 40 and 39. The way back is 25000 + 12500 * (code1 + code2). Anything below 37500,
// negative values included, ends at 25000.
TEST(ChipEncoding, CurrentToRegisterCodesAndBack)
{
    struct Case {
        int64_t current;
        int64_t code1, code2;
        int64_t joined;
    };
    const Case cases[] = {
        {0, 0, 0, 25000},          {24999, 0, 0, 25000},       {25000, 0, 0, 25000},
        {37499, 0, 0, 25000},      {37500, 1, 0, 37500},       {49999, 1, 0, 37500},
        {50000, 1, 1, 50000},      {62500, 2, 1, 62500},       {400000, 15, 15, 400000},
        {1012500, 40, 39, 1012500}, {2000000, 79, 79, 2000000}, {-1, 0, 0, 25000},
        {-12500, 0, 0, 25000},     {-1000000, 0, 0, 25000},
    };
    Phone phone;
    run_loaded(
        phone,
        [&](const Lib& lib) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.current);
                // -9 is not a code the conversion can give, so an output that was not stored is
                // noticed.
                int64_t code1 = -9;
                int64_t code2 = -9;
                lib.chip_current_to_regs(c.current, &code1, &code2);
                EXPECT_EQ(code1, c.code1);
                EXPECT_EQ(code2, c.code2);
                EXPECT_EQ(lib.chip_regs_to_current(code1, code2), c.joined);
            }
        },
        Build::testable);
}

// Setting a current keeps just the two codes; the files are written when the light is turned on.
// Reading it back therefore gives the quantised current and not the requested one.
TEST(ChipCurrent, SetCurrentRemembersCappedCodesAndTouchesNoFile)
{
    struct Case {
        bool torch;
        int64_t requested;
        int64_t reported;
        const char* code1;
        const char* code2;
    };
    // Torch stops at codes 15 and 15, which is 400000, and flash at 79 and 79, which is 2000000.
    // The two 64-bit extremes check that the arithmetic does not overflow into a wrong code.
    const Case cases[] = {
        {true, 37500, 37500, "1", "0"},         {true, 412499, 400000, "15", "15"},
        {true, 500000, 400000, "15", "15"},     {true, -1, 25000, "0", "0"},
        {false, 1012500, 1012500, "40", "39"},  {false, 3000000, 2000000, "79", "79"},
        {false, INT64_MIN, 25000, "0", "0"},    {false, INT64_MAX, 2000000, "79", "79"},
    };
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        int64_t current = 0;
        // Both pairs encode the smallest current before any set-current call.
        EXPECT_EQ(lib.glintbeacon_torch_get_current(&current), 0);
        EXPECT_EQ(current, 25000);
        EXPECT_EQ(lib.glintbeacon_flash_get_current(&current), 0);
        EXPECT_EQ(current, 25000);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.requested);
            // The previous row's turn-on has left its codes in the files, so they are emptied
            // before checking that setting a current writes nothing.
            phone.clear_driver_files();
            EXPECT_EQ(c.torch ? lib.glintbeacon_torch_set_current(c.requested)
                              : lib.glintbeacon_flash_set_current(c.requested),
                      0);
            EXPECT_EQ(driver_files(phone), expect_only({})); // remembered only
            EXPECT_EQ(c.torch ? lib.glintbeacon_torch_get_current(&current)
                              : lib.glintbeacon_flash_get_current(&current),
                      0);
            EXPECT_EQ(current, c.reported);
            // The turn-on brings the remembered codes out to the two current files, where they can
            // be compared.
            EXPECT_EQ(c.torch ? lib.glintbeacon_torch_turnon() : lib.glintbeacon_flash_trigger(), 0);
            EXPECT_EQ(phone.read(CURRENT1), c.code1);
            EXPECT_EQ(phone.read(CURRENT2), c.code2);
        }
        EXPECT_THAT(log_lines(), IsEmpty()); // debug_log 0
    });
}

// The set line shows the current as requested and the get line the one after capping and rounding.
// -5000000000 does not fit in 32 bits, so a narrower print format would change the text.
TEST(ChipCurrent, DebugLinesShowRequestedAndReportedCurrents)
{
    Phone phone;
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        int64_t current = 0;
        lib.chip_torch_set_current(412499);
        lib.chip_torch_get_current(&current);
        lib.chip_flash_set_current(-5000000000);
        lib.chip_flash_get_current(&current);
        EXPECT_EQ(log_lines(), (std::vector<LogLine>{
                                   D(std::string(P) + "chip_torch_set_current: current 412499"),
                                   D(std::string(P) + "chip_torch_get_current: current 400000"),
                                   D(std::string(P) + "chip_flash_set_current: current -5000000000"),
                                   D(std::string(P) + "chip_flash_get_current: current 25000"),
                               }));
    });
}

TEST(ChipFitval, CapsByModeAndQuantises)
{
    struct Case {
        uint64_t current;
        uint8_t mode;
        uint64_t max_if_flash;
        uint64_t max_if_torch_3a;
        uint64_t expected;
    };
    // The current is held to the limit of its mode and to what the chip can give, then rounded
    // down to a step: 1006250 is 78.5 steps above 25000, so 78 steps and 1000000. Red-eye uses the
    // flash limit. A limit of 0 still gives 25000, the smallest current, and so does a mode
    // outside the known ones.
    const Case cases[] = {
        {10000, FLASHLEDCALC_MODE_TORCH, 1500000, 300000, 25000},
        {1006250, FLASHLEDCALC_MODE_FLASH, 1500000, 300000, 1000000},
        {1006250, FLASHLEDCALC_MODE_FLASH_REDEYE, 1500000, 300000, 1000000},
        {1006250, FLASHLEDCALC_MODE_FLASH, 800000, 300000, 800000},
        {1006250, FLASHLEDCALC_MODE_FLASH, 0, 300000, 25000},
        {2600000, FLASHLEDCALC_MODE_FLASH, 3000000, 300000, 2000000},
        {420000, FLASHLEDCALC_MODE_TORCH, 1500000, 450000, 400000},
        {299999, FLASHLEDCALC_MODE_TORCH, 1500000, 300000, 287500},
        {UINT64_MAX, FLASHLEDCALC_MODE_TORCH, 1500000, UINT64_MAX, 400000},
        {UINT64_MAX, FLASHLEDCALC_MODE_FLASH, UINT64_MAX, 0, 2000000},
        {1000000, 3, 1500000, 300000, 25000},
        {1000000, 255, 1500000, 300000, 25000},
    };
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.current << " mode " << int(c.mode));
            // The limits come from this struct and not from the loaded calibration, so just the
            // two fields that matter are filled.
            struct flashledcalc_params p = {};
            p.max_if_flash = c.max_if_flash;
            p.max_if_torch_3a = c.max_if_torch_3a;
            EXPECT_EQ(lib.chip_calc_if_fitval(c.current, c.mode, &p), c.expected);
        }
    });
}

// A register that really holds -1 looks the same to the caller as a failed read. What tells them
// apart is the sysfs line in the log.
TEST(ChipFault, RegisterValueOrMinusOne)
{
    Phone phone;
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        const std::pair<const char*, int32_t> cases[] = {{"0", 0}, {"16", 16}, {"3\n", 3}, {"-1", -1}};
        for (const auto& [content, value] : cases) {
            phone.write(FAULT_STATUS, content);
            EXPECT_EQ(lib.chip_get_errorsituation(), value);
            EXPECT_EQ(lib.glintbeacon_device_get_errorsituation(), value);
        }
        phone.remove(FAULT_STATUS);
        log_clear();
        EXPECT_EQ(lib.glintbeacon_device_get_errorsituation(), -1);
        EXPECT_EQ(log_lines(), (std::vector<LogLine>{
                                   D(std::string(P) + "chip_device_get_errorsituation: "),
                                   E("sysfs_interface.cpp sysfs_read_value:unable open file "
                                     "/sys/class/misc/pmi8994-flash/device//fault_status\n"),
                               }));
    });
}

// A code stands for (code + 1) * 10 milliseconds, and durations are rounded up: 591 becomes code
// 59, which reads back as 600. 0 gives code 0, so 10 is the shortest duration, and anything above
// 1280 is held at code 127.
TEST(ChipTimer, DurationsToCodesAndBack)
{
    const std::pair<uint16_t, uint16_t> cases[] = {
        {0, 0},      {1, 0},      {10, 0},     {11, 1},     {20, 1},     {21, 2},
        {590, 58},   {591, 59},   {600, 59},   {601, 60},   {1270, 126}, {1271, 127},
        {1280, 127}, {1281, 127}, {40000, 127}, {65535, 127},
    };
    Phone phone;
    run_loaded(
        phone,
        [&](const Lib& lib) {
            for (const auto& [ms, code] : cases) {
                SCOPED_TRACE(ms);
                EXPECT_EQ(lib.chip_duration_to_timer(ms), code);
                EXPECT_EQ(lib.chip_timer_to_duration(code), (code + 1) * 10);
                // Emptied for each row, because neighbouring rows can share a code and the old
                // content would then pass for a new write.
                phone.write(FLASH_TIMER, "");
                EXPECT_EQ(lib.glintbeacon_flash_set_duration(ms), 0);
                EXPECT_EQ(phone.read(FLASH_TIMER), std::to_string(code));
                uint16_t back = 0;
                EXPECT_EQ(lib.glintbeacon_flash_get_duration(&back), 0);
                EXPECT_EQ(back, (code + 1) * 10);
            }
            // (65535 + 1) * 10 = 655360 is an exact multiple of 65536, so the low 16 bits are 0.
            EXPECT_EQ(lib.chip_timer_to_duration(65535), 0); // kept to 16 bits
        },
        Build::testable);
}

TEST(ChipTimer, ReadBackFailures)
{
    Phone phone;
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        uint16_t ms = 0;
        // A line break after the number does no harm: 127 reads back as (127 + 1) * 10 = 1280.
        phone.write(FLASH_TIMER, "127\n");
        EXPECT_EQ(lib.chip_flash_get_duration(&ms), 0);
        EXPECT_EQ(ms, 1280);
        phone.remove(FLASH_TIMER);
        log_clear();
        // Unlike the calibration accessors, this reader overwrites its output when it fails. 10 is
        // also what code 0 gives, so the return value has to be checked.
        ms = 7;
        EXPECT_EQ(lib.chip_flash_get_duration(&ms), -1);
        EXPECT_EQ(ms, 10); // the fixed value after a failed read
        EXPECT_EQ(log_lines().back(), D(std::string(P) + "chip_flash_get_duration: duration 10"));
        EXPECT_EQ(lib.chip_flash_set_duration(100), -1);
        // A failed write must not create the timer file.
        EXPECT_FALSE(phone.exists(FLASH_TIMER));
    });
}

// Each light-on sequence writes the mode last, after the currents and, for flash, the strobe
// setting, so a refused earlier write leaves the light as it was. Mode 2 is torch, 1 is flash and
// 0 is off.
TEST(ChipSequences, WritesInOrderStoppingAtTheFirstFailure)
{
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        // No current has been set yet, so the codes are those of the smallest current.
        check_sequence(phone, lib.chip_torch_turnon, {{CURRENT1, "0"}, {CURRENT2, "0"}, {MODE, "2"}});
        lib.chip_torch_set_current(37500);
        check_sequence(phone, lib.chip_torch_turnon, {{CURRENT1, "1"}, {CURRENT2, "0"}, {MODE, "2"}});
        lib.chip_flash_set_current(1012500);
        check_sequence(phone, lib.chip_flash_trigger, {{CURRENT1, "40"}, {CURRENT2, "39"}, {STROBE, "0"}, {MODE, "1"}});
        // Differs from the plain trigger in the strobe file alone: 1 here, 0 there.
        check_sequence(phone, lib.chip_flash_enable_synchronization,
                       {{CURRENT1, "40"}, {CURRENT2, "39"}, {STROBE, "1"}, {MODE, "1"}});
        // The four turn-offs write the mode and nothing else, so current codes left in the files
        // stay there.
        for (auto off : {lib.chip_torch_turnoff, lib.chip_flash_stop, lib.chip_flash_disable_synchronization,
                         lib.chip_vr_torch_turnoff})
            check_sequence(phone, off, {{MODE, "0"}});
        check_sequence(phone, [&] { return lib.chip_flash_set_duration(600); }, {{FLASH_TIMER, "59"}});
        // The remembered currents survive every turn-off and failed sequence.
        int64_t current = 0;
        lib.chip_flash_get_current(&current);
        EXPECT_EQ(current, 1012500);
        lib.chip_torch_get_current(&current);
        EXPECT_EQ(current, 37500);
    });
}

// The driver files are writable here, so each operation logs its trace line and no error. The text
// after the function name is empty because these functions take no argument.
TEST(ChipSequences, TraceLinesWhenDebugIsOn)
{
    Phone phone;
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        const std::pair<int32_t (*)(), const char*> ops[] = {
            {lib.chip_torch_turnon, "chip_torch_turnon"},
            {lib.chip_torch_turnoff, "chip_torch_turnoff"},
            {lib.chip_flash_trigger, "chip_flash_trigger"},
            {lib.chip_flash_stop, "chip_flash_stop"},
            {lib.chip_flash_enable_synchronization, "chip_flash_enable_synchronization"},
            {lib.chip_flash_disable_synchronization, "chip_flash_disable_synchronization"},
            {lib.chip_vr_torch_turnoff, "chip_vr_torch_turnoff"},
        };
        for (const auto& [op, name] : ops) {
            log_clear();
            op();
            EXPECT_EQ(log_lines(), std::vector<LogLine>{D(std::string(P) + name + ": ")});
        }
        log_clear();
        lib.chip_flash_set_duration(95);
        EXPECT_EQ(log_lines(), std::vector<LogLine>{D(std::string(P) + "chip_flash_set_duration: duration 95")});
    });
}

// 100000 is 6 steps of 12500 above 25000, shared as 3 and 3. The log shows how it is done: the
// calibrated level is set as the torch current, then the ordinary torch turn-on runs.
TEST(ChipVideoTorch, LightsAtTheCalibratedLevel)
{
    Phone phone;
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        phone.clear_driver_files();
        EXPECT_EQ(lib.glintbeacon_vr_torch_turnon(), 0);
        EXPECT_EQ(driver_files(phone), expect_only({{CURRENT1, "3"}, {CURRENT2, "3"}, {MODE, "2"}}));
        EXPECT_EQ(log_lines(), (std::vector<LogLine>{
                                   D(std::string(P) + "chip_vr_torch_turnon: "),
                                   D(std::string(P) + "chip_torch_set_current: current 100000"),
                                   D(std::string(P) + "chip_torch_turnon: "),
                               }));
        // The level replaces the torch current for later torch turn-ons too.
        int64_t current = 0;
        lib.glintbeacon_torch_get_current(&current);
        EXPECT_EQ(current, 100000);
        // The refused mode write has to come back through both calls as -1.
        phone.make_dir(MODE);
        EXPECT_EQ(lib.glintbeacon_vr_torch_turnon(), -1);
    });
}

// When the level cannot be read, the light still goes on with the torch current set before, here
// 37500 as codes 1 and 0, and the call reports success. The store's refusal in the log is the one
// sign of it.
TEST(ChipVideoTorch, InvalidCalibrationKeepsThePreviousCurrent)
{
    Phone phone;
    phone.drop("eff_h");
    run_loaded(phone, [&](const Lib& lib) {
        lib.chip_torch_set_current(37500);
        phone.clear_driver_files();
        EXPECT_EQ(lib.chip_vr_torch_turnon(), 0);
        EXPECT_EQ(driver_files(phone), expect_only({{CURRENT1, "1"}, {CURRENT2, "0"}, {MODE, "2"}}));
        EXPECT_THAT(log_lines(), ::testing::Contains(E("corvane_calc_parameters.cpp parameter is not valid\n")));
    });
}

// The chip functions and the device-level call end in the same refusal line, whose text names
// glintbeacon_indicator_enable for all three. No driver file is written, so a light that is
// already on is not disturbed.
TEST(ChipIndicator, AlwaysFailsAndAlwaysSaysSo)
{
    Phone phone; // debug_log 0: the tally line is written all the same
    run_loaded(phone, [&](const Lib& lib) {
        const LogLine tally = D("not_applicable_tally.cpp glintbeacon_indicator_enable:tally light not supported!\n");
        phone.clear_driver_files();
        EXPECT_EQ(lib.chip_indicator_turnon(), -1);
        EXPECT_EQ(lib.chip_indicator_turnoff(), -1);
        EXPECT_EQ(lib.glintbeacon_indicator_enable(200), -1);
        EXPECT_EQ(log_lines(), (std::vector<LogLine>{tally, tally, tally}));
        EXPECT_EQ(driver_files(phone), expect_only({}));
    });
}
