// Bad input from the outside world, one table: each case gives its specified
// result and line, never a crash or a read past a buffer (the sanitizer
// builds run the same table).
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"

using namespace gbtest;

namespace {

// The expected lines are compared character by character, so the spelling and a final newline,
// which some have and others lack, are part of the result.
const std::string COMMON = "flashled_calc.cpp flashledcalc_common_get_availablecurrent: ";
const std::string OPEN = "sysfs_interface.cpp sysfs_read_value:unable open file ";
const std::string F = "corvane_calc_parameters.cpp ";

// Builds a phone just to borrow its default keys and renders them as write_calibration() does, so
// that a row can spoil a text that is otherwise complete.
std::string complete_calibration()
{
    std::string text;
    Phone defaults;
    for (const auto& [k, v] : defaults.calibration)
        text += k + " = " + v + "\n";
    return text;
}

// The rows check the return code; the value left in current is not examined, so they pass an unset
// variable.
int32_t flash_request(const Lib& lib, uint64_t* current)
{
    return lib.flashledcalc_flash_get_availablecurrent(100, 0, current);
}

} // namespace

// Each row gets a phone of its own with one thing changed, and is judged by the action's return
// value and the last line logged. The setup runs in the test process and the action in the forked
// child, so a crash in the library ends the child and not the test.
TEST(BadInput, Table)
{
    struct Case {
        const char* name;
        std::function<void(Phone&)> setup;
        std::function<int32_t(const Lib&)> action;
        int32_t result;
        std::string line; // the last line logged, "" for none
    };
    // The length is given because the third byte is NUL; without it the string would end after two
    // bytes.
    const std::string binary("\xff\xfe\x00\x01\x80", 5);
    // Two rows worked through. 100000 nines cut to 15 leave 999999999999999 uV, or 999999999999
    // mV, whose low 16 bits are 4095. In the row with NUL bytes the literal is split after \0,
    // because "\02" would be read as a single escape; its 12 bytes are "eff_h = 4", the NUL, "2"
    // and the newline, and the expected 4 is the digit before the NUL.
    const Case cases[] = {
        {"empty voltage reads as 0 V", [](Phone& p) { p.write(VOLTAGE, ""); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, 0,
         COMMON + "critical value is returned after the caluculation."},
        {"binary voltage reads as 0 V", [&](Phone& p) { p.write(VOLTAGE, binary); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, 0,
         COMMON + "critical value is returned after the caluculation."},
        {"huge voltage is cut to 15 bytes", [](Phone& p) { p.write(VOLTAGE, std::string(100000, '9')); },
         [](const Lib& l) { uint16_t v; int32_t r = l.flashledcalc_get_v_batt(&v); return r == 0 && v == uint16_t(999999999999u) ? 0 : 1; },
         0, ""},
        // -3800 mV taken to 16 bits: a valid reading far above the floor.
        {"negative voltage", [](Phone& p) { p.write(VOLTAGE, "-3800000\n"); },
         [](const Lib& l) {
             uint16_t v = 0;
             EXPECT_EQ(l.flashledcalc_get_v_batt(&v), 0);
             // 65536 - 3800 = 61736. It is checked here because the action's return value could
             // not show it.
             EXPECT_EQ(v, 61736);
             uint64_t c;
             return flash_request(l, &c);
         },
         0, ""},
        {"binary temperature reads as 0 C", [&](Phone& p) { p.write(TEMP, binary); },
         [](const Lib& l) {
             // Starts at 99 so that a 0 proves the call stored it. The binary status row starts
             // its flag at 9 for the same reason.
             int16_t t = 99;
             EXPECT_EQ(l.flashledcalc_get_t_batt(&t), 0);
             EXPECT_EQ(t, 0);
             uint64_t c;
             return flash_request(l, &c);
         },
         0, ""},
        {"voltage is a directory", [](Phone& p) { p.make_dir(VOLTAGE); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, -1,
         COMMON + "Cannot read battery information.[v_batt]"},
        // Not files at all: refused as they are opened, without blocking.
        {"voltage is a FIFO", [](Phone& p) { p.make_fifo(VOLTAGE); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, -1,
         COMMON + "Cannot read battery information.[v_batt]"},
        {"temperature is a device", [](Phone& p) { p.make_device(TEMP); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, -1,
         COMMON + "Cannot read battery information.[t_batt]"},
        {"fault register is a socket", [](Phone& p) { p.make_socket(FAULT_STATUS); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, -1, COMMON + "Cannot read flag register"},
        {"status is a directory", [](Phone& p) { p.make_dir(STATUS); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, -1,
         COMMON + "Cannot read battery information.[charging status]"},
        {"technology is a FIFO", [](Phone& p) { p.make_fifo(TECHNOLOGY); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, -1,
         COMMON + "Cannot read battery information.[battery type]"},
        {"binary status is not charging", [&](Phone& p) { p.write(STATUS, binary + std::string(500, 'C')); },
         [](const Lib& l) { uint8_t f = 9; int32_t r = l.flashledcalc_get_charging(&f); return r == 0 && f == 0 ? 0 : 1; },
         0, ""},
        {"technology missing", [](Phone& p) { p.remove(TECHNOLOGY); },
         [](const Lib& l) { uint64_t c; return flash_request(l, &c); }, -1,
         COMMON + "Cannot read battery information.[battery type]"},
        {"fault register holds garbage", [](Phone& p) { p.write(FAULT_STATUS, "zz"); },
         [](const Lib& l) { return l.glintbeacon_device_get_errorsituation(); }, 0, ""},
        {"mode file missing", [](Phone& p) { p.remove(MODE); }, [](const Lib& l) { return l.glintbeacon_torch_turnon(); },
         -1, "sysfs_interface.cpp sysfs_write_value:unable open file " + std::string(MODE) + "\n"},
        {"current1 refuses writes", [](Phone& p) { p.make_dir(CURRENT1); },
         [](const Lib& l) { return l.glintbeacon_flash_trigger(); }, -1,
         "sysfs_interface.cpp sysfs_write_value:unable open file " + std::string(CURRENT1) + "\n"},
        {"mode is a FIFO without a reader", [](Phone& p) { p.make_fifo(MODE); },
         [](const Lib& l) { return l.glintbeacon_torch_turnon(); }, -1,
         "sysfs_interface.cpp sysfs_write_value:unable open file " + std::string(MODE) + "\n"},
        {"calibration with a byte-order mark",
         [](Phone& p) { p.calibration_text("\xEF\xBB\xBF" + complete_calibration()); },
         [](const Lib& l) { return l.isdebug(); }, -1, F + "parameter is not valid\n"},
        {"calibration with NUL bytes", [](Phone& p) { p.calibration_text(complete_calibration() + std::string("eff_h = 4\0" "2\n", 12)); },
         [](const Lib& l) { struct flashledcalc_params q = {}; l.flashledcalc_get_params(&q); return q.eff_h; }, 4, ""},
        {"calibration in CRLF lines", [](Phone& p) {
             // Turns "eff_h = 80\n" into "eff_h = 80\r\n", so each value has a carriage return
             // before its newline. The row expects 0 and no log line, where a refused calibration
             // gives -1 and "parameter is not valid".
             std::string text;
             for (char c : complete_calibration())
                 text += c == '\n' ? std::string("\r\n") : std::string(1, c);
             p.calibration_text(text);
         },
         [](const Lib& l) { return l.isdebug(); }, 0, ""},
        {"calibration of comments only", [](Phone& p) { p.calibration_text("# a\n#b\n\n"); },
         [](const Lib& l) { return l.isdebug(); }, -1, F + "parameter is not valid\n"},
        {"calibration with every key twice",
         [](Phone& p) { p.calibration_text(complete_calibration() + complete_calibration()); },
         [](const Lib& l) { return l.isdebug(); }, 0, ""},
        {"property at its maximum length", [](Phone& p) { p.write(FORCE_OFF, std::string(91, '1')); },
         [](const Lib& l) { return l.glintbeacon_is_force_turning_off_torch(); }, 1, ""},
        {"property beyond its maximum length", [](Phone& p) { p.write(FORCE_OFF, "0" + std::string(5000, '1')); },
         [](const Lib& l) { return l.glintbeacon_is_force_turning_off_torch(); }, 0, ""},
        {"property is a FIFO", [](Phone& p) { p.make_fifo(FORCE_OFF); },
         [](const Lib& l) { return l.glintbeacon_is_force_turning_off_torch(); }, 0,
         "glintbeacon_limit.cpp glintbeacon_is_force_turning_off_torch - Failed to get property : "
         "libglintbeacon.force_off.\n"},
    };
    for (const Case& c : cases) {
        // The trace is copied by the fork, so a failure reported in the child names the row too.
        SCOPED_TRACE(c.name);
        Phone phone;
        // Must come before run_loaded(), which writes the calibration chosen here and then forks.
        c.setup(phone);
        run_loaded(phone, [&](const Lib& lib) {
            // The action comes first, because the checks below look at the lines it logs. Lines
            // from the constructor are kept apart in load_lines() and do not count here.
            EXPECT_EQ(c.action(lib), c.result);
            if (c.line.empty()) {
                EXPECT_THAT(log_lines(), ::testing::IsEmpty());
            } else {
                // A fatal check: it leaves the lambda before back() is called on an empty vector,
                // which would be undefined.
                ASSERT_FALSE(log_lines().empty()) << "expected " << c.line;
                // Earlier lines are not compared, so a row may log more than it states.
                EXPECT_EQ(log_lines().back().text, c.line);
            }
        });
    }
}
