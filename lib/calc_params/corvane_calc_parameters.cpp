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

#include "system_interfaces/sysfs_interface.h"

namespace {

constexpr const char* kFile = glintbeacon::base_name(__FILE__);

// The store. Written only by the constructor, before any caller can reach
// the library; read-only afterwards.
namespace store {
struct flashledcalc_params flashledcalc_params;
uint64_t if_indicator_level;
int32_t calcparam_status; // 0 valid, -1 not valid; reads 0 until the load ends
} // namespace store

// How a key's value is converted and how many of its bits are kept.
enum class key_kind : uint8_t {
    u64,   // unsigned conversion, 64 bits
    u16,   // unsigned conversion, low 16 bits
    u8,    // unsigned conversion, low 8 bits
    s16,   // signed conversion, low 16 bits read as signed
    s64,   // signed conversion, 64 bits
    s8_u8, // signed conversion, low 8 bits held unsigned (t_ref)
};

constexpr std::size_t INDICATOR_LEVEL = SIZE_MAX; // target outside the record
constexpr int NO_FLAG = -1;

struct calib_key {
    const char* name;
    key_kind kind;
    std::size_t offset; // within the record, or INDICATOR_LEVEL
    const char* echo;   // base name, value held, value token as read
    int flag;           // required-key flag bit, or NO_FLAG
};

#define GB_FIELD(f) offsetof(struct flashledcalc_params, f)

// Tested in this order. Rows 2 to 36 follow the record; flag bits 0 to 34
// are the record fields in order, bit 35 is if_indicator_level.
constexpr calib_key kKeys[CALCPARAM_KEY_COUNT] = {
    {"if_indicator_level", key_kind::u64, INDICATOR_LEVEL, "%s indicator_level set to: %" PRIu64 ". Should be %s\n", 35},
    {"if_torch_vr", key_kind::u64, GB_FIELD(if_torch_vr), "%s if_torch_vr set to:  %" PRIu64 ". Shold be %s\n", 0},
    {"vf_factory", key_kind::u16, GB_FIELD(vf_factory), "%s vf_factory set to: %hu. Should be %s\n", 1},
    {"v_batt_min", key_kind::u16, GB_FIELD(v_batt_min), "%s v_batt_min set to: %hu. Should be %s\n", 2},
    {"ratio_vdrop_normal", key_kind::u8, GB_FIELD(ratio_vdrop_normal), "%s ratio_vdrop_normal set to: %hu.Should be %s\n", 3},
    {"ratio_vdrop_torch", key_kind::u8, GB_FIELD(ratio_vdrop_torch), "%s ratio_vdrop_torch set to %hu.Should be %s\n", 4},
    {"ratio_vdrop_high", key_kind::u8, GB_FIELD(ratio_vdrop_high), "%s ratio_vdrop_high set to: %hu.Should be %s\n", 5},
    {"eff_h", key_kind::u8, GB_FIELD(eff_h), "%s eff_h set to: %hu. Should be %s\n", 6},
    {"eff_l", key_kind::u8, GB_FIELD(eff_l), "%s eff_l set to: %hu. Should be %s\n", 7},
    {"drv_eff_threshold", key_kind::u64, GB_FIELD(drv_eff_threshold), "%s drv_eff_threshold set to: %" PRIu64 ".Should be %s\n", 8},
    {"c_redeye", key_kind::u8, GB_FIELD(c_redeye), "%s c_redeye set to: %hu. Should be %s\n", 9},
    {"c_alien", key_kind::u8, GB_FIELD(c_alien), "%s c_alien set to: %hu. Should be %s\n", 10},
    {"c_charging", key_kind::u8, GB_FIELD(c_charging), "%s c_charging set to: %hu. Should be %s\n", 11},
    {"rtotal_min", key_kind::u16, GB_FIELD(rtotal_min), "%s rtotal_min set to: %hu. Should be %s\n", 12},
    {"rtotal_offset", key_kind::s16, GB_FIELD(rtotal_offset), "%s rtotal_offset set to: %hd. Should be %s\n", 13},
    {"t_rtotal_threshold", key_kind::s16, GB_FIELD(t_rtotal_threshold), "%s t_rtotal_threshold set to: %hd.Should be %s\n", 14},
    {"c_rtotal_a", key_kind::s64, GB_FIELD(c_rtotal[0]), "%s c_rtotal_a set to: %" PRId64 ". Should be %s\n", 15},
    {"c_rtotal_b", key_kind::s64, GB_FIELD(c_rtotal[1]), "%s c_rtotal_b set to: %" PRId64 ". Should be %s\n", 16},
    {"c_rtotal_c", key_kind::s64, GB_FIELD(c_rtotal[2]), "%s c_rtotal_c set to: %" PRId64 ". Should be %s\n", 17},
    {"c_vdrop_a", key_kind::s64, GB_FIELD(c_vdrop[0]), "%s c_vdrop_a set to: %" PRId64 ". Should be %s\n", 18},
    {"c_vdrop_b", key_kind::s64, GB_FIELD(c_vdrop[1]), "%s c_vdrop_b set to: %" PRId64 ". Should be %s\n", 19},
    {"c_vdrop_c", key_kind::s64, GB_FIELD(c_vdrop[2]), "%s c_vdrop_c set to: %" PRId64 ". Should be %s\n", 20},
    {"c_vf_a", key_kind::s64, GB_FIELD(c_vf[0]), "%s c_vf_a set to: %" PRId64 ". Should be %s\n", 21},
    {"c_vf_b", key_kind::s64, GB_FIELD(c_vf[1]), "%s c_vf_b set to %" PRId64 ". Should be %s\n", 22},
    {"c_vf_c", key_kind::s64, GB_FIELD(c_vf[2]), "%s c_vf_c set to %" PRId64 ". Should be %s\n", 23},
    {"c_vf_t", key_kind::s64, GB_FIELD(c_vf_t), "%s c_vf_t set to %" PRId64 ". Should be %s\n", 24},
    {"t_ref", key_kind::s8_u8, GB_FIELD(t_ref), "%s t_ref set to %hd. Should be %s\n", 25},
    {"vf_ref", key_kind::u16, GB_FIELD(vf_ref), "%s vf_ref set to: %hu. Should be %s\n", 26},
    {"i_batt_max_high", key_kind::u64, GB_FIELD(i_batt_max_high), "%s i_batt_max_high set to: %" PRIu64 ". Should be %s\n", 27},
    {"i_batt_max_torch", key_kind::u64, GB_FIELD(i_batt_max_torch), "%s i_batt_max_torch set to: %" PRIu64 ".Should be %s\n", 28},
    {"max_if_flash", key_kind::u64, GB_FIELD(max_if_flash), "%s max_if_flash set to: %" PRIu64 ". Should be %s\n", 29},
    {"max_if_torch_3a", key_kind::u64, GB_FIELD(max_if_torch_3a), "%s max_if_torch_3a set to: %" PRIu64 ". Should be %s\n", 30},
    {"v_batt_meas_range", key_kind::u16, GB_FIELD(v_batt_meas_range), "%s v_batt_meas_range set to: %hu.Should be %s\n", 31},
    {"i_batt_meas_range", key_kind::u64, GB_FIELD(i_batt_meas_range), "%s i_batt_meas_range set to: %" PRIu64 ".Should be %s\n", 32},
    {"if_flash_critical", key_kind::u64, GB_FIELD(if_flash_critical), "%s if_flash_critical set to: %" PRIu64 ".Should be %s\n", 33},
    {"if_torch_critical", key_kind::u64, GB_FIELD(if_torch_critical), "%s if_torch_critical set to: %" PRIu64 ".Should be %s\n", 34},
    // Written only when isdebug() answers non-zero, and without the base name.
    {"debug_log", key_kind::u8, GB_FIELD(debug_log), "debug_log set to: %u.Should be %s\n", NO_FLAG},
};

#undef GB_FIELD

constexpr int REQUIRED_KEY_COUNT = 36;
constexpr uint64_t REQUIRED_KEYS = (uint64_t{1} << REQUIRED_KEY_COUNT) - 1;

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

constexpr const char* conversion_of(key_kind kind)
{
    switch (kind) {
    case key_kind::u64: return "%" PRIu64;
    case key_kind::s64: return "%" PRId64;
    case key_kind::u16:
    case key_kind::u8: return "%hu";
    case key_kind::s16:
    case key_kind::s8_u8: return "%hd";
    }
    return "";
}

constexpr bool same_text(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Every echo line prints its value with the conversion of the type it is
// passed as, every required key owns a distinct flag bit, and the keys are
// the published list in its order.
constexpr bool key_table_is_sound()
{
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i)
        if (!same_text(kKeys[i].name, CALCPARAM_KEY_NAMES[i]))
            return false;
    uint64_t flags = 0;
    for (const calib_key& k : kKeys) {
        const char* conversion = k.flag == NO_FLAG ? "%u" : conversion_of(k.kind);
        if (!contains(k.echo, conversion))
            return false;
        if (k.flag != NO_FLAG) {
            if ((flags >> k.flag) & 1)
                return false;
            flags |= uint64_t{1} << k.flag;
        }
    }
    return flags == REQUIRED_KEYS;
}
static_assert(key_table_is_sound(), "calibration key table");

const calib_key* find_key(const char* name)
{
    for (const calib_key& k : kKeys)
        if (std::strcmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

bool is_signed(key_kind kind)
{
    return kind == key_kind::s16 || kind == key_kind::s64 || kind == key_kind::s8_u8;
}

// Converts a value token with base 0 (0x hexadecimal, leading 0 octal) in
// 64-bit arithmetic. False when the token holds no number or anything but
// blanks and line ends after it.
bool convert_token(const char* token, bool is_signed_kind, uint64_t* bits)
{
    char* end = nullptr;
    if (is_signed_kind)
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
void store_value(const calib_key& k, uint64_t bits, const char* token, struct flashledcalc_params* params)
{
    void* target = k.offset == INDICATOR_LEVEL ? static_cast<void*>(&store::if_indicator_level)
                                               : reinterpret_cast<char*>(params) + k.offset;
    switch (k.kind) {
    case key_kind::u64:
        GB_LOGD(k.echo, kFile, store_field<uint64_t>(target, bits), token);
        break;
    case key_kind::s64:
        GB_LOGD(k.echo, kFile, store_field<int64_t>(target, bits), token);
        break;
    case key_kind::u16:
        GB_LOGD(k.echo, kFile, static_cast<unsigned>(store_field<uint16_t>(target, bits)), token);
        break;
    case key_kind::s16:
        GB_LOGD(k.echo, kFile, static_cast<int>(store_field<int16_t>(target, bits)), token);
        break;
    case key_kind::s8_u8:
        GB_LOGD(k.echo, kFile, static_cast<int>(store_field<uint8_t>(target, bits)), token);
        break;
    case key_kind::u8: {
        unsigned held = store_field<uint8_t>(target, bits);
        if (k.flag != NO_FLAG)
            GB_LOGD(k.echo, kFile, held, token);
        else if (isdebug() != 0) // debug_log: asked right after the new value is stored
            GB_LOGD(k.echo, held, token);
        break;
    }
    }
}

FILE* open_stream(const char* path)
{
    char rooted[SYSFS_PATH_MAX];
    const char* open_path = sysfs_device_path(path, rooted, sizeof rooted);
    return open_path != nullptr ? std::fopen(open_path, "r") : nullptr;
}

int32_t refuse_invalid()
{
    GB_LOGE("%s parameter is not valid\n", kFile);
    return -1;
}

// Battery files of the power-supply class.
constexpr const char BATTERY_VOLTAGE[] = "/sys/class/power_supply/battery/voltage_now";
constexpr const char BATTERY_CURRENT[] = "/sys/class/power_supply/battery/current_now";
constexpr const char BATTERY_TEMP[] = "/sys/class/power_supply/battery/temp";
constexpr const char BATTERY_STATUS[] = "/sys/class/power_supply/battery/status";
constexpr const char BATTERY_TECHNOLOGY[] = "/sys/class/power_supply/battery/technology";
constexpr int32_t BATTERY_WORD_MAX = 64;

// 1 when the first line of the file begins with the word, 0 otherwise.
int32_t read_word_flag(const char* path, const char* word, std::size_t prefix, uint8_t* flag)
{
    char line[BATTERY_WORD_MAX] = {};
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
        GB_LOGE("%s %s - Failed to open config file (%s). Error = %s\n", kFile, __func__,
                CALCPARAM_CONFIG_PATH, strerror(error));
        return -1;
    }

    int32_t result = 0;
    char line[CALCPARAM_LINE_MAX];
    for (;;) {
        result = 0;
        if (std::fgets(line, sizeof line, file) == nullptr) {
            if (std::ferror(file)) {
                GB_LOGE("%s Failed to read data from openedfile. Aborting\n", kFile);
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
            GB_LOGE("%s Failed to read parameter\n", kFile);
            result = -1;
            break;
        }

        const calib_key* k = find_key(key);
        if (k == nullptr) {
            GB_LOGD("%s ERROR -- Unknown parameter: %s\n", kFile, key);
            continue;
        }
        uint64_t bits = 0;
        if (!convert_token(token, is_signed(k->kind), &bits)) {
            GB_LOGE("%s Failed to convert data or data missing for parameter %s\n", kFile, key);
            result = -1;
            break;
        }
        store_value(*k, bits, token, params);
        if (k->flag != NO_FLAG)
            valid &= ~(uint64_t{1} << k->flag);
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
        GB_LOGE("%s some variable is not found error\n", kFile);
        return -1;
    }

    calcparam_get_factory(&params->vf_factory);
    return 0;
}

void calcparam_get_factory(uint16_t* vf_factory)
{
    FILE* file = open_stream(CALCPARAM_FACTORY_PATH);
    if (file == nullptr) {
        GB_LOGE("%s %s - Failed to open file for vf_factory: %s.\n", kFile, __func__, CALCPARAM_FACTORY_PATH);
        return;
    }
    // Two hexadecimal bytes, low byte first.
    unsigned char low = 0;
    unsigned char high = 0;
    if (std::fscanf(file, "%hhx %hhx", &low, &high) == 2) {
        *vf_factory = static_cast<uint16_t>(low + 256 * high);
        GB_LOGD("%s %s - Detect factory NV value vf_factory = %d\n", kFile, __func__, *vf_factory);
    } else {
        GB_LOGE("%s %s - Failed to read value for vf_factory from %s\n", kFile, __func__, CALCPARAM_FACTORY_PATH);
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
    int32_t result = sysfs_read_value(BATTERY_VOLTAGE, &value);
    *v_batt = static_cast<uint16_t>(value / 1000);
    return result;
}

// Battery current: only its magnitude counts, whichever way it flows.
GB_EXPORT int32_t flashledcalc_get_i_batt(uint64_t* i_batt)
{
    int64_t value = 0;
    int32_t result = sysfs_read_value(BATTERY_CURRENT, &value);
    *i_batt = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return result;
}

// Battery temperature: tenths of a degree in the file, truncated toward zero.
GB_EXPORT int32_t flashledcalc_get_t_batt(int16_t* t_batt)
{
    int64_t value = 0;
    int32_t result = sysfs_read_value(BATTERY_TEMP, &value);
    *t_batt = static_cast<int16_t>(value / 10);
    return result;
}

GB_EXPORT int32_t flashledcalc_get_charging(uint8_t* charging)
{
    return read_word_flag(BATTERY_STATUS, "Charging", 8, charging);
}

GB_EXPORT int32_t flashledcalc_get_batt_type(uint8_t* batt_type)
{
    return read_word_flag(BATTERY_TECHNOLOGY, "Unknown", 7, batt_type);
}

} // extern "C"
