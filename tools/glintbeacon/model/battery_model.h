// The battery and flash-pulse model: a lithium-ion cell (open-circuit voltage
// by state of charge, ohmic resistance R0 and two RC branches, a fast one
// R1/tau and a slow one R2/tau2 (R2 = 0: one branch), a lumped heat
// capacity and thermal resistance to the air, ageing as scale factors)
// feeding the phone's own load, the flash load (the LED's forward voltage
// and the driver's efficiency) and taking a charger's current, simulated
// over one light or carried through time. Tools only: floating point
// throughout.
//
// Units are in the names: voltages in mV, battery currents in mA, the LED
// current in uA (as the library gives it), resistances in mOhm, powers in mW,
// times in ms, temperatures in degrees C, state of charge in percent of the
// full charge, capacity in mAh.
//
// A table is a list of points with strictly increasing abscissae, at least
// two. Between points it is interpolated linearly; outside, it holds its end
// values (it is not extrapolated), and results say which tables held an end
// (battery_held).
#ifndef GLINTBEACON_TOOL_BATTERY_MODEL_H
#define GLINTBEACON_TOOL_BATTERY_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// --- The model ---------------------------------------------------------------

struct battery_ocv_point {
    double soc_percent;
    double ocv_mv;
};

struct battery_resistance_point {
    double temp_c;
    double r_mohm;
};

struct battery_efficiency_point {
    double led_ma;
    double efficiency_percent; // LED power out over battery power in, times 100
};

// The LED's forward voltage by LED current (rows) and temperature (columns):
// vf_mv[row][column] belongs to led_ma[row] and temps_c[column]. Interpolated
// bilinearly, held at the edges.
struct battery_vf_table {
    std::vector<double> temps_c;
    std::vector<double> led_ma;
    std::vector<std::vector<double>> vf_mv;
};

struct battery_model {
    std::string name;
    double capacity_mah = 0;    // full charge of a new cell; the charge drawn lowers the state of charge
    double cutoff_mv = 0;       // terminal voltage below which the phone resets (shuts down)
    double system_load_ma = 0;  // the phone's own load while the camera runs (constant current)
    double tau_ms = 0;          // time constant of the first RC branch, at every temperature
    double tau2_ms = 0;         // time constant of the second RC branch, at every temperature
    // Figures a model built in code rarely sets start at the default's.
    double charge_mv = 4400;    // the terminal voltage a charger holds the cell at when full (constant voltage)
    double heat_capacity_j_per_k = 45;     // of the cell
    double thermal_resistance_k_per_w = 8; // from the cell through the phone to the air around it
    // Ageing, as scale factors of a new cell's figures (1: new):
    double resistance_scale = 1; // R0, R1 and R2 times this
    double capacity_scale = 1;   // the capacity times this
    std::vector<battery_ocv_point> ocv;        // open-circuit voltage by state of charge
    std::vector<battery_resistance_point> r0;  // ohmic resistance, cell to the phone's supply node
    std::vector<battery_resistance_point> r1;  // resistance of the first RC branch (polarisation)
    std::vector<battery_resistance_point> r2;  // of the second branch; empty: there is none (R2 = 0)
    battery_vf_table led_vf;                   // the LED's forward voltage
    std::vector<battery_efficiency_point> driver_efficiency; // the LED driver's efficiency
};

// A typical single-cell 3.85 V nominal, 3000 mAh phone battery with a white
// flash LED on an inductive driver. docs/battery-model.md gives every figure
// with its basis.
battery_model battery_default_model();

// --- Errors --------------------------------------------------------------------

// One problem with a model or a battery file. line is 1-based; 0 means the
// whole file (or a model built in code, when file is empty too).
struct battery_error {
    std::string file;
    int line = 0;
    std::string reason;
};

// "file:line: reason", "file: reason" for line 0, "reason" with no file.
std::string battery_error_text(const battery_error& e);

// Everything that makes a model unusable: a value out of its range, a table
// with fewer than two points, not strictly increasing, or (the OCV) falling
// as the charge rises, a forward-voltage row of the wrong length. Empty when
// the model can be simulated. battery_simulate checks this itself.
std::vector<battery_error> battery_check(const battery_model& model);

// --- The tables, evaluated -----------------------------------------------------

