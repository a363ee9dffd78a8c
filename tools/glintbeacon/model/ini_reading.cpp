/*
 * Feeds INI text to a parser one line at a time and keeps a parallel record of what each line
 * looked like, so that lines the parser passes over can still be reported. feed_line classifies a
 * line as it hands it out, key_line_to_read then marks that line as taken, and
 * report_untaken_lines turns what is left into errors once the whole text has been fed. The three
 * share the ini_feed, where entry line - 1 of kinds and handled describes the line fed last.
 */
#include "model/ini_reading.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/files.h"

namespace battery_internal {

// The last slot is kept for the notice: with a maximum of 5, four problems are stored, the fifth
// call adds the notice and later calls add nothing.
void add_error_capped(std::vector<battery_error>* errors, const battery_error& e)
{
    if (errors->size() + 1 < BATTERY_ERRORS_MAX)
        errors->push_back(e);
    else if (errors->size() + 1 == BATTERY_ERRORS_MAX)
        errors->push_back({e.file, 0,
                           "more problems follow; only the first " + std::to_string(BATTERY_ERRORS_MAX - 1) +
                               " are shown"});
}

void sort_by_line(std::vector<battery_error>* errors)
{
    std::stable_sort(errors->begin(), errors->end(), [](const battery_error& a, const battery_error& b) {
        // Errors without a line number, the "more problems" notice among them, sort last.
        auto key = [](const battery_error& e) { return e.line > 0 ? e.line : std::numeric_limits<int>::max(); };
        return key(a) < key(b);
    });
}

namespace {

// Why a file could not be read as it was asked; "" when it was read.
std::string file_read_problem(const file_read_result& f, std::size_t max_bytes)
{
    switch (f.problem) {
    case file_problem::none: break;
    case file_problem::cannot_open:
    case file_problem::link: return std::string("cannot open: ") + std::strerror(f.error);
    case file_problem::cannot_stat:
    case file_problem::cannot_read: return std::string("cannot read: ") + std::strerror(f.error);
    case file_problem::folder: return "not a regular file (a directory)";
    case file_problem::not_regular: return "not a regular file (a device, pipe or socket)";
    case file_problem::too_large: return "larger than " + std::to_string(max_bytes) + " bytes";
    }
    return "";
}

} // namespace

// On failure *bytes is left as it was; errors may be null when the caller needs only the result.
bool read_file_whole(const std::string& path, std::size_t max_bytes, std::string* bytes,
                     std::vector<battery_error>* errors)
{
    file_read_result f = file_read(path, max_bytes);
    if (f.problem != file_problem::none) {
        if (errors != nullptr)
            errors->push_back({path, 0, file_read_problem(f, max_bytes)});
        return false;
    }
    *bytes = std::move(f.bytes);
    return true;
}

namespace {

// A line that starts with '[': its name ends at the first ']', as inih
// reads it; a ';' after a blank before it starts a comment, and then the
// header has no end (npos).
std::size_t header_end(const std::string& s)
{
    // "[a;b]" ends at index 4, but "[a ;b]" has no end because the blank makes the ';' a comment.
    for (std::size_t k = 1; k < s.size(); ++k) {
        if (s[k] == ']')
            return k;
        if (s[k] == ';' && (s[k - 1] == ' ' || s[k - 1] == '\t'))
            break;
    }
    return std::string::npos;
}

// What a line is, its end and its leading blanks already removed.
line_kind kind_of(const std::string& s, std::string* header)
{
    if (s.empty() || s[0] == '#' || s[0] == ';')
        return LINE_BLANK;
    if (s[0] != '[') {
        // Whichever separator comes first decides: "a:b=c" is a colon line, while "a = b:c" is an
        // ordinary key line.
        const std::size_t colon = s.find(':'), equals = s.find('=');
        if (colon != std::string::npos && (equals == std::string::npos || colon < equals))
            return LINE_COLON;
        // Covers both key = value lines and stray text; the handled flag tells them apart later.
        return LINE_OTHER;
    }
    const std::size_t close = header_end(s);
    if (close == std::string::npos)
        return LINE_BAD_SECTION;
    *header = s.substr(1, close - 1);
    return LINE_SECTION;
}

} // namespace

// Returns false at the end of the text; size must be at least 1, for the terminating zero. *header
// changes only on a well-formed section line.
bool feed_line(ini_feed* feed, char* buf, int size, std::string* header)
{
    const std::string& t = *feed->text;
    if (feed->pos >= t.size())
        return false;
    // Skips a UTF-8 byte order mark, which would otherwise hide a '[' or '#' at the start of the
    // first line.
    if (feed->pos == 0 && t.compare(0, 3, "\xEF\xBB\xBF") == 0)
        feed->pos = 3;
    std::size_t end = t.find('\n', feed->pos);
    // Keeps the newline in the line; a last line without one ends at the end of the text.
    end = end == std::string::npos ? t.size() : end + 1;
    std::size_t start = feed->pos;
    feed->pos = end;
    while (start < end && (t[start] == ' ' || t[start] == '\t'))
        ++start;
    const std::size_t len = std::min(end - start, static_cast<std::size_t>(size - 1)); // lines were checked to fit
    std::memcpy(buf, t.data() + start, len);
    buf[len] = '\0';
    ++feed->line;

    std::string s(buf, len);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    feed->kinds.push_back(kind_of(s, header));
    feed->handled.push_back(0);
    return true;
}

bool key_line_to_read(ini_feed* feed)
{
    // Before any line is fed there is no entry to mark, and the index would be negative.
    if (feed->line < 1)
        return true;
    const std::size_t k = static_cast<std::size_t>(feed->line - 1);
    feed->handled[k] = 1;
    return feed->kinds[k] != LINE_COLON;
}

// A colon line is reported even when handled, since key_line_to_read marks it but tells the caller
// not to read it.
void report_untaken_lines(const ini_feed& feed, const std::string& file, std::vector<battery_error>* errors)
{
    for (std::size_t k = 0; k < feed.kinds.size(); ++k) {
        const int n = static_cast<int>(k + 1);
        if (feed.kinds[k] == LINE_BAD_SECTION)
            add_error_capped(errors, {file, n, "a section header without its closing ]"});
        else if (feed.kinds[k] == LINE_OTHER && !feed.handled[k])
            add_error_capped(errors, {file, n, "neither a [section] header nor a key = value line"});
        else if (feed.kinds[k] == LINE_COLON)
            add_error_capped(errors,
                             {file, n, "not a key = value line: a ':' does not separate a key from its value; "
                                       "write key = value"});
    }
}

} // namespace battery_internal
