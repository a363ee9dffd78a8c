// status: the phone as the library sees it: its calibration, the battery's
// files and what the library reads from them, the flash driver's registers,
// the fault register bit by bit, and the force-off switch.
#include <cinttypes>

#include <sys/stat.h>

#include <glintbeacon_constants.h>
#include <glintbeacon_log_phrases.h>

#include "commands/commands.h"
#include "commands/fault.h"
#include "phone/load_state.h"

namespace {

// Whether text is a plain decimal number, as the library reads it whole.
bool plain_decimal(const std::string& text)
{
    // The index starts past one leading minus, so both an empty text and a lone "-" leave it at
    // the end and are turned down. A plus sign, a space or a decimal point fails in the loop. The
    // size of the number is not judged here.
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Both kinds of reading go through this one object, which keeps a single reason. A caller must
// take why() before it reads the next file, or the reason belongs to the wrong one. The report and
// the library are held by reference and must outlive it.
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
            // One reason stands for several causes here. word() passes it on as it is, while
            // number() puts its own in its place.
            last_why = "unreadable (the file is missing, empty or cannot be read)";
            return std::nullopt;
        }
        std::string w = buf;
        // Only line ends at the very end go. A trailing space or a line break in the middle stays
        // in the text, and number() then refuses it as not a plain decimal number.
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
        // line() sets a reason only when it fails, so without this reset a good reading would
        // carry the reason left by an earlier file.
        last_why.clear();
        int64_t v = 0;
        int64_t result = GB_STEP(r, lib, sysfs_read_value, json({{"path", path}}), path, &v);
        if (result != 0) {
            // The reason comes from the call recorded last, so it has to be fetched before another
            // library call is made through the report.
            std::string e = call_errors(r.calls.back());
            last_why = e.empty() ? "unreadable" : "unreadable (" + e + ")";
            return std::nullopt;
        }
        // The file is read a second time, as text, only to judge its form. The number handed back
        // is still the one from the first read.
        std::optional<std::string> text = line(path);
        // The numeric read has already succeeded at this point, so a failing text read is taken to
        // mean an empty file, and the reason set by line() is replaced with one that names the
        // number the library made of it.
        if (!text) {
            last_why = "the file is empty: the library reads it as " + std::to_string(v);
            return std::nullopt;
        }
        if (!plain_decimal(*text)) {
            last_why = "the file holds \"" + printable(*text) + "\", not a decimal number: the library takes " +
                       std::to_string(v) + " from it";
            return std::nullopt;
        }
        // This comes after the decimal check, so the text is known to be digits with at most one
        // minus, which counts towards the length. A text of exactly SYSFS_READ_VALUE_MAX
        // characters passes; one character more and the library's number would be made from only
        // part of the digits.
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

    // Empty after a reading that succeeded, because number() and word() both clear it first.
    std::string why() const { return last_why; }
};

// What status found: each file as it stands and what the library's own
// reader makes of it; a value missing has the reason beside it.
template <typename T>
struct reading {
    // Exactly one of the two speaks: with a value the reason is empty, without one the reason is
    // what both output forms print.
    std::optional<T> value;
    std::string why;
};

// The factory file as the library saw it at its load: read (its value is in
// effect), absent or unreadable (it could not be opened), or malformed (not
// two hexadecimal bytes); not read at all after a failed load.
enum class factory_state { read, absent, unreadable, malformed, not_read };

// The switch has no default, so a compiler can warn when a new state is added without a name.
// not_read leaves the switch and takes the final return.
const char* factory_state_name(factory_state f)
{
    switch (f) {
    case factory_state::read: return "read";
    case factory_state::absent: return "absent";
    case factory_state::unreadable: return "unreadable";
    case factory_state::malformed: return "malformed";
    case factory_state::not_read: break;
    }
    return "not_read";
}

// vf_factory_mv and debug_log mean something only while valid is true, and why only while it is
// false. Both output forms test valid before they touch these fields.
struct calibration_state {
    std::string file;
    bool valid = false;
    std::string factory_file;
    factory_state factory = factory_state::not_read;
    std::string factory_line; // the library's own line about it, when it wrote one
    uint16_t vf_factory_mv = 0;
    uint8_t debug_log = 0;
    std::string why; // not valid: why, in the words of the load's lines
};

