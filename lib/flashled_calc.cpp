// How much LED current the battery can afford: the request flow, which
// gathers calibration, fault and battery state, and the integer limit model
// that searches by halving for the largest current within the battery's
// voltage-drop and current limits.
#include "flashled_calc.h"

#include "unit_conversions.h"

namespace {

constexpr const char* kFile = glintbeacon::base_name(__FILE__);

// The model's 64-bit products and sums wrap modulo 2^64. They are formed in
// unsigned arithmetic, where wrapping is defined, and read back as signed.
constexpr int64_t wrap_mul(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

constexpr int64_t wrap_add(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// A division whose divisor is 0 gives 0.
constexpr uint64_t div_or_zero(uint64_t a, uint64_t b)
{
    return b != 0 ? a / b : 0;
}

// The estimated battery voltage drop (mV) of a driver current through rtotal.
constexpr uint16_t vdrop_estimate(uint64_t i_drv, uint16_t rtotal)
{
    return static_cast<uint16_t>(i_drv * rtotal / NV_PER_MV);
}

// Successive halving from a maximum: the step halves before every trial, a
// passing candidate becomes the new base, and every trial is made. The
// result is the last candidate that passed, 0 when none did.
template <typename Passes>
uint64_t halving_search(uint64_t maximum, unsigned trials, Passes passes)
{
    uint64_t accepted = 0;
    uint64_t base = 0;
    uint64_t step = maximum;
    for (unsigned i = 0; i < trials; ++i) {
        step >>= 1;
        uint64_t candidate = base + step;
        if (passes(candidate)) {
            base = candidate;
            accepted = candidate;
        }
    }
    return accepted;
}

// The forward-voltage curve at one battery temperature: everything of it
// that does not depend on the LED current, worked out once.
// The curve works in nV and whole mA; its coefficients are in pV per mA^2,
// nV per mA and uV, the temperature coefficient in uV per degree.
struct vf_terms {
    uint64_t square;   // c_vf[0] in nV per mA^2, cut to whole nV
    uint64_t linear;   // c_vf[1], nV per mA
    uint64_t constant; // c_vf[2] in nV
    uint64_t offset;   // mV: (vf_factory - vf_ref) + temperature correction
};

vf_terms vf_curve(int16_t t_batt, const int64_t c_vf[3], int64_t c_vf_t, uint8_t t_ref, uint16_t vf_ref,
                  uint16_t vf_factory)
{
    int64_t unit_shift = static_cast<int64_t>(vf_factory) - vf_ref;
    int64_t temperature = wrap_mul(static_cast<int64_t>(t_batt) - t_ref, c_vf_t) / UV_PER_MV;
    return {static_cast<uint64_t>(c_vf[0] / PV_PER_NV), static_cast<uint64_t>(c_vf[1]),
            static_cast<uint64_t>(c_vf[2]) * NV_PER_UV, static_cast<uint64_t>(unit_shift) + static_cast<uint64_t>(temperature)};
}

uint16_t forward_voltage(const vf_terms& vf, uint64_t current)
{
    uint64_t ma = current / UA_PER_MA;
    uint64_t p = vf.square * ma * ma + vf.linear * ma + vf.constant;
    return static_cast<uint16_t>(p / NV_PER_MV + vf.offset);
}

// The driver-current estimate at one battery state, for any LED current.
struct drive_terms {
    vf_terms vf;
    uint16_t load_voltage; // the battery voltage at the end of its allowed drop
    uint64_t eff_threshold;
    uint8_t eff_l;
    uint8_t eff_h;
};

drive_terms driver_model(int16_t t_batt, uint16_t v_batt, uint16_t vdrop_max, const struct flashledcalc_params* p)
{
    // Always the normal share, in every mode and at every temperature.
    int32_t drop = static_cast<int32_t>(vdrop_max) * p->ratio_vdrop_normal / PERCENT;
    return {vf_curve(t_batt, p->c_vf, p->c_vf_t, p->t_ref, p->vf_ref, p->vf_factory),
            static_cast<uint16_t>(v_batt - drop), p->drv_eff_threshold, p->eff_l, p->eff_h};
}

// LED power over driver efficiency (percent) and load voltage, in exactly
// this order: multiply by 100, divide by the load voltage, multiply by the
// forward voltage, divide by the efficiency.
uint64_t driver_current(const drive_terms& d, uint64_t current)
{
    uint8_t efficiency = current < d.eff_threshold ? d.eff_l : d.eff_h;
    uint64_t i_drv = div_or_zero(PERCENT * current, d.load_voltage);
    return div_or_zero(i_drv * forward_voltage(d.vf, current), efficiency);
}

void log_battery_read_failed(const char* fn, const char* quantity)
{
    GB_LOGE("%s %s: Cannot read battery information.[%s]", kFile, fn, quantity);
}

} // namespace

extern "C" {

uint16_t flashledcalc_rtotal(uint16_t r_batt, int16_t t_batt, const struct flashledcalc_params* params)
{
    if (t_batt < params->t_rtotal_threshold) {
        // Coefficients in uOhm (per degree, per degree squared).
        int64_t t = t_batt;
        int64_t sum = wrap_add(wrap_add(wrap_mul(wrap_mul(params->c_rtotal[0], t), t), wrap_mul(params->c_rtotal[1], t)),
                               params->c_rtotal[2]);
        return static_cast<uint16_t>(sum / UOHM_PER_MOHM);
    }
    return static_cast<uint16_t>(r_batt + params->rtotal_offset);
}

uint16_t flashledcalc_vdrop_max(uint16_t v_batt, uint16_t duration, const int64_t c_vdrop[3], uint16_t v_batt_min)
{
    int64_t margin = static_cast<int64_t>(v_batt) - v_batt_min;
    if (margin < 0)
        return 0;
    // Coefficients in pV per ms^2, nV per ms and uV.
    int64_t d = duration;
    int64_t a = wrap_mul(wrap_mul(c_vdrop[0], d) / PV_PER_NV, d) / NV_PER_MV;
    int64_t b = wrap_mul(c_vdrop[1], d) / NV_PER_MV;
    int64_t c = c_vdrop[2] / UV_PER_MV;
    int64_t sum = wrap_add(wrap_add(wrap_add(margin, a), b), c);
    if (sum < 0)
        return 0;
    return static_cast<uint16_t>(sum);
}

uint16_t flashledcalc_vf(int16_t t_batt, uint64_t current, const int64_t c_vf[3], int64_t c_vf_t, uint8_t t_ref,
                         uint16_t vf_ref, uint16_t vf_factory)
{
    return forward_voltage(vf_curve(t_batt, c_vf, c_vf_t, t_ref, vf_ref, vf_factory), current);
}

uint64_t flashledcalc_i_drv(int16_t t_batt, uint16_t v_batt, uint64_t current, uint16_t duration,
                            const struct flashledcalc_params* params)
{
    uint16_t vdrop_max = flashledcalc_vdrop_max(v_batt, duration, params->c_vdrop, params->v_batt_min);
    return driver_current(driver_model(t_batt, v_batt, vdrop_max, params), current);
}

uint64_t flashledcalc_if_led_max(int16_t t_batt, uint16_t v_batt, uint64_t i_batt, uint16_t r_batt,
                                 uint16_t duration, uint8_t mode, const struct flashledcalc_params* params)
{
    uint16_t rtotal = flashledcalc_rtotal(r_batt, t_batt, params);
    uint16_t vdrop_max = flashledcalc_vdrop_max(v_batt, duration, params->c_vdrop, params->v_batt_min);
    if (vdrop_max == 0)
        return 0;

    uint8_t share;
    uint64_t maximum;
    uint64_t battery_limit = 0;
    bool battery_check = true;
    if (mode == FLASHLEDCALC_MODE_TORCH) {
        share = params->ratio_vdrop_torch;
        maximum = params->max_if_torch_3a;
        battery_limit = params->i_batt_max_torch;
    } else if (t_batt < FLASHLEDCALC_HOT_BATTERY_C) {
        share = params->ratio_vdrop_normal;
        maximum = params->max_if_flash;
        battery_check = false;
    } else {
        share = params->ratio_vdrop_high;
        maximum = params->max_if_torch_3a;
        battery_limit = params->i_batt_max_high;
    }

    // The allowed drop, the forward-voltage curve and the load voltage are
    // the same for every candidate: worked out once, not per evaluation.
    const drive_terms model = driver_model(t_batt, v_batt, vdrop_max, params);

    // The most recent evaluation; the checks and the debug line use it.
    uint64_t i_drv = driver_current(model, maximum);

    if (battery_check) {
        // A battery already at or over its limit has no allowance left.
        uint64_t headroom = i_batt < battery_limit ? battery_limit - i_batt : 0;
        if (!(i_drv < headroom)) {
            maximum = halving_search(maximum, FLASHLEDCALC_CURRENT_TRIALS, [&](uint64_t candidate) {
                i_drv = driver_current(model, candidate);
                return i_drv < headroom;
            });
        }
    }

    uint16_t vdrop_est = vdrop_estimate(i_drv, rtotal);
    int32_t drop_limit = static_cast<int32_t>(vdrop_max) * share / PERCENT;
    uint64_t result = maximum;
    if (!(vdrop_est <= drop_limit)) {
        result = halving_search(maximum, FLASHLEDCALC_DROP_TRIALS, [&](uint64_t candidate) {
            i_drv = driver_current(model, candidate);
            vdrop_est = vdrop_estimate(i_drv, rtotal);
            return vdrop_est < drop_limit;
        });
    }

    GB_LOGD_GATED("%s %s: rtotal = %d, vdrop_max = %d, i_drv = %" PRIu64 ", vdrop_est = %d", kFile, __func__, rtotal,
                  vdrop_max, i_drv, vdrop_est);
    GB_LOGD_GATED("%s %s: if_led_max = %" PRIu64, kFile, __func__, result);
    return result;
}

uint64_t flashledcalc_status_effect(uint64_t current, uint8_t charging, uint8_t batt_type, uint8_t mode,
                                    const struct flashledcalc_params* params)
{
    if (mode == FLASHLEDCALC_MODE_FLASH_REDEYE)
        current = current * params->c_redeye / PERCENT;
    if (charging == 1)
        current = current * params->c_charging / PERCENT;
    if (batt_type == 1)
        current = current * params->c_alien / PERCENT;
    GB_LOGD_GATED("%s %s: if_led_max = %" PRIu64, kFile, __func__, current);
    return current;
}

int32_t flashledcalc_common_get_availablecurrent(uint16_t duration, uint8_t mode, uint64_t* current)
{
    const char* fn = __func__;

    // Zeroed, so that a store that is not valid hands out 0 as its fallback.
    struct flashledcalc_params params = {};
    int32_t loaded = flashledcalc_get_params(&params);
    *current = mode == FLASHLEDCALC_MODE_TORCH ? params.if_torch_vr : params.if_flash_critical;
    if (loaded == -1) {
        GB_LOGE("%s %s: File system access error occurred.", kFile, fn);
        return -1;
    }
    GB_LOGD_GATED("%s %s: File system access succeeded.", kFile, fn);

    int32_t fault = chip_get_errorsituation();
    if (fault == -1) {
        GB_LOGE("%s %s: Cannot read flag register", kFile, fn);
        return -1;
    }
    if (fault != 0) {
        GB_LOGD("%s %s: " FLASHLEDCALC_LOG_FALLBACK_FAULT ".", kFile, fn);
        return 0;
    }
    GB_LOGD_GATED("%s %s: No flag is set, namely, Okay.", kFile, fn);

    uint16_t v_batt = 0;
    uint64_t i_batt = 0;
    int16_t t_batt = 0;
    uint16_t r_batt = 0;
    uint8_t charging = 0;
    uint8_t batt_type = 0;
    if (flashledcalc_get_v_batt(&v_batt) == -1) {
        log_battery_read_failed(fn, "v_batt");
        return -1;
    }
    if (flashledcalc_get_i_batt(&i_batt) == -1) {
        log_battery_read_failed(fn, "i_batt");
        return -1;
    }
    if (flashledcalc_get_t_batt(&t_batt) == -1) {
        log_battery_read_failed(fn, "t_batt");
        return -1;
    }
    if (flashledcalc_get_r_batt(&r_batt, &params) == -1) {
        log_battery_read_failed(fn, "r_batt");
        return -1;
    }
    if (flashledcalc_get_charging(&charging) == -1) {
        log_battery_read_failed(fn, "charging status");
        return -1;
    }
    if (flashledcalc_get_batt_type(&batt_type) == -1) {
        log_battery_read_failed(fn, "battery type");
        return -1;
    }
    GB_LOGD_GATED("%s %s: duration = %d, charging status = %d, t_batt = %d, r_batt = %d, v_batt = %d, i_batt = %" PRIu64,
                  kFile, fn, duration, charging, t_batt, r_batt, v_batt, i_batt);

    uint64_t result = flashledcalc_if_led_max(t_batt, v_batt, i_batt, r_batt, duration, mode, &params);
    if (result == 0) {
        GB_LOGD("%s %s: " FLASHLEDCALC_LOG_FALLBACK_NONE ".", kFile, fn);
        return 0;
    }
    result = flashledcalc_status_effect(result, charging, batt_type, mode, &params);
    result = chip_calc_if_fitval(result, mode, &params);
    if (result > *current)
        *current = result;
    GB_LOGD_GATED("%s %s: " FLASHLEDCALC_LOG_CALC_SUCCESS, kFile, fn);
    return 0;
}

GB_EXPORT int32_t flashledcalc_flash_get_availablecurrent(uint16_t duration, uint8_t redeye, uint64_t* current)
{
    uint8_t mode = redeye != 0 ? FLASHLEDCALC_MODE_FLASH_REDEYE : FLASHLEDCALC_MODE_FLASH;
    int32_t result = flashledcalc_common_get_availablecurrent(duration, mode, current);
    GB_LOGD_GATED("%s %s: if_led_max = %" PRIu64, kFile, __func__, *current);
    return result;
}

GB_EXPORT int32_t flashledcalc_torch_get_availablecurrent(uint16_t duration, uint64_t* current)
{
    int32_t result = flashledcalc_common_get_availablecurrent(duration, FLASHLEDCALC_MODE_TORCH, current);
    GB_LOGD_GATED("%s %s: if_led_max = %" PRIu64, kFile, __func__, *current);
    return result;
}

} // extern "C"
