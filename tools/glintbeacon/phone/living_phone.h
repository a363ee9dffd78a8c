// The living phone: the flash block's chip model and the battery behind the
// driver and power-supply files, carried through time. It owns no clock and
// touches no file: whoever serves the files (the mounted filesystem, or a
// scenario in virtual time) tells it the time of each write and read.
//
// Between two of its events (a write, a flash's end, the supply crossing a
// threshold) the LEDs' load is constant, so advancing the phone lazily, when
// it is next looked at, gives the same state as following it step by step:
// the time of each event and the history of the load decide everything.
#ifndef GLINTBEACON_TOOL_LIVING_PHONE_H
#define GLINTBEACON_TOOL_LIVING_PHONE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "phone/chip_model.h"

// The files the living phone gives a meaning to.
enum class living_attr {
    none,
    current1,
    current2,
    mode,
    flash_timer,
    strobe,
    fault_status,
    voltage_now,
    current_now,
    temp,
    status,
    technology,
};

// The attribute a path names: the path relative to the phone's root, in its
// plain form ("sys/class/misc/pmi8994-flash/device/mode"). none for others.
living_attr living_attr_find(const std::string& relative);
// Its device path as the library spells it (the double slash included).
const char* living_attr_device_path(living_attr attr);
// fault_status and the battery's files can only be read.
bool living_attr_read_only(living_attr attr);
// The attribute a device path names, in any spelling ("//" or "/").
living_attr living_attr_of_device_path(const std::string& device_path);

// --- Time ---------------------------------------------------------------------

// The phone's clock, in microseconds since the phone started: the wall
// clock's (monotonic) time for a mounted phone, or virtual time that moves
// only when its owner moves it, so that a replay is the same on every run.
struct phone_clock {
    bool is_virtual = true;
    int64_t origin_ns = 0; // the monotonic clock at the start (wall clock)
    int64_t at_us = 0;     // virtual time
};
phone_clock phone_clock_wall();
phone_clock phone_clock_virtual(int64_t start_us = 0);
int64_t phone_clock_now_us(const phone_clock& clock);
// Moves a virtual clock on to t_us (never back); a wall clock is left alone.
void phone_clock_set(phone_clock& clock, int64_t t_us);

// --- The battery behind the files ---------------------------------------------

// What the power-supply class publishes, in its files' units.
struct living_battery_reading {
    int64_t voltage_uv = 0;  // terminal voltage under the present load
    int64_t current_ua = 0;  // negative while the battery discharges
    int64_t temp_tenths = 0; // tenths of a degree C
};

// How far the battery went in one advance, and why it stopped short.
struct living_battery_step {
    int64_t went_us = 0;   // from the advance's start
    bool watched = false;  // the terminal voltage fell below the watched voltage at went_us
    bool off = false;      // the phone shut down at went_us (its battery ran empty or fell below the cutoff)
    // Over the time gone, while the phone was on:
    double v_min_mv = 0;   // the lowest terminal voltage (at the start or a step's end); 0: none
    int64_t v_min_us = -1; // when, from the advance's start
    double energy_mwh = 0; // delivered at the terminal (negative: taken in from a charger)
    double charge_mah = 0; // drawn out of the cell (negative: charged)
};

// What stands around the battery besides the LEDs: the phone's own load,
// a charger and the air, each constant until changed.
struct living_conditions {
    double phone_ma = 0;   // the phone's own load, a constant current (a camera preview, the display)
    double charger_ma = 0; // a charger's current limit into the phone; 0: none plugged in
    double ambient_c = 25; // the air around the phone
};

// The battery in the model's own units, for a trace.
struct living_battery_gauge {
    double voltage_mv = 0;  // terminal voltage under the present load
    double current_ma = 0;  // out of the cell; negative while it charges
    double soc_percent = 0;
    double temp_c = 0;      // the cell's
    bool off = false;
};

