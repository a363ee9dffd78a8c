// What the battery model's files share: table evaluation, the
// constant-power solve and the number format of messages and files.
#ifndef GLINTBEACON_TOOL_BATTERY_INTERNAL_H
#define GLINTBEACON_TOOL_BATTERY_INTERNAL_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace battery_internal {

// The shortest decimal text that reads back as v.
std::string number_text(double v);

// A decimal number: an optional sign, digits with an optional point, an
// optional exponent. No hexadecimal, no inf, no nan. false and why not.
bool parse_number(const std::string& s, double* out, std::string* why);

// --- Tables ---------------------------------------------------------------------

// Where at falls in the increasing xs: between xs[i] and xs[j] at fraction f,
// held at the ends.
struct bracket {
    std::size_t i;
    std::size_t j;
    double f;
};

template <typename X>
bracket find_bracket(std::size_t n, X x_at, double at)
{
    if (n < 2 || !(at > x_at(0)))
        return {0, 0, 0};
    if (at >= x_at(n - 1))
        return {n - 1, n - 1, 0};
    std::size_t lo = 0, hi = n - 1; // x_at(lo) < at < x_at(hi)
    while (hi - lo > 1) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (x_at(mid) <= at)
            lo = mid;
        else
            hi = mid;
    }
    double x0 = x_at(lo), x1 = x_at(hi);
    return {lo, hi, (at - x0) / (x1 - x0)};
}

template <typename P>
double table_at(const std::vector<P>& t, double P::*x, double P::*y, double at)
{
    if (t.empty() || std::isnan(at))
        return std::numeric_limits<double>::quiet_NaN();
    bracket b = find_bracket(t.size(), [&](std::size_t k) { return t[k].*x; }, at);
    return t[b.i].*y + b.f * (t[b.j].*y - t[b.i].*y);
}

// --- The constant-power solve, in volts, ohms, amperes and watts ------------------

struct solution_si {
    bool solved;
    double v;
    double i;
};

inline solution_si solve_si(double source_v, double r0_ohm, double base_a, double power_w)
{
    const double e = source_v - r0_ohm * base_a; // the source less the constant current's drop
    if (!(e > 0))
        return {false, 0, 0};
    if (power_w <= 0 || r0_ohm <= 0) {
        double v = e;
        return {true, v, base_a + (power_w > 0 ? power_w / v : 0)};
    }
    const double disc = e * e - 4 * r0_ohm * power_w;
    if (disc < 0)
        return {false, 0, 0};
    const double v = 0.5 * (e + std::sqrt(disc));
    return {true, v, base_a + power_w / v};
}

} // namespace battery_internal

#endif
