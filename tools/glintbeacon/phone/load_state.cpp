#include "phone/load_state.h"

#include <glintbeacon_constants.h>

#include "render/report.h"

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
    for (const log_line& l : log)
        if (l.text.rfind(named + " set to", 0) == 0 || has(l.text, " " + named + " set to"))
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
        if (has(l.text, "Failed to open config file"))
            return "the calibration file cannot be opened: " + printable(l.text);
        if (has(l.text, "Failed to read data"))
            return "the calibration file cannot be read: " + printable(l.text) + advice;
        if (has(l.text, "Failed to convert data or data missing for parameter ")) {
            std::string key = printable(l.text.substr(l.text.rfind(' ') + 1));
            return "the value of " + key + " is not a number, which ends the load" + advice;
        }
        if (has(l.text, "Failed to read parameter"))
            return "a line holds a key without a value (or a blank line with a carriage return), which ends the load" +
                   advice;
        if (has(l.text, "some variable is not found")) {
            std::string missing;
            int count = 0;
            for (const calcparam_key& k : CALCPARAM_KEYS)
                if (k.flag != CALCPARAM_KEY_NO_FLAG && !echoed(log, k.name)) {
                    missing += (missing.empty() ? "" : ", ") + std::string(k.name);
                    ++count;
                }
            return std::string(count == 1 ? "the required key " : "the required keys ") + missing +
                   (count == 1 ? " is" : " are") + " missing" + advice;
        }
    }
    return "the library holds the calibration as not valid" + advice;
}
