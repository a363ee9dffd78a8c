// Calibration store, calibration file loader, factory forward-voltage value
// and debug switch. The battery state readers, beside it in battery_state.cpp,
// are declared in the public header only.
#ifndef GLINTBEACON_CORVANE_CALC_PARAMETERS_H
#define GLINTBEACON_CORVANE_CALC_PARAMETERS_H

#include <glintbeacon.h>
#include <glintbeacon_constants.h>
#include "glintbeacon_common.h"

extern "C" {

// Reads the calibration file into params and if_indicator_level: 0 when the
// file was read to its end and every required key was found, else -1. Its
// debug-gated lines follow the debug_log read so far.
GB_INTERNAL int32_t get_configuration(struct flashledcalc_params* params, uint64_t* if_indicator_level);
// Replaces *vf_factory by the factory value file's reading, when there is one.
GB_INTERNAL void calcparam_get_factory(uint16_t* vf_factory);
// Writes the whole calibration to the log, one gated debug line per value.
GB_INTERNAL void log_param(const struct flashledcalc_params* params, uint64_t if_indicator_level);

} // extern "C"

#endif // GLINTBEACON_CORVANE_CALC_PARAMETERS_H
