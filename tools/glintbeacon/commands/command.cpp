/*
 * Gives commands the phone's library, checking a given root and its links before the load, and
 * keeps the load's log for later callers. On nullptr the report is already marked failed, so a
 * caller just returns.
 */
#include "commands/command.h"

#include "phone/phone.h"

namespace {
std::vector<log_line> load_log; // what the library logged while it loaded
}

const library* phone_library(report& r, const session& s)
{
    if (!s.root.empty()) {
        if (std::string e = phone_check(s.root); !e.empty()) {
            mark_failed(r, e);
            return nullptr;
        }
        if (std::string e = phone_check_links(s.root); !e.empty()) {
            mark_failed(r, e);
            return nullptr;
        }
    } else {
#ifndef __ANDROID__
        note(r, "no --root given: driving this host's real device files under /sys, not a simulated phone");
#endif
    }
    // Asked before library_load, so that only the call that loads the library takes the load log.
    bool first = !library_loaded();
    std::string error;
    const library* lib = library_load(s.root, &error);
    if (lib == nullptr) {
        mark_failed(r, error);
        return nullptr;
    }
    if (first) {
        load_log = library_log_take();
        r.log = load_log;
    }
    return lib;
}

const std::vector<log_line>& phone_load_log()
{
    return load_log;
}
