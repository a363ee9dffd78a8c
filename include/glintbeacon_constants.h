/*
 * libglintbeacon's fixed facts, for the library's own sources and for any
 * program that works with it: the exported functions, the device files it
 * opens, the PMI8994 flash block's current and timer encoding, the
 * calibration file's keys, and the phrases of its log lines
 * (glintbeacon_log_phrases.h). Constants only; nothing here is a function.
 *
 * This header is plain C and compiles as C and as C++. In C++ every value
 * is constexpr.
 */
#ifndef GLINTBEACON_CONSTANTS_H
#define GLINTBEACON_CONSTANTS_H

#include <stddef.h>
#include <stdint.h>

#include <glintbeacon.h>
#include <glintbeacon_log_phrases.h>

#ifdef __cplusplus
#define GLINTBEACON_CONST static constexpr
#else
#define GLINTBEACON_CONST static const
#endif

/* Every function the library exports, in the order of glintbeacon.h. */
#define GLINTBEACON_EXPORTED_FUNCTIONS(X)                                                                            \
    X(glintbeacon_torch_set_current) X(glintbeacon_torch_get_current) X(glintbeacon_torch_turnon)                    \
    X(glintbeacon_torch_turnoff) X(glintbeacon_flash_set_current) X(glintbeacon_flash_get_current)                   \
    X(glintbeacon_flash_set_duration) X(glintbeacon_flash_get_duration) X(glintbeacon_flash_trigger)                 \
    X(glintbeacon_flash_stop) X(glintbeacon_flash_enable_synchronization)                                            \
    X(glintbeacon_flash_disable_synchronization) X(glintbeacon_vr_torch_turnon) X(glintbeacon_vr_torch_turnoff)      \
    X(glintbeacon_indicator_turnon) X(glintbeacon_indicator_turnoff) X(glintbeacon_device_get_errorsituation)        \
    X(glintbeacon_force_turning_off_torch) X(glintbeacon_is_force_turning_off_torch)                                 \
    X(glintbeacon_torch_get_availablecurrent) X(glintbeacon_torch_get_availablecurrent_time)                         \
    X(glintbeacon_flash_get_availablecurrent) X(glintbeacon_flash_get_availablecurrent_time)                         \
    X(glintbeacon_indicator_enable)                                                                                  \
    X(chip_torch_set_current) X(chip_torch_get_current) X(chip_flash_set_current) X(chip_flash_get_current)          \
    X(chip_torch_turnon) X(chip_torch_turnoff) X(chip_flash_trigger) X(chip_flash_stop)                              \
    X(chip_flash_enable_synchronization) X(chip_flash_disable_synchronization) X(chip_flash_set_duration)            \
    X(chip_flash_get_duration) X(chip_vr_torch_turnon) X(chip_vr_torch_turnoff) X(chip_indicator_turnon)             \
    X(chip_indicator_turnoff) X(chip_get_errorsituation) X(chip_device_get_errorsituation) X(chip_calc_if_fitval)    \
    X(chip_torch_get_availablecurrent) X(chip_torch_get_availablecurrent_time) X(chip_flash_get_availablecurrent)    \
    X(chip_flash_get_availablecurrent_time)                                                                          \
    X(flashledcalc_flash_get_availablecurrent) X(flashledcalc_torch_get_availablecurrent)                            \
    X(flashledcalc_get_params) X(flashledcalc_get_r_batt) X(flashledcalc_get_torch_level)                            \
    X(flashledcalc_get_critical_flash) X(flashledcalc_get_critical_torch) X(flashledcalc_get_indicator_level)        \
    X(flashledcalc_get_v_batt) X(flashledcalc_get_i_batt) X(flashledcalc_get_t_batt) X(flashledcalc_get_charging)    \
    X(flashledcalc_get_batt_type) X(calcparam_init) X(isdebug)                                                       \
    X(sysfs_write_value) X(sysfs_read_value) X(sysfs_read_string)

