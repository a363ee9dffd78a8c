// This hardware has no tally light: every indicator request fails.
#include <glintbeacon.h>

#include "glintbeacon_common.h"

namespace {
constexpr const char* kFile = glintbeacon::base_name(__FILE__);
}

extern "C" GB_EXPORT int32_t glintbeacon_indicator_enable(uint8_t enable)
{
    (void)enable;
    GB_LOGD("%s %s:tally light not supported!\n", kFile, __func__);
    return -1;
}
