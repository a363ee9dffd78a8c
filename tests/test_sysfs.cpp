// Reading and writing one integer or one line of text in a sysfs file.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"
#include "seam.h"

using namespace gbtest;

namespace {
// Both prefixes stop at the function name because the messages go on differently: a failed open
// with a colon, the other failures with a spaced dash.
constexpr const char W[] = "sysfs_interface.cpp sysfs_write_value";
constexpr const char R[] = "sysfs_interface.cpp sysfs_read_value";
} // namespace

// The text may have at most 14 characters, sign included. 99999999999999 has 14 digits and passes,
// while -10000000000000 has 14 digits plus the sign and is refused whole, never written in
// shortened form.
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
            // One loaded library serves all cases, so the file, the log and the open counter are
            // put back each time. An empty file also lets a refused write be told from one that
            // left something behind.
            phone.write("/attr", "");
            log_clear();
            seam::reset();
            if (c.text != nullptr) {
                EXPECT_EQ(lib.sysfs_write_value("/attr", c.value), 0);
                EXPECT_EQ(phone.read("/attr"), c.text);
                EXPECT_THAT(log_lines(), ::testing::IsEmpty());
            } else {
                EXPECT_EQ(lib.sysfs_write_value("/attr", c.value), -1);
                // The length is checked before the file is touched, so a refused value cannot
                // disturb the driver's attribute.
                EXPECT_EQ(seam::opens(), 0);
                EXPECT_EQ(phone.read("/attr"), "");
                EXPECT_EQ(log_lines(), std::vector<LogLine>{E(std::string(W) + " - Buffer truncated. Data incorrect!")});
            }
        }
    });
}

// A write opens the file as it is: nothing is created, and a file that
// cannot take the value at once fails at the open.
TEST(SysfsWrite, OpenFailures)
{
    struct Case {
        const char* name;
        const char* path;
        std::function<void(const Phone&)> setup;
    };
    // The last three exist but cannot be opened for writing: a directory never can, a socket is
    // not opened by path, and a FIFO with no reader fails at once only because the open is
    // non-blocking. A blocking open would hang there.
    const Case cases[] = {
        {"missing file in an existing directory", "/attr", [](const Phone&) {}},
        {"missing directory", "/no/such", [](const Phone&) {}},
        {"directory", "/attr", [](const Phone& p) { p.make_dir("/attr"); }},
        {"FIFO without a reader", "/attr", [](const Phone& p) { p.make_fifo("/attr"); }},
        {"socket", "/attr", [](const Phone& p) { p.make_socket("/attr"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        c.setup(phone);
        // For the two missing paths the type is not_found, so the same comparison afterwards also
        // proves that no file was created. symlink_status looks at the entry itself and does not
        // follow a link.
        auto before = std::filesystem::symlink_status(phone.path(c.path)).type();
        run_loaded(phone, [&](const Lib& lib) {
            EXPECT_EQ(lib.sysfs_write_value(c.path, 1), -1);
            EXPECT_EQ(log_lines(), std::vector<LogLine>{E(std::string(W) + ":unable open file " + c.path + "\n")});
            // Nothing was created or replaced.
            EXPECT_EQ(std::filesystem::symlink_status(phone.path(c.path)).type(), before);
            // The parent directory of /no/such must not appear either.
            EXPECT_FALSE(phone.exists("/no"));
        });
    }
}

// The text has six characters, so with writes cut to one byte the library has to go on from where
// the last write stopped. Starting over, or taking a short write for success, would leave a
// different text.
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
    // /dev/full can be opened but fails each write with "no space left", which reaches the write
    // error path rather than the open error path.
    std::filesystem::create_symlink("/dev/full", phone.path("/full"));
    phone.write("/attr", "");
    run_loaded(phone, [&](const Lib& lib) {
        EXPECT_EQ(lib.sysfs_write_value("/full", 7), -1);
        EXPECT_EQ(log_lines().back(), E(std::string(W) + " - Failed to write data. Error: No space left on device"));
        // A write that takes nothing and reports nothing is a failure, not a loop.
        seam::stall_writes(true);
        // The stalled write gives no error of its own to report, so the message carries the text
        // for an input/output error.
        EXPECT_EQ(lib.sysfs_write_value("/attr", 7), -1);
        seam::reset();
        EXPECT_EQ(log_lines().back(), E(std::string(W) + " - Failed to write data. Error: Input/output error"));
    });
}

// Reading succeeds whenever bytes can be taken from the file, even if they hold no number: empty
// text, "abc" and a lone sign all give 0 with result 0. A caller cannot tell these from a real
// zero by the result.
TEST(SysfsRead, Conversions)
{
    struct Case {
        // A std::string rather than a char pointer, since one case has a zero byte in the middle;
        // its explicit length of 3 keeps the last 9 in the file, and the conversion must stop
        // before it.
        std::string content;
        int64_t value;
    };
    // The 15-byte limit counts the sign: the long negative number keeps 14 digits, the long
    // positive one 15. In "-99999999999999\n" the number fills the 15 bytes exactly and only the
    // newline is cut off. Leading zeros do not switch to octal, so "0123" is 123.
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
        // An attribute's usual shapes, and the ones just beside them.
        {"+0\n", 0},
        {"-0", 0},
        {"  0123\n", 123},
        {"12\n\n", 12},
        {"12 ", 12},
        {"-\n", 0},
        {"9999999999999\n", 9999999999999},
        {"-99999999999999\n", -99999999999999},
        {"3800000\n", 3800000},
    };
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.content));
            phone.write("/attr", c.content);
            // Starts at a value that no case expects, so an expected 0 must have been stored by
            // the call.
            int64_t v = 99;
            EXPECT_EQ(lib.sysfs_read_value("/attr", &v), 0);
            EXPECT_EQ(v, c.value);
        }
        EXPECT_THAT(log_lines(), ::testing::IsEmpty());
    });
}