#define GLINTBEACON_COUNT_ONE_(name) +1
GLINTBEACON_CONST int GLINTBEACON_EXPORTED_FUNCTION_COUNT = 0 GLINTBEACON_EXPORTED_FUNCTIONS(GLINTBEACON_COUNT_ONE_);
#undef GLINTBEACON_COUNT_ONE_

/* The library's version, as it states it. */
#define GLINTBEACON_LIBRARY_VERSION "0.1.0"

/* The log tag of every line the library writes. */
#define GLINTBEACON_LOG_TAG "libglintbeacon"

/*
 * Files and the property the library reads and writes, as device paths. On a
 * host build each is opened under the directory in GLINTBEACON_ROOT.
 */
GLINTBEACON_CONST char CALCPARAM_CONFIG_PATH[] = "/system/etc/flashled_calc_parameters.cfg";
GLINTBEACON_CONST char CALCPARAM_FACTORY_PATH[] = "/data/etc/flashled_vf_factory";
GLINTBEACON_CONST char GLINTBEACON_FORCE_OFF_PROPERTY[] = "libglintbeacon.force_off";

/* The PMI8994 flash driver's attribute files; the double slash is part of each path. */
#define CHIP_DEVICE_DIR "/sys/class/misc/pmi8994-flash/device//"
GLINTBEACON_CONST char CHIP_PATH_CURRENT1[] = CHIP_DEVICE_DIR "current1";
GLINTBEACON_CONST char CHIP_PATH_CURRENT2[] = CHIP_DEVICE_DIR "current2";
GLINTBEACON_CONST char CHIP_PATH_MODE[] = CHIP_DEVICE_DIR "mode";
GLINTBEACON_CONST char CHIP_PATH_FLASH_TIMER[] = CHIP_DEVICE_DIR "flash_timer";
GLINTBEACON_CONST char CHIP_PATH_STROBE[] = CHIP_DEVICE_DIR "strobe";
GLINTBEACON_CONST char CHIP_PATH_FAULT_STATUS[] = CHIP_DEVICE_DIR "fault_status";

/* The battery's files in the kernel's power-supply class. */
#define FLASHLEDCALC_BATTERY_DIR "/sys/class/power_supply/battery/"
GLINTBEACON_CONST char FLASHLEDCALC_BATTERY_VOLTAGE_PATH[] = FLASHLEDCALC_BATTERY_DIR "voltage_now"; /* uV */
GLINTBEACON_CONST char FLASHLEDCALC_BATTERY_CURRENT_PATH[] = FLASHLEDCALC_BATTERY_DIR "current_now"; /* uA */
GLINTBEACON_CONST char FLASHLEDCALC_BATTERY_TEMP_PATH[] = FLASHLEDCALC_BATTERY_DIR "temp";           /* 0.1 C */
GLINTBEACON_CONST char FLASHLEDCALC_BATTERY_STATUS_PATH[] = FLASHLEDCALC_BATTERY_DIR "status";
GLINTBEACON_CONST char FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH[] = FLASHLEDCALC_BATTERY_DIR "technology";

/* An integer read looks at no more than the first 15 bytes of its file. */
GLINTBEACON_CONST int SYSFS_READ_VALUE_MAX = 15;
/* A battery word (status, technology) is read into 64 bytes: its first 63. */
GLINTBEACON_CONST int FLASHLEDCALC_BATTERY_WORD_MAX = 64;
/*
 * From this battery temperature (degrees C) up, a flash is sized like the
 * torch: from max_if_torch_3a, with ratio_vdrop_high and a battery-current
 * check.
 */
GLINTBEACON_CONST int16_t FLASHLEDCALC_HOT_BATTERY_C = 60;

/*
 * LED current encoding: a register code r drives r + 1 steps of 12.5 mA, and
 * the two registers add up, so codes c1 and c2 drive (c1 + c2 + 2) steps.
 */
