// PMI8994 flash block: LED register interface, light output sequences and
// the chip's availability limits.
#ifndef GLINTBEACON_PMI8994_FLASH_H
#define GLINTBEACON_PMI8994_FLASH_H

#include <glintbeacon.h>
#include "glintbeacon_common.h"

// A current register code r drives r + 1 steps of 12.5 mA; two registers.
constexpr int64_t CHIP_CURRENT_STEP_UA = 12500;
constexpr int64_t CHIP_TORCH_MAX_UA = 400000;   // codes 15 and 15
constexpr int64_t CHIP_FLASH_MAX_UA = 2000000;  // codes 79 and 79
// The flash timer counts 10 ms steps: code c runs (c + 1) x 10 ms.
constexpr uint16_t CHIP_TIMER_STEP_MS = 10;
constexpr uint16_t CHIP_TIMER_MAX_MS = 1280;    // code 127
constexpr uint16_t CHIP_TORCH_MAX_MS = 3000;
// A flash this long or longer is held to the long-flash current.
constexpr uint16_t CHIP_LONG_FLASH_MS = 600;
constexpr uint64_t CHIP_LONG_FLASH_MAX_UA = 500000;

static_assert(CHIP_TORCH_MAX_UA == (15 + 15 + 2) * CHIP_CURRENT_STEP_UA, "torch ceiling codes");
static_assert(CHIP_FLASH_MAX_UA == (79 + 79 + 2) * CHIP_CURRENT_STEP_UA, "flash ceiling codes");
static_assert(CHIP_TIMER_MAX_MS == 128 * CHIP_TIMER_STEP_MS, "flash timer codes 0 to 127");
static_assert(CHIP_LONG_FLASH_MAX_UA % CHIP_CURRENT_STEP_UA == 0, "long-flash limit is a register step");

// Output mode and strobe selector values.
constexpr int64_t CHIP_MODE_OFF = 0;
constexpr int64_t CHIP_MODE_FLASH = 1;
constexpr int64_t CHIP_MODE_TORCH = 2;
constexpr int64_t CHIP_STROBE_SOFTWARE = 0;
constexpr int64_t CHIP_STROBE_SENSOR = 1;

// The driver's attribute files, opened exactly as written.
#define CHIP_DEVICE_DIR "/sys/class/misc/pmi8994-flash/device//"
constexpr const char CHIP_PATH_CURRENT1[] = CHIP_DEVICE_DIR "current1";
constexpr const char CHIP_PATH_CURRENT2[] = CHIP_DEVICE_DIR "current2";
constexpr const char CHIP_PATH_MODE[] = CHIP_DEVICE_DIR "mode";
constexpr const char CHIP_PATH_FLASH_TIMER[] = CHIP_DEVICE_DIR "flash_timer";
constexpr const char CHIP_PATH_STROBE[] = CHIP_DEVICE_DIR "strobe";
constexpr const char CHIP_PATH_FAULT_STATUS[] = CHIP_DEVICE_DIR "fault_status";

extern "C" {

// Splits a current into the two register codes; current1 carries the odd step.
GB_INTERNAL void chip_current_to_regs(int64_t current, int64_t* code1, int64_t* code2);
// The current a pair of register codes drives.
GB_INTERNAL int64_t chip_regs_to_current(int64_t code1, int64_t code2);
// The flash timer code for a duration, rounded up to a whole 10 ms step.
GB_INTERNAL uint16_t chip_duration_to_timer(uint16_t duration);
// The duration a flash timer code runs.
GB_INTERNAL uint16_t chip_timer_to_duration(uint16_t code);

} // extern "C"

#endif // GLINTBEACON_PMI8994_FLASH_H
