// The simulated terminal voltage over one light, with the cutoff line, as
// an SVG picture.
#ifndef GLINTBEACON_TOOL_PLOT_SVG_H
#define GLINTBEACON_TOOL_PLOT_SVG_H

#include <string>
#include <vector>

#include "model/battery_model.h"

struct svg_trace {
    std::string title;
    std::vector<std::string> subtitle; // its lines
    std::vector<battery_trace_point> points;
    double cutoff_mv = 0;
    double rest_mv = 0;    // before the light; 0: not drawn
    double duration_ms = 0;
    double v_min_mv = 0;   // marked with its time
    double t_min_ms = 0;
    bool collapsed = false;
};
std::string svg_trace_text(const svg_trace& plot);

#endif
