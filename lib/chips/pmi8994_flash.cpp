// The PMI8994 flash block, reached through its driver's sysfs attributes.
// Setting a current only remembers its register codes; turn-on, trigger and
// synchronisation write them out, then switch the output mode.
#include "chips/pmi8994_flash.h"

#include <atomic>
#include <cstddef>


namespace {

constexpr const char* kFile = glintbeacon::base_name(__FILE__);

// The remembered register codes, zero (25 mA) at load and kept for the life
// of the process. Atomic so that concurrent calls are free of data races;
// two requests running at once may still mix their codes.
std::atomic<int64_t> torch_reg_current1{0};
std::atomic<int64_t> torch_reg_current2{0};
// Torch and flash codes end up in the same two current attributes, so each mode keeps its own pair
// here and writes it again at every light-on. Without that, a torch after a flash would run on the
// flash codes.
std::atomic<int64_t> flash_reg_current1{0};
std::atomic<int64_t> flash_reg_current2{0};

// Relaxed order is enough because each code stands alone: no other data is published through these
// stores.
constexpr auto kRelaxed = std::memory_order_relaxed;

struct reg_write {
    const char* path;
    int64_t value;
};

// Writes in order; the first failing write ends the sequence and its result
// is returned. Earlier writes stay in place.
template <std::size_t N>
int32_t write_sequence(const reg_write (&writes)[N])
{
    // Array order is write order, so callers put the mode switch last. A failed current or strobe
    // write then ends the sequence with the output mode unchanged.
    for (const reg_write& w : writes) {
        int32_t result = sysfs_write_value(w.path, w.value);
        if (result != 0)
            return result;
    }
    return 0;
}

// Shared by every turn-off, stop and synchronisation-off call, so any of them ends whichever light
// is on. The remembered codes stay, and the next light-on uses the same current again.
int32_t output_off()
{
    return sysfs_write_value(CHIP_PATH_MODE, CHIP_MODE_OFF);
}

// Both flash starts come through here and differ only in the strobe source. Currents and strobe
// must be in place before the mode write, which is what starts flash operation.
int32_t flash_fire(int64_t strobe)
{
    const reg_write writes[] = {
        {CHIP_PATH_CURRENT1, flash_reg_current1.load(kRelaxed)},
        {CHIP_PATH_CURRENT2, flash_reg_current2.load(kRelaxed)},
        {CHIP_PATH_STROBE, strobe},
        {CHIP_PATH_MODE, CHIP_MODE_FLASH},
    };
    return write_sequence(writes);
}

} // namespace