// Most quantities come twice, once from the file and once from the library's own reader, and
// either can be missing without the other. charging counts only when status has a value, and
// unknown only when technology has one; otherwise they just keep their false.
struct battery_readings {
    reading<int64_t> voltage_uv;
    reading<uint16_t> library_mv;
    reading<int64_t> current_ua;
    reading<uint64_t> library_ua;
    reading<int64_t> temp_tenths;
    reading<int16_t> library_c;
    reading<std::string> status;
    bool charging = false;
    reading<std::string> technology;
    bool unknown = false;
};

// timer_ms is set only when the timer file gave a number and the library's own duration call
// succeeded as well. It has no reason of its own.
struct driver_readings {
    reading<int64_t> current1;
    reading<int64_t> current2;
    reading<int64_t> mode;
    reading<int64_t> strobe;
    reading<int64_t> timer;
    std::optional<uint16_t> timer_ms;
};

struct status_result {
    std::string library;
    calibration_state calibration;
    battery_readings battery;
    driver_readings driver;
    fault_reading fault;
    bool force_off = false;
    // In a shell: the currents the library remembers (torch, flash).
    std::optional<std::pair<int64_t, int64_t>> remembered;
};

// --- Reading -------------------------------------------------------------------

reading<int64_t> number_of(reader& rd, const char* path)
{
    // The reading must be made before why() is asked, since why() always speaks of the latest one.
    // Two statements keep that order plain.
    std::optional<int64_t> v = rd.number(path);
    return {v, rd.why()};
}

reading<std::string> word_of(reader& rd, const char* path)
{
    std::optional<std::string> w = rd.word(path);
    return {w, rd.why()};
}

// What the library's own reader makes of a battery file: nothing, with the
// reason, when its read fails.
template <typename T>
reading<T> library_reading(report& r, int64_t result, T value)
{
    // The result passed in must be that of the latest recorded call, because a failure takes its
    // reason from the end of the report's calls. On failure the value argument is dropped,
    // whatever it holds.
    if (result == 0)
        return {value, ""};
    std::string why = call_errors(r.calls.back());
    return {std::nullopt, why.empty() ? "unreadable" : why};
}

// Joins two sources: the parameters the library hands out now, and the log lines kept from its
// load, which alone tell how the factory file fared.
calibration_state read_calibration(report& r, const library& lib, const session& s)
{
    calibration_state c;
    struct flashledcalc_params p = {};
    c.valid = GB_STEP(r, lib, flashledcalc_get_params, json::object(), &p) == 0;
    c.file = s.root + CALCPARAM_CONFIG_PATH;
    c.factory_file = s.root + CALCPARAM_FACTORY_PATH;
    // The whole log is walked, so if several lines speak of the factory file the last one decides.
    // If none does, the state stays not_read and the factory line stays empty.
    for (const log_line& l : phone_load_log()) {
        bool open_failed = l.text.find(CALCPARAM_LOG_FACTORY_OPEN_FAILED) != std::string::npos;
        bool read_failed = l.text.find(CALCPARAM_LOG_FACTORY_READ_FAILED) != std::string::npos;
        bool read = l.text.find(CALCPARAM_LOG_FACTORY_VALUE) != std::string::npos;
        if (!open_failed && !read_failed && !read)
            continue;
        struct stat st;
        // The order of the tests matters: a value read wins, then a malformed file, and only a
        // failed open is left for lstat to split into unreadable and absent. lstat does not follow
        // links, so a link whose target is gone counts as unreadable, not absent.
        c.factory = read          ? factory_state::read
                    : read_failed ? factory_state::malformed
                    : lstat(c.factory_file.c_str(), &st) == 0 ? factory_state::unreadable
                                                              : factory_state::absent;
        c.factory_line = printable(l.text);
    }
    // Copied even when the calibration is not valid; the valid flag keeps these numbers out of
    // both output forms in that case.
    c.vf_factory_mv = p.vf_factory;
    c.debug_log = p.debug_log;
    if (!c.valid) {
        c.why = calibration_failure(phone_load_log(), s.root);
        note(r, "with the calibration not valid every availability request fails and every debug line is logged");
    }
    return c;
}

