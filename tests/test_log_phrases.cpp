// The log phrases that programs read (glintbeacon_log_phrases.h) are a
// contract: each is pinned to its exact text here, and the library is seen
// writing it in the situation it stands for. A test that fails here means a
// phrase changed that the glintbeacon tool, and any other reader of the
// device's log, looks for: change it only together with them.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <glintbeacon_log_phrases.h>

#include "loaded.h"

using namespace gbtest;

namespace {

// Matches the priority exactly but the text by substring, so callers can leave out a log line's
// prefix or trailing newline: "eff_h set to: 85" is found inside a longer line. An empty list
// gives false.
bool logged(const std::vector<LogLine>& lines, int priority, const std::string& part)
{
    for (const LogLine& l : lines)
        if (l.priority == priority && l.text.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace

// A row is tested in three steps: the macro against its pinned text, the pinned text against the
// expected line, and the expected line against what the library logs. Together they tie the macro
// to real output, so a new phrase needs all the columns filled in.
TEST(LogPhrases, EachIsItsTextAndTheLibraryWritesIt)
{
    struct Case {
        const char* name;
        const char* phrase;
        const char* text;                    // the phrase, pinned
        std::function<void(Phone&)> setup;   // the situation
        std::function<void(const Lib&)> act; // nothing: the load writes it
        int priority;
        std::string line; // what the line holds, the phrase among it
    };
    // Builds the action for a flash query of the given length. The length is captured by value
    // because the returned function runs long after this call has ended. The two outputs are
    // needed as valid pointers, but their values are not looked at.
    auto flash = [](uint16_t ms) {
        return [ms](const Lib& lib) {
            uint64_t current = 0;
            uint16_t used = 0;
            lib.glintbeacon_flash_get_availablecurrent_time(ms, 0, &current, &used);
        };
    };
    // 5000 ms is above the torch's 3000 ms cap, so the expected line shows two different numbers,
    // the duration used and the one requested.
    auto torch = [](const Lib& lib) {
        uint64_t current = 0;
        uint16_t used = 0;
        lib.glintbeacon_torch_get_availablecurrent_time(5000, &current, &used);
    };
    // Used by the rows whose line is expected with debug logging switched on. The fallback rows
    // and the load rows find their lines without it.
    auto debug = [](Phone& p) { p.set("debug_log", "1"); };
    // The durations are picked to trigger a rule: 95 ms is rounded up to 100, and 700 ms is long
    // enough for the 500000 uA limit. Rows with a null action break or keep the calibration or
    // factory file in their setup and expect the line from the load itself.
    const Case cases[] = {
        {"FLASHLEDCALC_LOG_FALLBACK_FAULT", FLASHLEDCALC_LOG_FALLBACK_FAULT, "critical value is returned due to flag register set",
         [](Phone& p) { p.write(FAULT_STATUS, "4"); }, flash(100), 3,
         "critical value is returned due to flag register set."},
        {"FLASHLEDCALC_LOG_FALLBACK_NONE", FLASHLEDCALC_LOG_FALLBACK_NONE, "critical value is returned after the caluculation",
         [](Phone& p) { p.write(VOLTAGE, "3300000\n"); }, flash(100), 3,
         "critical value is returned after the caluculation."},
        {"FLASHLEDCALC_LOG_CALC_SUCCESS", FLASHLEDCALC_LOG_CALC_SUCCESS, "calc_success", debug, flash(100), 3,
         "flashledcalc_common_get_availablecurrent: calc_success"},
        {"CHIP_LOG_FLASH_DURATION", CHIP_LOG_FLASH_DURATION, "duration time is", debug, flash(95), 3,
         "chip_flash_get_availablecurrent_time: duration time is 100 [ms] (from 95 [ms])"},
        {"CHIP_LOG_TORCH_DURATION", CHIP_LOG_TORCH_DURATION, "torch time is", debug, torch, 3,
         "chip_torch_get_availablecurrent_time: torch time is 3000 [ms] (from 5000 [ms])"},
        {"CHIP_LOG_LONG_FLASH", CHIP_LOG_LONG_FLASH, "LED limit over. set limited current to", debug, flash(700), 3,
         "chip_flash_get_availablecurrent:LED limit over. set limited current to(500000uA)"},
        {"CALCPARAM_LOG_OPEN_FAILED", CALCPARAM_LOG_OPEN_FAILED, "Failed to open config file", [](Phone& p) { p.no_calibration(); }, nullptr, 6,
         "get_configuration - Failed to open config file (/system/etc/flashled_calc_parameters.cfg)"},
        {"CALCPARAM_LOG_READ_FAILED", CALCPARAM_LOG_READ_FAILED, "Failed to read data from openedfile", [](Phone& p) { p.calibration_directory(); },
         nullptr, 6, "Failed to read data from openedfile. Aborting"},
        {"CALCPARAM_LOG_NO_VALUE", CALCPARAM_LOG_NO_VALUE, "Failed to read parameter",
         [](Phone& p) { p.calibration_text("eff_h\n"); }, nullptr, 6, "Failed to read parameter\n"},
        {"CALCPARAM_LOG_NOT_A_NUMBER", CALCPARAM_LOG_NOT_A_NUMBER, "Failed to convert data or data missing for parameter", [](Phone& p) { p.set("eff_h", "abc"); },
         nullptr, 6, "Failed to convert data or data missing for parameter eff_h\n"},
        {"CALCPARAM_LOG_KEYS_MISSING", CALCPARAM_LOG_KEYS_MISSING, "some variable is not found error", [](Phone& p) { p.drop("eff_h"); }, nullptr, 6,
         "some variable is not found error\n"},
        {"CALCPARAM_LOG_FACTORY_VALUE", CALCPARAM_LOG_FACTORY_VALUE, "Detect factory NV value", [](Phone&) {}, nullptr, 3,
         "calcparam_get_factory - Detect factory NV value vf_factory = 3132"},
        {"CALCPARAM_LOG_FACTORY_OPEN_FAILED", CALCPARAM_LOG_FACTORY_OPEN_FAILED, "Failed to open file for vf_factory",
         [](Phone& p) { p.remove(FACTORY); }, nullptr, 6,
         "calcparam_get_factory - Failed to open file for vf_factory: /data/etc/flashled_vf_factory."},
        {"CALCPARAM_LOG_FACTORY_READ_FAILED", CALCPARAM_LOG_FACTORY_READ_FAILED, "Failed to read value for vf_factory",
         [](Phone& p) { p.write(FACTORY, "zz\n"); }, nullptr, 6,
         "calcparam_get_factory - Failed to read value for vf_factory from /data/etc/flashled_vf_factory"},
        {"CALCPARAM_LOG_ECHO", CALCPARAM_LOG_ECHO, "set to", [](Phone&) {}, nullptr, 3, "eff_h set to: 85"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.phrase, c.text);
        // The log is searched for the whole line, not for the phrase, so without this check a row
        // could pass with a line that never contains its phrase.
        EXPECT_NE(c.line.find(c.text), std::string::npos) << "the line holds the phrase";
        // A new phone for each row keeps a removed file or a changed calibration from reaching the
        // rows after it.
        Phone phone;
        // Must come before the load: rows without an action depend on what the library finds while
        // loading.
        c.setup(phone);
        run_loaded(phone, [&](const Lib& lib) {
            if (c.act) {
                // Drops what was logged before the action, so that a match can come from the
                // action alone.
                log_clear();
                c.act(lib);
            }
            const std::vector<LogLine>& lines = c.act ? log_lines() : load_lines();
            EXPECT_TRUE(logged(lines, c.priority, c.line)) << "the library writes " << c.line;
        });
    }
}

// Every required key read is echoed as "<key> set to" (the indicator level
// without its "if_"): a reader finds the keys a load took, and so the ones
// missing.
TEST(LogPhrases, EveryRequiredKeysEchoHoldsItsNameAndTheEchoPhrase)
{
    Phone phone;
    run_loaded(phone, [](const Lib&) {
        for (const calcparam_key& k : CALCPARAM_KEYS) {
            if (k.flag == CALCPARAM_KEY_NO_FLAG)
                continue;
            std::string name = k.name;
            // rfind with position 0 is a prefix test. Cutting three characters turns a name
            // starting "if_indicator" into one starting "indicator", which is how the echo spells
            // it.
            if (name.rfind("if_indicator", 0) == 0)
                name = name.substr(3);
            // The phrase is joined to the space by literal concatenation, so it has to stay a
            // string literal macro. For eff_h the text searched for is "eff_h set to".
            EXPECT_TRUE(logged(load_lines(), 3, name + " " CALCPARAM_LOG_ECHO)) << name;
        }
    });
}
