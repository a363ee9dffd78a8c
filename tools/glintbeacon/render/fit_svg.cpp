#include "render/fit_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/escape.h"

namespace {

constexpr double PANEL_W = 300, PANEL_H = 190, GAP = 16;
constexpr double PLOT_LEFT = 52, PLOT_RIGHT = 10, PLOT_TOP = 36, PLOT_BOTTOM = 30;
constexpr std::size_t COLUMNS = 4;
constexpr const char* MEASURED_COLOUR = "#9e9e9e";
constexpr const char* FITTED_COLOUR = "#d6604d";

std::string num(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

std::string label(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

std::string text_at(double x, double y, const std::string& text, const std::string& attrs = "")
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + (attrs.empty() ? "" : " " + attrs) + ">" +
           xml_text(text) + "</text>\n";
}

double nice_step(double span, int count)
{
    if (!(span > 0))
        return 1;
    double raw = span / count;
    double p = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * p)
            return m * p;
    return 10 * p;
}

std::string panel_svg(const fit_panel& p, double ox, double oy)
{
    std::string s = "<g transform=\"translate(" + num(ox) + "," + num(oy) + ")\">\n";
    s += "<rect width=\"" + num(PANEL_W) + "\" height=\"" + num(PANEL_H) + "\" fill=\"#fafafa\" stroke=\"#e0e0e0\"/>\n";
    s += text_at(8, 14, p.title, "font-size=\"11\" font-weight=\"bold\"");
    s += text_at(8, 27, p.subtitle, "font-size=\"10\" fill=\"#424242\"");
    if (p.x.empty())
        return s + "</g>\n";
    double x0 = *std::min_element(p.x.begin(), p.x.end()), x1 = *std::max_element(p.x.begin(), p.x.end());
    double y0 = INFINITY, y1 = -INFINITY;
    for (const std::vector<double>* v : {&p.measured, &p.fitted})
        for (double y : *v) {
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    if (!(x1 > x0))
        x1 = x0 + 1;
    if (!(y1 > y0)) {
        y0 -= 1;
        y1 += 1;
    }
    double pad = 0.05 * (y1 - y0);
    y0 -= pad;
    y1 += pad;
    const double w = PANEL_W - PLOT_LEFT - PLOT_RIGHT, h = PANEL_H - PLOT_TOP - PLOT_BOTTOM;
    auto X = [&](double x) { return PLOT_LEFT + (x - x0) / (x1 - x0) * w; };
    auto Y = [&](double y) { return PLOT_TOP + (y1 - y) / (y1 - y0) * h; };
    s += "<rect x=\"" + num(PLOT_LEFT) + "\" y=\"" + num(PLOT_TOP) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
         "\" fill=\"#ffffff\" stroke=\"#bdbdbd\"/>\n";
    double ys = nice_step(y1 - y0, 4);
    for (double y = std::ceil(y0 / ys) * ys; y <= y1; y += ys) {
        s += "<line x1=\"" + num(PLOT_LEFT) + "\" x2=\"" + num(PLOT_LEFT + w) + "\" y1=\"" + num(Y(y)) + "\" y2=\"" +
             num(Y(y)) + "\" stroke=\"#eeeeee\"/>\n";
        s += text_at(PLOT_LEFT - 4, Y(y) + 3, label(y), "font-size=\"9\" text-anchor=\"end\"");
    }
    double xs = nice_step(x1 - x0, 5);
    for (double x = std::ceil(x0 / xs) * xs; x <= x1; x += xs)
        s += text_at(X(x), PLOT_TOP + h + 12, label(std::fabs(x) < 1e-12 ? 0 : x), "font-size=\"9\" text-anchor=\"middle\"");
    auto line = [&](const std::vector<double>& y, const char* colour, double width) {
        std::string d;
        for (std::size_t k = 0; k < p.x.size() && k < y.size(); ++k)
            d += (k == 0 ? "M" : " L") + num(X(p.x[k])) + " " + num(Y(y[k]));
        return "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" + num(width) +
               "\" stroke-linejoin=\"round\"/>\n";
    };
    if (p.measured_as_dots) {
        for (std::size_t k = 0; k < p.x.size() && k < p.measured.size(); ++k)
            s += "<circle cx=\"" + num(X(p.x[k])) + "\" cy=\"" + num(Y(p.measured[k])) + "\" r=\"2.5\" fill=\"" +
                 MEASURED_COLOUR + "\"/>\n";
    } else {
        s += line(p.measured, MEASURED_COLOUR, 2.5);
    }
    s += line(p.fitted, FITTED_COLOUR, 1.2);
    return s + "</g>\n";
}

} // namespace

std::string fit_svg(const fit_picture& p)
{
    std::size_t n = std::min(p.panels.size(), FIT_SVG_PANELS_MAX);
    std::size_t cols = std::max<std::size_t>(1, std::min(COLUMNS, n));
    std::size_t rows = (n + cols - 1) / cols;
    double head = 24 + 16 * static_cast<double>(p.title.size()) + 22;
    double width = GAP + static_cast<double>(cols) * (PANEL_W + GAP);
    double height = head + static_cast<double>(rows) * (PANEL_H + GAP) + 30;
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
                    "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    double y = 24;
    for (std::size_t k = 0; k < p.title.size(); ++k, y += 16)
        s += text_at(GAP, y, p.title[k], k == 0 ? "font-size=\"15\" font-weight=\"bold\"" : "font-size=\"12\"");
    // The legend.
    s += "<line x1=\"" + num(GAP) + "\" x2=\"" + num(GAP + 24) + "\" y1=\"" + num(y) + "\" y2=\"" + num(y) +
         "\" stroke=\"" + MEASURED_COLOUR + "\" stroke-width=\"2.5\"/>\n";
    s += text_at(GAP + 30, y + 4, p.measured_label);
    s += "<line x1=\"" + num(GAP + 150) + "\" x2=\"" + num(GAP + 174) + "\" y1=\"" + num(y) + "\" y2=\"" + num(y) +
         "\" stroke=\"" + FITTED_COLOUR + "\" stroke-width=\"1.2\"/>\n";
    s += text_at(GAP + 180, y + 4, p.fitted_label);
    s += text_at(GAP + 330, y + 4, "x: " + p.x_title + "; y: " + p.y_title, "fill=\"#424242\"");
    for (std::size_t k = 0; k < n; ++k)
        s += panel_svg(p.panels[k], GAP + static_cast<double>(k % cols) * (PANEL_W + GAP),
                       head + static_cast<double>(k / cols) * (PANEL_H + GAP));
    if (p.panels.size() > n)
        s += text_at(GAP, height - 10,
                     std::to_string(p.panels.size() - n) + " more not drawn (at most " +
                         std::to_string(FIT_SVG_PANELS_MAX) + ")");
    return s + "</svg>\n";
}