// The battery as the living phone drives it, whatever model stands behind
// it. The LED current given is what the chip draws from the state's moment
// on; the battery changes its load when it differs from the last.
struct living_battery {
    // Moves the battery on by dt_us. With watch_mv above 0 it stops at the
    // first moment its terminal voltage is below watch_mv (at once, when it
    // is below already); it stops too when the phone shuts down.
    std::function<living_battery_step(int64_t dt_us, int64_t led_ua, double watch_mv)> advance;
    // The files' values at the state's moment.
    std::function<living_battery_reading(int64_t led_ua)> read;
    // The same in the model's units.
    std::function<living_battery_gauge(int64_t led_ua)> gauge;
    // The phone's load, the charger and the air as they stand, and changed
    // at the state's moment (the branches, the charge and the temperature
    // carry over); false when the new load takes the terminal below the
    // cutoff at once: the phone shuts down there.
    std::function<living_conditions()> conditions;
    std::function<bool(const living_conditions&)> set_conditions;
    // Once the phone has shut down: the battery at that moment under the
    // load that took it there, its last reading while on (voltage 0 when
    // no terminal voltage could supply the load).
    std::function<living_battery_gauge()> at_shutdown;
    std::string name; // the model's, for people
};

// What the battery went through since the phone started, for a summary.
struct living_meter {
    double v_min_mv = 0;    // the lowest terminal voltage while on; 0 until one is measured
    int64_t v_min_us = -1;  // when
    double energy_mwh = 0;  // delivered at the terminal
    double charge_mah = 0;  // drawn out of the cell
};

// --- The phone ----------------------------------------------------------------

// A copy shares its battery's state with the original: make each phone anew.
struct living_phone {
    chip_model chip;
    // None: the battery's files are served as the backing folder holds them,
    // and the chip sees no supply dip.
    std::optional<living_battery> battery;
    int64_t now_us = 0;
    bool off = false;      // shut down: the terminal voltage fell below the cutoff
    int64_t off_us = -1;   // when
    // Called at each event the phone makes on its own, for a trace or a log.
    std::function<void(int64_t t_us, const std::string& what)> on_event;
    // Called whenever the LEDs' current changes (a light on, its timer's
    // end, a cut, off), with the new current.
    std::function<void(int64_t t_us, int64_t led_ua)> on_led;
    int64_t led_told_ua = 0; // the current on_led last told
    living_meter meter;
};

// Moves the phone on to t_us (an earlier time changes nothing).
void living_advance(living_phone& phone, int64_t t_us);

// The phone's own load, the charger or the air changed at t_us: the phone
// is moved on to t_us first. A load that takes the terminal below the
// cutoff at once shuts the phone down there. Nothing without a battery.
void living_set_conditions(living_phone& phone, const living_conditions& conditions, int64_t t_us);

// A strobe pulse of the camera sensor at t_us lasting length_us: an armed
// flash lights for it, never beyond its timer.
void living_strobe(living_phone& phone, int64_t t_us, int64_t length_us);

// Whether bytes would be taken by the attribute: 0, EINVAL (not a register
// value), EACCES (read-only) or ENODEV (the phone is off).
int living_check(const living_phone& phone, living_attr attr, const char* bytes, std::size_t n);
// A write at t_us that living_check accepted.
void living_store(living_phone& phone, living_attr attr, const char* bytes, std::size_t n, int64_t t_us);

// What a read of the attribute shows at t_us, given the bytes its file holds
// in the backing folder: the computed value, or the file's own bytes when
// the phone computes nothing for it. A read of fault_status clears the
// latched flags it shows. error is ENODEV when the phone is off.
struct living_shown {
    int error = 0;
    std::string bytes;
};
living_shown living_show(living_phone& phone, living_attr attr, const std::string& file_bytes, int64_t t_us);

// The LEDs' current and the battery's terminal voltage at the phone's time.
int64_t living_led_ua(const living_phone& phone);

#endif
