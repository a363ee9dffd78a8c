// Available-current calculation: the request flow and the LED current limit
// model it runs.
#ifndef GLINTBEACON_FLASHLED_CALC_H
#define GLINTBEACON_FLASHLED_CALC_H

#include <glintbeacon.h>
#include <glintbeacon_constants.h>
#include "glintbeacon_common.h"

// Trials of the halving searches: battery current, then voltage drop.
constexpr unsigned FLASHLEDCALC_CURRENT_TRIALS = 9;
constexpr unsigned FLASHLEDCALC_DROP_TRIALS = 8;

extern "C" {

GB_INTERNAL int32_t flashledcalc_common_get_availablecurrent(uint16_t duration, uint8_t mode, uint64_t* current);
// Derates for red-eye (flash with red-eye only), charging and an unknown battery.
GB_INTERNAL uint64_t flashledcalc_status_effect(uint64_t current, uint8_t charging, uint8_t batt_type, uint8_t mode,
                                                const struct flashledcalc_params* params);

// The largest LED current (uA) that keeps the battery within its limits; 0 when none.
GB_INTERNAL uint64_t flashledcalc_if_led_max(int16_t t_batt, uint16_t v_batt, uint64_t i_batt, uint16_t r_batt,
                                             uint16_t duration, uint8_t mode,
                                             const struct flashledcalc_params* params);
// Supply-path resistance (mOhm) at a battery temperature.
GB_INTERNAL uint16_t flashledcalc_rtotal(uint16_t r_batt, int16_t t_batt, const struct flashledcalc_params* params);
// Battery voltage drop (mV) allowed for a light of this duration.
GB_INTERNAL uint16_t flashledcalc_vdrop_max(uint16_t v_batt, uint16_t duration, const int64_t c_vdrop[3],
                                            uint16_t v_batt_min);
// Battery current (uA) the LED driver draws to feed an LED current.
GB_INTERNAL uint64_t flashledcalc_i_drv(int16_t t_batt, uint16_t v_batt, uint64_t current, uint16_t duration,
                                        const struct flashledcalc_params* params);
// LED forward voltage (mV) at an LED current and battery temperature.
GB_INTERNAL uint16_t flashledcalc_vf(int16_t t_batt, uint64_t current, const int64_t c_vf[3], int64_t c_vf_t,
                                     uint8_t t_ref, uint16_t vf_ref, uint16_t vf_factory);

} // extern "C"

#endif // GLINTBEACON_FLASHLED_CALC_H
