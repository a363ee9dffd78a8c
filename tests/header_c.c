/* The public header is plain C: this file only has to compile as C11. */
#include <glintbeacon.h>

int glintbeacon_header_is_c(void);
int glintbeacon_header_is_c(void)
{
    struct flashledcalc_params params = {0};
    int32_t (*query)(uint16_t, int32_t, uint64_t *, uint16_t *) = glintbeacon_flash_get_availablecurrent_time;
    return (int)params.debug_log + (query != 0) + FLASHLEDCALC_MODE_FLASH_REDEYE;
}
