// The factory forward-voltage file on arbitrary contents. The value is
// replaced exactly when the file begins with two hexadecimal numbers, and
// then by the first plus 256 times the second, whatever it held before;
// otherwise it is left as it was.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calc_params/corvane_calc_parameters.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::write(fuzz::FACTORY, data, size);
    // The same conversions on the text in memory. A NUL byte ends the
    // string here and is no hexadecimal digit or blank in the file: either
    // way the scan stops there.
    const std::string text(reinterpret_cast<const char*>(data), size);
    unsigned char low = 0;
    unsigned char high = 0;
    bool two = std::sscanf(text.c_str(), "%hhx %hhx", &low, &high) == 2;
    for (uint16_t before : {uint16_t{3100}, uint16_t{0xffff}}) {
        uint16_t vf_factory = before;
        calcparam_get_factory(&vf_factory);
        uint16_t expected = two ? static_cast<uint16_t>(low + 256 * high) : before;
        if (vf_factory != expected)
            std::abort();
    }
    return 0;
}
