/*
 * Small helpers that turn numbers, file names and model problems into the form that messages and
 * battery files need.
 */
#include "fit/fit_common.h"

#include <cmath>
#include <cstdio>

std::string fit_fixed(double v, int decimals)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string fit_figures(double v)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

double fit_round_to(double v, double step)
{
    // Dividing by a whole number gives the double nearest the decimal: 0.31 in steps of 0.1
    // becomes 3 / 10 = 0.3, where 3 * 0.1 would give 0.30000000000000004.
    const double per = std::round(1 / step);
    return std::round(v * per) / per + 0.0; // + 0.0: no -0
}

std::string fit_file_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Without the cast, UTF-8 bytes would be negative where char is signed and be replaced too.
    for (char& c : name)
        if (c == ';' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    return name;
}

std::string fit_model_problem(const battery_model& m, const std::string& lead)
{
    std::vector<battery_error> bad = battery_check(m);
    return bad.empty() ? "" : lead + battery_error_text(bad.front());
}
