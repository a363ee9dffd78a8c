// One flash request, one worst-case model evaluation and one calibration
// load, each in a function of its own, for callgrind to count:
//   valgrind --tool=callgrind --toggle-collect=measure_request ...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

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

__attribute__((noinline)) void measure_trigger()
{
    glintbeacon_flash_trigger();
}

__attribute__((noinline)) void measure_torch_on()
{
    glintbeacon_torch_turnon();
}

// The floor of a trigger: the same four writes with plain open/write/close,
// the paths already joined.
__attribute__((noinline)) void measure_trigger_floor(const std::string* paths)
{
    const char* values[] = {"40", "39", "0", "1"};
    for (int i = 0; i < 4; ++i) {
        int fd = open(paths[i].c_str(), O_WRONLY);
        if (write(fd, values[i], std::strlen(values[i])) < 0)
            std::abort();
        close(fd);
    }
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
    glintbeacon_flash_set_current(1012500);
    glintbeacon_flash_trigger();
    glintbeacon_torch_turnon();
    const std::string dev = bench::phone_root() + "/sys/class/misc/pmi8994-flash/device//";
    const std::string paths[] = {dev + "current1", dev + "current2", dev + "strobe", dev + "mode"};
    measure_trigger_floor(paths);
    uint64_t sink = 0;
    for (int i = 0; i < n; ++i) {
        measure_request();
        sink += measure_model_both_searches(&p);
        measure_load();
        measure_trigger();
        measure_torch_on();
        measure_trigger_floor(paths);
    }
    std::printf("%d rounds, request %llu uA, model %llu uA\n", n, static_cast<unsigned long long>(current),
                static_cast<unsigned long long>(sink / static_cast<uint64_t>(n)));
    return 0;
}
