// A timeline as an SVG picture: the battery's terminal voltage over time
// with the phone's cutoff and the flash block's threshold drawn, the LEDs'
// current below it with each light cut by the flash block marked, and a
// row of the library's answers and the phone's changes at their moments,
// all on one time axis. Labels that would overlap are left out (their
// marks keep a tooltip), so a long run stays readable; the picture is of a
// fixed size.
#ifndef GLINTBEACON_TOOL_TIMELINE_SVG_H
#define GLINTBEACON_TOOL_TIMELINE_SVG_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a mark on the row of answers stands for.
enum class timeline_kind {
    computed, // an answer computed from the battery's state
    fallback, // an answer that is the calibrated fallback
    refused,  // a request refused
    failed,   // a command that failed
    command,  // another command (a light off, a status)
    change,   // the phone's surroundings changed (its load, a charger, the air)
};

struct timeline_mark {
    double t_ms = 0;
    timeline_kind kind = timeline_kind::command;
    std::string label;   // short, shown where it fits
    std::string tooltip; // the whole line
};

struct timeline {
    std::vector<std::string> title;  // the heading, then lines under it
    std::string outcome;             // the verdict, under the title
    bool failed = false;             // the verdict is a failure (drawn red)
    std::vector<std::pair<double, double>> voltage; // (t_ms, mV), at fixed steps
    std::vector<std::pair<double, double>> led;     // (t_ms, mA) from each moment on
    std::vector<double> cuts_ms;     // lights the flash block cut
    std::vector<timeline_mark> marks;
    double end_ms = 0;
    double cutoff_mv = 0;
    double threshold_mv = 0;         // the flash block's under-voltage threshold
    double lowest_mv = 0;            // 0: none
    double lowest_ms = 0;
    std::optional<double> shutdown_ms;
};

std::string timeline_svg(const timeline& t);

#endif
