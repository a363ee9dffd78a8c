/*
 * libglintbeacon: LED flash, torch, video torch and indicator control for the
 * PMI8994 flash block, and the available-current calculation that sizes a
 * flash or torch for the present battery state.
 *
 * Conventions for every function below:
 *  - results are 0 on success and -1 on failure, unless a comment says more;
 *  - currents are in microamperes (uA), durations in milliseconds (ms),
 *    voltages in millivolts, temperatures in whole degrees Celsius;
 *  - a null out-pointer given to a glintbeacon_ getter or query yields -1
 *    before anything else happens.
 *
 * This header is plain C and compiles as C and as C++.
 */
#ifndef GLINTBEACON_H
#define GLINTBEACON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calculation mode: which light the available-current calculation sizes. */
#define FLASHLEDCALC_MODE_FLASH 0
#define FLASHLEDCALC_MODE_TORCH 1
#define FLASHLEDCALC_MODE_FLASH_REDEYE 2

/* The calibration record, as loaded from the calibration file. */
struct flashledcalc_params {
    uint64_t if_torch_vr;        /* uA, video torch level and torch fallback */
    uint16_t vf_factory;         /* mV, LED forward voltage of this unit */
    uint16_t v_batt_min;         /* mV, battery floor of the allowed drop */
    uint8_t  ratio_vdrop_normal; /* %, share of the drop: flash below 60 C */
    uint8_t  ratio_vdrop_torch;  /* %, share of the drop: torch */
    uint8_t  ratio_vdrop_high;   /* %, share of the drop: flash at 60 C or more */
    uint8_t  eff_h;              /* %, driver efficiency at or above the threshold */
    uint8_t  eff_l;              /* %, driver efficiency below the threshold */
    uint64_t drv_eff_threshold;  /* uA, LED current where efficiency switches */
    uint8_t  c_redeye;           /* %, derating for a red-eye flash */
    uint8_t  c_alien;            /* %, derating for an unknown battery */
    uint8_t  c_charging;         /* %, derating while charging */
    uint16_t rtotal_min;         /* mOhm, supply resistance when warm */
    int16_t  rtotal_offset;      /* mOhm, added to rtotal_min */
    int16_t  t_rtotal_threshold; /* C, below it the c_rtotal quadratic applies */
    int64_t  c_rtotal[3];        /* resistance quadratic in temperature */
    int64_t  c_vdrop[3];         /* allowed-drop quadratic in duration */
    int64_t  c_vf[3];            /* forward-voltage quadratic in LED current */
    int64_t  c_vf_t;             /* forward-voltage temperature coefficient */
    uint8_t  t_ref;              /* C, reference temperature of the vf model */
    uint16_t vf_ref;             /* mV, reference forward voltage */
    uint64_t i_batt_max_high;    /* uA, battery current limit for a hot flash */
    uint64_t i_batt_max_torch;   /* uA, battery current limit for the torch */
    uint64_t max_if_flash;       /* uA, largest flash current tried */
    uint64_t max_if_torch_3a;    /* uA, largest torch (and hot flash) current */
    uint16_t v_batt_meas_range;
    uint64_t i_batt_meas_range;
    uint64_t if_flash_critical;  /* uA, flash fallback */
    uint64_t if_torch_critical;  /* uA */
    uint8_t  debug_log;          /* non-zero turns debug logging on */
};

/*
 * Light control. Set-current calls only remember the current as register
 * codes (always 0); turn-on, trigger and synchronisation write it out. The
 * three light-on requests return 2 while the force-off switch is set.
 */
int32_t glintbeacon_torch_set_current(int64_t current);
int32_t glintbeacon_torch_get_current(int64_t *current);
int32_t glintbeacon_torch_turnon(void);
int32_t glintbeacon_torch_turnoff(void);
int32_t glintbeacon_flash_set_current(int64_t current);
int32_t glintbeacon_flash_get_current(int64_t *current);
int32_t glintbeacon_flash_set_duration(uint16_t duration);
int32_t glintbeacon_flash_get_duration(uint16_t *duration);
int32_t glintbeacon_flash_trigger(void);
int32_t glintbeacon_flash_stop(void);
int32_t glintbeacon_flash_enable_synchronization(void);
int32_t glintbeacon_flash_disable_synchronization(void);
int32_t glintbeacon_vr_torch_turnon(void);
int32_t glintbeacon_vr_torch_turnoff(void);
int32_t glintbeacon_indicator_turnon(void);  /* -1: no indicator on this chip */
int32_t glintbeacon_indicator_turnoff(void); /* -1: no indicator on this chip */
/* The fault-status value (0: no fault flag), or -1 when it cannot be read. */
int32_t glintbeacon_device_get_errorsituation(void);

