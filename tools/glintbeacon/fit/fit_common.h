// What the battery fit and the LED fit share: the number formats of their
// messages and file comments, the rounding of the figures they write into a
// battery file, a log's name as a battery file may hold it, and the check
// of the battery they make.
#ifndef GLINTBEACON_TOOL_FIT_COMMON_H
#define GLINTBEACON_TOOL_FIT_COMMON_H

#include <string>

#include "model/battery_model.h"

// v with a fixed number of decimals: "3.5".
std::string fit_fixed(double v, int decimals = 1);
// v to three significant figures, as an error is known: "0.0412", "1.2e+03".
std::string fit_figures(double v);

// v to a whole number of steps (0.1, 0.01, 1): the nearest double to the
// decimal, as a battery file writes it back; never -0.
double fit_round_to(double v, double step);

// The file's own name, as a battery file may hold it: no control
// characters (a line break would end a comment) and no ';' (a comment).
std::string fit_file_name(const std::string& path);

// "" for a model that is a valid battery, else lead and its first problem.
std::string fit_model_problem(const battery_model& m, const std::string& lead);

#endif
