// The PMI8994 flash block as this simulated phone models it: the driver's
// registers, when the LEDs draw what current, and the fault register's
// latched flags. Times are in microseconds of the phone's clock; the model
// never reads a clock itself, so a caller drives it in wall-clock or
// virtual time alike.
//
// What the model does (docs/living-phone.md has the same with its figures):
// - current1 and current2 take a code 0 to 79: the LED current is
//   (current1 + current2 + 2) x 12.5 mA. In torch mode each code counts at
//   most 15, so the torch never exceeds 400 mA.
// - mode 0 switches the output off, 1 fires the flash (strobe 0) or arms it
//   for the sensor's strobe signal (strobe 1), 2 lights the torch.
// - The output takes the currents, the strobe and the flash timer as they
//   stand when mode is written; later writes to them take effect at the next
//   mode write.
// - A flash lasts (flash_timer + 1) x 10 ms, then the hardware cuts it; the
//   mode register still reads what was written. Writing mode 1 again fires a
//   new flash. An armed flash lights for each strobe pulse of the sensor, for
//   the pulse's length but never beyond the timer.
// - A torch stays lit until mode is written again.
// - When the supply falls below CHIP_MODEL_UNDER_VOLTAGE_MV while the LEDs
//   are lit, the under-voltage flag (CHIP_MODEL_FAULT_UNDER_VOLTAGE) is
//   latched and the light is cut at once. The flag stays set until the fault
//   register is read: the read that reports it clears it.
// - A register write that is not a decimal number in its range (an optional
//   sign, digits and at most one closing newline) is refused with EINVAL and
//   leaves the register as it was; fault_status is read-only.
#ifndef GLINTBEACON_TOOL_CHIP_MODEL_H
#define GLINTBEACON_TOOL_CHIP_MODEL_H

#include <cstddef>
#include <cstdint>

constexpr int64_t CHIP_MODEL_STEP_UA = 12500;
constexpr int CHIP_MODEL_CODE_MAX = 79;
constexpr int CHIP_MODEL_TORCH_CODE_MAX = 15;
constexpr int CHIP_MODEL_TIMER_CODE_MAX = 127;
constexpr int64_t CHIP_MODEL_TIMER_STEP_US = 10000;
// The flash block's supply under-voltage threshold. The phone's own reset
// (the battery model's cutoff) lies lower, at 3.0 V by default, so that the
// flash block gives up its light before the phone resets.
constexpr double CHIP_MODEL_UNDER_VOLTAGE_MV = 3200;
constexpr uint32_t CHIP_MODEL_FAULT_UNDER_VOLTAGE = 0x08;

enum class chip_register { current1, current2, mode, flash_timer, strobe };

enum class chip_output {
    off,
    torch,
    flash, // a flash is lit until ends_us
    armed, // flash mode with the sensor strobe: dark until a strobe pulse
};

struct chip_model {
    // The registers as last stored.
    int current1 = 0;
    int current2 = 0;
    int mode = 0;
    int strobe = 0;
    int flash_timer = 0;
    // The output, as of now_us.
    int64_t now_us = 0;
    chip_output output = chip_output::off;
    int64_t lit_ua = 0;      // the LED current while lit (0 when dark)
    int64_t ends_us = -1;    // when a lit flash ends; -1 when nothing is due
    bool sensor = false;     // the flash was armed for the sensor's strobe: it rearms after each pulse
    int64_t armed_ua = 0;    // an armed flash's current and timer, latched at the mode write
    int armed_timer = 0;
    uint32_t latched = 0;    // latched fault flags
    uint64_t lights = 0;     // lights begun (torch turn-ons, flashes fired)
    uint64_t cuts = 0;       // lights cut by an under-voltage
};

// Parses a register value as the driver takes it; false when it is not one.
bool chip_model_parse(const char* bytes, std::size_t n, int* value);

// The register's first value, from a file that held bytes (a register that
// holds no valid value counts as 0). The output stays off.
void chip_model_load(chip_model& chip, chip_register reg, const char* bytes, std::size_t n);

// A write of bytes to the register at t_us (not before the model's time):
// 0, or EINVAL when refused. A mode write switches the output.
int chip_model_store(chip_model& chip, chip_register reg, const char* bytes, std::size_t n, int64_t t_us);

// The model's time moved on to t_us: a flash whose timer runs out by then
// goes dark at its end.
void chip_model_advance(chip_model& chip, int64_t t_us);

// When the output changes next by itself (a flash's end); -1 when never.
int64_t chip_model_next_change_us(const chip_model& chip);

// The LEDs' current now (0 when dark).
int64_t chip_model_led_ua(const chip_model& chip);

// A strobe pulse from the camera sensor at t_us lasting length_us: an armed
// flash lights for it, never beyond its timer.
void chip_model_strobe_pulse(chip_model& chip, int64_t t_us, int64_t length_us);

// The supply fell below the threshold at t_us: with the LEDs lit, the flag
// is latched and the light is cut. false when the LEDs were dark.
bool chip_model_under_voltage(chip_model& chip, int64_t t_us);

// The phone lost its power at t_us: the output goes dark for good.
void chip_model_power_off(chip_model& chip, int64_t t_us);

// What a read of fault_status adds to the register's own value: the latched
// flags, which the read clears.
uint32_t chip_model_read_fault(chip_model& chip);

// The LED current a pair of codes gives.
constexpr int64_t chip_model_codes_ua(int code1, int code2)
{
    return (static_cast<int64_t>(code1) + code2 + 2) * CHIP_MODEL_STEP_UA;
}
// A flash timer code's length.
constexpr int64_t chip_model_timer_us(int code)
{
    return (static_cast<int64_t>(code) + 1) * CHIP_MODEL_TIMER_STEP_US;
}

static_assert(chip_model_codes_ua(CHIP_MODEL_TORCH_CODE_MAX, CHIP_MODEL_TORCH_CODE_MAX) == 400000,
              "the torch ceiling is 400 mA");
static_assert(chip_model_codes_ua(CHIP_MODEL_CODE_MAX, CHIP_MODEL_CODE_MAX) == 2000000, "the flash ceiling is 2 A");
static_assert(chip_model_timer_us(CHIP_MODEL_TIMER_CODE_MAX) == 1280000, "the longest flash is 1280 ms");

#endif
