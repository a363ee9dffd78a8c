/*
 * Carries the chip model and an optional battery through time together and answers file reads and
 * writes from their state. Phone calls that take a time run living_advance first, which splits the
 * span at the chip's next change so that the LED current is constant within a piece. advance_piece
 * hands each piece to the battery, which may stop early, and the loop goes on from there. A write
 * or strobe pulse then changes the chip, and take_led_load shows the battery the new current at
 * that same moment. Once off is set, time still moves but chip and battery stand still.
 */
#include "phone/living_phone.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <glintbeacon_constants.h>

namespace {

struct attr_entry {
    living_attr attr;
    const char* device_path;
    bool read_only;
};

// living_attr::none has no row, so its path comes back empty and it counts as writable.
const attr_entry ATTRS[] = {
    {living_attr::current1, CHIP_PATH_CURRENT1, false},
    {living_attr::current2, CHIP_PATH_CURRENT2, false},
    {living_attr::mode, CHIP_PATH_MODE, false},
    {living_attr::flash_timer, CHIP_PATH_FLASH_TIMER, false},
    {living_attr::strobe, CHIP_PATH_STROBE, false},
    {living_attr::fault_status, CHIP_PATH_FAULT_STATUS, true},
    {living_attr::voltage_now, FLASHLEDCALC_BATTERY_VOLTAGE_PATH, true},
    {living_attr::current_now, FLASHLEDCALC_BATTERY_CURRENT_PATH, true},
    {living_attr::temp, FLASHLEDCALC_BATTERY_TEMP_PATH, true},
    {living_attr::status, FLASHLEDCALC_BATTERY_STATUS_PATH, true},
    {living_attr::technology, FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH, true},
};

// A device path without its leading slash and with "//" as "/".
std::string plain(const std::string& path)
{
    std::string out;
    for (char c : path) {
        // Skips a slash at the start or after another one: "//sys//class/" becomes "sys/class/",
        // and the loop below drops the last slash.
        if (c == '/' && (out.empty() || out.back() == '/'))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

const attr_entry* entry_of(living_attr attr)
{
    for (const attr_entry& e : ATTRS)
        if (e.attr == attr)
            return &e;
    return nullptr;
}

// Sets reg only when it returns true, so test the result before using reg. fault_status is not
// among them: its reads go through chip_model_read_fault.
bool is_register(living_attr attr, chip_register* reg)
{
    switch (attr) {
    case living_attr::current1: *reg = chip_register::current1; return true;
    case living_attr::current2: *reg = chip_register::current2; return true;
    case living_attr::mode: *reg = chip_register::mode; return true;
    case living_attr::flash_timer: *reg = chip_register::flash_timer; return true;
    case living_attr::strobe: *reg = chip_register::strobe; return true;
    default: return false;
    }
}

// status and technology stay out, so living_show returns their file's bytes even with a battery.
bool is_battery_number(living_attr attr)
{
    return attr == living_attr::voltage_now || attr == living_attr::current_now || attr == living_attr::temp;
}

void tell(living_phone& phone, int64_t t_us, const std::string& what)
{
    if (phone.on_event)
        phone.on_event(t_us, what);
}

std::string number_line(int64_t v)
{
    // The longest value takes 22 bytes: a sign, 19 digits, the newline and the closing zero.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64 "\n", v);
    return buf;
}

} // namespace

living_attr living_attr_find(const std::string& relative)
{
    std::string p = plain(relative);
    // Both sides go through plain, so a table path with a double slash matches a request with a
    // single one.
    for (const attr_entry& e : ATTRS)
        if (plain(e.device_path) == p)
            return e.attr;
    return living_attr::none;
}

living_attr living_attr_of_device_path(const std::string& device_path)
{
    return living_attr_find(device_path);
}

const char* living_attr_device_path(living_attr attr)
{
    const attr_entry* e = entry_of(attr);
    return e != nullptr ? e->device_path : "";
}

bool living_attr_read_only(living_attr attr)
{
    const attr_entry* e = entry_of(attr);
    return e != nullptr && e->read_only;
}

phone_clock phone_clock_wall()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    phone_clock c;
    c.is_virtual = false;
    c.origin_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return c;
}

phone_clock phone_clock_virtual(int64_t start_us)
{
    phone_clock c;
    c.at_us = start_us;
    return c;
}

int64_t phone_clock_now_us(const phone_clock& clock)
{
    if (clock.is_virtual)
        return clock.at_us;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    // Rounds down to whole microseconds: 2,500,999 ns after the origin reads as 2500.
    return (ns - clock.origin_ns) / 1000;
}

void phone_clock_set(phone_clock& clock, int64_t t_us)
{
    if (clock.is_virtual && t_us > clock.at_us)
        clock.at_us = t_us;
}

namespace {

// Tells on_led when the LEDs' current differs from what it last told.
void tell_led(living_phone& phone)
{
    int64_t led = chip_model_led_ua(phone.chip);
    if (led == phone.led_told_ua)
        return;
    // Updated even when no callback is set, because take_led_load compares against it to find a
    // load the battery has not seen.
    phone.led_told_ua = led;
    if (phone.on_led)
        phone.on_led(phone.now_us, led);
}

// Expects now_us to stand at the moment of the shutdown already. off is set first, so the
// callbacks see a phone that is down.
void shut_down(living_phone& phone)
{
    phone.off = true;
    phone.off_us = phone.now_us;
    chip_model_power_off(phone.chip, phone.now_us);
    tell_led(phone);
    tell(phone, phone.now_us, "the phone shut down: its battery ran empty or fell below the cutoff");
}

void add_to_meter(living_meter& m, const living_battery_step& step, int64_t from_us)
{
    // A v_min_mv of 0 means nothing was measured, and a negative v_min_us marks a meter still
    // empty. An equal low keeps the earlier time.
    if (step.v_min_mv > 0 && (m.v_min_us < 0 || step.v_min_mv < m.v_min_mv)) {
        m.v_min_mv = step.v_min_mv;
        m.v_min_us = from_us + (step.v_min_us > 0 ? step.v_min_us : 0);
    }
    m.energy_mwh += step.energy_mwh;
    m.charge_mah += step.charge_mah;
}

// The battery moved on from the phone's time to end (no later than the
// chip's next change) under the LEDs' present load, which the flash block
// watches while they are lit. A piece of no length takes a new load at
// once: a light whose own step lands below the threshold is cut as it
// comes on, below the cutoff the phone resets there.
void advance_piece(living_phone& phone, int64_t end)
{
    int64_t led = chip_model_led_ua(phone.chip);
    int64_t length = end - phone.now_us;
    living_battery_step step = phone.battery->advance(length, led, led > 0 ? CHIP_MODEL_UNDER_VOLTAGE_MV : 0);
    // Held within 0 and length, so the phone's time neither runs back nor passes end.
    int64_t went = step.went_us < 0 ? 0 : step.went_us > length ? length : step.went_us;
    // Has to come before now_us moves, since the step times its low from the start of the piece.
    add_to_meter(phone.meter, step, phone.now_us);
    phone.now_us += went;
    // A flash whose timer ends at this very moment goes dark here, before the under-voltage test,
    // so it counts as ended and not as cut.
    chip_model_advance(phone.chip, phone.now_us);
    tell_led(phone);
    if (step.off)
        return shut_down(phone);
    // A cut with went at 0 leaves now_us in place; the next round then runs with the LEDs dark and
    // no watch voltage. If the light was already dark the call returns false, and the branch below
    // keeps living_advance from looping at one moment.
    if (step.watched && chip_model_under_voltage(phone.chip, phone.now_us)) {
        tell_led(phone);
        tell(phone, phone.now_us, "under-voltage: the flash block cut its light and latched its flag");
    } else if (went == 0 && phone.now_us < end) {
        phone.now_us = end; // a battery that cannot move on stands still, and time goes on
    }
}

// The LEDs' current may have changed at the phone's time: the battery takes
// the new load there.
void take_led_load(living_phone& phone)
{
    if (phone.battery && !phone.off && chip_model_led_ua(phone.chip) != phone.led_told_ua) {
        // Told before the piece runs: if the battery cuts the light at once, on_led still sees it
        // come on and then go dark.
        tell_led(phone);
        advance_piece(phone, phone.now_us);
    }
    tell_led(phone);
}

} // namespace

void living_advance(living_phone& phone, int64_t t_us)
{
    while (!phone.off && phone.now_us < t_us) {
        chip_model_advance(phone.chip, phone.now_us);
        tell_led(phone);
        int64_t change = chip_model_next_change_us(phone.chip);
        // With the phone at 0, a flash ending at 10,000 and t_us at 50,000, the pieces end at
        // 10,000 and 50,000. A next change of -1 fails the first test and leaves t_us.
        int64_t end = change > phone.now_us && change < t_us ? change : t_us;
        if (!phone.battery) {
            phone.now_us = end;
            chip_model_advance(phone.chip, end);
            tell_led(phone);
            continue;
        }
        advance_piece(phone, end);
    }
    // Reached after a shutdown part way: time catches up while off_us keeps the moment itself.
    if (phone.now_us < t_us)
        phone.now_us = t_us;
}

void living_set_conditions(living_phone& phone, const living_conditions& conditions, int64_t t_us)
{
    living_advance(phone, t_us);
    if (phone.off || !phone.battery || !phone.battery->set_conditions)
        return;
    if (!phone.battery->set_conditions(conditions))
        shut_down(phone);
}

void living_strobe(living_phone& phone, int64_t t_us, int64_t length_us)
{
    living_advance(phone, t_us);
    if (phone.off)
        return;
    uint64_t lights = phone.chip.lights;
    // Uses now_us, not t_us: living_advance never goes back, so a pulse given an earlier time
    // takes effect at the phone's present.
    chip_model_strobe_pulse(phone.chip, phone.now_us, length_us);
    // The counter shows whether this pulse lit anything. The event goes out before take_led_load,
    // which may cut the light and change lit_ua.
    if (phone.chip.lights != lights)
        tell(phone, phone.now_us, "strobe pulse: the armed flash lit at " + std::to_string(phone.chip.lit_ua) + " uA");
    take_led_load(phone);
}

int living_check(const living_phone& phone, living_attr attr, const char* bytes, std::size_t n)
{
    // Tested before off, so a read-only file answers EACCES even when the phone is down.
    if (living_attr_read_only(attr))
        return EACCES;
    if (phone.off && attr != living_attr::none)
        return ENODEV;
    chip_register reg;
    if (!is_register(attr, &reg))
        return 0;
    // The write is tried on a copy, so a check neither changes a register nor switches the output.
    chip_model probe = phone.chip;
    return chip_model_store(probe, reg, bytes, n, phone.chip.now_us);
}

void living_store(living_phone& phone, living_attr attr, const char* bytes, std::size_t n, int64_t t_us)
{
    living_advance(phone, t_us);
    chip_register reg;
    // The phone may have shut down during the advance above, after living_check accepted the
    // write; the write is then dropped.
    if (phone.off || !is_register(attr, &reg))
        return;
    uint64_t lights = phone.chip.lights;
    chip_model_store(phone.chip, reg, bytes, n, phone.now_us);
    // Only a write that begins a light moves the counter. A torch with both codes at 15 reports
    // (15 + 15 + 2) x 12,500 = 400000 uA.
    if (phone.chip.lights != lights)
        tell(phone, phone.now_us,
             std::string(phone.chip.output == chip_output::torch ? "torch on at " : "flash fired at ") +
                 std::to_string(phone.chip.lit_ua) + " uA");
    take_led_load(phone);
}

living_shown living_show(living_phone& phone, living_attr attr, const std::string& file_bytes, int64_t t_us)
{
    living_advance(phone, t_us);
    living_shown shown;
    if (phone.off && attr != living_attr::none) {
        shown.error = ENODEV;
        return shown;
    }
    if (attr == living_attr::fault_status) {
        // Follows the advance, so an under-voltage due by t_us is already in the flags.
        uint32_t flags = chip_model_read_fault(phone.chip);
        if (flags == 0) {
            shown.bytes = file_bytes;
        } else {
            // The register's own flags (as its file holds them) with the
            // latched ones added.
            int64_t own = std::strtoll(file_bytes.c_str(), nullptr, 10);
            // Joined by OR, so a flag the file already holds is not added twice: 1 with 0x08 shows
            // 9, and 8 with 0x08 stays 8.
            shown.bytes = number_line(own | static_cast<int64_t>(flags));
        }
        return shown;
    }
    if (is_battery_number(attr) && phone.battery) {
        // Read under the present LED current, so a lit torch shows in the voltage and current
        // files.
        living_battery_reading r = phone.battery->read(chip_model_led_ua(phone.chip));
        shown.bytes = number_line(attr == living_attr::voltage_now   ? r.voltage_uv
                                  : attr == living_attr::current_now ? r.current_ua
                                                                     : r.temp_tenths);
        return shown;
    }
    shown.bytes = file_bytes;
    return shown;
}

int64_t living_led_ua(const living_phone& phone)
{
    return chip_model_led_ua(phone.chip);
}

// The model and the driver define these limits in separate headers; changing one side alone stops
// the build here.
static_assert(CHIP_MODEL_STEP_UA == CHIP_CURRENT_STEP_UA, "the chip model's current step is the driver's");
static_assert(chip_model_codes_ua(CHIP_MODEL_CODE_MAX, CHIP_MODEL_CODE_MAX) == CHIP_FLASH_MAX_UA,
              "the chip model's flash ceiling is the driver's");
static_assert(chip_model_codes_ua(CHIP_MODEL_TORCH_CODE_MAX, CHIP_MODEL_TORCH_CODE_MAX) == CHIP_TORCH_MAX_UA,
              "the chip model's torch ceiling is the driver's");
// The driver's limit is in milliseconds, the model's in microseconds: (127 + 1) x 10,000 =
// 1,280,000 us, or 1280 ms.
static_assert(chip_model_timer_us(CHIP_MODEL_TIMER_CODE_MAX) == int64_t{CHIP_TIMER_MAX_MS} * 1000,
              "the chip model's longest flash is the driver's");
