// A finished fit battery or fit led in each of its forms: its values for
// --json, its rows and tables for people, the battery file listed (or
// where it was written), and the SVG of measured against fitted, one panel
// per pulse or per temperature.
#ifndef GLINTBEACON_TOOL_FIT_FORMS_H
#define GLINTBEACON_TOOL_FIT_FORMS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fit/battery_fit.h"
#include "fit/led_fit.h"
#include "render/report.h"

// A pulse test fitted.
struct fit_battery_outcome {
    std::string log; // the log as named
    std::size_t rows = 0;
    bool soc_logged = false; // else counted from soc_start on capacity_mah
    std::optional<int64_t> soc_start;
    std::optional<int64_t> capacity_mah;
    battery_fit_result fit;
    std::string file_text; // the battery file
};

// An LED sweep fitted.
struct fit_led_outcome {
    std::string sweep; // the sweep as named
    std::size_t rows = 0;
    bool input_logged = false; // the sweep has an input_mw column
    led_fit_result fit;
    std::string file_text; // the battery file
};

// The values, the rows and tables, and the warnings and notes.
void fit_battery_show(report& r, const fit_battery_outcome& f);
std::string fit_battery_svg(const fit_battery_outcome& f);
void fit_led_show(report& r, const fit_led_outcome& f);
std::string fit_led_svg(const fit_led_outcome& f);

// The battery file line by line when it was not written (out is ""), else
// where it was.
void fit_file_show(report& r, const std::string& file_text, const std::string& out);

#endif
