// Numbers on the command line: decimal only, within the range their value
// can take. A leading 0 is still decimal; "0x20", "", " 5", "5 ms", "1e3",
// "nan" and "inf" are refused, as is anything outside the range, with the
// range named.
#ifndef GLINTBEACON_TOOL_OPTIONS_H
#define GLINTBEACON_TOOL_OPTIONS_H

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

// The number text holds, or nothing and the reason.
std::optional<int64_t> parse_decimal(const std::string& text, int64_t min, int64_t max, std::string* error);

// An option taking a decimal number from min to max, handed to set once
// checked; its help shows the range.
CLI::Option* add_decimal_option(CLI::App* app, const std::string& name, const std::string& help, int64_t min,
                                int64_t max, const std::function<void(int64_t)>& set);

// The same into target (any integer type). The help shows the default too.
template <typename T>
CLI::Option* add_number(CLI::App* app, const std::string& name, T& target, const std::string& help,
                        int64_t min = static_cast<int64_t>(std::numeric_limits<T>::min()),
                        int64_t max = static_cast<int64_t>(std::numeric_limits<T>::max()), bool show_default = true)
{
    CLI::Option* o = add_decimal_option(app, name, help, min, max, [&target](int64_t v) { target = static_cast<T>(v); });
    if (show_default)
        o->default_str(std::to_string(target));
    return o;
}

// The same for an optional value: empty unless given.
template <typename T>
CLI::Option* add_optional_number(CLI::App* app, const std::string& name, std::optional<T>& target,
                                 const std::string& help,
                                 int64_t min = static_cast<int64_t>(std::numeric_limits<T>::min()),
                                 int64_t max = static_cast<int64_t>(std::numeric_limits<T>::max()))
{
    return add_decimal_option(app, name, help, min, max, [&target](int64_t v) { target = static_cast<T>(v); });
}

// A number with a fractional part ("8.5", "-10", "+0.25"): a decimal number
// as base/decimal.h reads it, without an exponent, from min to max. -0 is 0.
std::optional<double> parse_decimal_fraction(const std::string& text, double min, double max, std::string* error);

// An option taking such a number, handed to set once checked; its help
// shows the range.
CLI::Option* add_fraction_option(CLI::App* app, const std::string& name, const std::string& help, double min,
                                 double max, const std::function<void(double)>& set);

// Where a living battery starts when not where the phone's files say:
// --soc, --temp and --ambient, each in the range a living battery starts in.
void add_battery_start_options(CLI::App* app, std::optional<double>& soc_percent, std::optional<double>& temp_c,
                               std::optional<double>& ambient_c);

#endif