// Each file as it stands, then what the library's own reader makes of it.
battery_readings read_battery(report& r, reader& rd)
{
    battery_readings b;
    const library& lib = rd.lib;
    b.voltage_uv = number_of(rd, FLASHLEDCALC_BATTERY_VOLTAGE_PATH);
    uint16_t mv = 0;
    // The call stands in its own statement before library_reading. Nested as an argument it could
    // run after mv had been copied, as C++ does not fix the order in which arguments are
    // evaluated, and the reading would then hold the starting 0. The current and the temperature
    // follow the same pattern.
    int64_t mv_read = GB_STEP(r, lib, flashledcalc_get_v_batt, json::object(), &mv);
    b.library_mv = library_reading(r, mv_read, mv);
    b.current_ua = number_of(rd, FLASHLEDCALC_BATTERY_CURRENT_PATH);
    uint64_t ua = 0;
    int64_t ua_read = GB_STEP(r, lib, flashledcalc_get_i_batt, json::object(), &ua);
    b.library_ua = library_reading(r, ua_read, ua);
    b.temp_tenths = number_of(rd, FLASHLEDCALC_BATTERY_TEMP_PATH);
    int16_t c = 0;
    int64_t c_read = GB_STEP(r, lib, flashledcalc_get_t_batt, json::object(), &c);
    b.library_c = library_reading(r, c_read, c);
    b.status = word_of(rd, FLASHLEDCALC_BATTERY_STATUS_PATH);
    // The library is asked about charging only when the status file itself could be read, so the
    // flag never stands beside a missing status.
    if (b.status.value) {
        uint8_t charging = 0;
        GB_STEP(r, lib, flashledcalc_get_charging, json::object(), &charging);
        // Only an answer of exactly 1 counts as charging; the variable starts at 0, so an answer
        // that is never written reads as not charging.
        b.charging = charging == 1;
    }
    b.technology = word_of(rd, FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH);
    if (b.technology.value) {
        uint8_t unknown = 0;
        GB_STEP(r, lib, flashledcalc_get_batt_type, json::object(), &unknown);
        b.unknown = unknown == 1;
    }
    return b;
}

driver_readings read_driver(report& r, reader& rd)
{
    driver_readings d;
    d.current1 = number_of(rd, CHIP_PATH_CURRENT1);
    d.current2 = number_of(rd, CHIP_PATH_CURRENT2);
    d.mode = number_of(rd, CHIP_PATH_MODE);
    d.strobe = number_of(rd, CHIP_PATH_STROBE);
    d.timer = number_of(rd, CHIP_PATH_FLASH_TIMER);
    uint16_t ms = 0;
    // The test on the timer's value comes first and short-circuits, so the library is not asked
    // for a duration when the register file gave no number.
    if (d.timer.value && GB_STEP(r, rd.lib, glintbeacon_flash_get_duration, json::object(), &ms) == 0)
        d.timer_ms = ms;
    return d;
}

// Does all the reading before show() writes anything. One reader serves the battery and the driver
// in turn, which works because each reading takes its reason along at once. The order here is also
// the order in which the calls enter the report.
status_result read_status(report& r, const library& lib, const session& s)
{
    status_result st;
    reader rd{r, lib, ""};
    st.library = library_file();
    st.calibration = read_calibration(r, lib, s);
    st.battery = read_battery(r, rd);
    st.driver = read_driver(r, rd);
    st.fault = fault_read(r, lib);
    // Only an answer of 1 means set; whatever else comes back is shown as not set.
    st.force_off = GB_STEP(r, lib, glintbeacon_is_force_turning_off_torch, json::object()) == 1;
    // Outside a shell the pair stays empty, and show() takes that as the sign to leave out the
    // remembered currents.
    if (s.in_shell) {
        int64_t torch = 0;
        int64_t flash = 0;
        GB_STEP(r, lib, glintbeacon_torch_get_current, json::object(), &torch);
        GB_STEP(r, lib, glintbeacon_flash_get_current, json::object(), &flash);
        st.remembered = {torch, flash};
    }
    return st;
}

