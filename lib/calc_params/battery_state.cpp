// The battery state readers: voltage, current, temperature, charging status
// and technology, read afresh from the kernel's power-supply class on every
// call and handed on in the units of the calculation.
#include <cstddef>
#include <cstring>

#include <glintbeacon.h>
#include <glintbeacon_constants.h>

#include "glintbeacon_common.h"
#include "system_interfaces/sysfs_interface.h"
#include "unit_conversions.h"

namespace {

// 1 when the first line of the file begins with the word, 0 otherwise.
int32_t read_word_flag(const char* path, const char* word, std::size_t prefix, uint8_t* flag)
{
    char line[FLASHLEDCALC_BATTERY_WORD_MAX] = {};
    int32_t result = sysfs_read_string(path, line, sizeof line);
    *flag = std::strncmp(line, word, prefix) == 0 ? 1 : 0;
    return result;
}

} // namespace

extern "C" {

// Battery voltage: microvolts in the file, millivolts handed on.
GB_EXPORT int32_t flashledcalc_get_v_batt(uint16_t* v_batt)
{
    int64_t value = 0;
    int32_t result = sysfs_read_value(FLASHLEDCALC_BATTERY_VOLTAGE_PATH, &value);
    *v_batt = static_cast<uint16_t>(value / UV_PER_MV);
    return result;
}

// Battery current: only its magnitude counts, whichever way it flows.
GB_EXPORT int32_t flashledcalc_get_i_batt(uint64_t* i_batt)
{
    int64_t value = 0;
    int32_t result = sysfs_read_value(FLASHLEDCALC_BATTERY_CURRENT_PATH, &value);
    *i_batt = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return result;
}

// Battery temperature: tenths of a degree in the file, truncated toward zero.
GB_EXPORT int32_t flashledcalc_get_t_batt(int16_t* t_batt)
{
    int64_t value = 0;
    int32_t result = sysfs_read_value(FLASHLEDCALC_BATTERY_TEMP_PATH, &value);
    *t_batt = static_cast<int16_t>(value / TENTHS_PER_DEGREE);
    return result;
}

GB_EXPORT int32_t flashledcalc_get_charging(uint8_t* charging)
{
    return read_word_flag(FLASHLEDCALC_BATTERY_STATUS_PATH, "Charging", 8, charging);
}

GB_EXPORT int32_t flashledcalc_get_batt_type(uint8_t* batt_type)
{
    return read_word_flag(FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH, "Unknown", 7, batt_type);
}

} // extern "C"
