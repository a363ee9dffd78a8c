// The library's exported functions, as one list: the tool loads the library
// and looks each of them up by name, as a caller that loads it at run time.
#ifndef GLINTBEACON_TOOL_API_H
#define GLINTBEACON_TOOL_API_H

#include <glintbeacon.h>

// Every exported function of the library.
#define GB_EXPORTED_FUNCTIONS(X)                                                                                     \
    X(glintbeacon_torch_set_current) X(glintbeacon_torch_get_current) X(glintbeacon_torch_turnon)                    \
    X(glintbeacon_torch_turnoff) X(glintbeacon_flash_set_current) X(glintbeacon_flash_get_current)                   \
    X(glintbeacon_flash_set_duration) X(glintbeacon_flash_get_duration) X(glintbeacon_flash_trigger)                 \
    X(glintbeacon_flash_stop) X(glintbeacon_flash_enable_synchronization)                                            \
    X(glintbeacon_flash_disable_synchronization) X(glintbeacon_vr_torch_turnon) X(glintbeacon_vr_torch_turnoff)      \
    X(glintbeacon_indicator_turnon) X(glintbeacon_indicator_turnoff) X(glintbeacon_device_get_errorsituation)        \
    X(glintbeacon_force_turning_off_torch) X(glintbeacon_is_force_turning_off_torch)                                 \
    X(glintbeacon_torch_get_availablecurrent) X(glintbeacon_torch_get_availablecurrent_time)                         \
    X(glintbeacon_flash_get_availablecurrent) X(glintbeacon_flash_get_availablecurrent_time)                         \
    X(glintbeacon_indicator_enable)                                                                                  \
    X(chip_torch_set_current) X(chip_torch_get_current) X(chip_flash_set_current) X(chip_flash_get_current)          \
    X(chip_torch_turnon) X(chip_torch_turnoff) X(chip_flash_trigger) X(chip_flash_stop)                              \
    X(chip_flash_enable_synchronization) X(chip_flash_disable_synchronization) X(chip_flash_set_duration)            \
    X(chip_flash_get_duration) X(chip_vr_torch_turnon) X(chip_vr_torch_turnoff) X(chip_indicator_turnon)             \
    X(chip_indicator_turnoff) X(chip_get_errorsituation) X(chip_device_get_errorsituation) X(chip_calc_if_fitval)    \
    X(chip_torch_get_availablecurrent) X(chip_torch_get_availablecurrent_time) X(chip_flash_get_availablecurrent)    \
    X(chip_flash_get_availablecurrent_time)                                                                          \
    X(flashledcalc_flash_get_availablecurrent) X(flashledcalc_torch_get_availablecurrent)                            \
    X(flashledcalc_get_params) X(flashledcalc_get_r_batt) X(flashledcalc_get_torch_level)                            \
    X(flashledcalc_get_critical_flash) X(flashledcalc_get_critical_torch) X(flashledcalc_get_indicator_level)        \
    X(flashledcalc_get_v_batt) X(flashledcalc_get_i_batt) X(flashledcalc_get_t_batt) X(flashledcalc_get_charging)    \
    X(flashledcalc_get_batt_type) X(calcparam_init) X(isdebug)                                                       \
    X(sysfs_write_value) X(sysfs_read_value) X(sysfs_read_string)

#endif
