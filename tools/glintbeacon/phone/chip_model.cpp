/*
 * Simulates a flash chip as registers plus an output that changes with time, in microseconds.
 * Register writes go through chip_model_store, and only a write to mode switches the output;
 * strobe pulses, supply dips and power-off act on it directly. These events first call
 * chip_model_advance, which ends a flash whose time has run out, so they should arrive in time
 * order. The helpers go_dark and light_flash keep output, sensor, lit current and end time
 * consistent.
 */
#include "phone/chip_model.h"

#include <cerrno>

namespace {

struct register_range {
    int min;
    int max;
};

register_range range_of(chip_register reg)
{
    switch (reg) {
    case chip_register::current1:
    case chip_register::current2: return {0, CHIP_MODEL_CODE_MAX};
    case chip_register::mode: return {0, 2};
    case chip_register::flash_timer: return {0, CHIP_MODEL_TIMER_CODE_MAX};
    case chip_register::strobe: return {0, 1};
    }
    // Reached only for a value outside the enumeration; the range then admits nothing but 0.
    return {0, 0};
}

int& register_of(chip_model& chip, chip_register reg)
{
    switch (reg) {
    case chip_register::current1: return chip.current1;
    case chip_register::current2: return chip.current2;
    case chip_register::mode: return chip.mode;
    case chip_register::flash_timer: return chip.flash_timer;
    case chip_register::strobe: break;
    }
    return chip.strobe;
}

int torch_code(int code)
{
    return code > CHIP_MODEL_TORCH_CODE_MAX ? CHIP_MODEL_TORCH_CODE_MAX : code;
}

void go_dark(chip_model& chip, chip_output output)
{
    chip.output = output;
    // Sensor mode survives only into the armed state. The stored armed current and timer are left
    // alone, so the next pulse can use them.
    chip.sensor = output == chip_output::armed;
    chip.lit_ua = 0;
    chip.ends_us = -1;
}

void light_flash(chip_model& chip, bool sensor, int64_t ua, int timer, int64_t t_us, int64_t length_us)
{
    int64_t longest = chip_model_timer_us(timer);
    chip.sensor = sensor;
    chip.output = chip_output::flash;
    chip.lit_ua = ua;
    // The flash ends at the shorter of the requested length and the timer: starting at 1000 us
    // with a timer of 400 us, a request of 600 us ends at 1400 and one of 100 us at 1100.
    chip.ends_us = t_us + (length_us < longest ? length_us : longest);
    ++chip.lights;
}

// The output switched by a mode write at the model's time.
void switch_output(chip_model& chip)
{
    switch (chip.mode) {
    case 0: go_dark(chip, chip_output::off); break;
    case 1:
        // With strobe at 0 the mode write itself fires the flash, for the full timer length.
        // Otherwise it only arms, and light comes with a pulse.
        if (chip.strobe == 0) {
            light_flash(chip, false, chip_model_codes_ua(chip.current1, chip.current2), chip.flash_timer, chip.now_us,
                        chip_model_timer_us(chip.flash_timer));
        } else {
            go_dark(chip, chip_output::armed);
            // Current and timer are captured at arming, so later writes to those registers do not
            // change the armed flash until mode is written again.
            chip.armed_ua = chip_model_codes_ua(chip.current1, chip.current2);
            chip.armed_timer = chip.flash_timer;
        }
        break;
    default:
        chip.output = chip_output::torch;
        chip.sensor = false;
        // Torch codes are capped for this calculation only; the registers keep the values written.
        // With no end time, the torch stays lit until another event switches it.
        chip.lit_ua = chip_model_codes_ua(torch_code(chip.current1), torch_code(chip.current2));
        chip.ends_us = -1;
        ++chip.lights;
        break;
    }
}

} // namespace

