// Bench logs as CSV: a header line naming the columns, units in the names
// (time_s, current_ma, ...), then one row of decimal numbers per sample.
// Lines starting with '#' and blank lines are skipped; CRLF line ends and
// a UTF-8 byte-order mark are fine. Columns the reader is not asked for are
// ignored; a column asked for twice in the header, a row of the wrong
// length, a value that is not a strict decimal number or is outside its
// column's range, and a time column that does not advance are refused with
// the file, line and column.
#ifndef GLINTBEACON_TOOL_BENCH_CSV_H
#define GLINTBEACON_TOOL_BENCH_CSV_H

#include <cstddef>
#include <string>
#include <vector>

// A bench log of some millions of rows; larger files are refused unread.
constexpr std::size_t BENCH_CSV_MAX_BYTES = 128u * 1024u * 1024u;

// One problem with a bench log. line and column are 1-based (column counts
// characters from the line's start, the byte-order mark not counted); 0
// means the whole file or the whole line.
struct bench_csv_error {
    std::string file;
    long line = 0;
    long column = 0;
    std::string reason;
};

// "file:line:column: reason", "file:line: reason", "file: reason".
std::string bench_csv_error_text(const bench_csv_error& e);

struct bench_csv_column {
    std::string name;   // as the header names it
    bool required = true;
    double min = 0;     // the range a value may take
    double max = 0;
};

struct bench_csv_table {
    std::vector<bool> present;                // per asked column
    std::vector<std::vector<double>> values;  // per asked column, one value per row (empty when absent)
    std::vector<long> lines;                  // the file line of each row
    std::vector<std::string> ignored;         // the header's other columns
    std::size_t rows() const { return lines.size(); }
};

// The bytes of the log at path (a regular file of at most
// BENCH_CSV_MAX_BYTES): true, or false and why in *error.
bool bench_csv_load(const std::string& path, std::string* bytes, bench_csv_error* error);

// Reads the log at path (a regular file of at most BENCH_CSV_MAX_BYTES).
// time_column, when not negative, is the index in columns of a column that
// must increase strictly from row to row. true and *table on success;
// false and *error (the first problem) otherwise.
bool bench_csv_read_file(const std::string& path, const std::vector<bench_csv_column>& columns, int time_column,
                         bench_csv_table* table, bench_csv_error* error);
// The same for text in memory; file names it in the error.
bool bench_csv_read_text(const std::string& text, const std::string& file, const std::vector<bench_csv_column>& columns,
                         int time_column, bench_csv_table* table, bench_csv_error* error);


// Moves the table's columns, in the order they were asked for, into the
// vectors named (with their file lines into *lines).
void bench_csv_take(bench_csv_table& table, const std::vector<std::vector<double>*>& into, std::vector<long>* lines);

#endif
