/*
 * Wraps a library call so that its result, driver writes and log lines end up in one call_record,
 * and searches such log lines afterwards. The recording is opened just before the call and closed
 * just after, so steps must not be nested.
 */
#include "phone/calls.h"

#include <android/log.h>

#include "base/escape.h"
#include "phone/recording.h"

int64_t step(std::vector<call_record>& calls, const char* function, json args, const std::function<int64_t()>& call)
{
    library_log_take(); // lines before the call are not the call's
    recording_begin();
    int64_t result = call();
    call_record c;
    c.function = function;
    c.args = std::move(args);
    c.result = result;
    c.writes = recording_end();
    c.log = library_log_take();
    calls.push_back(std::move(c));
    return result;
}

std::string log_errors(const std::vector<log_line>& lines)
{
    std::string out;
    // Lines below error priority are skipped, so a log without errors gives an empty string.
    for (const log_line& l : lines)
        if (l.priority >= ANDROID_LOG_ERROR)
            out += (out.empty() ? "" : "; ") + printable(l.text);
    return out;
}

std::string call_errors(const call_record& c)
{
    return log_errors(c.log);
}

bool log_has(const std::vector<log_line>& lines, const char* part)
{
    for (const log_line& l : lines)
        if (l.text.find(part) != std::string::npos)
            return true;
    return false;
}