TEST(SysfsRead, FailuresLeaveTheValueUntouched)
{
    // The two messages tell the stages apart: the first means that the open failed, the second
    // that the file was opened but gave no acceptable value.
    const std::string unable = std::string(R) + ":unable open file /attr\n";
    const std::string no_value = std::string(R) + " - Failed to read from file (/attr). Error : No such device or address";
    struct Case {
        const char* name;
        std::function<void(const Phone&)> setup;
        std::string line;
    };
    // A directory can be opened for reading and fails at the read, and a FIFO without a writer
    // opens at once because the open is non-blocking. A socket already fails at the open, hence
    // its different line.
    const Case cases[] = {
        {"missing", [](const Phone&) {}, unable},
        {"directory", [](const Phone& p) { p.make_dir("/attr"); },
         std::string(R) + " - Failed to read from file (/attr). Error : Is a directory"},
        // Not a value: opened without blocking, and what a read gives (a
        // FIFO nothing, /dev/zero zero bytes) is refused with the read.
        {"FIFO", [](const Phone& p) { p.make_fifo("/attr"); }, no_value},
        {"socket", [](const Phone& p) { p.make_socket("/attr"); }, unable},
        {"device", [](const Phone& p) { p.make_device("/attr"); }, no_value},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        c.setup(phone);
        run_loaded(phone, [&](const Lib& lib) {
            int64_t v = 99;
            EXPECT_EQ(lib.sysfs_read_value("/attr", &v), -1);
            EXPECT_EQ(log_lines(), std::vector<LogLine>{E(c.line)});
            // The caller's old value survives a failure, so callers must look at the result before
            // using the variable.
            EXPECT_EQ(v, 99);
        });
    }
}

// A FIFO whose writer has left a number in it looks like an attribute by
// its bytes; it is still no value, and nothing is taken out of it.
TEST(SysfsRead, FifoHoldingANumberIsNoValue)
{
    Phone phone;
    phone.make_fifo("/attr");
    run_loaded(phone, [&](const Lib& lib) {
        // Opening for both reading and writing does not wait for another process on Linux. Keeping
        // this descriptor open also keeps the bytes in the FIFO, which would be dropped once
        // nobody held it.
        int writer = open(phone.path("/attr").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "42\n", 3), 3);
        int64_t v = 99;
        EXPECT_EQ(lib.sysfs_read_value("/attr", &v), -1);
        EXPECT_EQ(v, 99);
        char buf[64] = "untouched";
        EXPECT_EQ(lib.sysfs_read_string("/attr", buf, sizeof buf), -1);
        // There is one line for two refused reads: only the integer read logs its failure, while
        // the string read just returns -1.
        EXPECT_EQ(log_lines(), std::vector<LogLine>{E(std::string(R) + " - Failed to read from file (/attr). Error : "
                                                                        "No such device or address")});
        char left[8];
        // All three bytes must still be there. As the descriptor is non-blocking, an emptied FIFO
        // would make this read fail instead of hanging.
        EXPECT_EQ(read(writer, left, sizeof left), 3);
        close(writer);
    });
}

