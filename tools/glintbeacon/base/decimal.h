// Decimal numbers as files give them: an optional sign, digits with an
// optional point, an optional exponent, and nothing else around them. No
// hexadecimal, no inf, no nan, no blanks; each reader says what is wrong
// in its own words.
#ifndef GLINTBEACON_TOOL_DECIMAL_H
#define GLINTBEACON_TOOL_DECIMAL_H

#include <string>

enum class decimal_problem {
    none,
    empty,        // the text is empty
    not_decimal,  // anything that is not such a number
    out_of_range, // a decimal number beyond the range of a double
};

// The number text holds, into *out (left alone unless none).
decimal_problem decimal_parse(const std::string& text, double* out);

#endif