double battery_ocv_mv(const battery_model& model, double soc_percent);
// The resistances: the table's value times the ageing's resistance_scale.
double battery_r0_mohm(const battery_model& model, double temp_c);
double battery_r1_mohm(const battery_model& model, double temp_c);
double battery_r2_mohm(const battery_model& model, double temp_c); // 0 when the model has no [r2]
// The aged cell's full charge: capacity_mah * capacity_scale.
double battery_capacity_mah(const battery_model& model);
double battery_led_vf_mv(const battery_model& model, double led_ma, double temp_c);
double battery_driver_efficiency_percent(const battery_model& model, double led_ma);
// Power the driver draws from the battery for this LED current:
// I_led * Vf(I_led, T) / efficiency(I_led). 0 for no current.
double battery_led_input_mw(const battery_model& model, uint64_t led_current_ua, double temp_c);

// --- Which tables held an end ---------------------------------------------------

// A table asked beyond its points holds its end value. Results carry the
// tables that did so, as these bits.
enum battery_held_bits : unsigned {
    BATTERY_HELD_OCV = 1u << 0,         // the state of charge beyond [ocv]
    BATTERY_HELD_R0 = 1u << 1,          // the temperature beyond [r0]
    BATTERY_HELD_R1 = 1u << 2,          // beyond [r1]
    BATTERY_HELD_R2 = 1u << 3,          // beyond [r2]
    BATTERY_HELD_VF_TEMP = 1u << 4,     // beyond the temperatures of [led_vf]
    BATTERY_HELD_VF_CURRENT = 1u << 5,  // the LED current beyond the rows of [led_vf]
    BATTERY_HELD_EFFICIENCY = 1u << 6,  // the LED current beyond [driver_efficiency]
    BATTERY_HELD_TEMPERATURE = BATTERY_HELD_R0 | BATTERY_HELD_R1 | BATTERY_HELD_R2 | BATTERY_HELD_VF_TEMP,
};

// The tables that hold an end at this state of charge, temperature and LED
// current (0 uA: no LED).
unsigned battery_held(const battery_model& model, double soc_percent, double temp_c, uint64_t led_current_ua);
// The held tables' sections and what was beyond them, e.g.
// "[r0], [r1] (temperature); [led_vf] (LED current)"; "" for none.
std::string battery_held_text(unsigned held);

// --- The battery at rest, as a phone publishes it -----------------------------

struct battery_rest_state {
    bool usable = false;       // false: the phone's own load alone pulls the terminal to 0 V or below
    double ocv_mv = 0;
    double r0_mohm = 0;
    double r1_mohm = 0;
    double r2_mohm = 0;
    double terminal_mv = 0;    // OCV - I_sys * (R0 + R1 + R2): both branches settled under the phone's load
    unsigned held = 0;         // the tables that held an end (battery_held_bits)
    // The power-supply class's files:
    long long voltage_now_uv = 0;  // terminal voltage, uV
    long long current_now_ua = 0;  // -I_sys in uA: negative is current out of the battery
    long long temp_tenths = 0;     // tenths of a degree C
};

battery_rest_state battery_rest(const battery_model& model, double soc_percent, double temp_c);

// --- One light, simulated ------------------------------------------------------

enum class battery_load_kind {
    led,              // the LED at led_current_ua through the driver: constant power
    constant_current, // load_current_ma drawn straight from the battery (an electronic load)
    constant_power,   // load_power_mw drawn from the battery
};

struct battery_pulse {
    double soc_percent = 50;
    double temp_c = 25;      // of the cell and of the LED
    double duration_ms = 100;
    battery_load_kind load = battery_load_kind::led;
    uint64_t led_current_ua = 0;  // led
    double load_current_ma = 0;   // constant_current
    double load_power_mw = 0;     // constant_power
};

// Limits of a pulse.
constexpr double BATTERY_DURATION_MAX_MS = 65535;    // the longest light the library sizes
constexpr uint64_t BATTERY_LED_MAX_UA = 10000000;
constexpr double BATTERY_LOAD_CURRENT_MAX_MA = 100000;
constexpr double BATTERY_LOAD_POWER_MAX_MW = 1000000;
constexpr double BATTERY_TEMP_MIN_C = -100;
constexpr double BATTERY_TEMP_MAX_C = 150;
constexpr std::size_t BATTERY_STEPS_MAX = 4000000;
constexpr std::size_t BATTERY_TRACE_MAX_POINTS = 100000;

