// Fitting the battery model's LED tables to a bench sweep: the LED's
// forward voltage by current and temperature (current_ma, voltage_mv,
// temp_c), and, where the sweep also logs the driver's input power
// (input_mw), the driver's efficiency by current.
#ifndef GLINTBEACON_TOOL_LED_FIT_H
#define GLINTBEACON_TOOL_LED_FIT_H

#include <string>
#include <vector>

#include "fit/bench_csv.h"
#include "model/battery_model.h"

struct led_sweep {
    std::string file;
    std::vector<double> current_ma, voltage_mv, temp_c, input_mw; // input_mw empty when not logged
    std::vector<long> lines;
};

bool led_sweep_read(const std::string& path, led_sweep* sweep, bench_csv_error* error);
bool led_sweep_from_text(const std::string& text, const std::string& file, led_sweep* sweep, bench_csv_error* error);

// Sweep points whose temperatures are this close are one temperature;
// currents this close (in mA, or as a share) are one current of the
// efficiency table.
constexpr double LED_TEMP_GROUP_C = 2.5;
constexpr double LED_CURRENT_GROUP_MA = 1;
constexpr double LED_CURRENT_GROUP_SHARE = 0.02;

// At one temperature: Vf = a + b ln(I / 1 mA) + R I, a diode with its
// series resistance, by linear least squares.
struct led_temperature {
    double temp_c = 0;
    std::size_t points = 0;
    double a_mv = 0, b_mv = 0, r_mohm = 0;
    double lo_ma = 0, hi_ma = 0; // the currents measured
    double rms_mv = 0, worst_mv = 0;
    long worst_line = 0;
    std::vector<double> plot_ma, plot_measured_mv, plot_fitted_mv;
};

struct led_efficiency_point {
    double led_ma = 0;
    double efficiency_percent = 0;
    std::size_t points = 0;
    double rms_percent = 0, worst_percent = 0; // of the points about their mean
};

struct led_fit_result {
    std::string error;
    std::vector<led_temperature> temperatures;
    std::vector<led_efficiency_point> efficiency; // empty without input_mw
    std::vector<std::string> warnings;
    battery_model model; // the base with the LED's tables replaced
};

led_fit_result led_fit(const led_sweep& sweep, const battery_model& base);

std::string led_fit_file_text(const led_fit_result& r, const std::string& sweep_file);

#endif