// Accepts an optional sign, at least one digit and at most one trailing newline, with nothing else
// around them: "-5\n" gives -5, while "", "+" and "5 " are refused. On refusal *value is left
// untouched.
bool chip_model_parse(const char* bytes, std::size_t n, int* value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < n && (bytes[i] == '+' || bytes[i] == '-')) {
        negative = bytes[i] == '-';
        ++i;
    }
    std::size_t digits = 0;
    int64_t v = 0;
    for (; i < n && bytes[i] >= '0' && bytes[i] <= '9'; ++i, ++digits) {
        v = v * 10 + (bytes[i] - '0');
        // Checked at each digit, so a long run of digits cannot overflow v: 1000000 passes and
        // 1000001 does not.
        if (v > 1000000)
            return false;
    }
    if (i < n && bytes[i] == '\n')
        ++i;
    if (digits == 0 || i != n)
        return false;
    *value = static_cast<int>(negative ? -v : v);
    return true;
}

void chip_model_load(chip_model& chip, chip_register reg, const char* bytes, std::size_t n)
{
    int v = 0;
    register_range r = range_of(reg);
    // Sets a starting value: unreadable or out-of-range text becomes 0 instead of an error, and
    // neither time nor output changes, even for mode.
    register_of(chip, reg) = chip_model_parse(bytes, n, &v) && v >= r.min && v <= r.max ? v : 0;
}

int chip_model_store(chip_model& chip, chip_register reg, const char* bytes, std::size_t n, int64_t t_us)
{
    // Time moves on even when the value is then refused, so a flash that has expired by t_us is
    // over before the write is judged.
    chip_model_advance(chip, t_us);
    int v = 0;
    register_range r = range_of(reg);
    if (!chip_model_parse(bytes, n, &v) || v < r.min || v > r.max)
        return EINVAL;
    register_of(chip, reg) = v;
    // Rewriting the same mode counts as well: writing 1 again with strobe at 0 starts a new flash.
    // Writes to the other registers wait for the next mode write.
    if (reg == chip_register::mode)
        switch_output(chip);
    return 0;
}

void chip_model_advance(chip_model& chip, int64_t t_us)
{
    // An earlier time is ignored, so the model's clock does not run backwards.
    if (t_us < chip.now_us)
        return;
    // The end is exclusive: a flash ending at 1400 us is already dark at 1400.
    if (chip.output == chip_output::flash && chip.ends_us >= 0 && chip.ends_us <= t_us) {
        // An armed flash waits for the next pulse; a fired one is over.
        go_dark(chip, chip.sensor ? chip_output::armed : chip_output::off);
    }
    chip.now_us = t_us;
}

int64_t chip_model_next_change_us(const chip_model& chip)
{
    return chip.output == chip_output::flash ? chip.ends_us : -1;
}

int64_t chip_model_led_ua(const chip_model& chip)
{
    return chip.lit_ua;
}

void chip_model_strobe_pulse(chip_model& chip, int64_t t_us, int64_t length_us)
{
    chip_model_advance(chip, t_us);
    // A pulse during a lit flash does nothing, as the output is then flash and not armed; it
    // neither extends nor restarts the light.
    if (chip.output == chip_output::armed && length_us > 0)
        light_flash(chip, true, chip.armed_ua, chip.armed_timer, chip.now_us, length_us);
}

bool chip_model_under_voltage(chip_model& chip, int64_t t_us)
{
    chip_model_advance(chip, t_us);
    // With nothing lit, the dip sets no fault flag and counts no cut.
    if (chip.lit_ua == 0)
        return false;
    chip.latched |= CHIP_MODEL_FAULT_UNDER_VOLTAGE;
    ++chip.cuts;
    // A cut flash in sensor mode stays armed for the next pulse; anything
    // else is off until mode is written again.
    go_dark(chip, chip.output == chip_output::flash && chip.sensor ? chip_output::armed : chip_output::off);
    return true;
}

void chip_model_power_off(chip_model& chip, int64_t t_us)
{
    chip_model_advance(chip, t_us);
    go_dark(chip, chip_output::off);
}

uint32_t chip_model_read_fault(chip_model& chip)
{
    // Reading clears the flags, so a second read without a new fault returns 0.
    uint32_t flags = chip.latched;
    chip.latched = 0;
    return flags;
}
