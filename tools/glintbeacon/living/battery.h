// The battery model (model/battery_model.h) carried through time behind a
// living phone's power-supply files: the cell's state advanced to each
// moment the phone is looked at, under the phone's own load and the LED
// current the chip draws, its charge counted out, its RC branches and its
// temperature carried across lights, the phone shut down at its cutoff.
#ifndef GLINTBEACON_TOOL_LIVING_BATTERY_H
#define GLINTBEACON_TOOL_LIVING_BATTERY_H

#include <optional>
#include <string>

#include "model/battery_model.h"
#include "phone/living_phone.h"

// The range a living battery starts in, as the command line gives it: the
// state of charge, %, and the cell's and the air's temperature, C.
constexpr double LIVING_START_SOC_MIN = 0;
constexpr double LIVING_START_SOC_MAX = 100;
constexpr double LIVING_START_TEMP_MIN_C = -40;
constexpr double LIVING_START_TEMP_MAX_C = 80;

// Where the battery starts, at the phone's time 0.
struct living_battery_start {
    double soc_percent = 80;
    double temp_c = 25;
    double ambient_c = 25;
    double phone_ma = 0;   // the phone's own load
    double charger_ma = 0; // 0: no charger
};

// The start a phone's battery files describe: the temperature from temp
// (cell and air alike), the phone's own load from a negative current_now
// (else the model's system_load_ma), a charger when status says Charging
// with current going in, and the state of charge at which the model's cell,
// settled under that load, reads voltage_now. A file that cannot be read
// keeps the default; *notes say what was assumed.
living_battery_start living_battery_start_from_files(const battery_model& model, const std::string& voltage_now,
                                                     const std::string& current_now, const std::string& temp,
                                                     const std::string& status, std::string* notes);

// A start moved where it is given: the state of charge, the cell's
// temperature and the air's (which follows a cell's temperature given alone).
void living_battery_start_given(living_battery_start* start, std::optional<double> soc_percent,
                                std::optional<double> temp_c, std::optional<double> ambient_c);

// The battery behind the phone. false and *error when the model cannot start
// there (a model battery_check refuses, values out of range).
bool living_battery_make(const battery_model& model, const living_battery_start& start, living_battery* out,
                         std::string* error);

#endif
