/* The public header is plain C: this file only has to compile as C11. */
#include <glintbeacon.h>
#include <glintbeacon_constants.h>

/* A redeclaration that disagrees with the header does not compile. */
int32_t glintbeacon_flash_get_availablecurrent_time(uint16_t duration, int32_t redeye, uint64_t *current,
                                                    uint16_t *duration_used);
uint64_t chip_calc_if_fitval(uint64_t current, uint8_t mode, const struct flashledcalc_params *params);

int glintbeacon_header_is_c(void);
int glintbeacon_header_is_c(void)
{
    struct flashledcalc_params params = {0};
    return (int)params.debug_log + (int)sizeof params.c_vf / (int)sizeof params.c_vf[0] + FLASHLEDCALC_MODE_TORCH - 1;
}