extern "C" {

void chip_current_to_regs(int64_t current, int64_t* code1, int64_t* code2)
{
    // Code pair 0 and 0 already drives two steps of 12.5 mA, so two steps come off before the
    // split. 112500 uA is 9 steps, leaving 7: code2 gets 3 and code1 gets 4. The division drops
    // any part step, so 110000 uA becomes 100000. Zero, negative and one-step requests all give
    // codes 0 and 0, which is 25 mA and not off. There is no upper clamp here; callers apply their
    // ceiling first.
    int64_t steps = current / CHIP_CURRENT_STEP_UA;
    int64_t t = steps <= 1 ? 0 : steps - 2;
    *code2 = t / 2;
    *code1 = t - *code2;
}

int64_t chip_regs_to_current(int64_t code1, int64_t code2)
{
    return CHIP_CODES_CURRENT_UA(code1, code2);
}

uint16_t chip_duration_to_timer(uint16_t duration)
{
    // Code n runs n + 1 steps, hence the subtraction at the end. 25 ms counts as 3 steps and gives
    // code 2; 2000 ms is cut to 1280 and gives code 127. A duration of 0 has no code of its own
    // and shares code 0 with 10 ms.
    uint16_t d = duration > CHIP_TIMER_MAX_MS ? CHIP_TIMER_MAX_MS : duration;
    // Any part of a step counts as a whole step.
    uint16_t q = static_cast<uint16_t>(d / CHIP_TIMER_STEP_MS + (d % CHIP_TIMER_STEP_MS != 0 ? 1 : 0));
    return q != 0 ? static_cast<uint16_t>(q - 1) : 0;
}

// Inverse of chip_duration_to_timer for whole steps: code 2 gives 30 ms, code 127 gives 1280 ms.
uint16_t chip_timer_to_duration(uint16_t code)
{
    return static_cast<uint16_t>((code + 1) * CHIP_TIMER_STEP_MS);
}

// Nothing reaches the hardware here, so a torch that is already lit keeps its current until the
// next turn-on writes the new codes.
GB_EXPORT int32_t chip_torch_set_current(int64_t current)
{
    GB_LOGD_GATED("%s %s: current %" PRId64, kFile, __func__, current);
    if (current > CHIP_TORCH_MAX_UA)
        current = CHIP_TORCH_MAX_UA;
    int64_t code1;
    int64_t code2;
    chip_current_to_regs(current, &code1, &code2);
    torch_reg_current1.store(code1, kRelaxed);
    torch_reg_current2.store(code2, kRelaxed);
    return 0;
}

// Decodes the remembered codes and does not read the hardware. The caller sees the current after
// clamping and rounding: 110000 uA set reads back as 100000.
GB_EXPORT int32_t chip_torch_get_current(int64_t* current)
{
    *current = chip_regs_to_current(torch_reg_current1.load(kRelaxed), torch_reg_current2.load(kRelaxed));
    GB_LOGD_GATED("%s %s: current %" PRId64, kFile, __func__, *current);
    return 0;
}

// Same scheme as the torch setter, with the flash ceiling and the flash pair of codes. The next
// trigger or synchronisation start writes them.
GB_EXPORT int32_t chip_flash_set_current(int64_t current)
{
    GB_LOGD_GATED("%s %s: current %" PRId64, kFile, __func__, current);
    if (current > CHIP_FLASH_MAX_UA)
        current = CHIP_FLASH_MAX_UA;
    int64_t code1;
    int64_t code2;
    chip_current_to_regs(current, &code1, &code2);
    flash_reg_current1.store(code1, kRelaxed);
    flash_reg_current2.store(code2, kRelaxed);
    return 0;
}

GB_EXPORT int32_t chip_flash_get_current(int64_t* current)
{
    *current = chip_regs_to_current(flash_reg_current1.load(kRelaxed), flash_reg_current2.load(kRelaxed));
    GB_LOGD_GATED("%s %s: current %" PRId64, kFile, __func__, *current);
    return 0;
}

GB_EXPORT uint64_t chip_calc_if_fitval(uint64_t current, uint8_t mode, const struct flashledcalc_params* params)
{
    // A mode that is neither flash nor torch keeps limit 0, so its current is cut to 0 and the
    // function returns the 25 mA minimum.
    uint64_t limit = 0;
    if (mode == FLASHLEDCALC_MODE_FLASH || mode == FLASHLEDCALC_MODE_FLASH_REDEYE)
        limit = params->max_if_flash > CHIP_FLASH_MAX_UA ? CHIP_FLASH_MAX_UA : params->max_if_flash;
    else if (mode == FLASHLEDCALC_MODE_TORCH)
        limit = params->max_if_torch_3a > CHIP_TORCH_MAX_UA ? CHIP_TORCH_MAX_UA : params->max_if_torch_3a;
    // Clamping before the signed cast keeps the value at or below a chip ceiling, so the cast
    // cannot overflow.
    if (current > limit)
        current = limit;
    int64_t code1;
    int64_t code2;
    chip_current_to_regs(static_cast<int64_t>(current), &code1, &code2);
    // Encoding and decoding again gives the current the registers can really drive, rounded down
    // to a step but not below 25 mA.
    return static_cast<uint64_t>(chip_regs_to_current(code1, code2));
}

// Returns the raw fault flags, 0 when none is set, or -1 when they cannot be read. The
// available-current calculation treats these cases differently: -1 fails the request, other
// non-zero flags make it keep its fallback current.
GB_EXPORT int32_t chip_get_errorsituation(void)
{
    int64_t flags = 0;
    if (sysfs_read_value(CHIP_PATH_FAULT_STATUS, &flags) != 0)
        return -1;
    return static_cast<int32_t>(flags);
}

GB_EXPORT int32_t chip_device_get_errorsituation(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return chip_get_errorsituation();
}

GB_EXPORT int32_t chip_torch_turnon(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    const reg_write writes[] = {
        {CHIP_PATH_CURRENT1, torch_reg_current1.load(kRelaxed)},
        {CHIP_PATH_CURRENT2, torch_reg_current2.load(kRelaxed)},
        {CHIP_PATH_MODE, CHIP_MODE_TORCH},
    };
    return write_sequence(writes);
}

GB_EXPORT int32_t chip_torch_turnoff(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return output_off();
}

GB_EXPORT int32_t chip_flash_trigger(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return flash_fire(CHIP_STROBE_SOFTWARE);
}

GB_EXPORT int32_t chip_flash_stop(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return output_off();
}

GB_EXPORT int32_t chip_flash_enable_synchronization(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return flash_fire(CHIP_STROBE_SENSOR);
}

GB_EXPORT int32_t chip_flash_disable_synchronization(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return output_off();
}

// Written to the timer at once, unlike the currents, so it has to be called before the flash it is
// meant for.
GB_EXPORT int32_t chip_flash_set_duration(uint16_t duration)
{
    GB_LOGD_GATED("%s %s: duration %d", kFile, __func__, duration);
    return sysfs_write_value(CHIP_PATH_FLASH_TIMER, chip_duration_to_timer(duration));
}

GB_EXPORT int32_t chip_flash_get_duration(uint16_t* duration)
{
    // Stays 0 when the timer cannot be opened or read, so the out-value then
    // holds 10 ms, the decoding of code 0; the result -1 says to ignore it.
    int64_t code = 0;
    int32_t result = sysfs_read_value(CHIP_PATH_FLASH_TIMER, &code);
    *duration = chip_timer_to_duration(static_cast<uint16_t>(code));
    GB_LOGD_GATED("%s %s: duration %d", kFile, __func__, *duration);
    return result;
}

GB_EXPORT int32_t chip_vr_torch_turnon(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    uint64_t level = 0;
    // Without a valid calibration the torch lights at its previous current.
    if (flashledcalc_get_torch_level(&level) == 0) {
        // A level beyond the signed range is still a level above the ceiling.
        int64_t requested = level > INT64_MAX ? INT64_MAX : static_cast<int64_t>(level);
        // This replaces the remembered torch codes, so a later plain torch turn-on also uses this
        // level until another current is set.
        chip_torch_set_current(requested);
    }
    return chip_torch_turnon();
}

GB_EXPORT int32_t chip_vr_torch_turnoff(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return output_off();
}

// The result is that of the linked indicator back end; the one in not_applicable_tally.cpp returns
// -1 for on and off alike.
GB_EXPORT int32_t chip_indicator_turnon(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return glintbeacon_indicator_enable(1);
}

GB_EXPORT int32_t chip_indicator_turnoff(void)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return glintbeacon_indicator_enable(0);
}

