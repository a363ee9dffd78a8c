/*
 * Turns text into a double in two passes: a scan by hand settles whether the whole text is a plain
 * decimal number, and only then does from_chars convert it. The scan keeps out inf, nan and
 * trailing text, which from_chars would accept or merely stop at. *out is written on success
 * alone.
 */
#include "base/decimal.h"

#include <charconv>
#include <cmath>

namespace {

// Where the digits starting at k end, counted into *digits.
std::size_t skip_digits(const std::string& s, std::size_t k, std::size_t* digits)
{
    while (k < s.size() && s[k] >= '0' && s[k] <= '9')
        ++k, ++*digits;
    return k;
}

// Where the decimal number that starts s ends, and how many digits its
// mantissa has.
std::size_t decimal_end(const std::string& s, std::size_t* digits)
{
    std::size_t k = 0, n = s.size();
    if (k < n && (s[k] == '+' || s[k] == '-'))
        ++k;
    k = skip_digits(s, k, digits);
    if (k < n && s[k] == '.')
        k = skip_digits(s, k + 1, digits);
    // An exponent needs a mantissa digit before it and a digit of its own. "1e+" therefore ends
    // after the 1, short of the text's size, and decimal_parse refuses it.
    if (*digits > 0 && k < n && (s[k] == 'e' || s[k] == 'E')) {
        std::size_t e = k + 1;
        if (e < n && (s[e] == '+' || s[e] == '-'))
            ++e;
        std::size_t exp_digits = 0;
        e = skip_digits(s, e, &exp_digits);
        if (exp_digits > 0)
            k = e;
    }
    return k;
}

} // namespace

decimal_problem decimal_parse(const std::string& s, double* out)
{
    if (s.empty())
        return decimal_problem::empty;
    std::size_t digits = 0;
    if (decimal_end(s, &digits) != s.size() || digits == 0)
        return decimal_problem::not_decimal;
    // from_chars takes no '+'.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    double v = 0;
    std::from_chars_result r = std::from_chars(first, s.data() + s.size(), v, std::chars_format::general);
    // from_chars reports this for a value too small as well as too large, so "1e-999" ends here
    // like "1e999".
    if (r.ec == std::errc::result_out_of_range)
        return decimal_problem::out_of_range;
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v))
        return decimal_problem::not_decimal;
    *out = v;
    return decimal_problem::none;
}
