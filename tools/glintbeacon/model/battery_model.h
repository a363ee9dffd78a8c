// The battery and flash-pulse model: a lithium-ion cell (open-circuit voltage
// by state of charge, ohmic resistance R0 and two RC branches, a fast one
// R1/tau and a slow one R2/tau2 (R2 = 0: one branch), the phone's
// own load, the cutoff below which the phone resets) feeding the flash load
// (the LED's forward voltage and the driver's efficiency), simulated over one
// light. Tools only: floating point throughout.
//
// Units are in the names: voltages in mV, battery currents in mA, the LED
// current in uA (as the library gives it), resistances in mOhm, powers in mW,
// times in ms, temperatures in degrees C, state of charge in percent of the
// full charge, capacity in mAh.
//
// A table is a list of points with strictly increasing abscissae, at least
// two. Between points it is interpolated linearly; outside, it holds its end
// values (it is not extrapolated).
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
    double capacity_mah = 0;    // full charge; the pulse's charge lowers the state of charge
    double cutoff_mv = 0;       // terminal voltage below which the phone resets
    double system_load_ma = 0;  // the phone's own load while the camera runs (constant current)
    double tau_ms = 0;          // time constant of the first RC branch, at every temperature
    double tau2_ms = 0;         // time constant of the second RC branch, at every temperature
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
double battery_r0_mohm(const battery_model& model, double temp_c);
double battery_r1_mohm(const battery_model& model, double temp_c);
double battery_r2_mohm(const battery_model& model, double temp_c); // 0 when the model has no [r2]
double battery_led_vf_mv(const battery_model& model, double led_ma, double temp_c);
double battery_driver_efficiency_percent(const battery_model& model, double led_ma);
// Power the driver draws from the battery for this LED current:
// I_led * Vf(I_led, T) / efficiency(I_led). 0 for no current.
double battery_led_input_mw(const battery_model& model, uint64_t led_current_ua, double temp_c);

// --- One instant: the constant-power load ------------------------------------

struct battery_solution {
    bool solved = false;  // false: no terminal voltage can supply this power (collapse)
    double v_term_mv = 0;
    double i_batt_ma = 0;
};

// The battery as a source of source_mv (OCV less the RC pair's voltage)
// behind r0_mohm, loaded by system_load_ma (constant current) and by
// input_power_mw (constant power):
//   V = source - R0 * I,  I = system_load + P / V.
// That is V^2 - (source - R0*system_load) V + R0 P = 0; the result is the
// upper root, the one on the stable side of the maximum-power point. There
// is none when (source - R0*system_load)^2 < 4 R0 P, or when the source less
// the system load's drop is not above zero.
battery_solution battery_solve_load(double source_mv, double r0_mohm, double system_load_ma,
                                    double input_power_mw);

// --- The battery at rest, as a phone publishes it -----------------------------

struct battery_rest_state {
    bool usable = false;       // false: the phone's own load alone pulls the terminal to 0 V or below
    double ocv_mv = 0;
    double r0_mohm = 0;
    double r1_mohm = 0;
    double r2_mohm = 0;
    double terminal_mv = 0;    // OCV - I_sys * (R0 + R1 + R2): both branches settled under the phone's load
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

// The default time step: at most BATTERY_STEP_MAX_MS and at most
// tau / BATTERY_STEPS_PER_TAU, shortened so that a whole number of steps
// ends exactly at the pulse's end. With it, halving the step changes V_min
// by well under 1 mV.
constexpr double BATTERY_STEP_MAX_MS = 1.0;
constexpr double BATTERY_STEPS_PER_TAU = 50;
double battery_step_ms(const battery_model& model, double duration_ms);

struct battery_sim_options {
    double step_ms = 0;       // 0: battery_step_ms(); otherwise at most this, ending on the pulse's end
    double trace_step_ms = 0; // >0: a trace at 0, trace_step_ms, 2 * trace_step_ms, ... and the end
};

struct battery_trace_point {
    double t_ms;
    double v_term_mv;
    double i_batt_ma;
};

struct battery_pulse_result {
    std::string error;          // not empty: nothing was simulated, and this says why
    double step_ms = 0;         // the step used
    // The state and the load:
    double ocv_mv = 0;          // at the start of the pulse
    double r0_mohm = 0;
    double r1_mohm = 0;
    double r2_mohm = 0;
    double rest_mv = 0;         // terminal voltage just before the light, as battery_rest gives it
    double led_vf_mv = 0;       // led load only
    double driver_efficiency_percent = 0; // led load only
    double load_power_mw = 0;   // led and constant_power loads: the constant power drawn
    // What happened, from the light's start (t = 0, the load just on) to its end:
    double v_min_mv = 0;        // lowest terminal voltage; 0 when the supply collapsed
    double t_min_ms = 0;        // when it occurred (the collapse time when it collapsed)
    double peak_battery_ma = 0; // highest battery current solved for (I_sys included)
    bool collapsed = false;     // at some step no terminal voltage could supply the load
    double collapse_ms = -1;    // the first step without a solution; -1 when none
    double first_below_cutoff_ms = -1; // first step below the cutoff (or collapsed); -1 when none
    double margin_mv = 0;       // v_min_mv - cutoff_mv
    bool browns_out = false;    // collapsed, or v_min_mv below the cutoff
    // At fixed steps when asked for, interpolated linearly between the
    // simulation's steps; it ends at the last solved step when it collapsed.
    std::vector<battery_trace_point> trace;
};

// Simulates the pulse from the battery at rest under the phone's own load
// (the RC pair settled at I_sys * R1). At each step the RC pair advances by
// its exact exponential update for a current linear over the step (a
// predictor at the step's start current, then the corrected end current),
// the state of charge by the charge drawn, and the load is solved with
// battery_solve_load. A model that battery_check refuses, or a pulse outside
// its limits (non-finite values, state of charge outside 0-100, a negative
// or too long duration), gives a result with error set.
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
    int simulations = 0;
    battery_pulse_result pulse;  // the simulation at led_current_ua
};

// The largest LED current, from 0 to BATTERY_SAFE_MAX_UA in steps of
// BATTERY_SAFE_RESOLUTION_UA, whose light of this duration keeps the
// terminal voltage at or above the cutoff without collapsing: a bisection on
// battery_simulate. It takes V_min to fall as the LED current rises, which
// holds while the driver's input power rises with the LED current.
battery_safe_result battery_safe_current(const battery_model& model, double soc_percent, double temp_c,
                                         double duration_ms);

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
bool battery_load_file(const std::string& path, battery_model* model, std::vector<battery_error>* errors);
// The same for text in memory; file names it in the errors.
bool battery_load_text(const std::string& text, const std::string& file, battery_model* model,
                       std::vector<battery_error>* errors);

// The whole model as a battery file, which loads back to an equal model
// when each of its lines fits in BATTERY_LINE_MAX_CHARS (a [led_vf] row has
// one number per temperature).
std::string battery_write_ini(const battery_model& model);

bool battery_equal(const battery_model& a, const battery_model& b);

#endif
