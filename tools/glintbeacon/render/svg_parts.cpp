/*
 * Builds the small pieces of an SVG picture as strings, with coordinates and sizes written by one
 * formatter.
 */
#include "render/svg_parts.h"

#include <cmath>
#include <cstdio>

#include "base/escape.h"

std::string svg_num(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

std::string svg_text_at(double x, double y, const std::string& text, const std::string& attrs)
{
    return "<text x=\"" + svg_num(x) + "\" y=\"" + svg_num(y) + "\"" + (attrs.empty() ? "" : " " + attrs) + ">" +
           xml_text(text) + "</text>\n";
}

std::string svg_open(double width, double height)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + svg_num(width) + "\" height=\"" + svg_num(height) +
           "\" viewBox=\"0 0 " + svg_num(width) + " " + svg_num(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
}

double svg_tick_step(double span, int count)
{
    // Written so that NaN leaves here too, before the logarithm.
    if (!(span > 0))
        return 1;
    double raw = span / count;
    double p = std::pow(10, std::floor(std::log10(raw)));
    // The first candidate not below raw is taken, so the span holds at most count steps: 1050 over
    // 6 gives raw 175, p 100 and a step of 200.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * p)
            return m * p;
    return 10 * p;
}
