// A whole availability request on arbitrary calibration values and battery
// contents, checking what always holds: the result is 0 or -1; a success
// never hands out less than the fallback (below the long-flash limit); a
// computed current is a whole number of 12.5 mA steps within its ceiling.
#include <cstdlib>
#include <cstring>
#include <string>

#include <glintbeacon.h>

#include "calc_params/corvane_calc_parameters.h"
#include "harness.h"

namespace {


// Turns the fuzz input into numbers, most significant byte first. Once the input runs out it
// supplies zeros, so even an empty input describes a whole phone: taking two bytes when only 0x01
// is left gives 256.
struct reader {
    const uint8_t* data;
    size_t size;
    int64_t take(size_t bytes)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) {
            v = (v << 8) | (size != 0 ? *data : 0);
            if (size != 0) {
                ++data;
                --size;
            }
        }
        return static_cast<int64_t>(v);
    }
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reader in{data, size};
    std::string cfg;
    for (const calcparam_key& k : CALCPARAM_KEYS) {
        const char* key = k.name;
        if (std::strcmp(key, "debug_log") == 0)
            continue;
        // Mostly small values, sometimes anything at all.
        int64_t v = in.take(1) & 1 ? in.take(8) : in.take(3);
        cfg += std::string(key) + " = " + std::to_string(v) + "\n";
    }
    fuzz::write(fuzz::CONFIG, cfg);
    // Without this file, vf_factory comes from the configuration alone.
    fuzz::remove(fuzz::FACTORY);
    // The first byte decides whether a fault is set, and only a value below 16 takes a second byte
    // as the status: 5 then 64 writes "64", while 200 writes "0".
    fuzz::write(fuzz::FAULT_STATUS, std::to_string(in.take(1) < 16 ? in.take(1) : 0));
    std::string battery = fuzz::BATTERY;
    fuzz::write((battery + "voltage_now").c_str(), std::to_string(static_cast<int32_t>(in.take(4))) + "\n");
    fuzz::write((battery + "current_now").c_str(), std::to_string(static_cast<int32_t>(in.take(4))) + "\n");
    fuzz::write((battery + "temp").c_str(), std::to_string(static_cast<int16_t>(in.take(2))) + "\n");
    fuzz::write((battery + "status").c_str(), in.take(1) & 1 ? "Charging\n" : "Discharging\n");
    fuzz::write((battery + "technology").c_str(), in.take(1) & 1 ? "Unknown\n" : "Li-ion\n");
    auto duration = static_cast<uint16_t>(in.take(2));
    auto redeye = static_cast<int32_t>(in.take(1) & 1);

    // Must follow the writes above, as the store keeps what this load reads.
    calcparam_init();
    struct flashledcalc_params p = {};
    check(flashledcalc_get_params(&p) == 0);

    uint64_t current = 0;
    uint16_t used = 0;
    int32_t r = glintbeacon_flash_get_availablecurrent_time(duration, redeye, &current, &used);
    check(r == 0 || r == -1);
    // Checked before the result is looked at, so a failed request must report a duration too.
    check(used >= 10 && used <= 1280 && used % 10 == 0);
    if (r == 0) {
        uint64_t fallback = p.if_flash_critical;
        // Judged by the duration the hardware will run, not by the one requested.
        bool limited = used >= 600;
        if (limited)
            check(current <= 500000 && current >= (fallback < 500000 ? fallback : 500000));
        else
            check(current >= fallback);
        // The fallback and the long-flash limit are handed out as they are, so the step and
        // ceiling rules do not bind them. A fallback of 700000 uA at 600 ms must give exactly
        // 500000, even if max_if_flash is 300000.
        if (current != fallback && !(limited && current == 500000)) {
            // The 25000 uA minimum beats a lower ceiling: with max_if_flash at 10000, only 25000
            // passes.
            uint64_t ceiling = p.max_if_flash < 2000000 ? p.max_if_flash : 2000000;
            check(current % 12500 == 0 && current >= 25000 && current <= (ceiling > 25000 ? ceiling : 25000));
        }
    }

    r = glintbeacon_torch_get_availablecurrent_time(duration, &current, &used);
    check(r == 0 || r == -1);
    check(used <= 3000);
    if (r == 0) {
        // The torch falls back to if_torch_vr, not to if_torch_critical.
        check(current >= p.if_torch_vr);
        if (current != p.if_torch_vr) {
            uint64_t ceiling = p.max_if_torch_3a < 400000 ? p.max_if_torch_3a : 400000;
            check(current % 12500 == 0 && current >= 25000 && current <= (ceiling > 25000 ? ceiling : 25000));
        }
    }
    return 0;
}