GLINTBEACON_CONST int64_t CHIP_CURRENT_STEP_UA = 12500;
GLINTBEACON_CONST int64_t CHIP_CURRENT_MIN_UA = 25000;    /* codes 0 and 0 */
GLINTBEACON_CONST int64_t CHIP_TORCH_MAX_UA = 400000;     /* codes 15 and 15 */
GLINTBEACON_CONST int64_t CHIP_FLASH_MAX_UA = 2000000;    /* codes 79 and 79 */
/* The LED current a pair of register codes drives, in uA. */
#define CHIP_CODES_CURRENT_UA(code1, code2) (((code1) + (code2) + 2) * CHIP_CURRENT_STEP_UA)
/* The flash timer counts 10 ms steps: code c runs (c + 1) x 10 ms. */
GLINTBEACON_CONST uint16_t CHIP_TIMER_STEP_MS = 10;
GLINTBEACON_CONST uint16_t CHIP_TIMER_MAX_MS = 1280;      /* code 127 */
/* A torch availability request is sized for at most this long. */
GLINTBEACON_CONST uint16_t CHIP_TORCH_MAX_MS = 3000;
/* A flash this long or longer is held to the long-flash current. */
GLINTBEACON_CONST uint16_t CHIP_LONG_FLASH_MS = 600;
GLINTBEACON_CONST uint64_t CHIP_LONG_FLASH_MAX_UA = 500000;

/* Output mode and strobe selector values. */
GLINTBEACON_CONST int64_t CHIP_MODE_OFF = 0;
GLINTBEACON_CONST int64_t CHIP_MODE_FLASH = 1;
GLINTBEACON_CONST int64_t CHIP_MODE_TORCH = 2;
GLINTBEACON_CONST int64_t CHIP_STROBE_SOFTWARE = 0;
GLINTBEACON_CONST int64_t CHIP_STROBE_SENSOR = 1;

/*
 * The calibration file's keys, in the order the loader tests them. Each
 * value is converted as a signed or an unsigned 64-bit number (base 0: 0x
 * hexadecimal, a leading 0 octal), then cut to the low bits of its target,
 * which holds them signed or unsigned. Every key but debug_log is required
 * and clears its own flag bit when read.
 */
#define CALCPARAM_KEY_COUNT 37
#define CALCPARAM_REQUIRED_KEY_COUNT 36
#define CALCPARAM_KEY_NO_FLAG (-1)
/* The target of if_indicator_level lies beside the record, not in it. */
#define CALCPARAM_KEY_OUTSIDE_RECORD SIZE_MAX
/* A calibration line is read 254 characters at a time. */
#define CALCPARAM_LINE_MAX 255

struct calcparam_key {
    const char *name;
    size_t offset;        /* within struct flashledcalc_params, or CALCPARAM_KEY_OUTSIDE_RECORD */
    uint8_t bits;         /* bits kept: 64, 16 or 8 */
    uint8_t parse_signed; /* converted as a signed number (strtoll) rather than unsigned */
    uint8_t held_signed;  /* the kept bits are read as a signed number */
    int8_t flag;          /* required-key flag bit, or CALCPARAM_KEY_NO_FLAG */
};

#define CALCPARAM_FIELD_(field) offsetof(struct flashledcalc_params, field)
#define CALCPARAM_U64_(name, field, flag) {#name, CALCPARAM_FIELD_(field), 64, 0, 0, flag}
#define CALCPARAM_U16_(name, field, flag) {#name, CALCPARAM_FIELD_(field), 16, 0, 0, flag}
#define CALCPARAM_U8_(name, field, flag) {#name, CALCPARAM_FIELD_(field), 8, 0, 0, flag}
#define CALCPARAM_S16_(name, field, flag) {#name, CALCPARAM_FIELD_(field), 16, 1, 1, flag}
#define CALCPARAM_S64_(name, field, flag) {#name, CALCPARAM_FIELD_(field), 64, 1, 1, flag}

