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

#include <glintbeacon_constants.h>

#include "calc_params/corvane_calc_parameters.h"
#include "chips/pmi8994_flash.h"
#include "flashled_calc.h"
#include "phone.h"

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
    GLINTBEACON_EXPORTED_FUNCTIONS(GB_POINTER)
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
