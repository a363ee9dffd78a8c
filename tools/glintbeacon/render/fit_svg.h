// Measured against fitted, one small panel per pulse or per sweep
// temperature, as one SVG picture.
#ifndef GLINTBEACON_TOOL_FIT_SVG_H
#define GLINTBEACON_TOOL_FIT_SVG_H

#include <cstddef>
#include <string>
#include <vector>

struct fit_panel {
    std::string title;             // its first line
    std::string subtitle;          // its second: how well it fits
    std::vector<double> x;         // one per point
    std::vector<double> measured;
    std::vector<double> fitted;
    bool measured_as_dots = false; // dots for scattered measurements, else a line
};

struct fit_picture {
    std::vector<std::string> title; // its lines
    std::string x_title, y_title;
    std::string measured_label = "measured", fitted_label = "fitted";
    std::vector<fit_panel> panels;
};

// At most this many panels are drawn (the picture says how many are left out).
constexpr std::size_t FIT_SVG_PANELS_MAX = 120;

std::string fit_svg(const fit_picture& p);

#endif
