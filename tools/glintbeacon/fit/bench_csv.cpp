#include "fit/bench_csv.h"

#include <cstdio>
#include <cstring>

#include "base/decimal.h"
#include "base/files.h"

namespace {

std::string number_text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

struct field {
    std::string text;
    long column; // 1-based, of its first character after leading blanks
};

// The fields of one line, blanks around each trimmed.
std::vector<field> split(const std::string& line)
{
    std::vector<field> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = line.find(',', start);
        std::size_t stop = end == std::string::npos ? line.size() : end;
        std::size_t a = start, b = stop;
        while (a < b && (line[a] == ' ' || line[a] == '\t'))
            ++a;
        while (b > a && (line[b - 1] == ' ' || line[b - 1] == '\t'))
            --b;
        out.push_back({line.substr(a, b - a), static_cast<long>(a == b ? start : a) + 1});
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

bool skipped(const std::string& line)
{
    std::size_t k = line.find_first_not_of(" \t");
    return k == std::string::npos || line[k] == '#';
}

} // namespace

std::string bench_csv_error_text(const bench_csv_error& e)
{
    std::string where = e.file;
    if (e.line > 0) {
        where += ":" + std::to_string(e.line);
        if (e.column > 0)
            where += ":" + std::to_string(e.column);
    }
    return where.empty() ? e.reason : where + ": " + e.reason;
}

bool bench_csv_read_text(const std::string& text, const std::string& file, const std::vector<bench_csv_column>& columns,
                         int time_column, bench_csv_table* table, bench_csv_error* error)
{
    auto problem = [&](long line, long column, const std::string& reason) {
        *error = {file, line, column, reason};
        return false;
    };
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        return problem(0, 0, "it holds a NUL byte: not a text file");
    bench_csv_table t;
    t.present.assign(columns.size(), false);
    t.values.assign(columns.size(), {});
    std::vector<int> index_of;    // field index -> asked column, or -1
    std::size_t fields_per_row = 0;
    bool header = false;
    std::size_t pos = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    long line_no = 0;
    double last_time = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (skipped(line))
            continue;
        std::vector<field> fields = split(line);
        if (!header) {
            header = true;
            fields_per_row = fields.size();
            index_of.assign(fields.size(), -1);
            for (std::size_t f = 0; f < fields.size(); ++f) {
                int found = -1;
                for (std::size_t c = 0; c < columns.size(); ++c)
                    if (columns[c].name == fields[f].text)
                        found = static_cast<int>(c);
                if (found >= 0 && t.present[static_cast<std::size_t>(found)])
                    return problem(line_no, fields[f].column, "the header names " + fields[f].text + " twice");
                if (found >= 0) {
                    t.present[static_cast<std::size_t>(found)] = true;
                    index_of[f] = found;
                } else {
                    if (fields[f].text.empty())
                        return problem(line_no, fields[f].column, "the header has an empty column name");
                    t.ignored.push_back(fields[f].text);
                }
            }
            for (std::size_t c = 0; c < columns.size(); ++c)
                if (columns[c].required && !t.present[c]) {
                    std::string names;
                    for (const field& f : fields)
                        names += (names.empty() ? "" : ", ") + f.text;
                    return problem(line_no, 0, "the header has no column " + columns[c].name + " (it names " + names + ")");
                }
            continue;
        }
        if (fields.size() != fields_per_row)
            return problem(line_no, 0, "the row has " + std::to_string(fields.size()) + " fields, the header " +
                                           std::to_string(fields_per_row));
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (index_of[f] < 0)
                continue;
            const bench_csv_column& c = columns[static_cast<std::size_t>(index_of[f])];
            double v = 0;
            if (fields[f].text.empty())
                return problem(line_no, fields[f].column, c.name + " is empty");
            if (decimal_parse(fields[f].text, &v) != decimal_problem::none)
                return problem(line_no, fields[f].column, c.name + " \"" + fields[f].text + "\" is not a decimal number");
            if (v < c.min || v > c.max)
                return problem(line_no, fields[f].column, c.name + " " + fields[f].text + " is outside " +
                                                              number_text(c.min) + " to " + number_text(c.max));
            if (index_of[f] == time_column) {
                if (!t.lines.empty() && !(v > last_time))
                    return problem(line_no, fields[f].column,
                                   c.name + " " + fields[f].text + (v < last_time ? " goes back from " : " does not advance from ") +
                                       number_text(last_time) + " on the row before");
                last_time = v;
            }
            t.values[static_cast<std::size_t>(index_of[f])].push_back(v);
        }
        t.lines.push_back(line_no);
    }
    if (!header)
        return problem(0, 0, "it has no header line (and no rows)");
    if (t.lines.empty())
        return problem(0, 0, "it has a header but no rows");
    *table = std::move(t);
    return true;
}

bool bench_csv_load(const std::string& path, std::string* bytes, bench_csv_error* error)
{
    file_read_result f = file_read(path, BENCH_CSV_MAX_BYTES);
    std::string why;
    switch (f.problem) {
    case file_problem::none: *bytes = std::move(f.bytes); return true;
    case file_problem::cannot_open:
    case file_problem::link:
    case file_problem::cannot_stat:
    case file_problem::cannot_read: why = std::strerror(f.error); break;
    case file_problem::folder: why = "it is a folder"; break;
    case file_problem::not_regular: why = std::string("it is ") + file_kind(f.mode) + ", not a regular file"; break;
    case file_problem::too_large:
        why = "it is larger than " + std::to_string(BENCH_CSV_MAX_BYTES / (1024 * 1024)) + " MiB";
        break;
    }
    *error = {path, 0, 0, "cannot read it: " + why};
    return false;
}

bool bench_csv_read_file(const std::string& path, const std::vector<bench_csv_column>& columns, int time_column,
                         bench_csv_table* table, bench_csv_error* error)
{
    std::string bytes;
    return bench_csv_load(path, &bytes, error) && bench_csv_read_text(bytes, path, columns, time_column, table, error);
}
