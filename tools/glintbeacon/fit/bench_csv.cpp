/*
 * Parses comma-separated log text into one vector of doubles per asked column, stopping at the
 * first problem. bench_csv_read_file loads the bytes and hands them to bench_csv_read_text, which
 * walks the lines with one csv_reader: the first line that is neither blank nor a comment goes to
 * read_header, the later ones to read_row and from there to read_value. The header must come
 * first, because it fixes the field count and the field-to-column map that the rows are read by.
 * The table grows inside the reader and is moved to the caller only when the whole text has
 * passed, so a refusal leaves the caller's table as it was.
 */
#include "fit/bench_csv.h"

#include <cstdio>
#include <cstring>

#include "base/decimal.h"
#include "base/files.h"

namespace {

// Ten significant digits, without trailing zeros: a limit of 100000 prints as "100000", not in
// exponent form.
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
    // Each comma ends a field, so "1,2," gives three fields, the last of them empty; read_row then
    // sees the wrong count instead of losing the trailing comma.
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
        // A blank field has no first character, so its column is where the field starts. For "12,
        // 7" the second field starts at index 3 and its text at index 4, so its column is 5.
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

namespace {

// A log being read, line by line.
struct csv_reader {
    // The first two members are references to bench_csv_read_text's arguments, so a reader must
    // not outlive that call.
    const std::string& file;
    const std::vector<bench_csv_column>& columns;
    int time_column;
    bench_csv_error* error;
    bench_csv_table t;
    bool header = false;
    std::vector<int> index_of; // field index -> asked column, or -1
    std::size_t fields_per_row = 0;
    double last_time = 0;
};

// Returns false in every case, so that a caller can fill in the error and leave in one statement.
bool refused(csv_reader& R, long line, long column, const std::string& reason)
{
    *R.error = {R.file, line, column, reason};
    return false;
}

// The header: which field is which asked column; every required one there,
// none twice, no empty name.
bool read_header(csv_reader& R, long line_no, const std::vector<field>& fields)
{
    bench_csv_table& t = R.t;
    R.header = true;
    R.fields_per_row = fields.size();
    // -1 marks a field whose values are not read; read_row skips it, so an ignored column may hold
    // text that is not a number.
    R.index_of.assign(fields.size(), -1);
    for (std::size_t f = 0; f < fields.size(); ++f) {
        int found = -1;
        for (std::size_t c = 0; c < R.columns.size(); ++c)
            if (R.columns[c].name == fields[f].text)
                found = static_cast<int>(c);
        // Only asked columns are checked for repeats, as two of them would push two values per row
        // into one vector. An ignored name may occur more than once.
        if (found >= 0 && t.present[static_cast<std::size_t>(found)])
            return refused(R, line_no, fields[f].column, "the header names " + fields[f].text + " twice");
        if (found >= 0) {
            t.present[static_cast<std::size_t>(found)] = true;
            R.index_of[f] = found;
        } else {
            if (fields[f].text.empty())
                return refused(R, line_no, fields[f].column, "the header has an empty column name");
            t.ignored.push_back(fields[f].text);
        }
    }
    for (std::size_t c = 0; c < R.columns.size(); ++c)
        if (R.columns[c].required && !t.present[c]) {
            std::string names;
            for (const field& f : fields)
                names += (names.empty() ? "" : ", ") + f.text;
            // Column 0: a missing name has no place on the line to point at, so the message lists
            // the names that are there.
            return refused(R, line_no, 0,
                           "the header has no column " + R.columns[c].name + " (it names " + names + ")");
        }
    return true;
}

// One value of asked column index: a decimal number within its range, and
// in the time column, after the row before's.
bool read_value(csv_reader& R, long line_no, const field& f, int index)
{
    const bench_csv_column& c = R.columns[static_cast<std::size_t>(index)];
    double v = 0;
    if (f.text.empty())
        return refused(R, line_no, f.column, c.name + " is empty");
    if (decimal_parse(f.text, &v) != decimal_problem::none)
        return refused(R, line_no, f.column, c.name + " \"" + f.text + "\" is not a decimal number");
    // Both limits belong to the range: a value equal to min or max is accepted.
    if (v < c.min || v > c.max)
        return refused(R, line_no, f.column,
                       c.name + " " + f.text + " is outside " + number_text(c.min) + " to " + number_text(c.max));
    if (index == R.time_column) {
        // lines gets its entry only after a whole row has been read, so it is still empty during
        // the first row, when last_time holds no real time yet. An equal time is refused as well
        // as an earlier one.
        if (!R.t.lines.empty() && !(v > R.last_time))
            return refused(R, line_no, f.column,
                           c.name + " " + f.text + (v < R.last_time ? " goes back from " : " does not advance from ") +
                               number_text(R.last_time) + " on the row before");
        R.last_time = v;
    }
    // A row refused at a later field leaves the columns with unequal lengths. That does no harm
    // because the refusal ends the read and the reader's table is dropped.
    R.t.values[static_cast<std::size_t>(index)].push_back(v);
    return true;
}

bool read_row(csv_reader& R, long line_no, const std::vector<field>& fields)
{
    // Checked before any field is read, since index_of has only as many entries as the header had
    // fields.
    if (fields.size() != R.fields_per_row)
        return refused(R, line_no, 0, "the row has " + std::to_string(fields.size()) + " fields, the header " +
                                          std::to_string(R.fields_per_row));
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (R.index_of[f] >= 0 && !read_value(R, line_no, fields[f], R.index_of[f]))
            return false;
    R.t.lines.push_back(line_no);
    return true;
}

} // namespace

bool bench_csv_read_text(const std::string& text, const std::string& file, const std::vector<bench_csv_column>& columns,
                         int time_column, bench_csv_table* table, bench_csv_error* error)
{
    csv_reader R{file, columns, time_column, error, {}, false, {}, 0, 0};
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        return refused(R, 0, 0, "it holds a NUL byte: not a text file");
    // Sized before the first line: read_header and read_value index both by asked column. An
    // absent optional column keeps its empty vector.
    R.t.present.assign(columns.size(), false);
    R.t.values.assign(columns.size(), {});
    // Starting past the mark keeps it out of the first column's name, which would otherwise match
    // nothing, and out of the column numbers in errors.
    std::size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    long line_no = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(pos, end - pos);
        // When the last line has no line break this puts pos past the end of the text, which ends
        // the loop. A final line break does not start another line.
        pos = end + 1;
        // Skipped lines count too, so that errors and the table's lines give the line's place in
        // the file.
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (skipped(line))
            continue;
        std::vector<field> fields = split(line);
        if (!(R.header ? read_row(R, line_no, fields) : read_header(R, line_no, fields)))
            return false;
    }
    if (!R.header)
        return refused(R, 0, 0, "it has no header line (and no rows)");
    if (R.t.lines.empty())
        return refused(R, 0, 0, "it has a header but no rows");
    *table = std::move(R.t);
    return true;
}

bool bench_csv_load(const std::string& path, std::string* bytes, bench_csv_error* error)
{
    file_read_result f = file_read(path, BENCH_CSV_MAX_BYTES);
    std::string why;
    // The problems that share the strerror text come with an error number from the system; the
    // others are described here.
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
    // Parsing runs only after a successful load, so *error comes from whichever step failed.
    return bench_csv_load(path, &bytes, error) && bench_csv_read_text(bytes, path, columns, time_column, table, error);
}

void bench_csv_take(bench_csv_table& table, const std::vector<std::vector<double>*>& into, std::vector<long>* lines)
{
    // Stops at the shorter of the two lists. An optional column that the log lacks leaves an empty
    // vector at its destination, which is how the caller can tell. The lines are copied, not
    // moved, so the table's rows() still holds afterwards.
    for (std::size_t c = 0; c < into.size() && c < table.values.size(); ++c)
        *into[c] = std::move(table.values[c]);
    *lines = table.lines;
}
