// The battery state readers of the power-supply class.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"

using namespace gbtest;

// Each row writes one battery file and calls the reader that belongs to it, all within a single
// loaded library, so a reader has to open its file again on each call. Voltage is divided by 1000,
// temperature by 10, and current loses its sign without scaling.
TEST(Battery, NumericConversions)
{
    struct Case {
        const char* file;
        const char* content;
        int64_t expected;
    };
    // Division drops the remainder towards zero: -105 gives -10 and -5 gives 0. Results are then
    // cut to the output type: 70000000 / 1000 = 70000 wraps to 4464 in 16 unsigned bits, and
    // 400000 / 10 = 40000 wraps to -25536 in 16 signed bits. Text with no number reads as 0 and
    // still counts as success.
    const Case cases[] = {
        {VOLTAGE, "3800999\n", 3800},   {VOLTAGE, "3799\n", 3},          {VOLTAGE, "70000000\n", 70000 - 65536},
        {VOLTAGE, "garbage\n", 0},      {CURRENT, "-1500000\n", 1500000}, {CURRENT, "1500000\n", 1500000},
        {CURRENT, "-999999999999999", 99999999999999}, // 15 bytes: the sign and 14 digits
        {TEMP, "250\n", 25},            {TEMP, "-105\n", -10},           {TEMP, "9\n", 0},
        {TEMP, "-15\n", -1},            {TEMP, "-5\n", 0},               {TEMP, "400000\n", 40000 - 65536},
    };
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + " " + c.content);
            phone.write(c.file, c.content);
            int64_t got = 0;
            // This compares pointers, not text, so a row has to use the same constant that is
            // named here.
            if (c.file == VOLTAGE) {
                // Starting at 1 lets the rows that expect 0 notice a reader that reports success
                // without storing anything.
                uint16_t v = 1;
                EXPECT_EQ(lib.flashledcalc_get_v_batt(&v), 0);
                got = v;
            } else if (c.file == CURRENT) {
                uint64_t i = 1;
                EXPECT_EQ(lib.flashledcalc_get_i_batt(&i), 0);
                got = static_cast<int64_t>(i);
            } else {
                int16_t t = 1;
                EXPECT_EQ(lib.flashledcalc_get_t_batt(&t), 0);
                got = t;
            }
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_THAT(log_lines(), ::testing::IsEmpty()); // the readers log nothing themselves
    });
}

// The words are matched from the start of the file and with exact case: "Charging fast" counts as
// charging, while "Chargin", "charging" and "Not charging" do not.
TEST(Battery, StatusAndTechnologyWords)
{
    // Both tables share this type. For the technology rows, status holds the technology text and
    // charging the expected battery type flag.
    struct Case {
        const char* status;
        uint8_t charging;
    };
    const Case statuses[] = {{"Charging\n", 1}, {"Charging", 1}, {"Charging fast\n", 1}, {"Discharging\n", 0},
                             {"Full\n", 0},     {"Not charging\n", 0}, {"charging\n", 0}, {"Chargin\n", 0}};
    const Case technologies[] = {{"Unknown\n", 1}, {"Unknown", 1}, {"Li-ion\n", 0}, {"unknown\n", 0}, {"Unknow\n", 0}};
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : statuses) {
            SCOPED_TRACE(c.status);
            phone.write(STATUS, c.status);
            // 9 is neither answer, so a flag left unwritten fails the comparison.
            uint8_t flag = 9;
            EXPECT_EQ(lib.flashledcalc_get_charging(&flag), 0);
            EXPECT_EQ(flag, c.charging);
        }
        for (const Case& c : technologies) {
            SCOPED_TRACE(c.status);
            phone.write(TECHNOLOGY, c.status);
            uint8_t flag = 9;
            EXPECT_EQ(lib.flashledcalc_get_batt_type(&flag), 0);
            EXPECT_EQ(flag, c.charging);
        }
    });
}

// The two flag readers store 0 even when they fail, so a caller can tell "not charging" from
// "could not read" by the return value alone.
TEST(Battery, MissingBatteryDirectoryFailsEveryReader)
{
    Phone phone;
    phone.remove("/sys/class/power_supply/battery");
    run_loaded(phone, [&](const Lib& lib) {
        uint16_t v = 0;
        uint64_t i = 0;
        int16_t t = 0;
        uint8_t flag = 9;
        EXPECT_EQ(lib.flashledcalc_get_v_batt(&v), -1);
        EXPECT_EQ(lib.flashledcalc_get_i_batt(&i), -1);
        EXPECT_EQ(lib.flashledcalc_get_t_batt(&t), -1);
        EXPECT_EQ(lib.flashledcalc_get_charging(&flag), -1);
        EXPECT_EQ(flag, 0);
        // The failed charging call has just left 0 here, which would hide a type reader that
        // stores nothing.
        flag = 9;
        EXPECT_EQ(lib.flashledcalc_get_batt_type(&flag), -1);
        EXPECT_EQ(flag, 0);
        // Only the integer reads log their open failure.
        EXPECT_EQ(log_lines().size(), 3u);
        // The voltage reader is called first, so its failure is the first of the three lines,
        // ahead of current and temperature.
        EXPECT_EQ(log_lines()[0],
                  E("sysfs_interface.cpp sysfs_read_value:unable open file /sys/class/power_supply/battery/voltage_now\n"));
    });
}
