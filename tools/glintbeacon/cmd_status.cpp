// status: the phone as the library sees it: its calibration, the battery's
// files and what the library reads from them, the flash driver's registers,
// the fault register bit by bit, and the force-off switch.
#include <cinttypes>

#include <glintbeacon_constants.h>

#include "command.h"
#include "load_state.h"

namespace {

constexpr int32_t WORD_BUFFER = 64; // as the library reads battery words

// A value for scripts: the number, or null with the reason beside it.
template <typename T>
void put(json& j, const std::string& key, const std::optional<T>& v, const std::string& why)
{
    // Both outcomes write the key, so a script can tell a failed read (null, with key_error beside
    // it) from a value of 0.
    if (v) {
        j[key] = *v;
    } else {
        j[key] = nullptr;
        j[key + "_error"] = why;
    }
}

// Every read leaves its call at the back of r.calls, and why() explains whichever call is there.
// Ask why() straight after the read that failed, because one more step in between would make it
// describe the wrong call. The references must outlive the reader.
struct reader {
    report& r;
    const library& lib;

    // A number file through the library's own read; nothing when unreadable.
    std::optional<int64_t> number(const char* path)
    {
        int64_t v = 0;
        // Zero is success here. The value goes out through v, so it is returned only after the
        // result has been checked.
        int64_t result = GB_STEP(r, lib, sysfs_read_value, json({{"path", path}}), path, &v);
        if (result != 0)
            return std::nullopt;
        return v;
    }

    // The first line of a text file, without its newline.
    std::optional<std::string> word(const char* path)
    {
        char buf[WORD_BUFFER] = {};
        int64_t result = GB_STEP(r, lib, sysfs_read_string, json({{"path", path}}), path, buf, WORD_BUFFER);
        if (result != 0)
            return std::nullopt;
        std::string w = buf;
        // Strips every trailing newline and carriage return, so "Full\r\n" becomes "Full". The
        // empty() test keeps back() off an empty string when the file holds nothing else.
        while (!w.empty() && (w.back() == '\n' || w.back() == '\r'))
            w.pop_back();
        return w;
    }

    // Why the last call failed, from its error lines.
    std::string why() const
    {
        // An empty call list or a call without error lines still gives a usable reason, the bare
        // "unreadable".
        std::string e = r.calls.empty() ? "" : call_errors(r.calls.back());
        return e.empty() ? "unreadable" : "unreadable (" + e + ")";
    }

