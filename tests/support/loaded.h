// Runs a test case in a fresh process in which the library is loaded anew
// against a simulated phone, so that its constructor reads that phone's
// calibration and every process-wide value starts clean. The library's log
// lines are captured through liblog's logger hook.
#ifndef GLINTBEACON_TEST_LOADED_H
#define GLINTBEACON_TEST_LOADED_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <glintbeacon.h>

#include "calc_params/corvane_calc_parameters.h"
#include "chips/pmi8994_flash.h"
#include "flashled_calc.h"
#include "phone.h"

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

// Functions internal to the library, visible only in its testable build.
#define GB_INTERNAL_FUNCTIONS(X)                                                                                     \
    X(get_configuration) X(calcparam_get_factory) X(log_param)                                                       \
    X(chip_current_to_regs) X(chip_regs_to_current) X(chip_duration_to_timer) X(chip_timer_to_duration)              \
    X(flashledcalc_common_get_availablecurrent) X(flashledcalc_status_effect) X(flashledcalc_if_led_max)             \
    X(flashledcalc_rtotal) X(flashledcalc_vdrop_max) X(flashledcalc_i_drv) X(flashledcalc_vf)

namespace gbtest {

// The library as loaded in the child process, one pointer per function.
struct Lib {
#define GB_POINTER(name) decltype(&::name) name = nullptr;
    GB_EXPORTED_FUNCTIONS(GB_POINTER)
    GB_INTERNAL_FUNCTIONS(GB_POINTER)
#undef GB_POINTER
};

enum class Build {
    production, // libglintbeacon.so as shipped
    testable,   // the same sources with the internal functions visible
};

// Loads the library in a forked child with GLINTBEACON_ROOT at the phone's
// root and runs body there; the test fails when the child fails or dies.
void run_loaded(const Phone& phone, const std::function<void(const Lib&)>& body, Build build = Build::production);

// One captured log line.
struct LogLine {
    int priority;
    std::string text;
    bool operator==(const LogLine& o) const { return priority == o.priority && text == o.text; }
};
void PrintTo(const LogLine& line, std::ostream* os);

inline LogLine D(std::string text) { return {3, std::move(text)}; }
inline LogLine E(std::string text) { return {6, std::move(text)}; }

// The lines the library logged while it was loaded (its constructor).
const std::vector<LogLine>& load_lines();
// The lines the library has logged since the case began (or the last
// log_clear()), oldest first.
const std::vector<LogLine>& log_lines();
void log_clear();

// The names of the exported functions, as the list above gives them.
std::vector<std::string> exported_function_names();

} // namespace gbtest

#endif
