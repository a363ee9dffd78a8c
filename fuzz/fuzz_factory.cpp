// The factory forward-voltage file on arbitrary contents.
#include "calc_params/corvane_calc_parameters.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::write(fuzz::FACTORY, data, size);
    uint16_t vf_factory = 3100;
    calcparam_get_factory(&vf_factory);
    return 0;
}