    // The same, and put into the values under key.
    std::optional<int64_t> number(json& j, const std::string& key, const char* path)
    {
        std::optional<int64_t> v = number(path);
        // why() is evaluated even when the read succeeded, and put() then ignores it. It has to
        // stay directly after the read, while that call is still the last one.
        put(j, key, v, why());
        return v;
    }
    std::optional<std::string> word(json& j, const std::string& key, const char* path)
    {
        std::optional<std::string> w = word(path);
        put(j, key, w, why());
        return w;
    }
};

std::string tenths_text(int64_t tenths)
{
    char buf[48];
    // Negating in unsigned arithmetic stays defined even for the smallest int64_t. The sign is
    // printed apart from the magnitude because dividing would lose it: -5 gives magnitude 5 and
    // prints "-0.5 C", and 253 prints "25.3 C".
    uint64_t mag = tenths < 0 ? 0 - static_cast<uint64_t>(tenths) : static_cast<uint64_t>(tenths);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%" PRIu64 " C", tenths < 0 ? "-" : "", mag / 10, mag % 10);
    return buf;
}

void calibration(report& r, const library& lib, const session& s)
{
    struct flashledcalc_params p = {};
    // A result of 0 means valid, and only then are the fields of p shown. Otherwise the reason
    // comes from the load log rather than from this call.
    int64_t valid = GB_STEP(r, lib, flashledcalc_get_params, json::object(), &p);
    std::string file = s.root + CALCPARAM_CONFIG_PATH;
    r.values["calibration_file"] = file;
    r.values["calibration_valid"] = valid == 0;
    if (valid == 0) {
        add_row(r, "calibration", "valid, " + file);
        add_row(r, "vf_factory", std::to_string(p.vf_factory) + " mV in effect (a factory file replaces the file's)");
        add_row(r, "debug log", p.debug_log != 0 ? "on (debug_log " + std::to_string(p.debug_log) + ")" : "off");
        r.values["vf_factory_mv"] = p.vf_factory;
        r.values["debug_log"] = p.debug_log;
    } else {
        std::string why = calibration_failure(phone_load_log(), s.root);
        add_row(r, "calibration", "NOT VALID: " + why);
        r.values["calibration_error"] = why;
        note(r, "with the calibration not valid every availability request fails and every debug line is logged");
    }
}

void battery(report& r, reader& rd)
{
    json b = json::object();
    // The file as it stands, then what the library's own reader makes of it.
    std::optional<int64_t> uv = rd.number(b, "voltage_uv", FLASHLEDCALC_BATTERY_VOLTAGE_PATH);
    uint16_t mv = 0;
    // The library's reader is asked only if the raw file could be read. Whichever of the two
    // failed is therefore the last call, which is what lets the else branch use why() for both.
    // The current, temperature and flash timer blocks depend on the same order.
    if (uv && GB_STEP(r, rd.lib, flashledcalc_get_v_batt, json::object(), &mv) == 0) {
        b["library_v_batt_mv"] = mv;
        add_row(r, "battery voltage", std::to_string(*uv) + " uV (the library reads " + std::to_string(mv) + " mV)");
    } else {
        add_row(r, "battery voltage", rd.why());
    }

    std::optional<int64_t> ua = rd.number(b, "current_ua", FLASHLEDCALC_BATTERY_CURRENT_PATH);
    uint64_t i_batt = 0;
    if (ua && GB_STEP(r, rd.lib, flashledcalc_get_i_batt, json::object(), &i_batt) == 0) {
        // The direction has to come from the sign of the raw file value, since the library's
        // figure is unsigned. A raw -350000 is reported as "out", a positive value as "in" and 0
        // as "none".
        std::string direction = *ua < 0 ? "out of the battery" : *ua > 0 ? "into the battery" : "no current";
        b["current_direction"] = *ua < 0 ? "out" : *ua > 0 ? "in" : "none";
        b["library_i_batt_ua"] = i_batt;
        add_row(r, "battery current", ma_text(*ua) + ", " + direction + " (the library reads " +
                                          std::to_string(i_batt) + " uA, without a direction)");
    } else {
        add_row(r, "battery current", rd.why());
    }

    std::optional<int64_t> tenths = rd.number(b, "temp_tenths", FLASHLEDCALC_BATTERY_TEMP_PATH);
    int16_t t_batt = 0;
    if (tenths && GB_STEP(r, rd.lib, flashledcalc_get_t_batt, json::object(), &t_batt) == 0) {
        b["library_t_batt_c"] = t_batt;
        // The raw value is in tenths of a degree and the library's in whole degrees, so the row
        // shows both for comparison.
        add_row(r, "battery temp", tenths_text(*tenths) + " (the library reads " + std::to_string(t_batt) + " C)");
    } else {
        add_row(r, "battery temp", rd.why());
    }

    uint8_t charging = 0;
    std::optional<std::string> status = rd.word(b, "status", FLASHLEDCALC_BATTERY_STATUS_PATH);
    if (status) {
        GB_STEP(r, rd.lib, flashledcalc_get_charging, json::object(), &charging);
        // Only an answer of exactly 1 counts as charging. The quoted word is the file's own text,
        // while the remark after it follows the library's answer.
        b["charging"] = charging == 1;
        add_row(r, "battery status", "\"" + printable(*status) + "\"" +
                                         (charging == 1 ? " (the library derates: charging)" : " (not charging)"));
    } else {
        add_row(r, "battery status", rd.why());
    }

    uint8_t unknown = 0;
    std::optional<std::string> technology = rd.word(b, "technology", FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH);
    if (technology) {
        GB_STEP(r, rd.lib, flashledcalc_get_batt_type, json::object(), &unknown);
        b["technology_unknown"] = unknown == 1;
        add_row(r, "technology", "\"" + printable(*technology) + "\"" +
                                     (unknown == 1 ? " (the library derates: an unknown battery)" : ""));
    } else {
        add_row(r, "technology", rd.why());
    }
    // Stored once, after all the reads, so the object holds a key for every file whether or not it
    // was readable.
    r.values["battery"] = b;
}

void registers(report& r, reader& rd)
{
    json d = json::object();
    std::optional<int64_t> c1 = rd.number(d, "current1", CHIP_PATH_CURRENT1);
    // The row is built before current2 is read, because after that read why() would explain the
    // wrong register.
    add_row(r, "current1", c1 ? std::to_string(*c1) : rd.why());
    std::optional<int64_t> c2 = rd.number(d, "current2", CHIP_PATH_CURRENT2);
    add_row(r, "current2", c2 ? std::to_string(*c2) : rd.why());
    // Both codes must be read and lie within 0 to 999 before they reach the conversion macro. A
    // code of -1 or 1000 gives a null led_current_ua and no LED current row, though the raw codes
    // are still reported.
    if (c1 && c2 && *c1 >= 0 && *c2 >= 0 && *c1 < 1000 && *c2 < 1000) {
        int64_t ua = CHIP_CODES_CURRENT_UA(*c1, *c2);
        d["led_current_ua"] = ua;
        add_row(r, "LED current", ma_text(ua) + " (the two codes)");
    } else {
        d["led_current_ua"] = nullptr;
    }
    std::optional<int64_t> mode = rd.number(d, "mode", CHIP_PATH_MODE);
    if (mode) {
        // An unrecognised number is reported with its value rather than treated as an error, so
        // mode_name is missing only when the register could not be read.
        const char* name = *mode == CHIP_MODE_OFF     ? "off"
                           : *mode == CHIP_MODE_FLASH ? "flash"
                           : *mode == CHIP_MODE_TORCH ? "torch"
                                                      : "not a mode the library writes";
        d["mode_name"] = name;
        add_row(r, "mode", std::to_string(*mode) + " (" + name + ")");
    } else {
        add_row(r, "mode", rd.why());
    }
    std::optional<int64_t> strobe = rd.number(d, "strobe", CHIP_PATH_STROBE);
    // The label exists only in the text. The values carry the raw number, and a number that is
    // neither constant is marked "(?)".
    add_row(r, "strobe", strobe ? std::to_string(*strobe) + (*strobe == CHIP_STROBE_SOFTWARE ? " (software)"
                                                            : *strobe == CHIP_STROBE_SENSOR  ? " (sensor)"
                                                                                             : " (?)")
                                : rd.why());
    std::optional<int64_t> timer = rd.number(d, "flash_timer", CHIP_PATH_FLASH_TIMER);
    uint16_t ms = 0;
    // The raw register value and the duration in ms are separate reads, so the timer can be
    // present in the values while flash_timer_ms is null.
    if (timer && GB_STEP(r, rd.lib, glintbeacon_flash_get_duration, json::object(), &ms) == 0) {
        d["flash_timer_ms"] = ms;
        add_row(r, "flash timer", std::to_string(*timer) + " (" + std::to_string(ms) + " ms)");
    } else {
        d["flash_timer_ms"] = nullptr;
        add_row(r, "flash timer", rd.why());
    }
    r.values["driver"] = d;
}

} // namespace

