// PMI8994 flash block: LED register interface, light output sequences and
// the chip's availability limits.
#ifndef GLINTBEACON_PMI8994_FLASH_H
#define GLINTBEACON_PMI8994_FLASH_H

#include <glintbeacon.h>
#include <glintbeacon_constants.h>
#include "glintbeacon_common.h"

static_assert(CHIP_TORCH_MAX_UA == CHIP_CODES_CURRENT_UA(15, 15), "torch ceiling codes");
static_assert(CHIP_FLASH_MAX_UA == CHIP_CODES_CURRENT_UA(79, 79), "flash ceiling codes");
static_assert(CHIP_CURRENT_MIN_UA == CHIP_CODES_CURRENT_UA(0, 0), "codes 0 and 0 drive two steps");
static_assert(CHIP_TIMER_MAX_MS == 128 * CHIP_TIMER_STEP_MS, "flash timer codes 0 to 127");
static_assert(CHIP_LONG_FLASH_MAX_UA % CHIP_CURRENT_STEP_UA == 0, "long-flash limit is a register step");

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