/* Torch force-off switch, kept in the "libglintbeacon.force_off" property. */
int32_t glintbeacon_force_turning_off_torch(int32_t force);
int32_t glintbeacon_is_force_turning_off_torch(void); /* 1 set, 0 not set */

/*
 * Availability: the LED current the battery can afford for a light of the
 * given duration; never less than the calibrated fallback on success. The
 * _time variants also report the duration the hardware will really run.
 */
int32_t glintbeacon_torch_get_availablecurrent(uint16_t duration, uint64_t *current);
int32_t glintbeacon_torch_get_availablecurrent_time(uint16_t duration, uint64_t *current, uint16_t *duration_used);
int32_t glintbeacon_flash_get_availablecurrent(uint16_t duration, int32_t redeye, uint64_t *current);
int32_t glintbeacon_flash_get_availablecurrent_time(uint16_t duration, int32_t redeye, uint64_t *current, uint16_t *duration_used);

/* Indicator (tally) back end: this hardware has none, so always -1. */
int32_t glintbeacon_indicator_enable(uint8_t enable);

/* Chip driver layer (PMI8994 flash block). */
int32_t  chip_torch_set_current(int64_t current);
int32_t  chip_torch_get_current(int64_t *current);
int32_t  chip_flash_set_current(int64_t current);
int32_t  chip_flash_get_current(int64_t *current);
int32_t  chip_torch_turnon(void);
int32_t  chip_torch_turnoff(void);
int32_t  chip_flash_trigger(void);
int32_t  chip_flash_stop(void);
int32_t  chip_flash_enable_synchronization(void);
int32_t  chip_flash_disable_synchronization(void);
int32_t  chip_flash_set_duration(uint16_t duration);
int32_t  chip_flash_get_duration(uint16_t *duration);
int32_t  chip_vr_torch_turnon(void);
int32_t  chip_vr_torch_turnoff(void);
int32_t  chip_indicator_turnon(void);
int32_t  chip_indicator_turnoff(void);
int32_t  chip_get_errorsituation(void);
int32_t  chip_device_get_errorsituation(void);
/* A current capped to the mode's ceiling and cut to 12 500 uA steps, at least 25 000 uA. */
uint64_t chip_calc_if_fitval(uint64_t current, uint8_t mode, const struct flashledcalc_params *params);
int32_t  chip_torch_get_availablecurrent(uint16_t duration, uint64_t *current);
int32_t  chip_torch_get_availablecurrent_time(uint16_t duration, uint64_t *current, uint16_t *duration_used);
int32_t  chip_flash_get_availablecurrent(uint16_t duration, int32_t redeye, uint64_t *current);
int32_t  chip_flash_get_availablecurrent_time(uint16_t duration, int32_t redeye, uint64_t *current, uint16_t *duration_used);

/* Available-current calculation. */
int32_t flashledcalc_flash_get_availablecurrent(uint16_t duration, uint8_t redeye, uint64_t *current);
int32_t flashledcalc_torch_get_availablecurrent(uint16_t duration, uint64_t *current);

/* Calibration store: -1 and the out-value untouched while it is not valid. */
int32_t flashledcalc_get_params(struct flashledcalc_params *params);
int32_t flashledcalc_get_r_batt(uint16_t *r_batt, const struct flashledcalc_params *params);
int32_t flashledcalc_get_torch_level(uint64_t *level);
int32_t flashledcalc_get_critical_flash(uint64_t *current);
int32_t flashledcalc_get_critical_torch(uint64_t *current);
int32_t flashledcalc_get_indicator_level(uint64_t *level);

/* Battery state, read afresh from the power-supply class on every call. */
int32_t flashledcalc_get_v_batt(uint16_t *v_batt);
int32_t flashledcalc_get_i_batt(uint64_t *i_batt);
int32_t flashledcalc_get_t_batt(int16_t *t_batt);
int32_t flashledcalc_get_charging(uint8_t *charging);
int32_t flashledcalc_get_batt_type(uint8_t *batt_type);

/*
 * Loads the calibration; run by the dynamic loader when the library loads.
 * Called again, from any thread, it reads the files afresh and publishes
 * the new calibration whole: a request under way keeps the calibration it
 * took, and none ever sees a mix of two. The store is the latest load's, so
 * a reload that fails leaves it not valid until one succeeds.
 */
void    calcparam_init(void);
/* debug_log (0 to 255) while the calibration is valid; -1 otherwise. */
int32_t isdebug(void);

/* Sysfs access: one integer or one line of text per call. */
int32_t sysfs_write_value(const char *path, int64_t value);
int32_t sysfs_read_value(const char *path, int64_t *value);
int32_t sysfs_read_string(const char *path, char *buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* GLINTBEACON_H */