// The caller must pass the result of the fault read while that read is still the last entry in
// r.calls, because its error lines decide what -1 means. With error lines, -1 is a failed read and
// the value is null. Without them it is taken as a register with all 32 bits set, and the text
// mentions the ambiguity.
void describe_fault(report& r, int64_t f)
{
    json bits = json::array();
    std::string why = r.calls.empty() ? "" : call_errors(r.calls.back());
    if (f == -1 && !why.empty()) {
        r.values["fault_status"] = nullptr;
        r.values["fault_status_error"] = why;
        add_row(r, "fault status", "unreadable (" + why + ")");
    } else {
        r.values["fault_status"] = f;
        std::string text = std::to_string(f);
        if (f == 0) {
            text += " (no fault flag set)";
        } else {
            std::string set;
            for (int b = 0; b < 32; ++b) {
                // Only the low 32 bits are looked at. For f = 5, bits 0 and 2 pass, fault_bits
                // becomes [0, 2] and the text reads "bit 0 (0x1), bit 2 (0x4)".
                if (((static_cast<uint32_t>(f) >> b) & 1) == 0)
                    continue;
                bits.push_back(b);
                char hex[16];
                // The unsigned 1u keeps the shift defined up to bit 31, whose "0x80000000" still
                // fits the buffer.
                std::snprintf(hex, sizeof hex, "0x%x", 1u << b);
                set += (set.empty() ? "" : ", ") + std::string("bit ") + std::to_string(b) + " (" + hex + ")";
            }
            text += ": fault flag " + set + " set, so every availability request answers its fallback";
            if (f == -1)
                text += " (-1 is also what a failed read answers)";
        }
        add_row(r, "fault status", text);
    }
    // Written on every path, so it is an empty array both for no fault and for an unreadable
    // register. fault_status tells the two apart, 0 against null.
    r.values["fault_bits"] = bits;
}

void add_status_command(CLI::App& app, invocation& inv, const session& s)
{
    CLI::App* cmd = add_command(app, "status", "The calibration, battery, driver registers, fault flags and force-off");
    // The session is captured by reference, so it must still exist when the command runs. Rows
    // appear in the order of these calls.
    choose(inv, cmd, runs_on::phone, [&s](report& r) {
        const library* lib = phone_library(r, s);
        if (lib == nullptr)
            return;
        r.calls_in_text = false;
        reader rd{r, *lib};
        add_row(r, "library", library_file());
        r.values["library"] = library_file();
        calibration(r, *lib, s);
        battery(r, rd);
        registers(r, rd);
        // The step runs while the argument is evaluated, so its call is already the last one
        // recorded when describe_fault looks for error lines.
        describe_fault(r, GB_STEP(r, *lib, glintbeacon_device_get_errorsituation, json::object()));
        int64_t forced = GB_STEP(r, *lib, glintbeacon_is_force_turning_off_torch, json::object());
        // Only an answer of exactly 1 counts as set. Any other answer is shown as "not set".
        r.values["force_off"] = forced == 1;
        add_row(r, "force-off", forced == 1 ? "set: torch, video torch and indicator refuse to come on" : "not set");
        // Outside a shell these two keys and their rows are left out altogether rather than
        // reported as 0.
        if (s.in_shell) {
            int64_t torch = 0;
            int64_t flash = 0;
            GB_STEP(r, *lib, glintbeacon_torch_get_current, json::object(), &torch);
            GB_STEP(r, *lib, glintbeacon_flash_get_current, json::object(), &flash);
            r.values["shell_torch_current_ua"] = torch;
            r.values["shell_flash_current_ua"] = flash;
            add_row(r, "torch current", ma_text(torch) + " set in this shell (written at the next turn-on)");
            add_row(r, "flash current", ma_text(flash) + " set in this shell (written at the next trigger)");
        }
    });
}
