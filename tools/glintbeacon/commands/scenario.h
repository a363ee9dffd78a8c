// A scenario: a capture sequence written as the shell's command lines and a
// few words of its own (wait, load, charger, ambient, strobe), read and
// checked whole before anything runs, then replayed on a living phone (the
// chip model and the battery over time) in virtual time, with the phone's
// own library in this process bound to it.
//
// Time moves only where the scenario moves it: a wait, a strobe, and a
// shot's exposure, which lasts the flash's time between its trigger and its
// stop. Every library call runs at the clock's time with the clock standing
// still, so every answer is the one the library gives on the phone's state
// at that moment, and a replay gives the same answers on every run.
#ifndef GLINTBEACON_TOOL_SCENARIO_H
#define GLINTBEACON_TOOL_SCENARIO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "living/battery.h"
#include "model/battery_model.h"
#include "phone/living_phone.h"

constexpr std::size_t SCENARIO_FILE_MAX = std::size_t{1} << 20;
constexpr std::size_t SCENARIO_ERRORS_MAX = 20;
// The longest a scenario may run: a week of virtual time.
constexpr int64_t SCENARIO_LENGTH_MAX_US = int64_t{7} * 24 * 3600 * 1000000;
// The phone's load and a charger's limit, mA, and the air's temperature, C.
constexpr double SCENARIO_CURRENT_MAX_MA = 100000;
// The air a scenario's ambient gives is the one a run may start in.
constexpr double SCENARIO_AMBIENT_MIN_C = LIVING_START_TEMP_MIN_C;
constexpr double SCENARIO_AMBIENT_MAX_C = LIVING_START_TEMP_MAX_C;

// The scratch phone's folder as the run's reports name it: it changes from
// run to run, the reports do not.
constexpr const char SCENARIO_PHONE_NAME[] = "<scenario phone>";

// A number of milliseconds to the microsecond ("1500", "0.25"), at most
// max_us: false and why when it is not one.
bool scenario_parse_ms(const std::string& text, int64_t max_us, int64_t* us, std::string* why);

enum class scenario_word {
    command, // one of the phone's commands, as a shell runs it
    wait,    // time passes
    load,    // the phone's own load from now on
    charger, // a charger plugged in (value: its limit, mA) or out (0)
    ambient, // the air's temperature from now on
    strobe,  // the sensor exposes with its strobe signal: an armed flash lights, and the time passes
    end,     // exit or quit: the scenario ends here
};

struct scenario_step {
    long line = 0;
    std::string text;       // the line as written, without its outer blanks
    scenario_word word = scenario_word::command;
    int64_t us = 0;         // wait, strobe: how long
    double value = 0;       // load, charger: mA; ambient: C
    bool camera = false;    // `load camera`: the battery model's own load while the camera runs
    parsed_command command; // a command's
};

struct scenario {
    std::string file;
    std::vector<scenario_step> steps;
    // The virtual time the steps take at most: the waits, the strobes and
    // the shots' flashes (their duration asked, as the flash timer makes it).
    int64_t planned_us = 0;
};

// Reads a scenario's text and checks every line, as parse makes each
// command's; nothing runs. false and the problems ("FILE:LINE: reason", at
// most SCENARIO_ERRORS_MAX) when any line is wrong.
bool scenario_read_text(const std::string& text, const std::string& file, const command_parser& parse,
                        scenario* out, std::vector<std::string>* errors);

// --- The run -----------------------------------------------------------------

struct scenario_setup {
    std::string root;         // the scratch phone the library in this process is rooted at
    battery_model model;
    living_battery_start start;
    int64_t step_us = 1000;   // the trace's step
    bool verbose = false;     // the commands' text shows every log line
};

// The battery at one moment of the trace.
struct scenario_sample {
    int64_t t_us = 0;
    double voltage_mv = 0;
    double battery_ma = 0;   // out of the cell; negative while it charges
    int64_t led_ua = 0;
    double soc_percent = 0;
    double temp_c = 0;
    uint32_t fault = 0;      // the flash block's latched flags
};

// Something the phone did on its own or at a write: a light on or off, the
// shutdown.
struct scenario_event {
    int64_t t_us = 0;
    std::string event;  // light_on, light_off, shutdown
    int64_t led_ua = 0; // light_on: the LEDs' current
    std::string light;  // light_on: flash, torch
    std::string cause;  // light_off: timer, switched_off, under_voltage, shutdown
};

// A step that ran: when, and a command's report (its JSON object and its
// text for people, the error included).
struct scenario_ran {
    std::size_t step = 0;
    int64_t start_us = 0;
    int64_t end_us = 0;
    std::size_t events_end = 0; // the events up to the step's end: those before this index
    json report;
    std::string text;
};

struct scenario_outcome {
    std::string error; // not empty: the run could not start, and why
    std::vector<log_line> load_log;
    std::vector<scenario_ran> ran;
    std::vector<scenario_event> events;
    std::vector<std::pair<int64_t, int64_t>> leds; // the LEDs' current from each moment on
    std::vector<scenario_sample> trace;
    living_meter meter;
    int64_t end_us = 0;
    bool off = false;
    int64_t off_us = -1;
    uint64_t lights = 0;
    uint64_t cuts = 0;
    living_battery_gauge first; // the battery at the start
    living_battery_gauge last;  // at the end (as the phone shut down, when it did)
};

// Runs the scenario on the library loaded in this process, rooted at
// setup.root, bound to a living phone in virtual time.
scenario_outcome scenario_run(const library& lib, const scenario& sc, const scenario_setup& setup);

// An outcome as a child passes it back, and as the parent takes it.
json scenario_outcome_json(const scenario_outcome& o);
scenario_outcome scenario_outcome_of(const json& j);

#endif
