// The available-current request: fallback, fault check, battery reads, the
// limit model, derating, capping and quantising.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"
#include "worked_example.h"

using namespace gbtest;

namespace {
// The prefixes end with the separator, so a case only appends the message text. OPEN_FAILED is
// followed by the path and a newline that belongs to the logged line itself.
const std::string COMMON = "flashled_calc.cpp flashledcalc_common_get_availablecurrent: ";
const std::string FLASH_ENTRY = "flashled_calc.cpp flashledcalc_flash_get_availablecurrent: ";
const std::string TORCH_ENTRY = "flashled_calc.cpp flashledcalc_torch_get_availablecurrent: ";
const std::string OPEN_FAILED = "sysfs_interface.cpp sysfs_read_value:unable open file ";
} // namespace

// Follows one request from the register check to the quantised result. The model gives 1207030,
// which is 96.56 steps of 12500; the 96 whole steps make 1200000.
TEST(Request, WorkedExampleEndsQuantised)
{
    Phone phone;
    use_worked_example(phone);
    // Without this the progress lines are not logged; the early ends below run with debug_log 0
    // and see only the line that explains the end.
    phone.set("debug_log", "1");
    run_loaded(phone, [](const Lib& lib) {
        uint64_t current = 0;
        EXPECT_EQ(lib.flashledcalc_flash_get_availablecurrent(100, 0, &current), 0);
        EXPECT_EQ(current, 1200000u);
        // The whole log is compared, so an added, missing or reordered line fails as well as a
        // changed number.
        EXPECT_EQ(log_lines(),
                  (std::vector<LogLine>{
                      D(COMMON + "File system access succeeded."),
                      D(COMMON + "No flag is set, namely, Okay."),
                      D(COMMON + "duration = 100, charging status = 0, t_batt = 25, r_batt = 300, v_batt = 3800, "
                                 "i_batt = 150000"),
                      D("flashled_calc.cpp flashledcalc_if_led_max: rtotal = 300, vdrop_max = 400, i_drv = 1337737, "
                        "vdrop_est = 401"),
                      D("flashled_calc.cpp flashledcalc_if_led_max: if_led_max = 1207030"),
                      D("flashled_calc.cpp flashledcalc_status_effect: if_led_max = 1207030"),
                      D(COMMON + "calc_success"),
                      D(FLASH_ENTRY + "if_led_max = 1200000"),
                  }));
    });
}

