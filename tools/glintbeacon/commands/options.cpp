#include "commands/options.h"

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
    int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (value < min || value > max)
        return refuse("'" + text + "' is out of range");
    return value;
}

CLI::Option* add_decimal_option(CLI::App* app, const std::string& name, const std::string& help, int64_t min,
                                int64_t max, const std::function<void(int64_t)>& set)
{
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