GB_EXPORT int32_t chip_torch_get_availablecurrent(uint16_t duration, uint64_t* current)
{
    GB_LOGD_GATED("%s %s: ", kFile, __func__);
    return flashledcalc_torch_get_availablecurrent(duration, current);
}

GB_EXPORT int32_t chip_torch_get_availablecurrent_time(uint16_t duration, uint64_t* current, uint16_t* duration_out)
{
    *duration_out = duration > CHIP_TORCH_MAX_MS ? CHIP_TORCH_MAX_MS : duration;
    GB_LOGD_GATED("%s %s: " CHIP_LOG_TORCH_DURATION " %d [ms] (from %d [ms])\n", kFile, __func__, *duration_out,
                  duration);
    return chip_torch_get_availablecurrent(*duration_out, current);
}

GB_EXPORT int32_t chip_flash_get_availablecurrent(uint16_t duration, int32_t redeye, uint64_t* current)
{
    int32_t result = flashledcalc_flash_get_availablecurrent(duration, static_cast<uint8_t>(redeye), current);
    // A failed calculation returns before the long-flash cap, leaving in *current the fallback it
    // stored.
    if (result != 0)
        return result;
    // The cap also applies to a fallback current returned with result 0. It is a whole register
    // step, so the capped value can be set without further rounding.
    if (duration >= CHIP_LONG_FLASH_MS && *current > CHIP_LONG_FLASH_MAX_UA) {
        GB_LOGD_GATED("%s %s:" CHIP_LOG_LONG_FLASH "(%" PRIu64 "uA)\n", kFile, __func__,
                      CHIP_LONG_FLASH_MAX_UA);
        *current = CHIP_LONG_FLASH_MAX_UA;
    }
    GB_LOGD_GATED("%s %s: duration %d redeye %d current %" PRIu64, kFile, __func__, duration, redeye, *current);
    return 0;
}

GB_EXPORT int32_t chip_flash_get_availablecurrent_time(uint16_t duration, int32_t redeye, uint64_t* current,
                                                       uint16_t* duration_out)
{
    // The duration the flash timer will really run.
    *duration_out = chip_timer_to_duration(chip_duration_to_timer(duration));
    GB_LOGD_GATED("%s %s: " CHIP_LOG_FLASH_DURATION " %d [ms] (from %d [ms])\n", kFile, __func__, *duration_out,
                  duration);
    // The calculation gets the rounded duration: a request for 25 ms is worked out, and reported,
    // as 30 ms.
    return chip_flash_get_availablecurrent(*duration_out, redeye, current);
}

} // extern "C"