// --- Values --------------------------------------------------------------------

// A value for scripts: the value, or null with the reason beside it.
template <typename T>
void put(json& j, const std::string& key, const reading<T>& v)
{
    // The key is written in both cases, so a script can rely on it being there. The "_error" key
    // exists only beside a null.
    if (v.value) {
        j[key] = *v.value;
    } else {
        j[key] = nullptr;
        j[key + "_error"] = v.why;
    }
}

// Guards CHIP_CODES_CURRENT_UA in both output forms: each code must be present and lie from 0 to
// 999. A pair of 0 and 999 passes; -1 or 1000 in either place fails the pair.
bool readable_codes(const driver_readings& d)
{
    const std::optional<int64_t>& c1 = d.current1.value;
    const std::optional<int64_t>& c2 = d.current2.value;
    return c1 && c2 && *c1 >= 0 && *c2 >= 0 && *c1 < 1000 && *c2 < 1000;
}

const char* mode_name(int64_t mode)
{
    return mode == CHIP_MODE_OFF     ? "off"
           : mode == CHIP_MODE_FLASH ? "flash"
           : mode == CHIP_MODE_TORCH ? "torch"
                                     : "not a mode the library writes";
}

void calibration_values(json& v, const calibration_state& c)
{
    v["calibration_file"] = c.file;
    v["calibration_valid"] = c.valid;
    v["factory_file"] = c.factory_file;
    v["factory_file_state"] = factory_state_name(c.factory);
    // The valid and the invalid branch write the same vf_factory_mv and debug_log keys, as numbers
    // or as null with a reason. vf_factory_from appears only when valid, calibration_error only
    // when not.
    if (c.valid) {
        v["vf_factory_mv"] = c.vf_factory_mv;
        // Every state other than read means the factory file gave nothing, so the value in effect
        // is the calibration file's.
        v["vf_factory_from"] = c.factory == factory_state::read ? "factory file" : "calibration file";
        v["debug_log"] = c.debug_log;
        return;
    }
    v["calibration_error"] = c.why;
    v["vf_factory_mv"] = nullptr;
    v["vf_factory_mv_error"] = "the calibration is not valid";
    v["debug_log"] = nullptr;
    v["debug_log_error"] = "the calibration is not valid";
}

json battery_values(const battery_readings& b)
{
    json j = json::object();
    put(j, "voltage_uv", b.voltage_uv);
    put(j, "library_v_batt_mv", b.library_mv);
    put(j, "current_ua", b.current_ua);
    put(j, "library_i_batt_ua", b.library_ua);
    // The direction comes from the sign in the file, since the library's own figure is unsigned.
    // For example -250000 gives "out", 250000 gives "in" and 0 gives "none". Without a current the
    // key is left out.
    if (const std::optional<int64_t>& ua = b.current_ua.value)
        j["current_direction"] = *ua < 0 ? "out" : *ua > 0 ? "in" : "none";
    put(j, "temp_tenths", b.temp_tenths);
    put(j, "library_t_batt_c", b.library_c);
    put(j, "status", b.status);
    // Left out when the status is missing, so that a false here always rests on a status that was
    // read.
    if (b.status.value)
        j["charging"] = b.charging;
    put(j, "technology", b.technology);
    if (b.technology.value)
        j["technology_unknown"] = b.unknown;
    return j;
}

json driver_values(const driver_readings& d)
{
    json j = json::object();
    put(j, "current1", d.current1);
    put(j, "current2", d.current2);
    if (readable_codes(d)) {
        j["led_current_ua"] = CHIP_CODES_CURRENT_UA(*d.current1.value, *d.current2.value);
    } else {
        j["led_current_ua"] = nullptr;
        j["led_current_ua_error"] = "the two codes are not both readable codes";
    }
    put(j, "mode", d.mode);
    if (d.mode.value)
        j["mode_name"] = mode_name(*d.mode.value);
    put(j, "strobe", d.strobe);
    put(j, "flash_timer", d.timer);
    // Unlike the other nulls this one has no "_error" key of its own; when the timer file was the
    // cause, flash_timer_error tells why.
    j["flash_timer_ms"] = d.timer_ms ? json(*d.timer_ms) : json(nullptr);
    return j;
}

