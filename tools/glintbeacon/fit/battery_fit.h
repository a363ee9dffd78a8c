// Fitting the battery model to a bench pulse test: a log of time, current,
// terminal voltage and cell temperature (and, when the bench logs it, the
// state of charge) with rests and current pulses at several states of
// charge and temperatures. Gives the open-circuit voltage at each pulse,
// the ohmic resistance R0 and the two RC branches (R1 with tau, R2 with
// tau2) per temperature, each with its standard error, by nonlinear least
// squares (Eigen's Levenberg-Marquardt), and the battery model they make.
// Tools only: floating point throughout.
#ifndef GLINTBEACON_TOOL_BATTERY_FIT_H
#define GLINTBEACON_TOOL_BATTERY_FIT_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fit/bench_csv.h"
#include "model/battery_model.h"

// --- The log -------------------------------------------------------------------

struct pulse_log {
    std::string file;
    std::vector<double> t_s;
    std::vector<double> current_ma; // discharge positive
    std::vector<double> voltage_mv;
    std::vector<double> temp_c;
    std::vector<double> soc_percent; // from the log's column, or counted
    std::vector<long> lines;         // the file line of each sample
    bool soc_logged = false;
};

struct battery_fit_options {
    // Without a soc_percent column the state of charge is counted from
    // soc_start by the charge drawn, on a cell of capacity_mah.
    std::optional<double> soc_start;
    std::optional<double> capacity_mah;
    battery_model base; // what the log does not measure: cutoff, phone load, LED, driver
};

// The columns of a pulse log and their ranges.
constexpr double PULSE_CURRENT_MAX_MA = 100000;
constexpr double PULSE_VOLTAGE_MAX_MV = 10000;

// Reads a pulse log and finds each sample's state of charge. A log without
// a soc_percent column needs soc_start and capacity_mah; one with it takes
// neither. false and *error (file, line, column, reason) otherwise.
bool pulse_log_read(const std::string& path, const battery_fit_options& o, pulse_log* log, bench_csv_error* error);
bool pulse_log_from_text(const std::string& text, const std::string& file, const battery_fit_options& o,
                         pulse_log* log, bench_csv_error* error);

// --- Pulses --------------------------------------------------------------------

// A sample is at rest when its current is within this share of the log's
// largest current (and at least PULSE_REST_MIN_MA) of zero.
constexpr double PULSE_REST_SHARE = 0.02;
constexpr double PULSE_REST_MIN_MA = 5;
// A load longer than this only moves the state of charge (a discharge
// between pulse levels); shorter ones between two rests are pulses.
constexpr double PULSE_MAX_S = 100;
// A pulse needs this many samples of rest before and after it.
constexpr std::size_t PULSE_REST_MIN_SAMPLES = 3;
// The rest before a pulse is fitted over its last this many seconds.
constexpr double PULSE_REST_BEFORE_S = 10;

struct fit_pulse {
    // Samples: the rest fitted before it, its load, and the rest after it.
    std::size_t first = 0, load_first = 0, load_last = 0, last = 0;
    std::size_t history = 0; // the earlier load whose relaxation reaches into the rest before
    long line = 0;           // the file line of its first load sample
    double soc_percent = 0;  // at its start
    double temp_c = 0;       // mean over the load
    double current_ma = 0;   // mean over the load
    double duration_s = 0;
    double rest_s = 0;       // the rest after it, to the next load or the log's end
    double sample_ms = 0;    // the sampling interval at its start
    int group = 0;           // index into battery_fit_result::temperatures
    // The ohmic step read off the edges: the voltage change between the
    // samples either side of the load's start and end, over the current's.
    double step_mohm = 0;
    // Fitted:
    double ocv_mv = 0, ocv_sigma_mv = 0; // the open-circuit voltage at its start
    double rms_mv = 0, worst_mv = 0;     // the fitted model against every sample of it
    double worst_t_s = 0;                // when the worst residual was, from the load's start
    // For drawing, measured and fitted at up to a few hundred times from
    // the rest before (negative) through the rest after.
    std::vector<double> plot_t_s, plot_measured_mv, plot_fitted_mv;
};

// Finds the pulses of a log and the limit its rests are judged by.
std::vector<fit_pulse> fit_find_pulses(const pulse_log& log, double* rest_ma);

// --- The fit -------------------------------------------------------------------

struct fit_value {
    double value = 0;
    double sigma = 0;        // one standard error; infinite when the data do not determine it
    bool determined = true;  // sigma is finite and at most half the value (for a resistance: or 1 mOhm)
    bool fitted = true;      // false: not fitted (taken from the base, or 0 when no second branch is seen)
};

struct fit_temperature {
    double temp_c = 0;
    std::size_t pulses = 0;
    fit_value r0_mohm, r1_mohm, r2_mohm;
    // The time constants this temperature's pulses give on their own; the
    // model has one of each for all temperatures.
    fit_value tau_alone_ms, tau2_alone_ms;
};

struct fit_ocv_point {
    double soc_percent = 0;
    double ocv_mv = 0;
    double sigma_mv = 0;
    std::size_t from = 0; // pulses or rests merged into it
    bool from_rest = false; // read at the end of a rest that no pulse follows
};

struct battery_fit_result {
    std::string error;             // not empty: nothing was fitted, and why
    long error_line = 0;
    double rest_ma = 0;
    std::vector<fit_pulse> pulses;
    std::vector<fit_temperature> temperatures;
    fit_value tau_ms, tau2_ms;
    bool second_branch = true;     // false: the data show none (R2 = 0 within its error)
    std::vector<fit_ocv_point> ocv;
    double ocv_temp_c = 0;         // the temperature the OCV table comes from
    double rms_mv = 0;             // over every fitted sample
    double worst_mv = 0;
    int evaluations = 0;           // of the model by the least-squares solver, in the final fit
    std::vector<std::string> warnings; // what the data could not determine, and why
    std::vector<std::string> notes;    // facts worth knowing: loads not fitted, where the tables come from
    std::vector<std::string> undetermined; // the parameters among them, by name
    battery_model model;           // the base with the fitted parameters: a battery file's content
};

battery_fit_result battery_fit(const pulse_log& log, const battery_fit_options& o);

// The fitted model as a battery file, a header of comments naming the log
// and each parameter's standard error first.
std::string battery_fit_file_text(const battery_fit_result& r, const std::string& log_file);

#endif
