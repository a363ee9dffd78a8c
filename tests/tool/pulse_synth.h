// Bench pulse logs made for the fit's tests: one from the tool's own
// battery model, one from the closed-form step response of two RC branches
// written out here without it, both with seeded Gaussian noise.
#ifndef GLINTBEACON_TEST_PULSE_SYNTH_H
#define GLINTBEACON_TEST_PULSE_SYNTH_H

#include <functional>
#include <string>
#include <vector>

#include "model/battery_model.h"

namespace pulsesynth {

// The noise added to every logged value: one standard deviation each.
struct noise {
    double voltage_mv = 1.0;
    double current_ma = 2.0;
    double temp_c = 0.1;
    unsigned seed = 21;
};

// The known battery of the fit's tests: the default cell with a second
// branch of its own (tau2 4 s, R2 by temperature).
battery_model known_cell();

// Sample times from a segment's start to before its end, as a logger that
// follows edges closely writes them: every 1 ms for 0.2 s, every 10 ms to
// 2 s, every 100 ms to 20 s, then every second; coarser when
// finest_ms is larger (all steps scaled).
std::vector<double> segment_times(double length_s, double finest_ms = 1);

// A pulse test on the model (its system load set to 0: a cell on a bench):
// at each temperature and state of charge a rest of rest_s, a discharge
// pulse of pulse_ma for pulse_s and a rest of rest_s after it, then a 1 A
// discharge to the next level (after the last, a charge back to the first)
// and an hour's rest (not fitted: written with
// the branches settled under the load and relaxing after it), with a
// soc_percent column. The pulse is
// battery_simulate's constant-current trace; the relaxation after it is
// that trace mirrored (a pulse at least seven times tau2 long has settled),
// so pulse_s and rest_s are at most BATTERY_DURATION_MAX_MS.
std::string log_from_model(const battery_model& model, const std::vector<double>& temps_c,
                           const std::vector<double>& socs, double pulse_ma, double pulse_s, double rest_s,
                           const noise& n, double finest_ms = 1);

// A cell for the closed form: its OCV and its resistances by temperature.
struct closed_cell {
    std::function<double(double soc)> ocv_mv;
    double tau1_s = 0.15, tau2_s = 8;
    struct at_temp {
        double temp_c, r0_mohm, r1_mohm, r2_mohm;
    };
    std::vector<at_temp> temps;
    double capacity_mah = 3000;
};

// A hybrid pulse power test, the state of charge counted from 100 %: at
// each temperature and each level from 90 % down in steps of 20 %, a 1 A
// discharge pulse of 10 s, 40 s of rest, a 0.75 A charge pulse of 10 s, 40 s
// of rest, then a 1.5 A discharge of 20 % and 30 minutes of rest; after the
// last level it is charged back at 1.5 A and soaked two hours at the next
// temperature. The voltage is OCV(SoC) - R0 I - the sum over every edge of
// the current of dI * R (1 - exp(-t / tau)) for each branch. No soc column.
std::string log_closed_form(const closed_cell& cell, int levels, const noise& n);

} // namespace pulsesynth

#endif