// The steps. Each step advances the RC branches by their exact exponential
// update for a current linear over the step (a predictor at the step's start
// current, then the corrected end current), the charge by the charge drawn
// and the cell's temperature by its own exponential update. By default the
// step is error-controlled: each step is taken once whole and once as two
// halves, and kept (the halves) when the two terminal voltages differ by at
// most 3 * BATTERY_TOLERANCE_MV (the halves' error is a third of the
// difference); the next step grows or shrinks with the error, between
// BATTERY_STEP_MIN_MS and BATTERY_STEP_MAX_MS. The first step after the load
// changes is BATTERY_FIRST_STEP_PER_TAU of the shortest time constant.
constexpr double BATTERY_TOLERANCE_MV = 0.0001;
constexpr double BATTERY_TOLERANCE_C = 0.0001; // the same for the cell's temperature
constexpr double BATTERY_STEP_MIN_MS = 1e-4;
constexpr double BATTERY_STEP_MAX_MS = 60000;
constexpr double BATTERY_FIRST_STEP_PER_TAU = 1e-3;

struct battery_sim_options {
    double step_ms = 0;       // 0: error-controlled steps; otherwise fixed steps of at most this, ending on the end
    double trace_step_ms = 0; // >0: a trace at 0, trace_step_ms, 2 * trace_step_ms, ... and the end
    double tolerance_mv = BATTERY_TOLERANCE_MV; // of each error-controlled step
};

struct battery_trace_point {
    double t_ms;
    double v_term_mv;
    double i_batt_ma;
};

struct battery_pulse_result {
    std::string error;          // not empty: nothing was simulated, and this says why
    std::size_t steps = 0;      // the steps taken
    // The state and the load:
    double ocv_mv = 0;          // at the start of the pulse
    double r0_mohm = 0;
    double r1_mohm = 0;
    double r2_mohm = 0;
    double rest_mv = 0;         // terminal voltage just before the light, as battery_rest gives it
    double led_vf_mv = 0;       // led load only
    double driver_efficiency_percent = 0; // led load only
    double load_power_mw = 0;   // led and constant_power loads: the constant power drawn
    unsigned held = 0;          // the tables that held an end (battery_held_bits)
    // What happened, from the light's start (t = 0, the load just on) to its end:
    double v_min_mv = 0;        // lowest terminal voltage at a step; 0 when the supply collapsed
    double t_min_ms = 0;        // when it occurred (the collapse time when it collapsed)
    double peak_battery_ma = 0; // highest battery current solved for (I_sys included)
    bool collapsed = false;     // at some moment no terminal voltage could supply the load
    double collapse_ms = -1;    // the first moment without a solution (to a step); -1 when none
    double first_below_cutoff_ms = -1; // when the terminal first fell below the cutoff (or collapsed); -1 when never
    double margin_mv = 0;       // v_min_mv - cutoff_mv
    bool browns_out = false;    // collapsed, or v_min_mv below the cutoff
    // At fixed steps when asked for, from the simulation's own update at
    // each moment; it ends at the last moment solved when it collapsed.
    std::vector<battery_trace_point> trace;
};

// Simulates the pulse from the battery at rest under the phone's own load
// (the RC branches settled at I_sys * R1 and I_sys * R2), the cell held at
// the pulse's temperature. A model that battery_check refuses, or a pulse
// outside its limits (non-finite values, state of charge outside 0-100, a
// negative or too long duration), gives a result with error set.
battery_pulse_result battery_simulate(const battery_model& model, const battery_pulse& pulse,
                                      const battery_sim_options& options = {});

// --- The safe current ----------------------------------------------------------

constexpr uint64_t BATTERY_SAFE_MAX_UA = 2000000;
constexpr uint64_t BATTERY_SAFE_RESOLUTION_UA = 1000;

struct battery_safe_result {
    std::string error;           // not empty: the pulses could not be simulated, and why
    uint64_t led_current_ua = 0; // the largest multiple of the resolution found safe
    bool none = false;           // even no LED current keeps the battery at or above the cutoff
    bool at_limit = false;       // BATTERY_SAFE_MAX_UA itself is safe: the real limit is higher
    // The search's assumption broken: the driver's input power falls as the
    // LED current rises, from power_from_mw at power_from_ua to power_to_mw
    // one resolution step higher (the first such step). No bound is found
    // then: led_current_ua is 0 and nothing is simulated.
    bool power_falls = false;
    uint64_t power_from_ua = 0;
    double power_from_mw = 0;
    double power_to_mw = 0;
    int simulations = 0;
    battery_pulse_result pulse;  // the simulation at led_current_ua
};

// The largest LED current, from 0 to BATTERY_SAFE_MAX_UA in steps of
// BATTERY_SAFE_RESOLUTION_UA, whose light of this duration keeps the
// terminal voltage at or above the cutoff without collapsing: a bisection on
// battery_simulate. It takes V_min to fall as the LED current rises, which
// holds while the driver's input power rises with the LED current; that is
// checked at every step of the resolution first, and a model whose power
// falls somewhere (a driver efficiency rising faster than the current, say)
// gets power_falls instead of a bound.
battery_safe_result battery_safe_current(const battery_model& model, double soc_percent, double temp_c,
                                         double duration_ms);

