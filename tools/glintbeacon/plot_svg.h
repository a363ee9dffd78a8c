// Pictures as SVG text: the simulated terminal voltage over one light with
// the cutoff line, and a heat map of labelled, coloured cells with a legend.
#ifndef GLINTBEACON_TOOL_PLOT_SVG_H
#define GLINTBEACON_TOOL_PLOT_SVG_H

#include <string>
#include <vector>

#include "battery_model.h"

// Text made safe for SVG's text and attributes.
std::string svg_escape(const std::string& text);
// Writes the picture to path (replacing it); "" or the reason.
std::string svg_write(const std::string& path, const std::string& svg);

struct svg_trace {
    std::string title;
    std::string subtitle; // lines split at '\n'
    std::vector<battery_trace_point> points;
    double cutoff_mv = 0;
    double rest_mv = 0;    // before the light; 0: not drawn
    double duration_ms = 0;
    double v_min_mv = 0;   // marked with its time
    double t_min_ms = 0;
    bool collapsed = false;
};
std::string svg_trace_text(const svg_trace& plot);

struct svg_cell {
    std::string fill;            // "#rrggbb"
    std::vector<std::string> text; // one or two short lines
    std::string tooltip;
};

struct svg_legend_item {
    std::string fill;
    std::string text;
};

struct svg_heat_map {
    std::string title;
    std::string subtitle; // lines split at '\n'
    std::string x_title;
    std::string y_title;
    std::vector<std::string> x_labels;       // columns, left to right
    std::vector<std::string> y_labels;       // rows, top to bottom
    std::vector<std::vector<svg_cell>> cells; // [row][column]
    std::vector<svg_legend_item> legend;     // swatches, left to right
    std::string legend_title;
};
std::string svg_heat_map_text(const svg_heat_map& map);

// A colour between two, t from 0 (a) to 1 (b).
std::string svg_mix(const std::string& a, const std::string& b, double t);

#endif
