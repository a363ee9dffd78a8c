/*
 * Turns command-line text into integers and fractions within a range, and registers the CLI11
 * options that do so. Each parser returns a value, or nothing and a reason that names the range;
 * the option callbacks throw that reason as a CLI::ValidationError, so set runs only with a
 * checked number. The error pointer is written to without a test and must not be null; on success
 * it is left as it was. The battery options build on the fraction ones and store into the caller's
 * optionals.
 */
#include "commands/options.h"

#include <cstdio>

#include "base/decimal.h"
#include "living/battery.h"

namespace {

// A bound of a range as people write it: "-40", "100", "0.5".
std::string bound_text(double v)
{
    char buf[32];
    // At most six significant digits, which matters for the text alone: the parsers compare with
    // the bound itself. A bound of 1234567 would read 1.23457e+06.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

} // namespace

std::optional<int64_t> parse_decimal(const std::string& text, int64_t min, int64_t max, std::string* error)
{
    auto refuse = [&](const std::string& why) -> std::optional<int64_t> {
        *error = why + ": a decimal number from " + std::to_string(min) + " to " + std::to_string(max) +
                 " is expected";
        return std::nullopt;
    };
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return refuse(text.empty() ? "an empty value" : "'" + text + "' has no digits");
    // The magnitude, held at UINT64_MAX once beyond any range so nothing wraps.
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return refuse("'" + text + "' is not a decimal number");
        // The limit is 1844674407370955160, the largest magnitude that can take another digit,
        // even a 9, without wrapping. UINT64_MAX is above the limit, so further digits leave it
        // there.
        if (magnitude > (UINT64_MAX - 9) / 10)
            magnitude = UINT64_MAX;
        else
            magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    // The range as magnitudes on either side of 0: a magnitude beyond it is
    // refused before it is taken as a signed value, which it may not fit.
    uint64_t below = min < 0 ? 0 - static_cast<uint64_t>(min) : 0;
    uint64_t above = max > 0 ? static_cast<uint64_t>(max) : 0;
    bool in_range = negative ? magnitude <= below : magnitude <= above;
    if (!in_range)
        return refuse("'" + text + "' is out of range");
    // Negating while unsigned lets INT64_MIN through: its magnitude 2^63 fits no positive int64_t,
    // but 0 - 2^63 wraps to the bit pattern of INT64_MIN.
    int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    // The magnitudes check only the end farther from 0. With a range of 5 to 10, the text 3 passes
    // them, as 3 <= 10, and is refused here; so is -0, whose value 0 is below 5.
    if (value < min || value > max)
        return refuse("'" + text + "' is out of range");
    return value;
}

CLI::Option* add_decimal_option(CLI::App* app, const std::string& name, const std::string& help, int64_t min,
                                int64_t max, const std::function<void(int64_t)>& set)
{
    // set is copied into the callback, which runs when app parses, after this function has
    // returned. Whatever set refers to must still exist then.
    CLI::Option* o = app->add_option_function<std::string>(
        name,
        [set, name, min, max](const std::string& text) {
            std::string why;
            std::optional<int64_t> v = parse_decimal(text, min, max, &why);
            if (!v)
                throw CLI::ValidationError(name, why);
            set(*v);
        },
        help + " (" + std::to_string(min) + " to " + std::to_string(max) + ")");
    o->type_name("N");
    return o;
}

std::optional<double> parse_decimal_fraction(const std::string& text, double min, double max, std::string* error)
{
    auto refuse = [&](const std::string& why) -> std::optional<double> {
        *error = why + ": a decimal number from " + bound_text(min) + " to " + bound_text(max) + " is expected";
        return std::nullopt;
    };
    double v = 0;
    // The command line's numbers take no exponent.
    decimal_problem p = text.find_first_of("eE") != std::string::npos ? decimal_problem::not_decimal
                                                                      : decimal_parse(text, &v);
    switch (p) {
    case decimal_problem::none: break;
    case decimal_problem::empty: return refuse("an empty value");
    case decimal_problem::not_decimal: return refuse("'" + text + "' is not a decimal number");
    case decimal_problem::out_of_range: return refuse("'" + text + "' is out of range");
    }
    if (v < min || v > max)
        return refuse("'" + text + "' is out of range");
    // -0 is 0: it reads, prints and compares as 0 from here on.
    return v == 0 ? 0.0 : v;
}

CLI::Option* add_fraction_option(CLI::App* app, const std::string& name, const std::string& help, double min,
                                 double max, const std::function<void(double)>& set)
{
    return app->add_option_function<std::string>(
        name,
        [set, name, min, max](const std::string& text) {
            std::string why;
            std::optional<double> v = parse_decimal_fraction(text, min, max, &why);
            if (!v)
                throw CLI::ValidationError(name, why);
            set(*v);
        },
        help + " (" + bound_text(min) + " to " + bound_text(max) + ")");
}

void add_battery_start_options(CLI::App* app, std::optional<double>& soc_percent, std::optional<double>& temp_c,
                               std::optional<double>& ambient_c)
{
    // The lambdas keep references, so the three optionals must outlive the parse; an option that
    // is not given leaves its optional untouched.
    add_fraction_option(app, "--soc", "The battery's state of charge at the start, % (default: what voltage_now says)",
                        LIVING_START_SOC_MIN, LIVING_START_SOC_MAX, [&soc_percent](double v) { soc_percent = v; })
        ->type_name("PERCENT");
    add_fraction_option(app, "--temp", "The cell's temperature at the start, C (default: the temp file's)",
                        LIVING_START_TEMP_MIN_C, LIVING_START_TEMP_MAX_C, [&temp_c](double v) { temp_c = v; })
        ->type_name("C");
    add_fraction_option(app, "--ambient", "The air's temperature, C (default: the cell's)", LIVING_START_TEMP_MIN_C,
                        LIVING_START_TEMP_MAX_C, [&ambient_c](double v) { ambient_c = v; })
        ->type_name("C");
}