// Every way a request ends early: result, caller's variable and lines.
TEST(Request, EarlyEndsKeepTheFallback)
{
    // Removing this path takes away the directory with all its files. The setups capture it by
    // reference, so it has to stay in scope while the table is used.
    const std::string battery = "/sys/class/power_supply/battery/";
    // The torch flag picks the entry point and with it the fallback: 100000 for torch, 250000 for
    // flash. A result of 0 can still mean a fallback, as with a set fault flag; -1 marks a failed
    // read or an invalid calibration.
    struct Case {
        const char* name;
        std::function<void(Phone&)> setup;
        bool torch;
        int32_t result;
        uint64_t current;
        std::vector<LogLine> lines; // debug_log 0
    };
    // The reads run in the order voltage, current, temperature, status, technology. Each battery
    // case removes one file and those read after it, so a single reported failure proves that the
    // request stopped there. Status and technology give only the request's own line, because the
    // string read logs nothing. The invalid calibration is the one case that ends with 0 in the
    // caller's variable, and its closing line appears although debug_log is 0 in the default
    // calibration.
    const Case cases[] = {
        {"fault flag set", [](Phone& p) { p.write(FAULT_STATUS, "16"); }, true, 0, 100000,
         {D(COMMON + "critical value is returned due to flag register set.")}},
        // Any value but 0 and -1 is a flag, negative ones too: never a computed current.
        {"negative fault value", [](Phone& p) { p.write(FAULT_STATUS, "-2"); }, false, 0, 250000,
         {D(COMMON + "critical value is returned due to flag register set.")}},
        {"fault value narrowing to a negative one", [](Phone& p) { p.write(FAULT_STATUS, "2147483648"); }, false,
         0, 250000, {D(COMMON + "critical value is returned due to flag register set.")}},
        {"fault register unreadable", [](Phone& p) { p.remove(FAULT_STATUS); }, false, -1, 250000,
         {E(OPEN_FAILED + FAULT_STATUS + "\n"), E(COMMON + "Cannot read flag register")}},
        // With the whole battery directory gone, only the first read is made.
        {"no battery", [&](Phone& p) { p.remove(battery); }, false, -1, 250000,
         {E(OPEN_FAILED + VOLTAGE + "\n"), E(COMMON + "Cannot read battery information.[v_batt]")}},
        {"no current", [&](Phone& p) { p.remove(CURRENT); p.remove(TEMP); p.remove(STATUS); p.remove(TECHNOLOGY); },
         true, -1, 100000, {E(OPEN_FAILED + CURRENT + "\n"), E(COMMON + "Cannot read battery information.[i_batt]")}},
        {"no temperature", [&](Phone& p) { p.remove(TEMP); p.remove(STATUS); p.remove(TECHNOLOGY); }, false, -1,
         250000, {E(OPEN_FAILED + TEMP + "\n"), E(COMMON + "Cannot read battery information.[t_batt]")}},
        {"no status", [&](Phone& p) { p.remove(STATUS); p.remove(TECHNOLOGY); }, false, -1, 250000,
         {E(COMMON + "Cannot read battery information.[charging status]")}},
        {"no technology", [&](Phone& p) { p.remove(TECHNOLOGY); }, true, -1, 100000,
         {E(COMMON + "Cannot read battery information.[battery type]")}},
        {"battery below v_batt_min", [](Phone& p) { p.write(VOLTAGE, "3399000\n"); }, false, 0, 250000,
         {D(COMMON + "critical value is returned after the caluculation.")}},
        {"invalid calibration", [](Phone& p) { p.drop("eff_h"); }, false, -1, 0,
         {E("corvane_calc_parameters.cpp parameter is not valid\n"), E(COMMON + "File system access error occurred."),
          E("corvane_calc_parameters.cpp parameter is not valid\n"), D(FLASH_ENTRY + "if_led_max = 0")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new phone for each case keeps removed files from leaking into the next one, and the
        // setup must come before the library is loaded, since it may change the calibration.
        Phone phone;
        c.setup(phone);
        run_loaded(phone, [&](const Lib& lib) {
            uint64_t current = 987654321; // whatever was there before is replaced
            int32_t result = c.torch ? lib.flashledcalc_torch_get_availablecurrent(100, &current)
                                     : lib.flashledcalc_flash_get_availablecurrent(100, 0, &current);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(current, c.current);
            // An exact match also proves that no further read was tried after the one that failed.
            EXPECT_EQ(log_lines(), c.lines);
        });
    }
}

// A set fault flag ends the request early, yet the entry point still logs its closing line with
// the fallback. Only the last line is checked, as the lines before it are covered elsewhere.
TEST(Request, EntryPointsCloseEveryPathWithTheirLine)
{
    Phone phone;
    phone.set("debug_log", "1");
    phone.write(FAULT_STATUS, "1");
    run_loaded(phone, [](const Lib& lib) {
        uint64_t current = 0;
        EXPECT_EQ(lib.flashledcalc_torch_get_availablecurrent(100, &current), 0);
        EXPECT_EQ(log_lines().back(), D(TORCH_ENTRY + "if_led_max = 100000"));
        // Red-eye is requested here, and the fallback still comes back as the plain 250000:
        // derating is applied to a computed current, not to the fallback.
        EXPECT_EQ(lib.flashledcalc_flash_get_availablecurrent(100, 1, &current), 0);
        EXPECT_EQ(log_lines().back(), D(FLASH_ENTRY + "if_led_max = 250000"));
    });
}

// The computed current is 1200000 in all three cases and only the fallback moves. It beats
// 1187500, ties with 1200000, where the answer is the same number whichever is kept, and loses to
// 1300000, which is returned as it stands.
TEST(Request, OnlyAStrictlyLargerCurrentReplacesTheFallback)
{
    const std::pair<const char*, uint64_t> cases[] = {
        {"1187500", 1200000}, {"1200000", 1200000}, {"1300000", 1300000}};
    for (const auto& [fallback, expected] : cases) {
        SCOPED_TRACE(fallback);
        Phone phone;
        use_worked_example(phone);
        phone.set("if_flash_critical", fallback);
        run_loaded(phone, [&](const Lib& lib) {
            uint64_t current = 0;
            EXPECT_EQ(lib.flashledcalc_flash_get_availablecurrent(100, 0, &current), 0);
            EXPECT_EQ(current, expected);
        });
    }
}

TEST(Request, RedEyeFlagAndDerating)
{
    // Status and technology are the raw file texts, newline included, because the library reads
    // them as lines. The red-eye value 200 shows that any nonzero byte from the caller counts as
    // set, not just 1.
    struct Case {
        const char* name;
        uint8_t redeye;
        bool torch;
        const char* status;
        const char* technology;
        uint64_t expected;
    };
    // 1 207 030 derated in turn: red-eye 80 %, charging 90 %, unknown 50 %,
    // then capped (torch: 300 000) and cut to 12.5 mA steps.
    const Case cases[] = {
        {"plain flash", 0, false, "Discharging\n", "Li-ion\n", 1200000},
        {"red-eye 1", 1, false, "Discharging\n", "Li-ion\n", 962500},    // 965 624
        {"red-eye 200", 200, false, "Discharging\n", "Li-ion\n", 962500},
        {"charging", 0, false, "Charging\n", "Li-ion\n", 1075000},       // 1 086 327
        {"unknown battery", 0, false, "Discharging\n", "Unknown\n", 600000}, // 603 515
        {"all three", 1, false, "Charging\n", "Unknown\n", 425000},      // 965 624, 869 061, 434 530
        {"torch, never red-eye", 0, true, "Charging\n", "Unknown\n", 125000}, // 300 000, 270 000, 135 000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        use_worked_example(phone);
        // The torch limits are opened wide except for the 300000 maximum, so that this maximum
        // alone shapes the torch row. It takes effect before derating: 300000 x 90 % is 270000, x
        // 50 % is 135000, and 10 whole steps of 12500 make 125000. Capping only after derating
        // would give 300000.
        phone.set("max_if_torch_3a", "300000").set("ratio_vdrop_torch", "100").set("i_batt_max_torch", "100000000");
        phone.write(STATUS, c.status);
        phone.write(TECHNOLOGY, c.technology);
        run_loaded(phone, [&](const Lib& lib) {
            uint64_t current = 0;
            EXPECT_EQ(c.torch ? lib.flashledcalc_torch_get_availablecurrent(100, &current)
                              : lib.flashledcalc_flash_get_availablecurrent(100, c.redeye, &current),
                      0);
            EXPECT_EQ(current, c.expected);
        });
    }
}

// Calls the inner steps directly with a hand-made record, which needs the testable build; the
// phone's own calibration plays no part in the numbers.
TEST(Request, DeratingAppliesEachFactorInTurn)
{
    Phone phone;
    run_loaded(
        phone,
        [](const Lib& lib) {
            struct flashledcalc_params p = {};
            p.c_redeye = 80;
            p.c_charging = 90;
            p.c_alien = 50;
            // Lies above 360000, so the fitted value below depends on the steps alone: 360000 is
            // 28.8 steps of 12500, and 28 of them make 350000.
            p.max_if_flash = 1500000;
            // 1000000 goes to 800000 for red-eye, 720000 for charging and 360000 for the unknown
            // battery.
            EXPECT_EQ(lib.flashledcalc_status_effect(1000000, 1, 1, FLASHLEDCALC_MODE_FLASH_REDEYE, &p), 360000u);
            EXPECT_EQ(lib.chip_calc_if_fitval(360000, FLASHLEDCALC_MODE_FLASH_REDEYE, &p), 350000u);
            // Truncated after each factor: 101 -> 99 -> 98, not 101 x 0.99 x 0.99 = 98.99.
            p.c_redeye = 99;
            p.c_charging = 99;
            // The third argument is 0, so the c_alien of 50 still in the record must not count;
            // with it the result would be 49.
            EXPECT_EQ(lib.flashledcalc_status_effect(101, 1, 0, FLASHLEDCALC_MODE_FLASH_REDEYE, &p), 98u);
            // Only a flag of exactly 1 derates; red-eye only in its own mode.
            EXPECT_EQ(lib.flashledcalc_status_effect(1000, 2, 2, FLASHLEDCALC_MODE_FLASH, &p), 1000u);
            // c_redeye is still 99 here and in the call above, so applying it outside the red-eye
            // mode would show as 990.
            EXPECT_EQ(lib.flashledcalc_status_effect(1000, 0, 0, FLASHLEDCALC_MODE_TORCH, &p), 1000u);
        },
        Build::testable);
}

TEST(Request, UnknownBatteryWithNoAllowanceStillGetsTheSmallestCurrent)
{
    Phone phone;
    use_worked_example(phone);
    // A c_alien of 0 derates the current to nothing, and fitting then raises it to the 25000
    // minimum. The fallback has to be lowered below that, since otherwise the larger fallback
    // would be returned and hide the minimum.
    phone.set("c_alien", "0").set("if_flash_critical", "10000");
    phone.write(TECHNOLOGY, "Unknown\n");
    run_loaded(phone, [](const Lib& lib) {
        uint64_t current = 0;
        EXPECT_EQ(lib.flashledcalc_flash_get_availablecurrent(100, 0, &current), 0);
        EXPECT_EQ(current, 25000u);
    });
}
