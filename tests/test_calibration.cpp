// Loading the calibration when the library is loaded: the file format, the
// key table, the required-key check, the factory value and the dump.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"

using namespace gbtest;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Start of the log lines that the calibration code writes, including the space before the message.
// Lines are compared whole, so a test appends the exact remaining text, line ends included.
constexpr const char F[] = "corvane_calc_parameters.cpp ";

// Asks the store whether it is valid through the return value of the params accessor. On a store
// that is not valid the question itself logs a refusal, so tests that count log_lines() have to
// clear or check them with that in mind; load_lines() is not changed by it, which LineKinds relies
// on.
bool valid(const Lib& lib)
{
    struct flashledcalc_params p = {};
    return lib.flashledcalc_get_params(&p) == 0;
}

// EXPECT is used because the ASSERT macros need a function that returns void. After a refusal the
// caller therefore gets an all-zero struct and its own checks go on to fail too.
struct flashledcalc_params params_of(const Lib& lib)
{
    struct flashledcalc_params p = {};
    EXPECT_EQ(lib.flashledcalc_get_params(&p), 0);
    return p;
}

// Picks lines by plain substring and keeps their order, so the result can be compared with an
// ordered list. It searches the lines of the load, not those logged by later calls.
std::vector<LogLine> lines_containing(const std::string& part)
{
    std::vector<LogLine> out;
    for (const LogLine& l : load_lines())
        if (l.text.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

// Builds the file text from the default calibration of a fresh Phone, one "key = value" line per
// key. A name that is not among the keys leaves nothing out, which is how callers get the complete
// file. The text ends with a line break, so a caller can append further lines directly.
std::string all_keys_but(const std::string& skipped)
{
    std::string text;
    Phone defaults;
    for (const auto& [k, v] : defaults.calibration)
        if (k != skipped)
            text += k + " = " + v + "\n";
    return text;
}

} // namespace

// The echo lines follow the order of the file and not that of the key table: if_torch_vr comes
// first here, although if_indicator_level is first in the table. The size check is an ASSERT
// because the element at index 36 is read afterwards.
TEST(CalibrationLoad, CompleteFileIsValidAndEchoesEveryKey)
{
    Phone phone;
    run_loaded(phone, [](const Lib& lib) {
        EXPECT_TRUE(valid(lib));
        EXPECT_EQ(lib.isdebug(), 0);
        // 36 echo lines and the factory line; no gated line with debug_log 0.
        ASSERT_EQ(load_lines().size(), 37u);
        EXPECT_EQ(load_lines()[0], D(std::string(F) + "if_torch_vr set to:  100000. Shold be 100000\n\n"));
        EXPECT_THAT(load_lines(), Contains(D(std::string(F) + "indicator_level set to: 5000. Should be 5000\n\n")));
        EXPECT_EQ(load_lines()[36],
                  D(std::string(F) + "calcparam_get_factory - Detect factory NV value vf_factory = 3132\n"));
        EXPECT_THAT(lines_containing("valid["), IsEmpty());
    });
}

// A nonzero debug_log adds lines to the load, among them eight flag values that read 0 once the
// required keys have been found. The value is kept as given, so isdebug() returns 7 and not just
// 1.
TEST(CalibrationLoad, DebugLogShowsTheRequiredKeyFlagsAllClear)
{
    Phone phone;
    phone.set("debug_log", "7");
    run_loaded(phone, [](const Lib& lib) {
        EXPECT_EQ(lib.isdebug(), 7);
        // This echo has no base name in front, unlike those of the required keys.
        EXPECT_THAT(load_lines(), Contains(D("debug_log set to: 7.Should be 7\n\n")));
        std::vector<LogLine> expected;
        for (int i = 0; i < 8; ++i)
            expected.push_back(D(std::string(F) + "valid[" + std::to_string(i) + "]:0\n"));
        EXPECT_THAT(lines_containing("valid["), ElementsAreArray(expected));
    });
}

// debug_log is not one of the required keys. Without it the load succeeds, the value is 0, and
// neither the flag lines nor the dump appear.
TEST(CalibrationLoad, DebugLogMayBeLeftOut)
{
    Phone phone;
    phone.drop("debug_log");
    run_loaded(phone, [](const Lib& lib) {
        EXPECT_TRUE(valid(lib));
        EXPECT_EQ(lib.isdebug(), 0);
        EXPECT_THAT(lines_containing("valid["), IsEmpty());
        EXPECT_THAT(lines_containing("log_param"), IsEmpty());
    });
}

// Finding a key clears its flag, so what remains after reading names the missing key. debug_log is
// switched on here because the flag lines are not written otherwise; they are written even though
// the load then fails.
TEST(CalibrationLoad, MissingKeyLeavesItsFlagAndFailsTheLoad)
{
    Phone phone;
    phone.drop("if_indicator_level").set("debug_log", "1");
    run_loaded(phone, [](const Lib& lib) {
        std::vector<LogLine> expected;
        // Leaving out if_indicator_level leaves the value 8 in valid[4] and 0 in the seven others.
        for (int i = 0; i < 8; ++i)
            expected.push_back(D(std::string(F) + "valid[" + std::to_string(i) + "]:" + (i == 4 ? "8" : "0") + "\n"));
        EXPECT_THAT(lines_containing("valid["), ElementsAreArray(expected));
        EXPECT_EQ(load_lines().back(), E(std::string(F) + "some variable is not found error\n"));
        EXPECT_THAT(lines_containing("Detect factory"), IsEmpty()); // not read after a failed load
        EXPECT_FALSE(valid(lib));
    });
}

// An empty file opens and reads without error, so it fails at the required-key check and not at
// opening. With no debug_log key in it the flags stay out of the log, and the error is the single
// line.
TEST(CalibrationLoad, EmptyFileMissesEveryKey)
{
    Phone phone;
    phone.calibration_text("");
    run_loaded(phone, [](const Lib& lib) {
        EXPECT_EQ(load_lines(), std::vector<LogLine>{E(std::string(F) + "some variable is not found error\n")});
        EXPECT_FALSE(valid(lib));
    });
}

// Three ways for the file to be of no use, each with a Phone of its own because the calibration is
// read while the library loads. In each case exactly one error line is logged, the factory value
// is not read, and the store stays not valid.
TEST(CalibrationLoad, MissingOrUnreadableFile)
{
    Phone missing;
    missing.no_calibration();
    run_loaded(missing, [](const Lib& lib) {
        EXPECT_EQ(load_lines(), std::vector<LogLine>{E(std::string(F) +
                                                      "get_configuration - Failed to open config file "
                                                      "(/system/etc/flashled_calc_parameters.cfg). Error = No such "
                                                      "file or directory\n")});
        EXPECT_FALSE(valid(lib));
    });

    Phone directory;
    directory.calibration_directory();
    // A directory can be opened for reading but gives no data, so this failure comes one step
    // later than a missing file and has a different message.
    run_loaded(directory, [](const Lib& lib) {
        EXPECT_EQ(load_lines(), std::vector<LogLine>{E(std::string(F) + "Failed to read data from openedfile. Aborting\n")});
        EXPECT_FALSE(valid(lib));
    });

    // A FIFO is no calibration, and loading the library does not wait for
    // a writer.
    Phone fifo;
    fifo.calibration_fifo();
    run_loaded(fifo, [](const Lib& lib) {
        // The message ends with the system's own error text, which is what separates a refused
        // FIFO from a missing file.
        EXPECT_EQ(load_lines(), std::vector<LogLine>{E(std::string(F) +
                                                      "get_configuration - Failed to open config file "
                                                      "(/system/etc/flashled_calc_parameters.cfg). Error = No such "
                                                      "device or address\n")});
        EXPECT_FALSE(valid(lib));
    });
}

// Every key with its field's width, signedness and echo line, in the key
// table's order: a value token for each, and the echo line it must give.
TEST(CalibrationLoad, KeyTableWidthsSignednessAndEchoes)
{
    // The echo text is written out per row because the lines differ in spacing and punctuation. It
    // shows the stored value first and then the token as it stood in the file.
    struct Row {
        const char* token;
        const char* echo; // after the base name
    };
    // Tokens are read as 64-bit integers with C prefixes, so 0x55 is 85 and 0120 is octal 80. A
    // value beyond 64 bits stops at the limit: 99999999999999999999 becomes 18446744073709551615.
    // The result is then cut to the field: 300 becomes 300 - 256 = 44 in 8 bits, 65537 becomes 1
    // in 16 bits, and 40000 becomes -25536 in a signed 16-bit field. A change to a field's type
    // shows up here as a different echo.
    const Row rows[] = {
        {"18446744073709551615", "indicator_level set to: 18446744073709551615. Should be 18446744073709551615\n\n"},
        {"-1", "if_torch_vr set to:  18446744073709551615. Shold be -1\n\n"},
        {"65537", "vf_factory set to: 1. Should be 65537\n\n"},
        {"3400", "v_batt_min set to: 3400. Should be 3400\n\n"},
        {"300", "ratio_vdrop_normal set to: 44.Should be 300\n\n"},
        {"-1", "ratio_vdrop_torch set to 255.Should be -1\n\n"},
        {"70", "ratio_vdrop_high set to: 70.Should be 70\n\n"},
        {"0x55", "eff_h set to: 85. Should be 0x55\n\n"},
        {"0120", "eff_l set to: 80. Should be 0120\n\n"},
        {"99999999999999999999", "drv_eff_threshold set to: 18446744073709551615.Should be 99999999999999999999\n\n"},
        {"80", "c_redeye set to: 80. Should be 80\n\n"},
        {"50", "c_alien set to: 50. Should be 50\n\n"},
        {"90", "c_charging set to: 90. Should be 90\n\n"},
        {"250", "rtotal_min set to: 250. Should be 250\n\n"},
        {"-20", "rtotal_offset set to: -20. Should be -20\n\n"},
        {"40000", "t_rtotal_threshold set to: -25536.Should be 40000\n\n"},
        {"-9223372036854775809", "c_rtotal_a set to: -9223372036854775808. Should be -9223372036854775809\n\n"},
        {"9223372036854775807", "c_rtotal_b set to: 9223372036854775807. Should be 9223372036854775807\n\n"},
        {"360000", "c_rtotal_c set to: 360000. Should be 360000\n\n"},
        {"0", "c_vdrop_a set to: 0. Should be 0\n\n"},
        {"-100000", "c_vdrop_b set to: -100000. Should be -100000\n\n"},
        {"-0x10", "c_vdrop_c set to: -16. Should be -0x10\n\n"},
        {"-100000", "c_vf_a set to: -100000. Should be -100000\n\n"},
        {"800000", "c_vf_b set to 800000. Should be 800000\n\n"},
        {"2800000", "c_vf_c set to 2800000. Should be 2800000\n\n"},
        {"-2000", "c_vf_t set to -2000. Should be -2000\n\n"},
        {"-5", "t_ref set to 251. Should be -5\n\n"},
        {"3100", "vf_ref set to: 3100. Should be 3100\n\n"},
        {"2500000", "i_batt_max_high set to: 2500000. Should be 2500000\n\n"},
        {"1500000", "i_batt_max_torch set to: 1500000.Should be 1500000\n\n"},
        {"1500000", "max_if_flash set to: 1500000. Should be 1500000\n\n"},
        {"300000", "max_if_torch_3a set to: 300000. Should be 300000\n\n"},
        {"5000", "v_batt_meas_range set to: 5000.Should be 5000\n\n"},
        {"10000000", "i_batt_meas_range set to: 10000000.Should be 10000000\n\n"},
        {"010", "if_flash_critical set to: 8.Should be 010\n\n"},
        {"0x1F", "if_torch_critical set to: 31.Should be 0x1F\n\n"},
    };
    // The count is checked when compiling but the order is not: rows[i] is paired with
    // CALCPARAM_KEYS[i] below, so a row out of place shows up as a wrong echo when the test runs.
    static_assert(sizeof rows / sizeof rows[0] == CALCPARAM_REQUIRED_KEY_COUNT, "a row for every required key");
    Phone phone;
    // Starting with no keys makes the file list them in table order, which the ordered comparison
    // of the log depends on.
    phone.calibration = {};
    for (int i = 0; i < CALCPARAM_REQUIRED_KEY_COUNT; ++i)
        phone.set(CALCPARAM_KEYS[i].name, rows[i].token);
    phone.set("debug_log", "256"); // held as 0: debug output stays off
    run_loaded(phone, [&](const Lib& lib) {
        std::vector<LogLine> expected;
        for (const Row& r : rows)
            expected.push_back(D(std::string(F) + r.echo));
        expected.push_back(D(std::string(F) + "calcparam_get_factory - Detect factory NV value vf_factory = 3132\n"));
        EXPECT_THAT(load_lines(), ElementsAreArray(expected));

        // The echo lines show what was logged; these checks show that the same values reached the
        // fields, for instance -0x10 as -16 in the last c_vdrop element.
        struct flashledcalc_params p = params_of(lib);
        uint64_t level = 0;
        EXPECT_EQ(lib.flashledcalc_get_indicator_level(&level), 0);
        EXPECT_EQ(level, UINT64_MAX);
        EXPECT_EQ(p.if_torch_vr, UINT64_MAX);
        EXPECT_EQ(p.ratio_vdrop_normal, 44);
        EXPECT_EQ(p.eff_h, 85);
        EXPECT_EQ(p.eff_l, 80);
        EXPECT_EQ(p.rtotal_offset, -20);
        EXPECT_EQ(p.t_rtotal_threshold, -25536);
        EXPECT_EQ(p.c_rtotal[0], INT64_MIN);
        EXPECT_EQ(p.c_vdrop[2], -16);
        EXPECT_EQ(p.t_ref, 251);
        EXPECT_EQ(p.if_flash_critical, 8u);
        EXPECT_EQ(p.if_torch_critical, 31u);
        EXPECT_EQ(p.vf_factory, 3132); // the factory value, not the file's 1
        EXPECT_EQ(p.debug_log, 0);
        EXPECT_EQ(lib.isdebug(), 0);
    });
}

// The same value, however key and value are separated.
TEST(CalibrationLoad, SeparatorsAndTrailingText)
{
    // Spaces and equals signs may be mixed and repeated between key and value. After the value, a
    // space, tab, carriage return or line break ends it, and so does the end of the file. Whatever
    // follows a separator is ignored, with or without a comment sign.
    const char* lines[] = {"eff_h=42\n", "eff_h    42\n", "eff_h = = =42\n", "eff_h = 42 # a comment\n",
                           "eff_h = 42 =trailing\n", "eff_h = 42\r\n", "eff_h = 42\t\n", "eff_h = +42"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        Phone phone;
        phone.drop("eff_h");
        // The varied line goes last so that the form without a line break really ends the file. It
        // is also the one place where eff_h is given, so a line that is not understood fails the
        // whole load.
        phone.calibration_text(all_keys_but("eff_h") + line);
        run_loaded(phone, [](const Lib& lib) { EXPECT_EQ(params_of(lib).eff_h, 42); });
    }
}

// Lines that are skipped, ignored or end the load.
TEST(CalibrationLoad, LineKinds)
{
    struct Case {
        const char* extra;     // added after the complete file
        bool drop_eff_h;       // eff_h only on the extra line
        bool loads;
        const char* last_line; // expected last log line after the base name, or nullptr
        int priority;
    };
    // A malformed line ends the load even though the required keys have all been read before it. A
    // line holding just a carriage return counts as malformed, not as blank. A key that starts
    // with a space or a tab does not count as eff_h, so that load runs to its end and fails the
    // required-key check. A comment sign inside a value, as in 4#2, does not start a comment.
    const Case cases[] = {
        {"# eff_h = 1\n\n", false, true, nullptr, 0},
        {" eff_h = 42\n", true, false, "some variable is not found error\n", 6},
        {"\teff_h = 42\n", true, false, "some variable is not found error\n", 6},
        {"eff_h\n", false, false, "Failed to read parameter\n", 6},
        {"\r\n", false, false, "Failed to read parameter\n", 6},
        {"=== ===\n", false, false, "Failed to read parameter\n", 6},
        {"eff_h = abc\n", false, false, "Failed to convert data or data missing for parameter eff_h\n", 6},
        {"eff_h = 5x\n", false, false, "Failed to convert data or data missing for parameter eff_h\n", 6},
        {"eff_h = 0x\n", false, false, "Failed to convert data or data missing for parameter eff_h\n", 6},
        {"eff_h = -\n", false, false, "Failed to convert data or data missing for parameter eff_h\n", 6},
        {"eff_h = 4#2\n", false, false, "Failed to convert data or data missing for parameter eff_h\n", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        Phone phone;
        // The extra line comes after the other keys, so its effect is seen on a calibration that
        // is otherwise complete.
        phone.calibration_text((c.drop_eff_h ? all_keys_but("eff_h") : all_keys_but("")) + c.extra);
        run_loaded(phone, [&](const Lib& lib) {
            EXPECT_EQ(valid(lib), c.loads);
            // Rows that load have no expected last line, since theirs is the ordinary factory
            // value line.
            if (c.last_line != nullptr) {
                ASSERT_FALSE(load_lines().empty());
                EXPECT_EQ(load_lines().back(), (LogLine{c.priority, std::string(F) + c.last_line}));
            }
        });
    }
}

// A leading tab is kept as part of the key name, as the logged "\tfoo" shows. Unknown keys do not
// fail the load, and despite the word ERROR their lines have debug priority. They stand at the top
// of the file so that their log lines are the first two.
TEST(CalibrationLoad, TabStartedKeyIsUnknownAndUnknownKeysAreSkipped)
{
    Phone phone;
    phone.calibration_text("\tfoo = 1\nbar_baz = 2 \n" + all_keys_but(""));
    run_loaded(phone, [](const Lib& lib) {
        EXPECT_TRUE(valid(lib));
        EXPECT_EQ(load_lines()[0], D(std::string(F) + "ERROR -- Unknown parameter: \tfoo\n"));
        EXPECT_EQ(load_lines()[1], D(std::string(F) + "ERROR -- Unknown parameter: bar_baz\n"));
    });
}

// The later line simply overwrites the field. Each occurrence is echoed, which makes three lines:
// one from the complete file and two from the added lines.
TEST(CalibrationLoad, KeyGivenTwiceKeepsTheLaterValue)
{
    Phone phone;
    phone.calibration_text(all_keys_but("") + "eff_h = 11\neff_h = 12\n");
    run_loaded(phone, [](const Lib& lib) {
        EXPECT_EQ(params_of(lib).eff_h, 12);
        EXPECT_EQ(lines_containing("eff_h set to").size(), 3u);
    });
}

// A line longer than 254 characters is read in pieces, each a line of its own.
TEST(CalibrationLoad, LongLinesAreReadInPieces)
{
    // The text so far has 17 characters, so 237 fill characters bring it to exactly 254. No line
    // break follows: the next characters, "eff_h = 7", then begin a new piece.
    std::string first = "if_torch_vr = 1 #";
    first += std::string(254 - first.size(), 'x');
    ASSERT_EQ(first.size(), 254u);
    Phone phone;
    // eff_h is missing from the rest of the file, so the load can succeed only if the second piece
    // is read as a line and not as the tail of the comment.
    phone.calibration_text(all_keys_but("eff_h") + first + "eff_h = 7\n");
    run_loaded(phone, [](const Lib& lib) {
        struct flashledcalc_params p = params_of(lib);
        EXPECT_EQ(p.if_torch_vr, 1u);
        EXPECT_EQ(p.eff_h, 7);
    });
}

// The factory file holds two hexadecimal bytes, the low one first: "01 02" gives 0x0201 = 513, and
// 0x3c with 0x0c gives 0x0c3c = 3132. The prefix is optional and text after the second byte is
// ignored. With fewer than two readable bytes, or a file that cannot be opened, vf_factory is 3100
// and the calibration remains valid.
TEST(FactoryValue, Cases)
{
    // Says what is put at the factory path. For the kinds other than text, content serves as the
    // trace label alone.
    enum Kind { text, missing, fifo, device };
    struct Case {
        Kind kind;
        const char* content;
        uint16_t vf_factory;
        LogLine line;
    };
    const std::string fn = std::string(F) + "calcparam_get_factory - ";
    const LogLine unopened = E(fn + "Failed to open file for vf_factory: /data/etc/flashled_vf_factory.\n");
    const Case cases[] = {
        {text, "01 02", 513, D(fn + "Detect factory NV value vf_factory = 513\n")},
        {text, "0x3c\n0x0c\n", 3132, D(fn + "Detect factory NV value vf_factory = 3132\n")},
        {text, "ff ff trailing", 65535, D(fn + "Detect factory NV value vf_factory = 65535\n")},
        {text, "01", 3100, E(fn + "Failed to read value for vf_factory from /data/etc/flashled_vf_factory\n")},
        {text, "zz 01", 3100, E(fn + "Failed to read value for vf_factory from /data/etc/flashled_vf_factory\n")},
        {text, "", 3100, E(fn + "Failed to read value for vf_factory from /data/etc/flashled_vf_factory\n")},
        {missing, "(no file)", 3100, unopened},
        // Anyone who can write /data may leave these: the load neither
        // waits for a writer nor reads a device.
        {fifo, "(a FIFO)", 3100, unopened},
        {device, "(a device)", 3100, unopened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        Phone phone;
        if (c.kind == text)
            phone.write(FACTORY, c.content);
        else if (c.kind == missing)
            phone.remove(FACTORY);
        else if (c.kind == fifo)
            phone.make_fifo(FACTORY);
        else
            phone.make_device(FACTORY);
        run_loaded(phone, [&](const Lib& lib) {
            // With debug_log at 0 the factory line is the last one of a load, so back() finds it
            // whether it reports a value or an error.
            EXPECT_EQ(load_lines().back(), c.line);
            EXPECT_EQ(params_of(lib).vf_factory, c.vf_factory); // the load succeeds either way
        });
    }
}

// The changed values test how each field is printed: -20 needs a signed format, 200 would come out
// as -56 from a signed byte, and the largest 64-bit value would come out as -1 if printed as
// signed.
TEST(CalibrationDump, ThirtySevenLinesInOrderWithDebugLog)
{
    Phone phone;
    phone.set("debug_log", "1").set("rtotal_offset", "-20").set("t_ref", "200").set("if_flash_critical",
                                                                                   "18446744073709551615");
    run_loaded(phone, [](const Lib&) {
        // The dump has labels and an order of its own. ratio_vdrop_normal appears as vdrop_ratio,
        // array elements are shown by index, and vf_ref comes before t_ref although the key table
        // has them the other way round.
        const char* expected_values[] = {
            "if_indicator_level = 5000", "if_torch_vr = 100000", "vf_factory = 3132", "v_batt_min = 3400",
            "vdrop_ratio = 90", "ratio_vdrop_torch = 80", "ratio_vdrop_high = 70", "eff_h = 85", "eff_l = 80",
            "drv_eff_threshold = 500000", "c_redeye = 80", "c_alien = 50", "c_charging = 90", "rtotal_min = 250",
            "rtotal_offset = -20", "t_rtotal_threshold = 10", "c_rtotal[0] = 200", "c_rtotal[1] = -10000",
            "c_rtotal[2] = 360000", "c_vdrop[0] = 0", "c_vdrop[1] = -100000", "c_vdrop[2] = 0",
            "c_vf[0] = -100000", "c_vf[1] = 800000", "c_vf[2] = 2800000", "c_vf_t = -2000", "vf_ref = 3100",
            "t_ref = 200", "i_batt_max_high = 2500000", "i_batt_max_torch = 1500000", "max_if_flash = 1500000",
            "max_if_torch_3a = 300000", "v_batt_meas_range = 5000", "i_batt_meas_range = 10000000",
            "if_flash_critical = 18446744073709551615", "if_torch_critical = 50000", "debug_log = 1",
        };
        std::vector<LogLine> expected;
        for (const char* v : expected_values)
            expected.push_back(D(std::string(F) + "log_param: " + v));
        EXPECT_THAT(lines_containing(" log_param: "), ElementsAreArray(expected));
    });
}

// One missing key is enough to close the whole store. Each accessor then returns -1, logs one
// refusal and leaves the caller's output as it was, so a caller that ignores the result goes on
// with its old value.
TEST(CalibrationStore, InvalidStoreRefusesEveryAccessor)
{
    Phone phone;
    phone.drop("eff_h");
    run_loaded(phone, [](const Lib& lib) {
        const LogLine refusal = E(std::string(F) + "parameter is not valid\n");
        struct flashledcalc_params p;
        // A nonzero pattern makes any write show in the memcmp below, including one that merely
        // clears the struct.
        std::memset(&p, 0xa5, sizeof p);
        const struct flashledcalc_params before = p;
        uint16_t r = 77;
        uint64_t v = 77;
        struct Call {
            const char* name;
            std::function<int32_t()> call;
        };
        // get_r_batt is refused as well, although it is handed a parameter struct and would not
        // need the store for its value.
        const Call calls[] = {
            {"isdebug", [&] { return lib.isdebug(); }},
            {"get_params", [&] { return lib.flashledcalc_get_params(&p); }},
            {"get_r_batt", [&] { return lib.flashledcalc_get_r_batt(&r, &before); }},
            {"get_torch_level", [&] { return lib.flashledcalc_get_torch_level(&v); }},
            {"get_critical_flash", [&] { return lib.flashledcalc_get_critical_flash(&v); }},
            {"get_critical_torch", [&] { return lib.flashledcalc_get_critical_torch(&v); }},
            {"get_indicator_level", [&] { return lib.flashledcalc_get_indicator_level(&v); }},
        };
        for (const Call& c : calls) {
            SCOPED_TRACE(c.name);
            // Clearing before each call ties exactly one refusal line to that call.
            log_clear();
            EXPECT_EQ(c.call(), -1);
            EXPECT_EQ(log_lines(), std::vector<LogLine>{refusal});
        }
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
        EXPECT_EQ(r, 77);
        EXPECT_EQ(v, 77u);
    });
}

// Each accessor gives back the value of its own key unchanged, without rounding it to a current
// the flash chip can produce.
TEST(CalibrationStore, AccessorsServeTheLoadedValues)
{
    Phone phone;
    run_loaded(phone, [](const Lib& lib) {
        uint64_t v = 0;
        EXPECT_EQ(lib.flashledcalc_get_torch_level(&v), 0);
        EXPECT_EQ(v, 100000u);
        EXPECT_EQ(lib.flashledcalc_get_critical_flash(&v), 0);
        EXPECT_EQ(v, 250000u);
        EXPECT_EQ(lib.flashledcalc_get_critical_torch(&v), 0);
        EXPECT_EQ(v, 50000u);
        EXPECT_EQ(lib.flashledcalc_get_indicator_level(&v), 0);
        EXPECT_EQ(v, 5000u);
        // The battery resistance comes from the copy it is given.
        struct flashledcalc_params copy = params_of(lib);
        // 999 differs from the loaded 250, so the result shows which of the two was used.
        copy.rtotal_min = 999;
        uint16_t r = 0;
        EXPECT_EQ(lib.flashledcalc_get_r_batt(&r, &copy), 0);
        EXPECT_EQ(r, 999);
    });
}

// calcparam_init() called again loads the file afresh and replaces the
// whole calibration: a key the new file leaves out is not kept from the old
// one, and the load's own gated lines follow the new file's debug_log.
TEST(CalibrationReload, ASecondLoadReplacesTheWholeCalibration)
{
    // debug_log starts at 1 so that a value left over from the first load would show, both in
    // isdebug() and in extra log lines.
    Phone phone;
    phone.set("debug_log", "1");
    run_loaded(phone, [&](const Lib& lib) {
        ASSERT_EQ(lib.isdebug(), 1);
        // These calls change the Phone's key list. The library sees nothing of it until the file
        // is written and calcparam_init() is called, in that order.
        phone.drop("debug_log").set("max_if_flash", "1000000").set("if_indicator_level", "6000");
        phone.write_calibration();
        log_clear();
        lib.calcparam_init();
        EXPECT_EQ(lib.isdebug(), 0);
        struct flashledcalc_params p = params_of(lib);
        EXPECT_EQ(p.max_if_flash, 1000000u);
        EXPECT_EQ(p.debug_log, 0);
        EXPECT_EQ(p.vf_factory, 3132); // the factory value again
        uint64_t level = 0;
        EXPECT_EQ(lib.flashledcalc_get_indicator_level(&level), 0);
        EXPECT_EQ(level, 6000u);
        // The 36 echo lines and the factory line, and no gated line.
        EXPECT_EQ(log_lines().size(), 37u);
        // The first load wrote these lines because its debug_log was 1. Finding none now shows
        // that the reload did not consult the old setting.
        for (const LogLine& l : log_lines()) {
            EXPECT_EQ(l.text.find("valid["), std::string::npos) << l.text;
            EXPECT_EQ(l.text.find("log_param"), std::string::npos) << l.text;
        }
    });
}

// The result of the latest load is the store's: a reload that fails leaves
// it not valid, and the next complete one makes it valid again, its load
// running as the first one does (no "not valid" line while it reads).
TEST(CalibrationReload, AFailedReloadInvalidatesAndTheNextRestores)
{
    // Goes from valid to not valid and back within one loaded library, which a test of the first
    // load alone cannot cover.
    Phone phone;
    run_loaded(phone, [&](const Lib& lib) {
        ASSERT_TRUE(valid(lib));
        phone.drop("eff_h");
        phone.write_calibration();
        lib.calcparam_init();
        EXPECT_FALSE(valid(lib));
        // isdebug() has three kinds of result: 0 for off, the debug_log value for on, and -1 when
        // the store is not valid.
        EXPECT_EQ(lib.isdebug(), -1);
        uint64_t level = 7;
        EXPECT_EQ(lib.flashledcalc_get_torch_level(&level), -1);
        EXPECT_EQ(level, 7u);

        // Debug is switched on for the restoring load because that makes it write gated lines, the
        // point where a setting taken from the still invalid store would log a refusal.
        phone.set("eff_h", "85").set("debug_log", "1");
        phone.write_calibration();
        log_clear();
        lib.calcparam_init();
        EXPECT_TRUE(valid(lib));
        EXPECT_EQ(lib.isdebug(), 1);
        EXPECT_EQ(lib.flashledcalc_get_torch_level(&level), 0);
        EXPECT_EQ(level, 100000u);
        for (const LogLine& l : log_lines())
            EXPECT_EQ(l.text.find("parameter is not valid"), std::string::npos) << l.text;
        // Shows that the gated lines really were written, so the loop above did not pass merely
        // because debug output was off.
        EXPECT_THAT(log_lines(), Contains(D(std::string(F) + "valid[0]:0\n")));
    });
}
