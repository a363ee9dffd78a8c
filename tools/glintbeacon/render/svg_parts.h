// What the SVG pictures share: coordinates as the files write them, a line
// of text, the picture's opening, and round steps for an axis's ticks.
#ifndef GLINTBEACON_TOOL_SVG_PARTS_H
#define GLINTBEACON_TOOL_SVG_PARTS_H

#include <string>

// A coordinate or a size, to a tenth: "12.5".
std::string svg_num(double x);
// A <text> element at x, y with more attributes, its text escaped.
std::string svg_text_at(double x, double y, const std::string& text, const std::string& attrs = "");
// The opening <svg> of a picture of this size, on a white ground.
std::string svg_open(double width, double height);
// A tick step of 1, 2 or 5 times a power of ten, about span / count (1 for
// a span that is not above zero).
double svg_tick_step(double span, int count);

#endif
