// The calibration of the flash-current calculation: one process-wide record
// loaded from the calibration file when the library is loaded, read-only
// afterwards; the factory forward-voltage value; the debug switch; and the
// battery state readers of the power-supply class.
#include "calc_params/corvane_calc_parameters.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "system_interfaces/sysfs_interface.h"
#include "unit_conversions.h"

namespace {

constexpr const char* kFile = glintbeacon::base_name(__FILE__);

// The store. Written only by the constructor, before any caller can reach
// the library; read-only afterwards.
namespace store {
struct flashledcalc_params flashledcalc_params;
uint64_t if_indicator_level;
int32_t calcparam_status; // 0 valid, -1 not valid; reads 0 until the load ends
} // namespace store

// The echo line of each key, in the key table's order: the base name, the
// value held (widened with the target's signedness) and the value token.
constexpr const char* kEcho[CALCPARAM_KEY_COUNT] = {
    "%s indicator_level set to: %" PRIu64 ". Should be %s\n",
    "%s if_torch_vr set to:  %" PRIu64 ". Shold be %s\n",
    "%s vf_factory set to: %hu. Should be %s\n",
    "%s v_batt_min set to: %hu. Should be %s\n",
    "%s ratio_vdrop_normal set to: %hu.Should be %s\n",
    "%s ratio_vdrop_torch set to %hu.Should be %s\n",
    "%s ratio_vdrop_high set to: %hu.Should be %s\n",
    "%s eff_h set to: %hu. Should be %s\n",
    "%s eff_l set to: %hu. Should be %s\n",
    "%s drv_eff_threshold set to: %" PRIu64 ".Should be %s\n",
    "%s c_redeye set to: %hu. Should be %s\n",
    "%s c_alien set to: %hu. Should be %s\n",
    "%s c_charging set to: %hu. Should be %s\n",
    "%s rtotal_min set to: %hu. Should be %s\n",
    "%s rtotal_offset set to: %hd. Should be %s\n",
    "%s t_rtotal_threshold set to: %hd.Should be %s\n",
    "%s c_rtotal_a set to: %" PRId64 ". Should be %s\n",
    "%s c_rtotal_b set to: %" PRId64 ". Should be %s\n",
    "%s c_rtotal_c set to: %" PRId64 ". Should be %s\n",
    "%s c_vdrop_a set to: %" PRId64 ". Should be %s\n",
    "%s c_vdrop_b set to: %" PRId64 ". Should be %s\n",
    "%s c_vdrop_c set to: %" PRId64 ". Should be %s\n",
    "%s c_vf_a set to: %" PRId64 ". Should be %s\n",
    "%s c_vf_b set to %" PRId64 ". Should be %s\n",
    "%s c_vf_c set to %" PRId64 ". Should be %s\n",
    "%s c_vf_t set to %" PRId64 ". Should be %s\n",
    "%s t_ref set to %hd. Should be %s\n",
    "%s vf_ref set to: %hu. Should be %s\n",
    "%s i_batt_max_high set to: %" PRIu64 ". Should be %s\n",
    "%s i_batt_max_torch set to: %" PRIu64 ".Should be %s\n",
    "%s max_if_flash set to: %" PRIu64 ". Should be %s\n",
    "%s max_if_torch_3a set to: %" PRIu64 ". Should be %s\n",
    "%s v_batt_meas_range set to: %hu.Should be %s\n",
    "%s i_batt_meas_range set to: %" PRIu64 ".Should be %s\n",
    "%s if_flash_critical set to: %" PRIu64 ".Should be %s\n",
    "%s if_torch_critical set to: %" PRIu64 ".Should be %s\n",
    // Written only when isdebug() answers non-zero, and without the base name.
    "debug_log set to: %u.Should be %s\n",
};

constexpr uint64_t REQUIRED_KEYS = (uint64_t{1} << CALCPARAM_REQUIRED_KEY_COUNT) - 1;

constexpr bool contains(const char* text, const char* part)
{
    for (; *text != '\0'; ++text) {
        const char* a = text;
        const char* b = part;
        while (*b != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        if (*b == '\0')
            return true;
    }
    return false;
}

constexpr bool starts_with(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix)
        if (*text != *prefix)
            return false;
    return true;
}

// The conversion an echo line prints its value with: the 64-bit types' own,
// and for a narrower field the short of the key's conversion (t_ref, held
// unsigned, is still printed as the signed short its text was read as).
constexpr const char* conversion_of(const calcparam_key& k)
{
    if (k.flag == CALCPARAM_KEY_NO_FLAG)
        return "%u";
    if (k.bits == 64)
        return k.held_signed ? "%" PRId64 : "%" PRIu64;
    return k.parse_signed ? "%hd" : "%hu";
}

// Every echo line names its key (if_indicator_level's without the "if_")
// and prints the value with the conversion of the type it is passed as, and
// every required key owns a distinct flag bit.
constexpr bool key_table_is_sound()
{
    uint64_t flags = 0;
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i) {
        const calcparam_key& k = CALCPARAM_KEYS[i];
        const char* named = starts_with(k.name, "if_") ? k.name + 3 : k.name;
        if (!contains(kEcho[i], named) || !contains(kEcho[i], conversion_of(k)))
            return false;
        if (k.flag != CALCPARAM_KEY_NO_FLAG) {
            if ((flags >> k.flag) & 1)
                return false;
            flags |= uint64_t{1} << k.flag;
        }
    }
    return flags == REQUIRED_KEYS;
}
static_assert(key_table_is_sound(), "calibration key table");

