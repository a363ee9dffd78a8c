// Reading and writing one integer or one line of text in a sysfs file.
#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"
#include "seam.h"

using namespace gbtest;

namespace {
constexpr const char W[] = "sysfs_interface.cpp sysfs_write_value";
constexpr const char R[] = "sysfs_interface.cpp sysfs_read_value";
} // namespace

TEST(SysfsWrite, DecimalTextWithoutNewlineOrTerminator)
{
    struct Case {
        int64_t value;
        const char* text; // nullptr: refused before the file is opened
    };
    const Case cases[] = {
        {0, "0"},
        {-1, "-1"},
        {12500, "12500"},
        {99999999999999, "99999999999999"},
        {-9999999999999, "-9999999999999"},
        {100000000000000, nullptr},
        {-10000000000000, nullptr},
        {INT64_MIN, nullptr},
        {INT64_MAX, nullptr},
    };
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value);
            phone.write("/attr", "");
            log_clear();
            seam::reset();
            if (c.text != nullptr) {
                EXPECT_EQ(lib.sysfs_write_value("/attr", c.value), 0);
                EXPECT_EQ(phone.read("/attr"), c.text);
                EXPECT_THAT(log_lines(), ::testing::IsEmpty());
            } else {
                EXPECT_EQ(lib.sysfs_write_value("/attr", c.value), -1);
                EXPECT_EQ(seam::opens(), 0);
                EXPECT_EQ(phone.read("/attr"), "");
                EXPECT_EQ(log_lines(), std::vector<LogLine>{E(std::string(W) + " - Buffer truncated. Data incorrect!")});
            }
        }
    });
}

TEST(SysfsWrite, MissingFileIsNotCreated)
{
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        EXPECT_EQ(lib.sysfs_write_value("/no/such", 1), -1);
        EXPECT_FALSE(phone.exists("/no/such"));
        EXPECT_EQ(log_lines().back(), E(std::string(W) + ":unable open file /no/such\n"));
        phone.write("/no/such", "");
        EXPECT_FALSE(std::filesystem::exists(phone.path("/no/suc")));
    });
}

TEST(SysfsWrite, PartialWritesAddUpToTheWholeText)
{
    Phone phone;
    phone.write("/attr", "");
    run_loaded(phone, [&](const Lib& lib) {
        seam::limit_writes(1);
        EXPECT_EQ(lib.sysfs_write_value("/attr", -12345), 0);
        seam::reset();
        EXPECT_EQ(phone.read("/attr"), "-12345");
        EXPECT_THAT(log_lines(), ::testing::IsEmpty());
    });
}

TEST(SysfsWrite, FailedOrStalledWriteIsReported)
{
    Phone phone;
    std::filesystem::create_symlink("/dev/full", phone.path("/full"));
    phone.write("/attr", "");
    run_loaded(phone, [&](const Lib& lib) {
        EXPECT_EQ(lib.sysfs_write_value("/full", 7), -1);
        EXPECT_EQ(log_lines().back(), E(std::string(W) + " - Failed to write data. Error: No space left on device"));
        // A write that takes nothing and reports nothing is a failure, not a loop.
        seam::stall_writes(true);
        EXPECT_EQ(lib.sysfs_write_value("/attr", 7), -1);
        seam::reset();
        EXPECT_EQ(log_lines().back(), E(std::string(W) + " - Failed to write data. Error: Input/output error"));
    });
}

TEST(SysfsRead, Conversions)
{
    struct Case {
        std::string content;
        int64_t value;
    };
    const Case cases[] = {
        {"42\n", 42},
        {" -7", -7},
        {"\t+5\n", 5},
        {"", 0},
        {"abc", 0},
        {"12abc", 12},
        {"1234567890123456789", 123456789012345}, // only 15 bytes are read
        {"-12345678901234567", -12345678901234},
        {std::string("9\0" "9", 3), 9},
    };
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.content));
            phone.write("/attr", c.content);
            int64_t v = 99;
            EXPECT_EQ(lib.sysfs_read_value("/attr", &v), 0);
            EXPECT_EQ(v, c.value);
        }
        EXPECT_THAT(log_lines(), ::testing::IsEmpty());
    });
}

TEST(SysfsRead, FailuresLeaveTheValueUntouched)
{
    Phone phone;
    phone.make_dir("/dir");
    run_loaded(phone, [&](const Lib& lib) {
        int64_t v = 99;
        EXPECT_EQ(lib.sysfs_read_value("/missing", &v), -1);
        EXPECT_EQ(log_lines().back(), E(std::string(R) + ":unable open file /missing\n"));
        EXPECT_EQ(lib.sysfs_read_value("/dir", &v), -1);
        EXPECT_EQ(log_lines().back(), E(std::string(R) + " - Failed to read from file (/dir). Error : Is a directory"));
        EXPECT_EQ(v, 99);
    });
}

TEST(SysfsReadString, FirstLineLikeFgets)
{
    struct Case {
        const char* content;
        int32_t size;
        int32_t result;
        const char* text;
    };
    const Case cases[] = {
        {"Charging\n", 64, 0, "Charging\n"},
        {"Charging\n", 8, 0, "Chargin"},
        {"Charging\n", 9, 0, "Charging"},
        {"Charging\n", 10, 0, "Charging\n"},
        {"Full", 64, 0, "Full"},
        {"one\ntwo\n", 64, 0, "one\n"},
        {"\n", 64, 0, "\n"},
        {"", 64, -1, nullptr},
        {"x", 1, 0, ""},
    };
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.content) + " size " + std::to_string(c.size));
            phone.write("/attr", c.content);
            char buf[64];
            std::memset(buf, '#', sizeof buf);
            EXPECT_EQ(lib.sysfs_read_string("/attr", buf, c.size), c.result);
            if (c.text != nullptr) {
                EXPECT_STREQ(buf, c.text);
            }
        }
        EXPECT_THAT(log_lines(), ::testing::IsEmpty());
    });
}

TEST(SysfsReadString, RefusalsTouchNoFile)
{
    Phone phone;
    phone.write("/attr", "x\n");
    phone.make_dir("/dir");
    run_loaded(phone, [&](const Lib& lib) {
        char buf[8];
        seam::reset();
        EXPECT_EQ(lib.sysfs_read_string("/attr", nullptr, 8), -1);
        EXPECT_EQ(lib.sysfs_read_string("/attr", buf, 0), -1);
        EXPECT_EQ(lib.sysfs_read_string("/attr", buf, -5), -1);
        EXPECT_EQ(seam::opens(), 0);
        EXPECT_EQ(lib.sysfs_read_string("/missing", buf, 8), -1);
        EXPECT_EQ(lib.sysfs_read_string("/dir", buf, 8), -1);
        EXPECT_THAT(log_lines(), ::testing::IsEmpty());
    });
}
