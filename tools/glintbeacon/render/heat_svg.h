// A heat map as an SVG picture, readable at any grid size: one rectangle
// per cell (in grid order, in the group of class "cells"), coloured on a
// sequential scale (dark to light) or a diverging one (blue below zero, red
// above), or in colours of the caller's own with a legend of swatches, cell
// labels (of one line or more) in black or white, whichever contrasts more
// with the cell, dropped when the cells are too small to hold them, axis
// ticks thinned to fit, patterns over cells that need marking, and a title,
// colour bar and legend that always fit the picture. The picture stays
// within about 1500 x 1100 pixels.
#ifndef GLINTBEACON_TOOL_HEAT_SVG_H
#define GLINTBEACON_TOOL_HEAT_SVG_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A pattern drawn over marked cells: lines rising to the right (hatch) or
// falling (hatch_back), crossed lines (cross), an upright grid (grid), dots,
// or rings.
enum class heat_pattern_style { hatch, hatch_back, cross, grid, dots, rings };

struct heat_pattern {
    std::string id;     // an XML name: "fallback"
    heat_pattern_style style = heat_pattern_style::hatch;
    std::string legend; // what it marks
};

// A line along the cells' edges around a region: drawn between every cell
// inside it (region 1) and a neighbour outside it (0); cells of -1 take no
// part. The legend shows a stretch of the line with its text.
struct heat_outline {
    std::string id;     // the path's class: "boundary"
    std::string legend; // what it marks ("" none)
    std::string stroke; // "#rrggbb"
    double width = 2.5;
    std::vector<signed char> region; // rows x columns, as the cells
};

// Above this many cells the cells of a row are drawn in runs (run_same) and
// without tooltips, so that the file stays small and renders quickly.
constexpr std::size_t HEAT_RUN_CELLS = 20000;

// One entry of a legend of swatches: a colour and what it stands for.
struct heat_swatch {
    std::string fill; // "#rrggbb"
    std::string text;
};

struct heat_map {
    std::vector<std::string> title;    // the first line is the heading
    std::string x_title;
    std::string y_title;
    std::vector<std::string> columns;  // the x axis' tick text of each column
    std::vector<std::string> rows;     // the y axis' tick text of each row, top first
    std::vector<double> values;        // rows x columns, row by row (none needed where cell_fill fills all)
    std::vector<std::string> labels;   // each cell's text, shown when it fits; '\n' starts a line
    std::vector<int> marks;            // each cell's pattern: 0 none, else 1 + index in patterns
    std::vector<heat_pattern> patterns;
    std::vector<heat_outline> outlines;
    // Where the cells are too small for their labels, lines along the cells'
    // edges where the value crosses each round tick of the colour bar.
    bool contours = true;
    // The cells' preferred size and the labels' largest font, in pixels.
    double cell_w = 62;
    double cell_h = 30;
    double label_font_max = 11;
    // For a grid of more than HEAT_RUN_CELLS cells: whether neighbouring
    // cells a and b of a row are drawn as one rectangle (their fills and
    // marks must be equal too), and the attributes of the rectangle of the
    // run from first to last. Without run_same every cell is drawn alone.
    std::function<bool(std::size_t, std::size_t)> run_same;
    std::function<std::string(std::size_t, std::size_t)> run_attributes;
    // Extra attributes of cell i's rectangle (' name="value"' each), and its
    // tooltip ("" none; none at all above HEAT_RUN_CELLS cells); either may
    // be empty.
    std::function<std::string(std::size_t)> cell_attributes;
    std::function<std::string(std::size_t)> cell_tooltip;
    // Cell i's own fill, "#rrggbb", in place of the scale's colour of its
    // value ("" keeps that).
    std::function<std::string(std::size_t)> cell_fill;
    // A legend of swatches under the plot, after its title line, for cells
    // in fills of their own; with swatches there is no colour bar.
    std::string swatch_title;
    std::vector<heat_swatch> swatches;
    bool diverging = false;            // zero in the middle
    std::optional<double> scale_min;   // a fixed scale; otherwise the values' own range
    std::optional<double> scale_max;
    std::function<std::string(double)> format; // a value on the colour bar, with its unit
    std::vector<std::string> notes;    // lines under the legend
};

// The picture.
std::string heat_svg(const heat_map& m);

// Round values from lo to hi for a scale's ticks: the multiples of 1, 2,
// 2.5 or 5 times a power of ten that give about six of them.
std::vector<double> heat_ticks(double lo, double hi);

// The colour of a position on the sequential scale (0 dark to 1 light) and
// on the diverging one (-1 blue, 0 neutral, 1 red), as #rrggbb.
std::string heat_colour(double t);
std::string heat_diverging_colour(double t);
// The colour between two "#rrggbb" colours, t from 0 (a) to 1 (b).
std::string heat_mix(const std::string& a, const std::string& b, double t);
// "#000000" or "#ffffff": the text colour that contrasts more with a fill.
std::string heat_label_colour(const std::string& fill);

#endif