GLINTBEACON_CONST struct calcparam_key CALCPARAM_KEYS[CALCPARAM_KEY_COUNT] = {
    {"if_indicator_level", CALCPARAM_KEY_OUTSIDE_RECORD, 64, 0, 0, 35},
    CALCPARAM_U64_(if_torch_vr, if_torch_vr, 0),
    CALCPARAM_U16_(vf_factory, vf_factory, 1),
    CALCPARAM_U16_(v_batt_min, v_batt_min, 2),
    CALCPARAM_U8_(ratio_vdrop_normal, ratio_vdrop_normal, 3),
    CALCPARAM_U8_(ratio_vdrop_torch, ratio_vdrop_torch, 4),
    CALCPARAM_U8_(ratio_vdrop_high, ratio_vdrop_high, 5),
    CALCPARAM_U8_(eff_h, eff_h, 6),
    CALCPARAM_U8_(eff_l, eff_l, 7),
    CALCPARAM_U64_(drv_eff_threshold, drv_eff_threshold, 8),
    CALCPARAM_U8_(c_redeye, c_redeye, 9),
    CALCPARAM_U8_(c_alien, c_alien, 10),
    CALCPARAM_U8_(c_charging, c_charging, 11),
    CALCPARAM_U16_(rtotal_min, rtotal_min, 12),
    CALCPARAM_S16_(rtotal_offset, rtotal_offset, 13),
    CALCPARAM_S16_(t_rtotal_threshold, t_rtotal_threshold, 14),
    CALCPARAM_S64_(c_rtotal_a, c_rtotal[0], 15),
    CALCPARAM_S64_(c_rtotal_b, c_rtotal[1], 16),
    CALCPARAM_S64_(c_rtotal_c, c_rtotal[2], 17),
    CALCPARAM_S64_(c_vdrop_a, c_vdrop[0], 18),
    CALCPARAM_S64_(c_vdrop_b, c_vdrop[1], 19),
    CALCPARAM_S64_(c_vdrop_c, c_vdrop[2], 20),
    CALCPARAM_S64_(c_vf_a, c_vf[0], 21),
    CALCPARAM_S64_(c_vf_b, c_vf[1], 22),
    CALCPARAM_S64_(c_vf_c, c_vf[2], 23),
    CALCPARAM_S64_(c_vf_t, c_vf_t, 24),
    /* Converted as a signed number, held unsigned: -5 is held as 251. */
    {"t_ref", CALCPARAM_FIELD_(t_ref), 8, 1, 0, 25},
    CALCPARAM_U16_(vf_ref, vf_ref, 26),
    CALCPARAM_U64_(i_batt_max_high, i_batt_max_high, 27),
    CALCPARAM_U64_(i_batt_max_torch, i_batt_max_torch, 28),
    CALCPARAM_U64_(max_if_flash, max_if_flash, 29),
    CALCPARAM_U64_(max_if_torch_3a, max_if_torch_3a, 30),
    CALCPARAM_U16_(v_batt_meas_range, v_batt_meas_range, 31),
    CALCPARAM_U64_(i_batt_meas_range, i_batt_meas_range, 32),
    CALCPARAM_U64_(if_flash_critical, if_flash_critical, 33),
    CALCPARAM_U64_(if_torch_critical, if_torch_critical, 34),
    CALCPARAM_U8_(debug_log, debug_log, CALCPARAM_KEY_NO_FLAG),
};

#undef CALCPARAM_FIELD_
#undef CALCPARAM_U64_
#undef CALCPARAM_U16_
#undef CALCPARAM_U8_
#undef CALCPARAM_S16_
#undef CALCPARAM_S64_

#undef GLINTBEACON_CONST

#endif /* GLINTBEACON_CONSTANTS_H */
