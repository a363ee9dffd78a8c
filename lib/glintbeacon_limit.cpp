// The torch force-off switch. While it is set the torch, the video torch and
// the indicator refuse to come on; the flash is not affected. Nothing is
// kept in memory: every question reads the property afresh.
#include <glintbeacon.h>
#include <glintbeacon_constants.h>

#include <cutils/properties.h>

#include "glintbeacon_common.h"

namespace {
constexpr const char* kFile = glintbeacon::base_name(__FILE__);
}

extern "C" {

GB_EXPORT int32_t glintbeacon_force_turning_off_torch(int32_t force)
{
    int stored = property_set(GLINTBEACON_FORCE_OFF_PROPERTY, force != 0 ? "1" : "0");
    if (force != 0) {
        GB_LOGD("%s %s called. force turn off.\n", kFile, __func__);
        // Each light is cut whatever the others or the store answered.
        glintbeacon_torch_turnoff();
        glintbeacon_indicator_turnoff();
        glintbeacon_vr_torch_turnoff();
    }
    if (stored != 0) {
        GB_LOGE("%s %s - Failed to set property : %s.\n", kFile, __func__, GLINTBEACON_FORCE_OFF_PROPERTY);
        return -1;
    }
    return 0;
}

GB_EXPORT int32_t glintbeacon_is_force_turning_off_torch(void)
{
    char value[PROPERTY_VALUE_MAX] = {};
    if (property_get(GLINTBEACON_FORCE_OFF_PROPERTY, value, "0") < 1) {
        GB_LOGE("%s %s - Failed to get property : %s.\n", kFile, __func__, GLINTBEACON_FORCE_OFF_PROPERTY);
        value[0] = '0';
    }
    // Only the first character counts.
    return value[0] == '1' ? 1 : 0;
}

} // extern "C"
