// The battery model beside a phone: the --battery option, the model's state
// of charge and temperature read back from a phone's battery files, and one
// light of the library's current simulated from that state.
#ifndef GLINTBEACON_TOOL_BATTERY_PHONE_H
#define GLINTBEACON_TOOL_BATTERY_PHONE_H

#include <cstdint>
#include <string>
#include <vector>

#include "model/battery_model.h"

// The --battery value that names the built-in model rather than a file
// (a file of that name is reached as ./default).
constexpr const char BATTERY_OPTION_DEFAULT[] = "default";

// Loads the model an option names; "" and the model, or the reason (every
// problem of the file, one per line). A file that loads may still hold
// values that read as a slip of the unit or run against their key's
// physics: those are appended to *warnings as "file:line: reason".
std::string battery_option_load(const std::string& option, battery_model* model,
                                std::vector<std::string>* warnings);

// The span of temperatures every temperature table of the model covers
// ([r0], [r1], [r2] when there is one, and [led_vf]'s columns).
void battery_temp_span(const battery_model& model, double* lo, double* hi);

// What a result's held tables (battery_held_bits) mean for people: the
// tables and, for a temperature beyond them, which end's figures stood in
// for it. "" when none was held.
std::string battery_held_note(const battery_model& model, unsigned held, double temp_c);

// The state of charge whose open-circuit voltage is ocv_mv: the OCV table
// inverted, linearly between its points. Where the table is flat the lowest
// such charge is taken. Outside the table it is held at 0 or 100 % and
// *outside is set.
double battery_soc_at_ocv(const battery_model& model, double ocv_mv, bool* outside);

// The battery as a phone's files show it, and the model's state behind it.
struct phone_battery_state {
    std::string error;        // not empty: a file could not be read, and which
    int64_t voltage_uv = 0;   // voltage_now: the terminal voltage
    int64_t current_ua = 0;   // current_now: negative out of the battery
    int64_t temp_tenths = 0;  // temp
    std::string status;       // the status file's first line ("" when it cannot be read)
    // Not empty: the current's sign contradicts the status (discharging with
    // current flowing in, charging with it flowing out), and the convention
    // the tool applies all the same.
    std::string sign_conflict;
    double temp_c = 0;
    // The open-circuit voltage behind the terminal: voltage_now plus the
    // present current (out of the battery) through R0 + R1 + R2 at that
    // temperature, both RC branches taken as settled.
    double ocv_mv = 0;
    double soc_percent = 0;
    bool soc_outside = false; // the OCV lies beyond the table: the charge is held at its end
};

// Reads voltage_now, current_now and temp of the phone at root ("" for the
// device's own files) and finds the model's state of charge.
phone_battery_state battery_state_of_phone(const battery_model& model, const std::string& root);

// One light simulated on the model from a phone's battery state, with the
// model's own phone load, and the safe current of the same light.
struct battery_light {
    phone_battery_state state;
    uint64_t current_ua = 0;
    double duration_ms = 0;
    bool traced = false; // the pulse holds a trace at fixed steps
    battery_pulse_result pulse;
    battery_safe_result safe;
};

// Simulates a light of current_ua for duration_ms from the state, with a
// trace of trace_rows steps when trace_rows > 0. "" on success, else why
// nothing could be simulated.
std::string battery_light_simulate(const battery_model& model, const phone_battery_state& state, uint64_t current_ua,
                                   double duration_ms, int trace_rows, battery_light* light);

// Why a safe-current search found no bound (power_falls): where the
// driver's input power falls as the LED current rises.
std::string battery_safe_unknown_text(const battery_safe_result& safe);

// A number of mV, mA or percent for people and for JSON: rounded to 0.1.
double battery_round(double x);

#endif
