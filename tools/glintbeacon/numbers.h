// Numbers on the command line: decimal only, within the range their value
// can take. A leading 0 is still decimal; "0x20", "", " 5", "5 ms" and "1e3"
// are refused, as is anything outside the range, with the range named.
#ifndef GLINTBEACON_TOOL_NUMBERS_H
#define GLINTBEACON_TOOL_NUMBERS_H

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

// The number text holds, or nothing and the reason.
std::optional<int64_t> parse_decimal(const std::string& text, int64_t min, int64_t max, std::string* error);

// An option taking a decimal number from min to max into target (any
// integer type). The help shows the range and the default.
template <typename T>
CLI::Option* add_number(CLI::App* app, const std::string& name, T& target, const std::string& help,
                        int64_t min = static_cast<int64_t>(std::numeric_limits<T>::min()),
                        int64_t max = static_cast<int64_t>(std::numeric_limits<T>::max()), bool show_default = true)
{
    std::string range = std::to_string(min) + " to " + std::to_string(max);
    CLI::Option* o = app->add_option_function<std::string>(
        name,
        [&target, name, min, max](const std::string& text) {
            std::string why;
            std::optional<int64_t> v = parse_decimal(text, min, max, &why);
            if (!v)
                throw CLI::ValidationError(name, why);
            target = static_cast<T>(*v);
        },
        help + " (" + range + ")");
    o->type_name("N");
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
    std::string range = std::to_string(min) + " to " + std::to_string(max);
    CLI::Option* o = app->add_option_function<std::string>(
        name,
        [&target, name, min, max](const std::string& text) {
            std::string why;
            std::optional<int64_t> v = parse_decimal(text, min, max, &why);
            if (!v)
                throw CLI::ValidationError(name, why);
            target = static_cast<T>(*v);
        },
        help + " (" + range + ")");
    o->type_name("N");
    return o;
}

#endif
