/*
 * Turns the lines logged during a calibration load into one sentence that says why the calibration
 * is not valid. calibration_failure goes through the log in order and returns at the first line of
 * sufficient priority whose text matches a known failure. Missing keys are worked out by a second
 * pass over the whole log, through echoed.
 */
#include "phone/load_state.h"

#include <glintbeacon_constants.h>

#include "base/escape.h"

namespace {

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Whether the load echoed a value for the key: its echo line names it (the
// indicator level without its "if_").
bool echoed(const std::vector<log_line>& log, const std::string& key)
{
    std::string named = key.rfind("if_indicator", 0) == 0 ? key.substr(3) : key;
    // The name must start the text or follow a space, so a key that is only the tail of a longer
    // key's name does not count as echoed.
    for (const log_line& l : log)
        if (l.text.rfind(named + " " CALCPARAM_LOG_ECHO, 0) == 0 || has(l.text, " " + named + " " CALCPARAM_LOG_ECHO))
            return true;
    return false;
}

} // namespace

std::string calibration_failure(const std::vector<log_line>& log, const std::string& root)
{
    std::string file = root + CALCPARAM_CONFIG_PATH;
    std::string advice = " (check it with: glintbeacon check-config " + file + ")";
    for (const log_line& l : log) {
        if (l.priority < 6)
            continue;
        if (has(l.text, CALCPARAM_LOG_OPEN_FAILED))
            return "the calibration file cannot be opened: " + printable(l.text);
        if (has(l.text, CALCPARAM_LOG_READ_FAILED))
            return "the calibration file cannot be read: " + printable(l.text) + advice;
        if (has(l.text, CALCPARAM_LOG_NOT_A_NUMBER " ")) {
            // The key is the last word of the line. The text matched above ends in a space, so
            // rfind has one to find.
            std::string key = printable(l.text.substr(l.text.rfind(' ') + 1));
            return "the value of " + key + " is not a number, which ends the load" + advice;
        }
        if (has(l.text, CALCPARAM_LOG_NO_VALUE))
            return "a line holds a key without a value (or a blank line with a carriage return), which ends the load" +
                   advice;
        if (has(l.text, CALCPARAM_LOG_KEYS_MISSING)) {
            std::string missing;
            int count = 0;
            // A key without a flag is never reported. The others count as missing when no line of
            // the log, whatever its priority or place, echoes them.
            for (const calcparam_key& k : CALCPARAM_KEYS)
                if (k.flag != CALCPARAM_KEY_NO_FLAG && !echoed(log, k.name)) {
                    missing += (missing.empty() ? "" : ", ") + std::string(k.name);
                    ++count;
                }
            return std::string(count == 1 ? "the required key " : "the required keys ") + missing +
                   (count == 1 ? " is" : " are") + " missing" + advice;
        }
    }
    // Also reached with an empty log, or when the matching lines are all below priority 6.
    return "the library holds the calibration as not valid" + advice;
}