// Writes only the first part of the values. show() adds the fault, the force-off switch and the
// remembered currents afterwards, so a new value belongs here or there according to its place in
// that order.
void status_values(report& r, const status_result& st)
{
    r.values["library"] = st.library;
    calibration_values(r.values, st.calibration);
    r.values["battery"] = battery_values(st.battery);
    r.values["driver"] = driver_values(st.driver);
}

// --- Text ----------------------------------------------------------------------

std::string tenths_text(int64_t tenths)
{
    char buf[48];
    // The size is worked out unsigned, because negating the lowest int64_t would overflow. The
    // sign is printed apart from the digits, or it would be lost below one degree: -5 gives size 5
    // and "-0.5 C", where -5 / 10 is plain 0. Likewise 253 gives "25.3 C".
    uint64_t mag = tenths < 0 ? 0 - static_cast<uint64_t>(tenths) : static_cast<uint64_t>(tenths);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%" PRIu64 " C", tenths < 0 ? "-" : "", mag / 10, mag % 10);
    return buf;
}

void calibration_text(report& r, const calibration_state& c)
{
    // A calibration that is not valid gets this one row alone; a vf_factory or debug log row would
    // show numbers that are not in effect.
    if (!c.valid) {
        add_row(r, "calibration", "NOT VALID: " + c.why);
        return;
    }
    add_row(r, "calibration", "valid, " + c.file);
    std::string from;
    // Each state sets its own wording, and all but read name the calibration file as the source,
    // in step with vf_factory_from in the values.
    switch (c.factory) {
    case factory_state::read: from = "from the factory file " + c.factory_file + ", which the library read"; break;
    case factory_state::absent: from = "the calibration file's: there is no factory file " + c.factory_file; break;
    case factory_state::unreadable:
        from = "the calibration file's: the library cannot open the factory file " + c.factory_file;
        break;
    case factory_state::malformed:
        from = "the calibration file's: the factory file " + c.factory_file +
               " does not hold two hexadecimal bytes, so the library did not take it";
        break;
    case factory_state::not_read: from = "the calibration file's: the library did not read a factory file"; break;
    }
    add_row(r, "vf_factory", std::to_string(c.vf_factory_mv) + " mV in effect, " + from);
    add_row(r, "debug log", c.debug_log != 0 ? "on (debug_log " + std::to_string(c.debug_log) + ")" : "off");
}

void battery_text(report& r, const battery_readings& b)
{
    // The library's figure is added whether or not the file passed as a plain number. With "4200x"
    // in the file the row gives the reason and still shows what the library took from it. When the
    // library's read fails, the text says nothing of it and only the values carry the reason.
    std::string mv_text =
        b.library_mv.value ? " (the library reads " + std::to_string(*b.library_mv.value) + " mV)" : "";
    add_row(r, "battery voltage",
            (b.voltage_uv.value ? std::to_string(*b.voltage_uv.value) + " uV" : b.voltage_uv.why) + mv_text);
    std::string ua_lib = b.library_ua.value ? " (the library reads " + std::to_string(*b.library_ua.value) +
                                                  " uA, without a direction)"
                                            : "";
    // The signed number from the file gives the direction. Without it the row falls back to the
    // reason, still followed by the library's figure if there is one.
    if (const std::optional<int64_t>& ua = b.current_ua.value) {
        std::string direction = *ua < 0 ? "out of the battery" : *ua > 0 ? "into the battery" : "no current";
        add_row(r, "battery current", ma_text(*ua) + ", " + direction + ua_lib);
    } else {
        add_row(r, "battery current", b.current_ua.why + ua_lib);
    }
    std::string t_lib = b.library_c.value ? " (the library reads " + std::to_string(*b.library_c.value) + " C)" : "";
    add_row(r, "battery temp",
            (b.temp_tenths.value ? tenths_text(*b.temp_tenths.value) : b.temp_tenths.why) + t_lib);
    add_row(r, "battery status",
            b.status.value ? "\"" + printable(*b.status.value) + "\"" +
                                 (b.charging ? " (the library derates: charging)" : " (not charging)")
                           : b.status.why);
    add_row(r, "technology",
            b.technology.value ? "\"" + printable(*b.technology.value) + "\"" +
                                     (b.unknown ? " (the library derates: an unknown battery)" : "")
                               : b.technology.why);
}

