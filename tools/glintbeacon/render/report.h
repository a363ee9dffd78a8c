// What one command did and found, gathered as it runs and printed once at
// its end: rows and notes for people, or one JSON object for scripts, from
// the same values. Every library call is a step with its result, the driver
// writes it made and the log lines it wrote.
#ifndef GLINTBEACON_TOOL_REPORT_H
#define GLINTBEACON_TOOL_REPORT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/escape.h" // escaped() and printable(): bytes as people see them
#include "base/json.h"
#include "phone/calls.h"

// Exit statuses of every command.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1; // a library call failed, a request was refused, a check found errors
constexpr int EXIT_USAGE = 2;  // the command line was wrong

struct row {
    std::string label;
    std::string text;
};

struct report {
    std::string command;                 // the command path: "flash fire"
    json values = json::object();        // the command's own values, for scripts
    std::vector<row> rows;               // the same values for people
    std::vector<std::string> lines;      // free text for people (tables, explanations)
    std::vector<std::string> notes;      // warnings and facts worth knowing
    std::vector<call_record> calls;
    std::vector<log_line> log;           // lines outside any call (the library's load)
    bool calls_in_text = true;           // print the calls for people (else only with -v)
    bool as_json = false;                // printed as one JSON object (known before the command runs)
    bool verbose = false;                // printed with every log line (known before the command runs)
    std::string error;                   // why the command failed
    int status = EXIT_OK;
};

// How the report is printed.
struct output_options {
    bool json = false;
    bool verbose = false;      // every log line, not only the failures' error lines
    long input_line = 0;       // the shell's input line, for errors (0: none)
    std::optional<std::string> root; // the simulated phone, or none: the device
};

// Runs one library call and records it among the report's calls (GB_STEP
// names the call once).
inline int64_t step(report& r, const char* function, json args, const std::function<int64_t()>& call)
{
    return step(r.calls, function, std::move(args), call);
}

// Marks the report failed (status 1 unless given) with a reason.
void mark_failed(report& r, const std::string& reason, int status = EXIT_FAILED);
void add_row(report& r, const std::string& label, const std::string& text);
void note(report& r, const std::string& text);
// A table for people: a cell's text right-aligned in width columns, and a
// line of cells, without the blanks its last column would leave at its end.
std::string pad_left(const std::string& text, std::size_t width);
void add_table_line(report& r, std::string line);

// A grid's table for people has at most these columns and rows; a finer
// grid is printed thinned to every k-th column and row, k the smallest of
// 1, 2, 5, 10, 20, 50, ... that fits, counted from the lowest value.
constexpr std::size_t TABLE_COLUMNS_MAX = 16;
constexpr std::size_t TABLE_ROWS_MAX = 40;
std::size_t table_stride(std::size_t n, std::size_t max);
// "every", "every 2nd", "every 20th".
std::string every_nth_text(std::size_t k);

// How far a long piece of work has come, on standard error: shown only when
// enabled (a terminal, and not --json) and once the work has taken a
// second, as "map: 54000 of 121581 cells (44 %)", and wiped at the end.
struct progress_line {
    std::string label; // "map"
    std::string phase; // after "cells": " simulated"
    bool enabled = false;
    bool shown = false;
    double last = -1; // when it was last printed: about ten times a second at most
    void update(std::size_t done, std::size_t total, double seconds);
    void end();
};

// Prints the report to standard output, checked (base/output.h), and its
// error to standard error in text mode.
void print_report(const report& r, const output_options& o);
// The same forms, unprinted: the one JSON object, and the text for people
// without the error (which print_report writes to standard error).
json report_json(const report& r, const output_options& o);
std::string report_text(const report& r, const output_options& o);

// "1.500 mA (1500 uA)"-style text of a current in uA.
std::string ma_text(int64_t ua);
std::string ma_text_u(uint64_t ua);
// A current in mA with one decimal, as tables show it: "1287.5".
std::string ma_tenths_text(uint64_t ua);
// A number with a fixed count of decimals: "3310.9".
std::string fixed_text(double x, int decimals = 1);

#endif