// --- The battery over time ---------------------------------------------------
//
// The same cell carried through time under a load that changes in steps: the
// RC branches carried across lights, the charge counted out of the cell, the
// cell's temperature (heat from the current through R0, R1 and R2, lost
// through thermal_resistance_k_per_w to the ambient temperature, stored in
// heat_capacity_j_per_k), a charger, and the phone's shutdown the moment the
// terminal voltage falls below the cutoff. Time is the caller's: the wall
// clock of a living phone or the virtual time of a scenario; only the
// differences matter.
//
//   battery_state s;
//   std::string why;
//   battery_load camera;
//   camera.phone_ma = model.system_load_ma;
//   if (!battery_start(model, 30, 0, 0, camera, &s, &why)) ...     // 30 %, 0 C cell in 0 C air
//   battery_advance(model, &s, 5000);                              // 5 s of preview
//   battery_load lit = camera;
//   lit.led_ua = 1000000;                                           // the chip lights the LED at 1 A
//   battery_set_load(model, &s, lit);
//   battery_advance_result r = battery_advance(model, &s, 500);    // the flash timer
//   ... r.v_min_mv, r.shutdown, battery_read(model, s).voltage_now_uv ...
//   battery_set_load(model, &s, camera);                            // the timer ends the flash
//
// A client on the wall clock advances the state to each moment it is asked
// about (battery_advance_to) and changes the load when the hardware does; a
// scenario advances by its waits. The same calls in the same order give the
// same numbers on every run.

// The load, constant until changed. Everything but the charger stops when the
// phone is off.
struct battery_load {
    double phone_ma = 0;    // the phone's own load: a constant current (the camera preview, say)
    uint64_t led_ua = 0;    // the flash LED's current through its driver: a constant power
    double extra_ma = 0;    // a further constant current straight from the battery (an electronic load)
    double extra_mw = 0;    // a further constant power
    double charger_ma = 0;  // a charger's current limit into the phone; 0: no charger
};

// A charger feeds the phone's supply node: up to charger_ma, the loads first
// and the rest into the cell (constant current), until the terminal voltage
// reaches the model's charge_mv, where it holds it there (constant voltage);
// a load beyond charger_ma is drawn from the cell. Charging stops at a full
// state of charge (100 %).

struct battery_state {
    double t_ms = 0;           // the state's moment
    double soc_percent = 0;    // an advance shuts the phone down when it reaches 0
    double v1_mv = 0;          // the first RC branch's voltage
    double v2_mv = 0;          // the second's
    double temp_c = 0;         // the cell's temperature
    double ambient_c = 0;      // the air around the phone; change it at any moment
    battery_load load;         // in effect (battery_set_load)
    bool off = false;          // the phone has shut down (or the supply collapsed)
    double off_ms = -1;        // when
    bool collapsed = false;    // it shut down because no terminal voltage could supply the load
    bool empty = false;        // it shut down because the cell was empty (0 %), above the cutoff
    double next_step_ms = 0;   // the step the next advance tries first (0: the first step after a change)
};

// The battery at the state's moment, under its load.
struct battery_reading {
    bool solved = false;       // false: no terminal voltage supplies the load (a collapse)
    double v_term_mv = 0;
    double i_batt_ma = 0;      // out of the cell; negative while it charges
    double ocv_mv = 0;
    double temp_c = 0;
    double soc_percent = 0;
    double heat_mw = 0;        // dissipated in R0, R1 and R2
    double load_power_mw = 0;  // the constant power drawn (the LED's driver and extra_mw)
    bool charging = false;     // a charger is putting current into the cell
    bool holding_voltage = false; // the charger holds the terminal at charge_mv
    bool off = false;
    unsigned held = 0;         // the tables that held an end (battery_held_bits)
    // As the power-supply class shows it:
    long long voltage_now_uv = 0;
    long long current_now_ua = 0; // negative: out of the battery
    long long temp_tenths = 0;
    int capacity_percent = 0;      // the state of charge rounded, within 0 to 100
};

// Starts a cell at soc_percent and temp_c in ambient_c air at t = 0, its RC
// branches settled under load (as after a while under it). false and *error
// set for a model battery_check refuses, values out of their ranges, or a
// load that holds the terminal below the cutoff even settled (the phone
// cannot be running: *state is then off from t = 0).
bool battery_start(const battery_model& model, double soc_percent, double temp_c, double ambient_c,
                   const battery_load& load, battery_state* state, std::string* error);

