// Calibration store, calibration file loader, factory forward-voltage value,
// debug switch and battery state readers.
#ifndef GLINTBEACON_CORVANE_CALC_PARAMETERS_H
#define GLINTBEACON_CORVANE_CALC_PARAMETERS_H

#include <glintbeacon.h>
#include "glintbeacon_common.h"

constexpr const char CALCPARAM_CONFIG_PATH[] = "/system/etc/flashled_calc_parameters.cfg";
constexpr const char CALCPARAM_FACTORY_PATH[] = "/data/etc/flashled_vf_factory";

// A calibration line is read 254 characters at a time.
constexpr int CALCPARAM_LINE_MAX = 255;

// The 37 keys of the calibration file, in the order the loader tests them;
// every key but the last, debug_log, is required. The loader's key table is
// checked against this list at compile time; tools and fuzzers use it too.
constexpr int CALCPARAM_KEY_COUNT = 37;
constexpr const char* CALCPARAM_KEY_NAMES[CALCPARAM_KEY_COUNT] = {
    "if_indicator_level", "if_torch_vr", "vf_factory", "v_batt_min", "ratio_vdrop_normal", "ratio_vdrop_torch",
    "ratio_vdrop_high", "eff_h", "eff_l", "drv_eff_threshold", "c_redeye", "c_alien", "c_charging", "rtotal_min",
    "rtotal_offset", "t_rtotal_threshold", "c_rtotal_a", "c_rtotal_b", "c_rtotal_c", "c_vdrop_a", "c_vdrop_b",
    "c_vdrop_c", "c_vf_a", "c_vf_b", "c_vf_c", "c_vf_t", "t_ref", "vf_ref", "i_batt_max_high", "i_batt_max_torch",
    "max_if_flash", "max_if_torch_3a", "v_batt_meas_range", "i_batt_meas_range", "if_flash_critical",
    "if_torch_critical", "debug_log",
};

extern "C" {

// Reads the calibration file into params (and if_indicator_level): 0 when the
// file was read to its end and every required key was found, else -1.
GB_INTERNAL int32_t get_configuration(struct flashledcalc_params* params);
// Replaces *vf_factory by the factory value file's reading, when there is one.
GB_INTERNAL void calcparam_get_factory(uint16_t* vf_factory);
// Writes the whole calibration to the log, one gated debug line per value.
GB_INTERNAL void log_param(const struct flashledcalc_params* params);

} // extern "C"

#endif // GLINTBEACON_CORVANE_CALC_PARAMETERS_H
