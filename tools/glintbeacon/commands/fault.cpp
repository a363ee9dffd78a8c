// fault: the flash block's fault register, bit by bit.
#include "commands/fault.h"

#include <cstdio>

#include "commands/commands.h"

fault_reading fault_read(report& r, const library& lib)
{
    fault_reading f;
    // The step records its call in the report, so r.calls.back() below is this read; another step
    // placed between them would put the wrong log into the error.
    f.value = GB_STEP(r, lib, glintbeacon_device_get_errorsituation, json::object());
    // -1 is also a value the register can hold: a failed read logs why.
    if (f.value == -1)
        f.error = call_errors(r.calls.back());
    return f;
}

namespace {

// "bit 2 (0x4), bit 5 (0x20)"; the bits in bits.
std::string bits_text(int64_t value, json& bits)
{
    std::string set;
    for (int b = 0; b < 32; ++b) {
        // The cast keeps the low 32 bits as unsigned: 0x24 gives bits 2 and 5, and -1 gives all
        // 32.
        if (((static_cast<uint32_t>(value) >> b) & 1) == 0)
            continue;
        bits.push_back(b);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", 1u << b);
        set += (set.empty() ? "" : ", ") + std::string("bit ") + std::to_string(b) + " (" + hex + ")";
    }
    return set;
}

} // namespace

void fault_show(report& r, const fault_reading& f)
{
    // Stays an empty array when the register cannot be read or holds 0, so fault_bits is present
    // in either case.
    json bits = json::array();
    if (!f.error.empty()) {
        r.values["fault_status"] = nullptr;
        r.values["fault_status_error"] = f.error;
        add_row(r, "fault status", "unreadable (" + f.error + ")");
    } else {
        r.values["fault_status"] = f.value;
        std::string text = std::to_string(f.value);
        if (f.value == 0) {
            text += " (no fault flag set)";
        } else {
            text += ": fault flag " + bits_text(f.value, bits) +
                    " set, so every availability request answers its fallback";
            // Reached only with an empty error, so -1 counts here as the register's value, with
            // all 32 flags set.
            if (f.value == -1)
                text += " (-1 is also what a failed read answers)";
        }
        add_row(r, "fault status", text);
    }
    r.values["fault_bits"] = bits;
}

command_run define_fault(CLI::App&)
{
    return [](report& r, const session& s) {
        const library* lib = phone_library(r, s);
        if (lib == nullptr)
            return;
        fault_reading f = fault_read(r, *lib);
        // Shown before the failure is marked, so an unreadable register still leaves its row and
        // values in the report.
        fault_show(r, f);
        if (!f.error.empty())
            mark_failed(r, "the fault register cannot be read: " + f.error);
    };
}
