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
// the library's own answer to "which keys exist", for tools and tests.
constexpr int CALCPARAM_KEY_COUNT = 37;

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
