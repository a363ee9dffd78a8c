// What the battery file's and the spread file's readers share: the file
// read whole, the text checked to be whole lines, handed to inih a line at a
// time with what each line is noted, the lines inih did not take, and the
// errors capped and sorted.
#ifndef GLINTBEACON_TOOL_INI_READING_H
#define GLINTBEACON_TOOL_INI_READING_H

#include <cstddef>
#include <string>
#include <vector>

#include "model/battery_model.h"

namespace battery_internal {

// Appends e while errors holds fewer than BATTERY_ERRORS_MAX - 1; the last
// place says that more problems follow.
void add_error_capped(std::vector<battery_error>* errors, const battery_error& e);

// In the file's order, whole-file problems (line 0) last; equal lines keep
// their order.
void sort_by_line(std::vector<battery_error>* errors);

// A file of at most max_bytes read whole into *bytes. false when it cannot
// be, with why in errors (when not null): its path, line 0 and "cannot
// open: ...", "not a regular file (a directory)", "larger than max_bytes
// bytes" and the like.
bool read_file_whole(const std::string& path, std::size_t max_bytes, std::string* bytes,
                     std::vector<battery_error>* errors);

// Whether inih can be handed text: no NUL byte and no line (its line end
// aside) longer than max_chars. Each problem goes to
// problem(line, reason), which returns whether to look on for more
// long lines; a NUL byte ends the look.
template <typename F>
bool text_is_whole_lines(const std::string& text, std::size_t max_chars, F problem)
{
    bool whole = true;
    int line = 1;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k < text.size() && text[k] == '\0') {
            problem(line, "holds a NUL byte: not a text file");
            return false;
        }
        if (k == text.size() || text[k] == '\n') {
            std::size_t len = k - start;
            if (len > 0 && text[k - 1] == '\r')
                --len;
            if (len > max_chars) {
                whole = false;
                if (!problem(line, "the line is longer than " + std::to_string(max_chars) + " characters"))
                    return false;
            }
            ++line;
            start = k + 1;
        }
    }
    return whole;
}

// What a line is, as the reader sees it before inih does.
// LINE_COLON: a key and a value separated by ':' (inih would take it; the
// files' form is key = value only).
enum line_kind : char { LINE_BLANK, LINE_SECTION, LINE_BAD_SECTION, LINE_OTHER, LINE_COLON };

// A text handed to inih one whole line at a time, and what each line was.
struct ini_feed {
    const std::string* text = nullptr;
    std::size_t pos = 0;
    int line = 0;                 // the line last handed to inih
    std::vector<line_kind> kinds; // by line - 1
    std::vector<char> handled;    // by line - 1: reached the key handler
};

// Copies the next line of the text into buf (size bytes, the lines checked
// to fit) for inih: its leading blanks removed (so no line ever continues
// the one before), a byte-order mark dropped. Notes its kind (kinds.back());
// a section header's name goes to *header. false at the text's end.
bool feed_line(ini_feed* feed, char* buf, int size, std::string* header);

// For the key handler: notes that the line reached it; false when the line
// is not to be read (a ':' line, reported with the lines inih did not take).
bool key_line_to_read(ini_feed* feed);

// Each line inih did not take, as an error: a section header without its
// ']', a line neither a header nor key = value, a ':' line.
void report_untaken_lines(const ini_feed& feed, const std::string& file, std::vector<battery_error>* errors);

} // namespace battery_internal

#endif
