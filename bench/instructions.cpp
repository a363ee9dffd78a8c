// One flash request, one worst-case model evaluation and one calibration
// load, each in a function of its own, for callgrind to count:
//   valgrind --tool=callgrind --toggle-collect=measure_request ...
#include <cstdio>
#include <cstdlib>

#include <glintbeacon.h>

#include "flashled_calc.h"
#include "phone.h"

extern "C" {

__attribute__((noinline)) void measure_request()
{
    uint64_t current = 0;
    uint16_t used = 0;
    glintbeacon_flash_get_availablecurrent_time(95, 0, &current, &used);
}

__attribute__((noinline)) uint64_t measure_model_both_searches(const struct flashledcalc_params* p)
{
    return flashledcalc_if_led_max(62, 3800, 2400000, 250, 100, FLASHLEDCALC_MODE_FLASH, p);
}

__attribute__((noinline)) void measure_load()
{
    calcparam_init();
}

} // extern "C"

int main(int argc, char** argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 10;
    struct flashledcalc_params p = {};
    if (flashledcalc_get_params(&p) != 0) {
        std::fprintf(stderr, "the calibration of the phone at %s did not load\n", bench::phone_root().c_str());
        return 1;
    }
    p.ratio_vdrop_high = 5;
    // Warm up once outside the measured functions (lazy binding, caches).
    uint64_t current = 0;
    uint16_t used = 0;
    glintbeacon_flash_get_availablecurrent_time(95, 0, &current, &used);
    flashledcalc_if_led_max(62, 3800, 2400000, 250, 100, FLASHLEDCALC_MODE_FLASH, &p);
    calcparam_init();
    uint64_t sink = 0;
    for (int i = 0; i < n; ++i) {
        measure_request();
        sink += measure_model_both_searches(&p);
        measure_load();
    }
    std::printf("%d rounds, request %llu uA, model %llu uA\n", n, static_cast<unsigned long long>(current),
                static_cast<unsigned long long>(sink / static_cast<uint64_t>(n)));
    return 0;
}
