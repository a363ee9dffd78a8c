/* The public headers are plain C: this file compiles them as strict C11 and
 * hands the suite what the C compiler made of them, to be held against what
 * the C++ compiler makes of the same headers. */
#include <glintbeacon.h>
#include <glintbeacon_constants.h>

/* A redeclaration that disagrees with the header does not compile. */
int32_t glintbeacon_flash_get_availablecurrent_time(uint16_t duration, int32_t redeye, uint64_t *current,
                                                    uint16_t *duration_used);
uint64_t chip_calc_if_fitval(uint64_t current, uint8_t mode, const struct flashledcalc_params *params);

size_t glintbeacon_c_params_size(void);
size_t glintbeacon_c_params_size(void)
{
    return sizeof(struct flashledcalc_params);
}

/* The key table as C lays it out: every field's offset in the record. */
const struct calcparam_key *glintbeacon_c_keys(void);
const struct calcparam_key *glintbeacon_c_keys(void)
{
    return CALCPARAM_KEYS;
}

int glintbeacon_c_exported_function_count(void);
int glintbeacon_c_exported_function_count(void)
{
    return GLINTBEACON_EXPORTED_FUNCTION_COUNT;
}