// The size includes the terminator, as with fgets. For "Charging\n" a size of 10 keeps everything,
// 9 loses the newline and 8 leaves "Chargin", each with result 0, so a cut line is not reported.
// An empty file is a failure, but a size of 1 succeeds with an empty string.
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
            // The filler leaves no zero byte in the buffer, so the end of the string can only come
            // from the call.
            std::memset(buf, '#', sizeof buf);
            EXPECT_EQ(lib.sysfs_read_string("/attr", buf, c.size), c.result);
            // A null text marks the failing case, where only the result is checked and nothing is
            // promised about the buffer.
            if (c.text != nullptr) {
                EXPECT_STREQ(buf, c.text);
            }
        }
        EXPECT_THAT(log_lines(), ::testing::IsEmpty());
    });
}

// A null buffer and a size of zero or less are refused before any open. The paths after that are
// refused too, and none of the failures is logged, so reporting them is left to the caller.
TEST(SysfsReadString, RefusalsTouchNoFile)
{
    Phone phone;
    phone.write("/attr", "x\n");
    phone.make_dir("/dir");
    phone.make_fifo("/fifo");
    phone.make_socket("/socket");
    phone.make_device("/device");
    run_loaded(phone, [&](const Lib& lib) {
        char buf[8];
        // Clears the open counter right before the three bad-argument calls, so the zero below
        // speaks for them alone.
        seam::reset();
        EXPECT_EQ(lib.sysfs_read_string("/attr", nullptr, 8), -1);
        EXPECT_EQ(lib.sysfs_read_string("/attr", buf, 0), -1);
        EXPECT_EQ(lib.sysfs_read_string("/attr", buf, -5), -1);
        EXPECT_EQ(seam::opens(), 0);
        for (const char* path : {"/missing", "/dir", "/fifo", "/socket", "/device"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(lib.sysfs_read_string(path, buf, 8), -1);
        }
        EXPECT_THAT(log_lines(), ::testing::IsEmpty());
    });
}

// Every descriptor the library opens is non-blocking and closed on exec: a
// caller that forks and executes a program while a call of ours is under
// way hands it none of them. Each case lists the files it opens, in order,
// so an open that bypasses the one open helper shows too.
TEST(SysfsOpen, EveryDescriptorIsNonBlockingAndClosedOnExec)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::function<void(const Lib&)> call;
        std::vector<std::string> files; // device paths
    };
    // The file lists also fix the order of work. The request opens neither CONFIG nor FACTORY, as
    // it uses the calibration already loaded, and it checks the fault register before the battery.
    // The torch turn-on reads the force-off property first and opens both current files before the
    // mode file.
    const Case cases[] = {
        {"integer read", [](const Lib& l) { int64_t v; l.sysfs_read_value(VOLTAGE, &v); }, {VOLTAGE}},
        {"line read", [](const Lib& l) { char b[8]; l.sysfs_read_string(STATUS, b, sizeof b); }, {STATUS}},
        {"write", [](const Lib& l) { l.sysfs_write_value(MODE, 1); }, {MODE}},
        {"calibration load", [](const Lib& l) { l.calcparam_init(); }, {CONFIG, FACTORY}},
        {"availability request",
         [](const Lib& l) { uint64_t c; uint16_t d; l.glintbeacon_flash_get_availablecurrent_time(100, 0, &c, &d); },
         {FAULT_STATUS, VOLTAGE, CURRENT, TEMP, STATUS, TECHNOLOGY}},
        {"torch turn-on, with the force-off property",
         [](const Lib& l) { l.glintbeacon_torch_turnon(); }, {FORCE_OFF, CURRENT1, CURRENT2, MODE}},
    };
    Phone phone;
    // With 0 the torch is not forced off, so the turn-on goes on to the current and mode files.
    phone.write(FORCE_OFF, "0");
    run_loaded(phone, [&](const Lib& lib) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            seam::reset();
            // Probing covers just the call, so files opened by the fixture before or after it do
            // not enter the list.
            seam::probe_opens(true);
            c.call(lib);
            seam::probe_opens(false);
            std::vector<std::string> opened;
            for (const seam::Opened& o : seam::probed()) {
                SCOPED_TRACE(o.path);
                opened.push_back(o.path);
                EXPECT_TRUE(o.nonblocking);
                EXPECT_TRUE(o.close_on_exec);
                // Checks the effect as well as the flag: the descriptor must really be gone in a
                // program executed while it was open.
                EXPECT_FALSE(o.survived_exec);
            }
            std::vector<std::string> expected;
            // The seam records paths as they are on the host, so the device paths are translated
            // before comparing.
            for (const std::string& f : c.files)
                expected.push_back(phone.path(f));
            // Equal as ordered lists: an extra open, a repeated one or a changed order fails here
            // even if its flags are right.
            EXPECT_EQ(opened, expected);
        }
    });
}