// Prints the raw codes or their reasons first. The LED current row is left out altogether when the
// codes cannot be turned into a current, whereas the values hold a null with a reason.
void driver_text(report& r, const driver_readings& d)
{
    const reading<int64_t>& c1 = d.current1;
    const reading<int64_t>& c2 = d.current2;
    add_row(r, "current1", c1.value ? std::to_string(*c1.value) : c1.why);
    add_row(r, "current2", c2.value ? std::to_string(*c2.value) : c2.why);
    const reading<int64_t>& mode = d.mode;
    // The codes hold a current whether or not a mode lights the LEDs.
    if (readable_codes(d))
        add_row(r, "LED current", ma_text(CHIP_CODES_CURRENT_UA(*c1.value, *c2.value)) +
                                      (mode.value && *mode.value == 0 ? " set by the two codes; unlit in mode 0"
                                                                       : " (the two codes)"));
    add_row(r, "mode", mode.value ? std::to_string(*mode.value) + " (" + mode_name(*mode.value) + ")" : mode.why);
    const std::optional<int64_t>& strobe = d.strobe.value;
    // A strobe number that is neither of the two known ones is still printed, marked with a
    // question mark, so an unexpected register is not hidden.
    add_row(r, "strobe", strobe ? std::to_string(*strobe) + (*strobe == CHIP_STROBE_SOFTWARE ? " (software)"
                                                            : *strobe == CHIP_STROBE_SENSOR  ? " (sensor)"
                                                                                             : " (?)")
                                : d.strobe.why);
    // timer_ms is set only after the timer file gave a number, so reading d.timer.value in this
    // branch is sound.
    add_row(r, "flash timer", d.timer_ms ? std::to_string(*d.timer.value) + " (" + std::to_string(*d.timer_ms) + " ms)"
                                         : d.timer.why);
}

void status_text(report& r, const status_result& st)
{
    add_row(r, "library", st.library);
    calibration_text(r, st.calibration);
    battery_text(r, st.battery);
    driver_text(r, st.driver);
}

// Both forms of what status found, in order.
void show(report& r, const status_result& st)
{
    r.calls_in_text = false;
    // Both forms are built from the same finished result, so they cannot disagree through a file
    // that changed between two reads.
    status_values(r, st);
    status_text(r, st);
    fault_show(r, st.fault);
    r.values["force_off"] = st.force_off;
    add_row(r, "force-off", st.force_off ? "set: torch, video torch and indicator refuse to come on" : "not set");
    if (!st.remembered)
        return;
    // Reached only when the pair is there, thanks to the return above. The values keep plain
    // microamps for scripts, while the rows go through ma_text.
    auto [torch, flash] = *st.remembered;
    r.values["shell_torch_current_ua"] = torch;
    r.values["shell_flash_current_ua"] = flash;
    add_row(r, "torch current",
            ma_text(torch) + " remembered in this shell (25 mA until one is set; written at the next turn-on)");
    add_row(r, "flash current",
            ma_text(flash) + " remembered in this shell (25 mA until one is set; written at the next trigger)");
}

} // namespace

// The command takes no options, so the returned function captures nothing and works from the
// report and session given at each run.
command_run define_status(CLI::App&)
{
    return [](report& r, const session& s) {
        const library* lib = phone_library(r, s);
        // Without a library nothing is read and show() is not reached, so the report holds no
        // half-filled status.
        if (lib == nullptr)
            return;
        show(r, read_status(r, *lib, s));
    };
}
