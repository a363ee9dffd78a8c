// status: the phone as the library sees it: its calibration, the battery's
// files and what the library reads from them, the flash driver's registers,
// the fault register bit by bit, and the force-off switch.
#include <cinttypes>

#include <glintbeacon_constants.h>

#include "commands/commands.h"
#include "commands/fault.h"
#include "phone/load_state.h"

namespace {

// Whether text is a plain decimal number, as the library reads it whole.
bool plain_decimal(const std::string& text)
{
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

struct reader {
    report& r;
    const library& lib;
    std::string last_why; // why the last reading is not a value

    // The first line of a file through the library's text read, without its
    // line end; nothing when unreadable.
    std::optional<std::string> line(const char* path)
    {
        char buf[FLASHLEDCALC_BATTERY_WORD_MAX] = {};
        int64_t result =
            GB_STEP(r, lib, sysfs_read_string, json({{"path", path}}), path, buf, FLASHLEDCALC_BATTERY_WORD_MAX);
        if (result != 0) {
            last_why = "unreadable (the file is missing, empty or cannot be read)";
            return std::nullopt;
        }
        std::string w = buf;
        while (!w.empty() && (w.back() == '\n' || w.back() == '\r'))
            w.pop_back();
        return w;
    }

    // A number file through the library's own read. Nothing when it cannot
    // be read, and also when the file does not hold a plain decimal number
    // that the library reads whole (the library still reads some number from
    // it, which the reason names).
    std::optional<int64_t> number(const char* path)
    {
        last_why.clear();
        int64_t v = 0;
        int64_t result = GB_STEP(r, lib, sysfs_read_value, json({{"path", path}}), path, &v);
        if (result != 0) {
            std::string e = call_errors(r.calls.back());
            last_why = e.empty() ? "unreadable" : "unreadable (" + e + ")";
            return std::nullopt;
        }
        std::optional<std::string> text = line(path);
        if (!text) {
            last_why = "the file is empty: the library reads it as " + std::to_string(v);
            return std::nullopt;
        }
        if (!plain_decimal(*text)) {
            last_why = "the file holds \"" + printable(*text) + "\", not a decimal number: the library takes " +
                       std::to_string(v) + " from it";
            return std::nullopt;
        }
        if (text->size() > static_cast<std::size_t>(SYSFS_READ_VALUE_MAX)) {
            last_why = "the file holds " + std::to_string(text->size()) + " characters; the library reads only the first " +
                       std::to_string(SYSFS_READ_VALUE_MAX) + ": " + std::to_string(v);
            return std::nullopt;
        }
        return v;
    }

    // The first line of a word file.
    std::optional<std::string> word(const char* path)
    {
        last_why.clear();
        return line(path);
    }

    std::string why() const { return last_why; }
};

// A value for scripts: the number, or null with the reason beside it.
template <typename T>
void put(json& j, const std::string& key, const std::optional<T>& v, const std::string& why)
{
    if (v) {
        j[key] = *v;
    } else {
        j[key] = nullptr;
        j[key + "_error"] = why;
    }
}

std::string tenths_text(int64_t tenths)
{
    char buf[48];
    uint64_t mag = tenths < 0 ? 0 - static_cast<uint64_t>(tenths) : static_cast<uint64_t>(tenths);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%" PRIu64 " C", tenths < 0 ? "-" : "", mag / 10, mag % 10);
    return buf;
}

void calibration(report& r, const library& lib, const session& s)
{
    struct flashledcalc_params p = {};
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
        r.values["vf_factory_mv"] = nullptr;
        r.values["vf_factory_mv_error"] = "the calibration is not valid";
        r.values["debug_log"] = nullptr;
        r.values["debug_log_error"] = "the calibration is not valid";
        note(r, "with the calibration not valid every availability request fails and every debug line is logged");
    }
}

// What the library's own reader makes of a battery file: null, with the
// reason beside it, when its read fails.
template <typename T>
std::optional<T> library_reading(report& r, json& b, const std::string& key, int64_t result, T value)
{
    if (result == 0) {
        b[key] = value;
        return value;
    }
    b[key] = nullptr;
    std::string why = call_errors(r.calls.back());
    b[key + "_error"] = why.empty() ? "unreadable" : why;
    return std::nullopt;
}

void battery(report& r, reader& rd)
{
    json b = json::object();
    // Each file as it stands, then what the library's own reader makes of it.
    std::optional<int64_t> uv = rd.number(FLASHLEDCALC_BATTERY_VOLTAGE_PATH);
    put(b, "voltage_uv", uv, rd.why());
    std::string uv_why = rd.why();
    uint16_t mv = 0;
    int64_t read = GB_STEP(r, rd.lib, flashledcalc_get_v_batt, json::object(), &mv);
    std::optional<uint16_t> lib_mv = library_reading(r, b, "library_v_batt_mv", read, mv);
    std::string mv_text = lib_mv ? " (the library reads " + std::to_string(*lib_mv) + " mV)" : "";
    add_row(r, "battery voltage", (uv ? std::to_string(*uv) + " uV" : uv_why) + mv_text);

    std::optional<int64_t> ua = rd.number(FLASHLEDCALC_BATTERY_CURRENT_PATH);
    put(b, "current_ua", ua, rd.why());
    std::string ua_why = rd.why();
    uint64_t i_batt = 0;
    read = GB_STEP(r, rd.lib, flashledcalc_get_i_batt, json::object(), &i_batt);
    std::optional<uint64_t> lib_ua = library_reading(r, b, "library_i_batt_ua", read, i_batt);
    std::string ua_lib = lib_ua ? " (the library reads " + std::to_string(*lib_ua) + " uA, without a direction)" : "";
    if (ua) {
        b["current_direction"] = *ua < 0 ? "out" : *ua > 0 ? "in" : "none";
        std::string direction = *ua < 0 ? "out of the battery" : *ua > 0 ? "into the battery" : "no current";
        add_row(r, "battery current", ma_text(*ua) + ", " + direction + ua_lib);
    } else {
        add_row(r, "battery current", ua_why + ua_lib);
    }

    std::optional<int64_t> tenths = rd.number(FLASHLEDCALC_BATTERY_TEMP_PATH);
    put(b, "temp_tenths", tenths, rd.why());
    std::string tenths_why = rd.why();
    int16_t t_batt = 0;
    read = GB_STEP(r, rd.lib, flashledcalc_get_t_batt, json::object(), &t_batt);
    std::optional<int16_t> lib_t = library_reading(r, b, "library_t_batt_c", read, t_batt);
    std::string t_lib = lib_t ? " (the library reads " + std::to_string(*lib_t) + " C)" : "";
    add_row(r, "battery temp", (tenths ? tenths_text(*tenths) : tenths_why) + t_lib);

    uint8_t charging = 0;
    std::optional<std::string> status = rd.word(FLASHLEDCALC_BATTERY_STATUS_PATH);
    put(b, "status", status, rd.why());
    if (status) {
        GB_STEP(r, rd.lib, flashledcalc_get_charging, json::object(), &charging);
        b["charging"] = charging == 1;
        add_row(r, "battery status", "\"" + printable(*status) + "\"" +
                                         (charging == 1 ? " (the library derates: charging)" : " (not charging)"));
    } else {
        add_row(r, "battery status", rd.why());
    }

    uint8_t unknown = 0;
    std::optional<std::string> technology = rd.word(FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH);
    put(b, "technology", technology, rd.why());
    if (technology) {
        GB_STEP(r, rd.lib, flashledcalc_get_batt_type, json::object(), &unknown);
        b["technology_unknown"] = unknown == 1;
        add_row(r, "technology", "\"" + printable(*technology) + "\"" +
                                     (unknown == 1 ? " (the library derates: an unknown battery)" : ""));
    } else {
        add_row(r, "technology", rd.why());
    }
    r.values["battery"] = b;
}

void registers(report& r, reader& rd)
{
    json d = json::object();
    std::optional<int64_t> c1 = rd.number(CHIP_PATH_CURRENT1);
    put(d, "current1", c1, rd.why());
    add_row(r, "current1", c1 ? std::to_string(*c1) : rd.why());
    std::optional<int64_t> c2 = rd.number(CHIP_PATH_CURRENT2);
    put(d, "current2", c2, rd.why());
    add_row(r, "current2", c2 ? std::to_string(*c2) : rd.why());
    if (c1 && c2 && *c1 >= 0 && *c2 >= 0 && *c1 < 1000 && *c2 < 1000) {
        int64_t ua = CHIP_CODES_CURRENT_UA(*c1, *c2);
        d["led_current_ua"] = ua;
        add_row(r, "LED current", ma_text(ua) + " (the two codes)");
    } else {
        d["led_current_ua"] = nullptr;
        d["led_current_ua_error"] = "the two codes are not both readable codes";
    }
    std::optional<int64_t> mode = rd.number(CHIP_PATH_MODE);
    put(d, "mode", mode, rd.why());
    if (mode) {
        const char* name = *mode == CHIP_MODE_OFF     ? "off"
                           : *mode == CHIP_MODE_FLASH ? "flash"
                           : *mode == CHIP_MODE_TORCH ? "torch"
                                                      : "not a mode the library writes";
        d["mode_name"] = name;
        add_row(r, "mode", std::to_string(*mode) + " (" + name + ")");
    } else {
        add_row(r, "mode", rd.why());
    }
    std::optional<int64_t> strobe = rd.number(CHIP_PATH_STROBE);
    put(d, "strobe", strobe, rd.why());
    add_row(r, "strobe", strobe ? std::to_string(*strobe) + (*strobe == CHIP_STROBE_SOFTWARE ? " (software)"
                                                            : *strobe == CHIP_STROBE_SENSOR  ? " (sensor)"
                                                                                             : " (?)")
                                : rd.why());
    std::optional<int64_t> timer = rd.number(CHIP_PATH_FLASH_TIMER);
    put(d, "flash_timer", timer, rd.why());
    uint16_t ms = 0;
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

command_run define_status(CLI::App&)
{
    return [](report& r, const session& s) {
        const library* lib = phone_library(r, s);
        if (lib == nullptr)
            return;
        r.calls_in_text = false;
        reader rd{r, *lib, ""};
        add_row(r, "library", library_file());
        r.values["library"] = library_file();
        calibration(r, *lib, s);
        battery(r, rd);
        registers(r, rd);
        fault_show(r, fault_read(r, *lib));
        int64_t forced = GB_STEP(r, *lib, glintbeacon_is_force_turning_off_torch, json::object());
        r.values["force_off"] = forced == 1;
        add_row(r, "force-off", forced == 1 ? "set: torch, video torch and indicator refuse to come on" : "not set");
        if (s.in_shell) {
            int64_t torch = 0;
            int64_t flash = 0;
            GB_STEP(r, *lib, glintbeacon_torch_get_current, json::object(), &torch);
            GB_STEP(r, *lib, glintbeacon_flash_get_current, json::object(), &flash);
            r.values["shell_torch_current_ua"] = torch;
            r.values["shell_flash_current_ua"] = flash;
            add_row(r, "torch current", ma_text(torch) + " remembered in this shell (25 mA until one is set; written at the next turn-on)");
            add_row(r, "flash current", ma_text(flash) + " remembered in this shell (25 mA until one is set; written at the next trigger)");
        }
    };
}
