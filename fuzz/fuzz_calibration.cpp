// The calibration loader on arbitrary file contents.
#include <cstdlib>

#include "calc_params/corvane_calc_parameters.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::write(fuzz::CONFIG, data, size);
    calcparam_init();
    // Valid: the debug switch is the 8-bit debug_log; not valid: -1.
    int32_t debug = isdebug();
    if (debug < -1 || debug > 255)
        std::abort();
    struct flashledcalc_params p = {};
    if ((flashledcalc_get_params(&p) == 0) != (debug != -1))
        std::abort();
    return 0;
}
