// The exported entry points of the camera service. Each is a thin, guarded
// entry into the chip driver: refuse a null out-pointer, consult the torch
// force-off switch before a torch-type light-on request, and pass the chip
// driver's result back unchanged. No state and no log lines of their own.
#include <glintbeacon.h>

#include "glintbeacon_common.h"

namespace {

// Returned by a torch-type light-on request while the force-off switch is set.
constexpr int32_t GLINTBEACON_FORCED_OFF = 2;

// Any non-zero answer counts as set. The switch is asked again on each request, so a change takes
// effect at the next light-on.
bool forced_off()
{
    return glintbeacon_is_force_turning_off_torch() != 0;
}

} // namespace

extern "C" {

// Not subject to the force-off switch, because it only remembers a current and lights nothing.
GB_EXPORT int32_t glintbeacon_torch_set_current(int64_t current)
{
    return chip_torch_set_current(current);
}

GB_EXPORT int32_t glintbeacon_torch_get_current(int64_t* current)
{
    if (current == nullptr)
        return -1;
    return chip_torch_get_current(current);
}

// The value 2 lets the caller tell a refusal from success (0) and from a failed write. The refusal
// comes before any chip access, so a torch that is already lit is not turned off by it.
GB_EXPORT int32_t glintbeacon_torch_turnon(void)
{
    if (forced_off())
        return GLINTBEACON_FORCED_OFF;
    return chip_torch_turnon();
}

// Works whether or not the force-off switch is set, so a lit torch can still be put out.
GB_EXPORT int32_t glintbeacon_torch_turnoff(void)
{
    return chip_torch_turnoff();
}

GB_EXPORT int32_t glintbeacon_flash_set_current(int64_t current)
{
    return chip_flash_set_current(current);
}

GB_EXPORT int32_t glintbeacon_flash_get_current(int64_t* current)
{
    if (current == nullptr)
        return -1;
    return chip_flash_get_current(current);
}

GB_EXPORT int32_t glintbeacon_flash_set_duration(uint16_t duration)
{
    return chip_flash_set_duration(duration);
}

GB_EXPORT int32_t glintbeacon_flash_get_duration(uint16_t* duration)
{
    // The driver stores through this pointer even when the timer read fails, so the check has to
    // come first.
    if (duration == nullptr)
        return -1;
    return chip_flash_get_duration(duration);
}

// Flash requests do not consult the force-off switch; it holds back only the torch, VR torch and
// indicator.
GB_EXPORT int32_t glintbeacon_flash_trigger(void)
{
    return chip_flash_trigger();
}

GB_EXPORT int32_t glintbeacon_flash_stop(void)
{
    return chip_flash_stop();
}

GB_EXPORT int32_t glintbeacon_flash_enable_synchronization(void)
{
    return chip_flash_enable_synchronization();
}

GB_EXPORT int32_t glintbeacon_flash_disable_synchronization(void)
{
    return chip_flash_disable_synchronization();
}

GB_EXPORT int32_t glintbeacon_vr_torch_turnon(void)
{
    // Checked before the driver call because that call may replace the remembered torch current; a
    // refused request leaves it as it was.
    if (forced_off())
        return GLINTBEACON_FORCED_OFF;
    return chip_vr_torch_turnon();
}

GB_EXPORT int32_t glintbeacon_vr_torch_turnoff(void)
{
    return chip_vr_torch_turnoff();
}

GB_EXPORT int32_t glintbeacon_indicator_turnon(void)
{
    // While the switch is set the caller gets 2, whatever the indicator back end would have
    // answered.
    if (forced_off())
        return GLINTBEACON_FORCED_OFF;
    return chip_indicator_turnon();
}

GB_EXPORT int32_t glintbeacon_indicator_turnoff(void)
{
    return chip_indicator_turnoff();
}

GB_EXPORT int32_t glintbeacon_device_get_errorsituation(void)
{
    return chip_device_get_errorsituation();
}

GB_EXPORT int32_t glintbeacon_torch_get_availablecurrent(uint16_t duration, uint64_t* current)
{
    // The calculation stores a fallback current before it checks for errors, so it needs a valid
    // pointer even for requests that fail.
    if (current == nullptr)
        return -1;
    return chip_torch_get_availablecurrent(duration, current);
}

GB_EXPORT int32_t glintbeacon_torch_get_availablecurrent_time(uint16_t duration, uint64_t* current,
                                                              uint16_t* duration_used)
{
    // Both pointers are checked before the driver runs, so a refused call writes neither. The
    // driver fills in the duration first and then the current.
    if (current == nullptr || duration_used == nullptr)
        return -1;
    return chip_torch_get_availablecurrent_time(duration, current, duration_used);
}

GB_EXPORT int32_t glintbeacon_flash_get_availablecurrent(uint16_t duration, int32_t redeye, uint64_t* current)
{
    if (current == nullptr)
        return -1;
    return chip_flash_get_availablecurrent(duration, redeye, current);
}

GB_EXPORT int32_t glintbeacon_flash_get_availablecurrent_time(uint16_t duration, int32_t redeye, uint64_t* current,
                                                              uint16_t* duration_used)
{
    // Same rule as for the torch. On a failed calculation duration_used is already filled in, so
    // the result has to be checked before either value is used.
    if (current == nullptr || duration_used == nullptr)
        return -1;
    return chip_flash_get_availablecurrent_time(duration, redeye, current, duration_used);
}

} // extern "C"