// The key's index in the table, or -1.
int find_key(const char* name)
{
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i)
        if (std::strcmp(CALCPARAM_KEYS[i].name, name) == 0)
            return i;
    return -1;
}

// Converts a value token with base 0 (0x hexadecimal, leading 0 octal) in
// 64-bit arithmetic. False when the token holds no number or anything but
// blanks and line ends after it.
bool convert_token(const char* token, bool parse_signed, uint64_t* bits)
{
    char* end = nullptr;
    if (parse_signed)
        *bits = static_cast<uint64_t>(std::strtoll(token, &end, 0));
    else
        *bits = static_cast<uint64_t>(std::strtoull(token, &end, 0));
    if (end == token)
        return false;
    for (const char* p = end; *p != '\0'; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return true;
}

template <typename T>
T store_field(void* target, uint64_t bits)
{
    T held = static_cast<T>(bits); // only the low bits remain
    std::memcpy(target, &held, sizeof held);
    return held;
}

// Stores the converted value cut to its target's width and echoes it with
// the value held beside the token as written.
void store_value(int index, uint64_t bits, const char* token, struct flashledcalc_params* params)
{
    const calcparam_key& k = CALCPARAM_KEYS[index];
    const char* echo = kEcho[index];
    void* target = k.offset == CALCPARAM_KEY_OUTSIDE_RECORD ? static_cast<void*>(&store::if_indicator_level)
                                                            : reinterpret_cast<char*>(params) + k.offset;
    if (k.bits == 64 && !k.held_signed) {
        GB_LOGD(echo, kFile, store_field<uint64_t>(target, bits), token);
    } else if (k.bits == 64) {
        GB_LOGD(echo, kFile, store_field<int64_t>(target, bits), token);
    } else if (k.bits == 16 && !k.held_signed) {
        GB_LOGD(echo, kFile, static_cast<unsigned>(store_field<uint16_t>(target, bits)), token);
    } else if (k.bits == 16) {
        GB_LOGD(echo, kFile, static_cast<int>(store_field<int16_t>(target, bits)), token);
    } else if (k.flag != CALCPARAM_KEY_NO_FLAG) {
        // An 8-bit field, held unsigned (t_ref too, though converted signed).
        GB_LOGD(echo, kFile, static_cast<int>(store_field<uint8_t>(target, bits)), token);
    } else {
        unsigned held = store_field<uint8_t>(target, bits);
        if (isdebug() != 0) // debug_log: asked right after the new value is stored
            GB_LOGD(echo, held, token);
    }
}

// A read stream on a device path, opened like every file of the library
// (rooted, non-blocking, closed on exec). nullptr with errno set.
FILE* open_stream(const char* path)
{
    int fd = sysfs_open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    FILE* stream = fdopen(fd, "re");
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

int32_t refuse_invalid()
{
    GB_LOGE("%s parameter is not valid\n", kFile);
    return -1;
}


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

int32_t get_configuration(struct flashledcalc_params* params)
{
    uint64_t valid = REQUIRED_KEYS;

    FILE* file = open_stream(CALCPARAM_CONFIG_PATH);
    if (file == nullptr) {
        int error = errno;
        GB_LOGE("%s %s - " CALCPARAM_LOG_OPEN_FAILED " (%s). Error = %s\n", kFile, __func__,
                CALCPARAM_CONFIG_PATH, strerror(error));
        return -1;
    }

    int32_t result = 0;
    char line[CALCPARAM_LINE_MAX];
    for (;;) {
        result = 0;
        if (std::fgets(line, sizeof line, file) == nullptr) {
            if (std::ferror(file)) {
                GB_LOGE("%s " CALCPARAM_LOG_READ_FAILED ". Aborting\n", kFile);
                result = -1;
            }
            break;
        }
        // Comments start in the first column; an indented line is skipped whole.
        if (line[0] == '#' || line[0] == '\n' || line[0] == ' ')
            continue;

        char* save = nullptr;
        char* key = strtok_r(line, " =", &save);
        char* token = key != nullptr ? strtok_r(nullptr, " =", &save) : nullptr;
        if (token == nullptr) {
            GB_LOGE("%s " CALCPARAM_LOG_NO_VALUE "\n", kFile);
            result = -1;
            break;
        }

        int k = find_key(key);
        if (k < 0) {
            GB_LOGD("%s ERROR -- Unknown parameter: %s\n", kFile, key);
            continue;
        }
        uint64_t bits = 0;
        if (!convert_token(token, CALCPARAM_KEYS[k].parse_signed != 0, &bits)) {
            GB_LOGE("%s " CALCPARAM_LOG_NOT_A_NUMBER " %s\n", kFile, key);
            result = -1;
            break;
        }
        store_value(k, bits, token, params);
        if (CALCPARAM_KEYS[k].flag != CALCPARAM_KEY_NO_FLAG)
            valid &= ~(uint64_t{1} << CALCPARAM_KEYS[k].flag);
    }
    std::fclose(file);

    if (result == -1)
        return -1;

    // The flags read as eight bytes, least significant first.
    unsigned missing = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned byte = static_cast<unsigned>((valid >> (8 * i)) & 0xff);
        if (isdebug() != 0)
            GB_LOGD("%s valid[%d]:%hhx\n", kFile, i, static_cast<unsigned char>(byte));
        missing |= byte;
    }
    if (missing != 0) {
        GB_LOGE("%s " CALCPARAM_LOG_KEYS_MISSING "\n", kFile);
        return -1;
    }

    calcparam_get_factory(&params->vf_factory);
    return 0;
}

void calcparam_get_factory(uint16_t* vf_factory)
{
    FILE* file = open_stream(CALCPARAM_FACTORY_PATH);
    if (file == nullptr) {
        GB_LOGE("%s %s - " CALCPARAM_LOG_FACTORY_OPEN_FAILED ": %s.\n", kFile, __func__, CALCPARAM_FACTORY_PATH);
        return;
    }
    // Two hexadecimal bytes, low byte first.
    unsigned char low = 0;
    unsigned char high = 0;
    if (std::fscanf(file, "%hhx %hhx", &low, &high) == 2) {
        *vf_factory = static_cast<uint16_t>(low + 256 * high);
        GB_LOGD("%s %s - " CALCPARAM_LOG_FACTORY_VALUE " vf_factory = %d\n", kFile, __func__, *vf_factory);
    } else {
        GB_LOGE("%s %s - " CALCPARAM_LOG_FACTORY_READ_FAILED " from %s\n", kFile, __func__, CALCPARAM_FACTORY_PATH);
    }
    std::fclose(file);
}

void log_param(const struct flashledcalc_params* p)
{
    const char* fn = __func__;
    GB_LOGD_GATED("%s %s: if_indicator_level = %" PRIu64, kFile, fn, store::if_indicator_level);
    GB_LOGD_GATED("%s %s: if_torch_vr = %" PRIu64, kFile, fn, p->if_torch_vr);
    GB_LOGD_GATED("%s %s: vf_factory = %d", kFile, fn, p->vf_factory);
    GB_LOGD_GATED("%s %s: v_batt_min = %d", kFile, fn, p->v_batt_min);
    GB_LOGD_GATED("%s %s: vdrop_ratio = %d", kFile, fn, p->ratio_vdrop_normal);
    GB_LOGD_GATED("%s %s: ratio_vdrop_torch = %d", kFile, fn, p->ratio_vdrop_torch);
    GB_LOGD_GATED("%s %s: ratio_vdrop_high = %d", kFile, fn, p->ratio_vdrop_high);
    GB_LOGD_GATED("%s %s: eff_h = %d", kFile, fn, p->eff_h);
    GB_LOGD_GATED("%s %s: eff_l = %d", kFile, fn, p->eff_l);
    GB_LOGD_GATED("%s %s: drv_eff_threshold = %" PRIu64, kFile, fn, p->drv_eff_threshold);
    GB_LOGD_GATED("%s %s: c_redeye = %d", kFile, fn, p->c_redeye);
    GB_LOGD_GATED("%s %s: c_alien = %d", kFile, fn, p->c_alien);
    GB_LOGD_GATED("%s %s: c_charging = %d", kFile, fn, p->c_charging);
    GB_LOGD_GATED("%s %s: rtotal_min = %d", kFile, fn, p->rtotal_min);
    GB_LOGD_GATED("%s %s: rtotal_offset = %d", kFile, fn, p->rtotal_offset);
    GB_LOGD_GATED("%s %s: t_rtotal_threshold = %d", kFile, fn, p->t_rtotal_threshold);
    for (int i = 0; i < 3; ++i)
        GB_LOGD_GATED("%s %s: c_rtotal[%d] = %" PRId64, kFile, fn, i, p->c_rtotal[i]);
    for (int i = 0; i < 3; ++i)
        GB_LOGD_GATED("%s %s: c_vdrop[%d] = %" PRId64, kFile, fn, i, p->c_vdrop[i]);
    for (int i = 0; i < 3; ++i)
        GB_LOGD_GATED("%s %s: c_vf[%d] = %" PRId64, kFile, fn, i, p->c_vf[i]);
    GB_LOGD_GATED("%s %s: c_vf_t = %" PRId64, kFile, fn, p->c_vf_t);
    GB_LOGD_GATED("%s %s: vf_ref = %d", kFile, fn, p->vf_ref);
    GB_LOGD_GATED("%s %s: t_ref = %d", kFile, fn, p->t_ref);
    GB_LOGD_GATED("%s %s: i_batt_max_high = %" PRIu64, kFile, fn, p->i_batt_max_high);
    GB_LOGD_GATED("%s %s: i_batt_max_torch = %" PRIu64, kFile, fn, p->i_batt_max_torch);
    GB_LOGD_GATED("%s %s: max_if_flash = %" PRIu64, kFile, fn, p->max_if_flash);
    GB_LOGD_GATED("%s %s: max_if_torch_3a = %" PRIu64, kFile, fn, p->max_if_torch_3a);
    GB_LOGD_GATED("%s %s: v_batt_meas_range = %d", kFile, fn, p->v_batt_meas_range);
    GB_LOGD_GATED("%s %s: i_batt_meas_range = %" PRIu64, kFile, fn, p->i_batt_meas_range);
    GB_LOGD_GATED("%s %s: if_flash_critical = %" PRIu64, kFile, fn, p->if_flash_critical);
    GB_LOGD_GATED("%s %s: if_torch_critical = %" PRIu64, kFile, fn, p->if_torch_critical);
    GB_LOGD_GATED("%s %s: debug_log = %d", kFile, fn, p->debug_log);
}

// The library's one load-time constructor.
__attribute__((constructor)) GB_EXPORT void calcparam_init(void)
{
    store::calcparam_status = get_configuration(&store::flashledcalc_params);
    if (store::calcparam_status == 0)
        log_param(&store::flashledcalc_params);
}

GB_EXPORT int32_t isdebug(void)
{
    if (store::calcparam_status != 0)
        return refuse_invalid();
    return store::flashledcalc_params.debug_log;
}

GB_EXPORT int32_t flashledcalc_get_params(struct flashledcalc_params* params)
{
    if (store::calcparam_status != 0)
        return refuse_invalid();
    *params = store::flashledcalc_params;
    return 0;
}

GB_EXPORT int32_t flashledcalc_get_r_batt(uint16_t* r_batt, const struct flashledcalc_params* params)
{
    if (store::calcparam_status != 0)
        return refuse_invalid();
    *r_batt = params->rtotal_min;
    return 0;
}

GB_EXPORT int32_t flashledcalc_get_torch_level(uint64_t* level)
{
    if (store::calcparam_status != 0)
        return refuse_invalid();
    *level = store::flashledcalc_params.if_torch_vr;
    return 0;
}

GB_EXPORT int32_t flashledcalc_get_critical_flash(uint64_t* current)
{
    if (store::calcparam_status != 0)
        return refuse_invalid();
    *current = store::flashledcalc_params.if_flash_critical;
    return 0;
}

GB_EXPORT int32_t flashledcalc_get_critical_torch(uint64_t* current)
{
    if (store::calcparam_status != 0)
        return refuse_invalid();
    *current = store::flashledcalc_params.if_torch_critical;
    return 0;
}

GB_EXPORT int32_t flashledcalc_get_indicator_level(uint64_t* level)
{
    if (store::calcparam_status != 0)
        return refuse_invalid();
    *level = store::if_indicator_level;
    return 0;
}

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