// The terminal voltage, the current and the rest at the state's moment.
battery_reading battery_read(const battery_model& model, const battery_state& state);

// Changes the load at the state's moment (the RC branches and the charge
// carry over; the terminal voltage steps). When the new load takes the
// terminal below the cutoff at once, the phone shuts down at this moment:
// false then (and when it was off already).
bool battery_set_load(const battery_model& model, battery_state* state, const battery_load& load);

struct battery_advance_options {
    double watch_mv = 0;        // >0: report when the terminal first falls below this (a chip's under-voltage threshold)
    double sample_step_ms = 0;  // >0: samples at the start, every sample_step_ms, and the end
    double step_ms = 0;         // >0: fixed steps of at most this, without error control (to compare)
    double tolerance_mv = BATTERY_TOLERANCE_MV;
};

struct battery_sample {
    double t_ms;
    double v_term_mv;
    double i_batt_ma;
    double soc_percent;
    double temp_c;
    bool off;
};

struct battery_advance_result {
    std::string error;            // not empty: the state was not advanced, and why
    double from_ms = 0, to_ms = 0;
    double v_min_mv = 0;          // the lowest terminal voltage, at the start or a step's end, while on
    double t_min_ms = 0;
    double watch_ms = -1;         // when it first fell below watch_mv; -1 when it did not
    bool shutdown = false;        // the phone shut down in this advance
    double shutdown_ms = -1;      // when: the moment the terminal reached the cutoff
    bool collapsed = false;       // it shut down because the supply collapsed
    bool empty = false;           // it shut down because the cell was empty (0 %)
    double charge_out_mah = 0;    // the net charge drawn out of the cell (negative: charged)
    double energy_out_mwh = 0;    // the net energy delivered at the terminal
    std::size_t steps = 0;
    unsigned held = 0;            // the tables that held an end (battery_held_bits)
    std::vector<battery_sample> samples;
};

// Advances the state by duration_ms (0 to BATTERY_ADVANCE_MAX_MS) under its
// load, in error-controlled steps. A phone that shuts down on the way does so
// at the moment its terminal voltage reaches the cutoff, or its cell is empty
// (0 % charge) while the terminal is still above it (each found within the
// step, to a microsecond), and the advance goes on with the phone off.
constexpr double BATTERY_ADVANCE_MAX_MS = 1e10;
battery_advance_result battery_advance(const battery_model& model, battery_state* state, double duration_ms,
                                       const battery_advance_options& options = {});
// The same up to the moment t_ms (at or after the state's own).
battery_advance_result battery_advance_to(const battery_model& model, battery_state* state, double t_ms,
                                          const battery_advance_options& options = {});

// --- Battery files -------------------------------------------------------------

// A battery file is INI-style text (docs/battery-model.md). It starts from
// battery_default_model(): a key replaces that value, a table section
// replaces that whole table.
constexpr std::size_t BATTERY_FILE_MAX_BYTES = 65536;
constexpr std::size_t BATTERY_LINE_MAX_CHARS = 190;
constexpr std::size_t BATTERY_ERRORS_MAX = 50;

// Reads a battery file. Refuses anything but a regular file of at most
// BATTERY_FILE_MAX_BYTES before reading it. On success sets *model and
// returns true; otherwise leaves *model alone, appends the problems to
// *errors (file, line, reason; at most BATTERY_ERRORS_MAX) and returns false.
// A file that gives no name is called by its file name (the path's last
// part). With warnings, a file that loads also appends there the values that
// read as a slip of the unit (ohms for milliohms, ampere-hours, volts,
// seconds, a fraction for a percentage) or run against the physics of their
// key (a resistance rising as the cell warms, a forward voltage falling as
// the current rises), each with its line and the likely meaning.
bool battery_load_file(const std::string& path, battery_model* model, std::vector<battery_error>* errors,
                       std::vector<battery_error>* warnings = nullptr);
// The same for text in memory; file names it in the errors (and the model
// without a name).
bool battery_load_text(const std::string& text, const std::string& file, battery_model* model,
                       std::vector<battery_error>* errors, std::vector<battery_error>* warnings = nullptr);

// The whole model as a battery file, which loads back to an equal model
// when each of its lines fits in BATTERY_LINE_MAX_CHARS (a [led_vf] row has
// one number per temperature).
std::string battery_write_ini(const battery_model& model);

bool battery_equal(const battery_model& a, const battery_model& b);

#endif
