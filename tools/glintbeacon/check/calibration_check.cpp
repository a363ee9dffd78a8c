#include "check/calibration_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <android/log.h>

#include <glintbeacon_constants.h>

#include "base/escape.h"
#include "base/words.h"

namespace {

// The loader reads a line into a buffer of CALCPARAM_LINE_MAX characters:
// one less than that, then the terminating NUL.
constexpr std::size_t PIECE_MAX = CALCPARAM_LINE_MAX - 1;
constexpr char BOM[] = "\xef\xbb\xbf";

// ---------------------------------------------------------------------------
// The key table, as the library has it.

constexpr bool same(const char* a, const char* b)
{
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

constexpr int key_index(const char* name)
{
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i)
        if (same(CALCPARAM_KEYS[i].name, name))
            return i;
    return -1;
}

int find_key(const std::string& name)
{
    return name.find('\0') == std::string::npos ? key_index(name.c_str()) : -1;
}

bool required(int index)
{
    return CALCPARAM_KEYS[index].flag != CALCPARAM_KEY_NO_FLAG;
}

int required_count()
{
    int n = 0;
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i)
        n += required(i) ? 1 : 0;
    return n;
}

// "unsigned 8-bit field (0 to 255)": what a key's target holds.
std::string field_text(const calcparam_key& k)
{
    std::string range;
    if (k.bits == 64)
        range = k.held_signed ? "-9223372036854775808 to 9223372036854775807" : "0 to 18446744073709551615";
    else if (k.held_signed)
        range = std::to_string(-(int64_t{1} << (k.bits - 1))) + " to " + std::to_string((int64_t{1} << (k.bits - 1)) - 1);
    else
        range = "0 to " + std::to_string((uint64_t{1} << k.bits) - 1);
    if (k.parse_signed != k.held_signed)
        range += "; its text is read as a signed number";
    return std::string(k.held_signed ? "signed " : "unsigned ") + std::to_string(k.bits) + "-bit field (" + range + ")";
}

// ---------------------------------------------------------------------------
// Whole numbers of either sign, exactly.

struct number {
    bool negative = false;
    uint64_t magnitude = 0;
};

number from_signed(int64_t v)
{
    return v < 0 ? number{true, 0 - static_cast<uint64_t>(v)} : number{false, static_cast<uint64_t>(v)};
}

number from_unsigned(uint64_t v)
{
    return {false, v};
}

std::string text_of(number n)
{
    if (n.magnitude == 0)
        return "0";
    return (n.negative ? "-" : "") + std::to_string(n.magnitude);
}

// -1, 0 or 1 as a is below, equal to or above b.
int compare(number a, number b)
{
    if (a.magnitude == 0)
        a.negative = false;
    if (b.magnitude == 0)
        b.negative = false;
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    int c = a.magnitude < b.magnitude ? -1 : a.magnitude > b.magnitude ? 1 : 0;
    return a.negative ? -c : c;
}

bool below(number a, int64_t b)
{
    return compare(a, from_signed(b)) < 0;
}

bool above(number a, int64_t b)
{
    return compare(a, from_signed(b)) > 0;
}

bool is_zero(number a)
{
    return a.magnitude == 0;
}

// The value a target holds after the cut: the low bits, read with the
// target's signedness.
number held_of(const calcparam_key& k, uint64_t bits)
{
    uint64_t mask = k.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << k.bits) - 1;
    uint64_t low = bits & mask;
    if (k.held_signed && ((low >> (k.bits - 1)) & 1) != 0)
        return {true, ((~low) & mask) + 1};
    return {false, low};
}

// A held value as a signed 64-bit number, stopped at its limits: exact for
// every field narrower than 64 bits.
int64_t saturated(number n)
{
    int64_t m = static_cast<int64_t>(std::min<uint64_t>(n.magnitude, INT64_MAX));
    return n.negative ? -m : m;
}

// A held value for arithmetic in real numbers, where a model's sums of
// 64-bit terms would not fit 64 bits.
long double as_real(number n)
{
    long double m = static_cast<long double>(n.magnitude);
    return n.negative ? -m : m;
}

// ---------------------------------------------------------------------------
// The file in pieces, as the loader takes it.

// Up to 254 characters of a line; a longer line gives several.
struct piece {
    int line = 1;
    int part = 0;            // 0: the line's first piece
    std::size_t column = 1;  // where it starts in its line
    std::string raw;         // as read, the newline included
};

std::vector<piece> pieces_of(const std::string& bytes)
{
    std::vector<piece> out;
    piece next;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t nl = bytes.find('\n', pos);
        std::size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
        end = std::min(end, pos + PIECE_MAX);
        next.raw = bytes.substr(pos, end - pos);
        out.push_back(next);
        if (next.raw.back() == '\n') {
            ++next.line;
            next.part = 0;
            next.column = 1;
        } else {
            ++next.part;
            next.column += next.raw.size();
        }
        pos = end;
    }
    return out;
}

enum class taken {
    comment,      // '#' first: skipped
    blank,        // a newline alone: skipped
    indented,     // a space first: skipped whole
    no_value,     // fewer than two tokens: the load ends
    unknown,      // an unknown key: ignored
    not_a_number, // a value the loader refuses: the load ends
    stored,       // a value stored in its target
};

bool ends_load(taken t)
{
    return t == taken::no_value || t == taken::not_a_number;
}

// One piece as the loader takes it, and what it leaves held.
struct reading {
    piece p;
    std::string text; // what the loader sees: the piece up to a NUL byte
    taken what = taken::blank;
    std::string key;   // the first token
    std::string value; // the second token
    std::string rest;  // the text from the third token on
    int index = -1;    // the key's place in the table
    // A value the loader converted:
    uint64_t bits = 0;      // the 64-bit conversion
    bool clamped = false;   // beyond the conversion's range: it stopped at a limit
    number written;         // the number the text means
    bool magnitude_over = false; // the text's number does not fit 64 bits at all
    number held;            // what the target holds
    int base = 10;
    std::size_t number_end = 0; // where the conversion stopped in the value token
};

bool is_separator(char c)
{
    return c == ' ' || c == '=';
}

bool is_space(char c)
{
    // isspace in the C locale, as strtoul skips it.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The tokens of a line split at runs of spaces and '=' (as strtok does).
std::vector<std::pair<std::size_t, std::size_t>> tokens_of(const std::string& text)
{
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i]))
            ++i;
        if (i >= text.size())
            break;
        std::size_t start = i;
        while (i < text.size() && !is_separator(text[i]))
            ++i;
        out.emplace_back(start, i - start);
    }
    return out;
}

// The value as the loader converts it, and as its text means it.
void convert(reading& r)
{
    const calcparam_key& k = CALCPARAM_KEYS[r.index];
    const char* token = r.value.c_str();
    char* end = nullptr;
    errno = 0;
    if (k.parse_signed)
        r.bits = static_cast<uint64_t>(std::strtoll(token, &end, 0));
    else
        r.bits = static_cast<uint64_t>(std::strtoull(token, &end, 0));
    r.clamped = errno == ERANGE;
    r.number_end = static_cast<std::size_t>(end - token);
    bool converted = end != token;
    for (const char* p = end; converted && *p != '\0'; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            converted = false;
    if (!converted) {
        r.what = taken::not_a_number;
        return;
    }
    r.what = taken::stored;
    r.held = held_of(k, r.bits);

    // The number the text means: its sign, and its digits in their base.
    std::size_t i = 0;
    while (is_space(r.value[i]))
        ++i;
    bool negative = r.value[i] == '-';
    if (r.value[i] == '-' || r.value[i] == '+')
        ++i;
    if (r.value[i] == '0' && (r.value[i + 1] == 'x' || r.value[i + 1] == 'X'))
        r.base = 16;
    else if (r.value[i] == '0' && std::isdigit(static_cast<unsigned char>(r.value[i + 1])))
        r.base = 8;
    errno = 0;
    uint64_t magnitude = std::strtoull(token + i, nullptr, 0);
    r.magnitude_over = errno == ERANGE;
    r.written = {negative, magnitude};
}

reading take(const piece& p)
{
    reading r;
    r.p = p;
    r.text = p.raw.substr(0, p.raw.find('\0'));
    char first = r.text.empty() ? '\0' : r.text[0];
    if (first == '#') {
        r.what = taken::comment;
        return r;
    }
    if (first == '\n') {
        r.what = taken::blank;
        return r;
    }
    auto tokens = tokens_of(r.text);
    if (!tokens.empty())
        r.key = r.text.substr(tokens[0].first, tokens[0].second);
    if (tokens.size() > 1)
        r.value = r.text.substr(tokens[1].first, tokens[1].second);
    if (tokens.size() > 2)
        r.rest = r.text.substr(tokens[2].first);
    if (first == ' ') {
        r.what = taken::indented;
        return r;
    }
    if (tokens.size() < 2) {
        r.what = taken::no_value;
        return r;
    }
    r.index = find_key(r.key);
    if (r.index < 0) {
        r.what = taken::unknown;
        return r;
    }
    convert(r);
    return r;
}

// ---------------------------------------------------------------------------
// Words.

std::string strip_line_end(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A token as written, quoted and escaped.
std::string quoted(const std::string& s)
{
    return "`" + printable(s) + "`";
}

std::string strip_blanks(const std::string& s)
{
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && is_space(s[a]))
        ++a;
    while (b > a && is_space(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The known keys nearest to an unknown one, when they are near enough to
// be what was meant.
std::vector<int> near_keys(const std::string& word)
{
    std::string w = lower(word);
    if (w.size() > 64)
        return {};
    std::size_t best = SIZE_MAX;
    std::vector<int> out;
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i) {
        std::string name = CALCPARAM_KEYS[i].name;
        std::size_t d = edit_distance(w, name);
        if (!edit_near_enough(d, name) || d > best)
            continue;
        if (d < best)
            out.clear();
        best = d;
        out.push_back(i);
    }
    return out;
}

std::string keys_text(const std::vector<int>& keys)
{
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i)
        out += std::string(i == 0 ? "" : i + 1 == keys.size() ? " or " : ", ") + "`" + CALCPARAM_KEYS[keys[i]].name + "`";
    return out;
}

std::string ua_text(number n)
{
    return text_of(n) + " uA";
}

// ---------------------------------------------------------------------------
// The findings, gathered.

enum class stage { form, lines, whole };

struct staged {
    stage at;
    calibration_finding f;
};

struct check {
    std::vector<reading> readings;
    std::vector<staged> out;
    int ending = -1; // the reading that ends the load
    // Per key: the readings that store it, in file order.
    std::vector<std::vector<int>> stores = std::vector<std::vector<int>>(CALCPARAM_KEY_COUNT);
    // Per key: the first finding about a line meant to set it that the
    // loader does not take as setting it.
    std::vector<int> hint = std::vector<int>(CALCPARAM_KEY_COUNT, -1);
    // Keys whose last value was not held as written (cut, or stopped at a limit).
    std::vector<bool> misheld = std::vector<bool>(CALCPARAM_KEY_COUNT, false);
};

int add(check& c, stage at, int line, bool error, const std::string& key, const std::string& message)
{
    c.out.push_back({at, {line, error, key, message}});
    return static_cast<int>(c.out.size()) - 1;
}

// A line's finding about a key it does not set.
void add_hint(check& c, int index, int finding)
{
    if (index >= 0 && c.hint[index] < 0)
        c.hint[index] = finding;
}

// "the part from character 255 on" for a continuation piece.
std::string where(const reading& r)
{
    if (r.p.part == 0)
        return "";
    return "the part from character " + std::to_string(r.p.column) + " on, read as a line of its own: ";
}

// What ends the load, said once for the first line that does it.
std::string ending_text(const check& c, int i)
{
    if (c.ending == i)
        return "the load ends here";
    return "this would end the load too";
}

void no_value(check& c, int i)
{
    const reading& r = c.readings[i];
    std::string word = strip_blanks(r.key);
    std::string lead = where(r);
    if (word.empty()) {
        std::string what;
        if (r.text.empty() && r.p.raw.size() > 0 && r.p.raw[0] == '\0')
            what = "this line starts with a NUL byte, so the loader sees an empty line without a newline";
        else if (r.key.find('\r') != std::string::npos && r.key.find('\t') == std::string::npos && r.p.part > 0)
            what = "it holds only the line's carriage return (a CRLF line end), which the loader takes for a key "
                   "without a value";
        else if (r.key.find('\r') != std::string::npos && r.key.find('\t') == std::string::npos)
            what = "this empty line holds a carriage return (a CRLF line end), which the loader takes for a key "
                   "without a value";
        else if (r.key.find('\t') != std::string::npos)
            what = "this line holds only blanks that start with a tab, which the loader takes for a key without a value";
        else
            what = "this line holds no key and no value (" + quoted(r.text) + ")";
        add(c, stage::lines, r.p.line, true, "", lead + what + ": " + ending_text(c, i));
        return;
    }
    int index = find_key(word);
    if (index >= 0) {
        int f = add(c, stage::lines, r.p.line, true, CALCPARAM_KEYS[index].name,
                    lead + CALCPARAM_KEYS[index].name + " has no value: " + ending_text(c, i));
        add_hint(c, index, f);
        return;
    }
    std::vector<int> near = near_keys(word);
    add(c, stage::lines, r.p.line, true, "",
        lead + quoted(r.key) + " stands alone, a key without a value" +
            (near.empty() ? "" : " (did you mean " + keys_text(near) + "?)") + ": " + ending_text(c, i));
}

void not_a_number(check& c, int i)
{
    const reading& r = c.readings[i];
    const char* name = CALCPARAM_KEYS[r.index].name;
    std::string lead = where(r) + name + " = " + quoted(r.value);
    std::string message;
    if (strip_blanks(r.value).empty()) {
        message = where(r) + name + " has no value";
    } else if (r.number_end == 0) {
        message = lead + " is not a number";
    } else {
        std::string number_part = r.value.substr(0, r.number_end);
        std::string after = r.value.substr(r.number_end);
        std::size_t bad = after.find_first_not_of(" \t\r\n");
        char c0 = after[bad];
        std::string why;
        std::string digits = strip_blanks(number_part);
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
            digits.erase(0, 1);
        if (digits == "0" && (c0 == 'x' || c0 == 'X'))
            why = " (a 0x without hexadecimal digits)";
        else if (!digits.empty() && digits[0] == '0' && (c0 == '8' || c0 == '9'))
            why = " (a leading 0 makes it octal, where 8 and 9 are no digits)";
        else if (c0 == '.' || c0 == ',')
            why = " (only whole numbers are read)";
        else if (after.find('\t') < bad)
            why = " (a tab does not separate it from the value)";
        else if (c0 == '#')
            why = " (a comment needs a space before it)";
        message = lead + " is not a number as the loader reads it: " + quoted(after) + " follows " +
                  quoted(number_part) + why;
    }
    int f = add(c, stage::lines, r.p.line, true, name, message + ": " + ending_text(c, i));
    add_hint(c, r.index, f);
}

// A key the loader does not know. Returns the finding, or -1.
int unknown_key(check& c, int i)
{
    const reading& r = c.readings[i];
    std::string lead = where(r);
    // A key written with a blank that is no separator (a tab, a carriage
    // return), or with a byte-order mark before it, is meant as that key.
    std::string bare = strip_blanks(r.key);
    int meant = find_key(bare);
    if (meant >= 0) {
        const char* name = CALCPARAM_KEYS[meant].name;
        std::string why = r.key[0] == '\t' ? "the line starts with a tab, which the loader makes part of the key"
                          : r.key.find('\t') != std::string::npos ? "a tab is no separator, so it is part of the key"
                                                                  : "a carriage return is no separator, so it is part "
                                                                    "of the key";
        int f = add(c, stage::lines, r.p.line, false, name,
                    lead + why + ": " + quoted(r.key) + " is an unknown key, and " + name + " is not set here");
        add_hint(c, meant, f);
        return f;
    }
    std::vector<int> near = near_keys(bare);
    std::string message = lead + "unknown key " + quoted(r.key) + " is ignored";
    if (near.size() == 1 && lower(bare) == CALCPARAM_KEYS[near[0]].name)
        message += " (keys are case-sensitive: did you mean " + keys_text(near) + "?)";
    else if (!near.empty())
        message += " (did you mean " + keys_text(near) + "?)";
    int f = add(c, stage::lines, r.p.line, false, "", message);
    if (near.size() == 1)
        add_hint(c, near[0], f);
    return f;
}

void indented(check& c, int i)
{
    const reading& r = c.readings[i];
    std::string first = strip_blanks(r.key);
    if (first.empty() || first[0] == '#')
        return; // a blank line, or a comment, indented: skipped either way
    int index = find_key(first);
    std::string lead = where(r) + "the line starts with a space, so the loader skips it whole";
    if (index >= 0) {
        const char* name = CALCPARAM_KEYS[index].name;
        int f = add(c, stage::lines, r.p.line, false, name, lead + ": " + name + " is not set here");
        add_hint(c, index, f);
        return;
    }
    add(c, stage::lines, r.p.line, false, "", lead + " (" + quoted(strip_blanks(r.text)) + ")");
}

// The digits of a value read as decimal, as they would be without the
// leading 0 that makes them octal.
uint64_t decimal_reading(const std::string& value)
{
    std::size_t i = value.find_first_of("0123456789");
    return std::strtoull(value.c_str() + i, nullptr, 10);
}

// How a value's notation is named: "hexadecimal", "octal (a leading 0)".
std::string notation_text(int base)
{
    return base == 16 ? "hexadecimal" : "octal (a leading 0)";
}

void stored(check& c, int i)
{
    const reading& r = c.readings[i];
    const calcparam_key& k = CALCPARAM_KEYS[r.index];
    std::string lead = where(r);
    std::string shown = escaped(strip_blanks(strip_line_end(r.value)));
    std::string as_written = r.base != 10 && !r.magnitude_over
                                 ? " (" + notation_text(r.base) + ": " + text_of(r.written) + ")"
                                 : "";
    c.misheld[r.index] = false;
    if (r.clamped) {
        number limit = k.parse_signed ? from_signed(static_cast<int64_t>(r.bits)) : from_unsigned(r.bits);
        std::string message = lead + k.name + " = " + shown + " is beyond the " +
                              (k.parse_signed ? "signed" : "unsigned") + " 64-bit range of the conversion, which stops at " +
                              text_of(limit);
        if (k.bits < 64)
            message += ", and that is cut to its " + field_text(k);
        add(c, stage::lines, r.p.line, true, k.name, message + ": the library holds " + text_of(r.held));
        c.misheld[r.index] = true;
    } else if (r.magnitude_over || compare(r.written, r.held) != 0) {
        add(c, stage::lines, r.p.line, true, k.name,
            lead + k.name + " = " + shown + as_written + " does not fit its " + field_text(k) +
                ": the library holds " + text_of(r.held));
        c.misheld[r.index] = true;
    } else if (r.base == 16 || (r.base == 8 && r.written.magnitude != decimal_reading(r.value))) {
        add(c, stage::lines, r.p.line, false, k.name,
            lead + k.name + " = " + shown + " is " + notation_text(r.base) + ": read as " + text_of(r.written));
    }
    if (!strip_blanks(r.rest).empty())
        add(c, stage::lines, r.p.line, false, k.name,
            lead + "the text after the value of " + k.name + " is ignored: " + quoted(strip_blanks(r.rest)));
    const std::vector<int>& before = c.stores[r.index];
    if (!before.empty()) {
        const reading& last = c.readings[before.back()];
        std::string earlier = lead + k.name + " was already set on line " + std::to_string(last.p.line);
        add(c, stage::lines, r.p.line, false, k.name,
            compare(last.held, r.held) == 0
                ? earlier + ", to the same value"
                : earlier + " (to " + text_of(last.held) + "): this later value, " + text_of(r.held) + ", replaces it");
    }
}

// ---------------------------------------------------------------------------
// The file's form.

void bom(check& c, const std::string& bytes)
{
    if (bytes.compare(0, 3, BOM) != 0 || c.readings.empty())
        return;
    const reading& first = c.readings[0];
    piece without = first.p;
    without.raw.erase(0, 3);
    reading meant = take(without);
    std::string message = "the file starts with a UTF-8 byte-order mark (\\xef\\xbb\\xbf): the loader reads it as "
                          "part of line 1, so ";
    bool error = ends_load(first.what);
    std::string key;
    if (meant.what == taken::stored || (meant.what == taken::not_a_number && meant.index >= 0)) {
        key = CALCPARAM_KEYS[meant.index].name;
        message += "the first key, " + key + ", is not recognised";
        error = true;
    } else if (meant.what == taken::comment) {
        message += "the comment on line 1 is read as a key";
    } else if (meant.what == taken::blank || meant.what == taken::indented) {
        message += "line 1, which the loader would skip, is read as a key";
    } else if (strip_blanks(meant.key).empty()) {
        message += "line 1, which holds nothing else, is read as a key";
    } else {
        message += "line 1's first word, " + quoted(meant.key) + ", is not recognised";
    }
    if (first.what == taken::unknown && !error)
        message += " (an unknown one, which is ignored)";
    message += "; save the file without it";
    int f = add(c, stage::form, 0, error, key, message);
    if (!key.empty())
        add_hint(c, meant.index, f);
}

void line_ends(check& c, const std::string& bytes)
{
    int crlf = 0;
    int first_crlf = 0;
    int lines = 0;
    int lone = 0;
    int first_lone = 0;
    int nul = 0;
    int first_nul = 0;
    int line = 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char b = bytes[i];
        if (b == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            if (crlf++ == 0)
                first_crlf = line;
        } else if (b == '\r') {
            if (lone++ == 0)
                first_lone = line;
        } else if (b == '\0') {
            if (nul++ == 0)
                first_nul = line;
        }
        if (b == '\n') {
            ++line;
            ++lines;
        }
    }
    if (!bytes.empty() && bytes.back() != '\n')
        ++lines;
    if (crlf > 0)
        add(c, stage::form, 0, false, "",
            (crlf == lines && lines > 1 ? "all " + std::to_string(lines) + " lines end"
                           : count_text(crlf, "line") + (crlf == 1 ? " ends" : " end")) +
                " in CRLF (a carriage return before the newline)" +
                (crlf == lines && lines > 1 ? "" : ", the first on line " + std::to_string(first_crlf)) +
                ": the loader takes the carriage return after a value, but an empty line with one ends the load; "
                "save the file with plain newlines");
    if (lone > 0)
        add(c, stage::form, 0, false, "",
            count_text(lone, "carriage return") + " without a newline after " + (lone == 1 ? "it" : "them") +
                " (the first on line " + std::to_string(first_lone) +
                "): the loader does not end a line there, so what follows is read as the same line");
    if (nul > 0)
        add(c, stage::form, 0, true, "",
            "the file holds " + count_text(nul, "NUL byte") + " (the first on line " + std::to_string(first_nul) +
                "): it is not plain text, and the loader reads each line only up to its first NUL byte");
}

void long_lines(check& c)
{
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
        const reading& r = c.readings[i];
        if (r.p.part != 0)
            continue;
        std::size_t length = r.p.raw.size();
        std::size_t j = i + 1;
        int pieces = 1;
        for (; j < c.readings.size() && c.readings[j].p.line == r.p.line; ++j, ++pieces)
            length += c.readings[j].p.raw.size();
        std::string last = c.readings[j - 1].p.raw;
        std::size_t content = length - (!last.empty() && last.back() == '\n' ? 1 : 0);
        if (content <= PIECE_MAX)
            continue;
        add(c, stage::lines, r.p.line, false, "",
            "the line is " + std::to_string(content) + " characters long: the loader reads it in " +
                std::to_string(pieces) + " pieces of at most " + std::to_string(PIECE_MAX) +
                ", and each piece after the first is read as a line of its own");
    }
}

// ---------------------------------------------------------------------------
// Plausibility of the values the file leaves held.

const reading* last_store(const check& c, int index)
{
    return c.stores[index].empty() ? nullptr : &c.readings[c.stores[index].back()];
}

std::optional<number> value_of(const check& c, const char* name)
{
    const reading* r = last_store(c, key_index(name));
    return r != nullptr ? std::optional<number>(r->held) : std::nullopt;
}

void implausible(check& c, const char* name, const std::string& message)
{
    const reading* r = last_store(c, key_index(name));
    add(c, stage::lines, r != nullptr ? r->p.line : 0, false, name, message);
}

// A key whose value is checked alone: present, and held as written (a value
// cut to its field is an error of its own already).
std::optional<number> checked(const check& c, const char* name)
{
    int index = key_index(name);
    if (c.misheld[index])
        return std::nullopt;
    return value_of(c, name);
}

enum class percent_kind { share, efficiency, derating };

struct percent_rule {
    const char* key;
    percent_kind kind;
    const char* what; // what the percentage applies to
};

constexpr percent_rule PERCENTS[] = {
    {"ratio_vdrop_normal", percent_kind::share, "a flash below 60 C"},
    {"ratio_vdrop_torch", percent_kind::share, "the torch"},
    {"ratio_vdrop_high", percent_kind::share, "a flash at 60 C or more"},
    {"eff_h", percent_kind::efficiency, "LED currents at or above drv_eff_threshold"},
    {"eff_l", percent_kind::efficiency, "LED currents below drv_eff_threshold"},
    {"c_redeye", percent_kind::derating, "a red-eye flash"},
    {"c_alien", percent_kind::derating, "a battery whose technology is unknown"},
    {"c_charging", percent_kind::derating, "a charging battery"},
};

// Every key a rule names is one of the library's.
constexpr bool rules_name_keys()
{
    for (const percent_rule& p : PERCENTS)
        if (key_index(p.key) < 0)
            return false;
    for (const char* name :
         {"v_batt_min", "vf_factory", "vf_ref", "rtotal_min", "rtotal_offset", "t_rtotal_threshold", "c_rtotal_a",
          "c_rtotal_b", "c_rtotal_c", "c_vf_b", "c_vf_c", "c_vf_t", "t_ref", "max_if_flash", "max_if_torch_3a",
          "if_torch_vr", "if_flash_critical", "if_torch_critical", "i_batt_max_high", "i_batt_max_torch",
          "v_batt_meas_range", "i_batt_meas_range", "debug_log", "c_vdrop_a", "c_vdrop_b", "c_vf_a"})
        if (key_index(name) < 0)
            return false;
    return true;
}
static_assert(rules_name_keys(), "a plausibility rule names a key the library does not have");

// Plausible ranges.
constexpr int64_t BATTERY_FLOOR_MIN_MV = 2500;  // a single Li-ion cell's floor
constexpr int64_t BATTERY_FLOOR_MAX_MV = 4400;
constexpr int64_t LED_VF_MIN_MV = 2000;         // a white LED's forward voltage
constexpr int64_t LED_VF_MAX_MV = 4500;
constexpr int64_t LED_VF_SPREAD_MV = 500;       // one unit against the reference
constexpr int64_t RESISTANCE_MAX_MOHM = 2000;   // the battery's supply path
constexpr int64_t TEMPERATURE_MIN_C = -40;
constexpr int64_t TEMPERATURE_MAX_C = 100;
constexpr int64_t UA_PER_MA = 1000;
constexpr int64_t BATTERY_CURRENT_MAX_UA = 10000000; // a phone's single cell, at its most

void percentages(check& c)
{
    for (const percent_rule& p : PERCENTS) {
        std::optional<number> v = checked(c, p.key);
        if (!v || (!is_zero(*v) && !above(*v, 100)))
            continue;
        std::string head = std::string(p.key) + " = " + text_of(*v) + " %";
        std::string message;
        switch (p.kind) {
        case percent_kind::share:
            message = is_zero(*v) ? head + " allows " + p.what +
                                        " no share of the allowed battery voltage drop: it never gets a computed "
                                        "current, only the fallback"
                                  : head + " is more than the whole allowed battery voltage drop for " + p.what +
                                        " (a share is 1 to 100 %)";
            break;
        case percent_kind::efficiency:
            message = is_zero(*v) ? head + " is no LED driver efficiency: the library then takes the battery current "
                                           "for " + p.what + " as 0, so no battery limit holds for them"
                                  : head + " is not a plausible LED driver efficiency for " + p.what +
                                        " (1 to 100 %)";
            break;
        case percent_kind::derating:
            message = is_zero(*v) ? head + " derates the current of " + p.what + " to nothing"
                                  : head + " raises the current of " + p.what +
                                        " instead of derating it (a derating keeps 1 to 100 %)";
            break;
        }
        implausible(c, p.key, message);
    }
}

void voltages(check& c)
{
    if (std::optional<number> v = checked(c, "v_batt_min");
        v && (below(*v, BATTERY_FLOOR_MIN_MV) || above(*v, BATTERY_FLOOR_MAX_MV)))
        implausible(c, "v_batt_min",
                    "v_batt_min = " + text_of(*v) + " mV is not a plausible battery voltage floor (a Li-ion cell: " +
                        std::to_string(BATTERY_FLOOR_MIN_MV) + " to " + std::to_string(BATTERY_FLOOR_MAX_MV) + " mV)");
    bool forward_ok = true;
    for (const char* name : {"vf_factory", "vf_ref"}) {
        std::optional<number> v = checked(c, name);
        if (!v)
            forward_ok = false;
        if (!v || (!below(*v, LED_VF_MIN_MV) && !above(*v, LED_VF_MAX_MV)))
            continue;
        forward_ok = false;
        implausible(c, name,
                    std::string(name) + " = " + text_of(*v) + " mV is not a plausible LED forward voltage (a white LED: " +
                        std::to_string(LED_VF_MIN_MV) + " to " + std::to_string(LED_VF_MAX_MV) + " mV)");
    }
    if (forward_ok) {
        int64_t shift = saturated(*value_of(c, "vf_factory")) - saturated(*value_of(c, "vf_ref"));
        if (shift > LED_VF_SPREAD_MV || shift < -LED_VF_SPREAD_MV)
            implausible(c, "vf_factory",
                        "vf_factory is " + std::to_string(shift < 0 ? -shift : shift) + " mV " +
                            (shift < 0 ? "below" : "above") +
                            " vf_ref: the model shifts this unit's forward voltage by that much, more than the " +
                            std::to_string(LED_VF_SPREAD_MV) + " mV that units of one LED differ by");
    }
}

// A real number in whole units, as a message shows it.
std::string whole(long double v)
{
    long double r = std::nearbyint(v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0Lf", r == 0 ? 0.0L : r);
    return buf;
}

// One way to set a curve right: "c_vf_b at least 400000".
struct bound {
    const char* what;
    long double value;
    const char* unit = "";
};

// The ways joined with "or"; a bound that no 64-bit field holds is no way.
std::string ways_text(const std::vector<bound>& ways)
{
    std::string out;
    for (const bound& w : ways) {
        if (!(w.value >= static_cast<long double>(INT64_MIN) && w.value <= static_cast<long double>(INT64_MAX)))
            continue;
        out += (out.empty() ? "" : ", or ") + std::string(w.what) + " " + whole(w.value) + w.unit;
    }
    return out;
}

// The most a curve rises over a range of whole units: its largest
// f(to) - f(from) with from < to.
struct rise {
    long double by = 0;
    int64_t from = 0;
    int64_t to = 0;
};

template <typename F>
rise largest_rise(int64_t lo, int64_t hi, F f)
{
    rise best;
    int64_t low_at = lo;
    long double low = f(lo);
    for (int64_t x = lo + 1; x <= hi; ++x) {
        long double y = f(x);
        if (y - low > best.by)
            best = {y - low, low_at, x};
        if (y < low) {
            low = y;
            low_at = x;
        }
    }
    return best;
}

// A model's curve turns the wrong way only where it does so by a whole unit
// (mV, mOhm): the model's integer steps lose anything less.
constexpr long double RISE_MIN = 1;

void fixed_resistance(check& c)
{
    std::optional<number> r = checked(c, "rtotal_min");
    if (r && (is_zero(*r) || above(*r, RESISTANCE_MAX_MOHM)))
        implausible(c, "rtotal_min",
                    "rtotal_min = " + text_of(*r) + " mOhm is not a plausible supply-path resistance (1 to " +
                        std::to_string(RESISTANCE_MAX_MOHM) + " mOhm)");
    std::optional<number> offset = checked(c, "rtotal_offset");
    if (r && offset && !is_zero(*r)) {
        int64_t sum = saturated(*r) + saturated(*offset);
        if (sum <= 0)
            implausible(c, "rtotal_offset",
                        "rtotal_min + rtotal_offset = " + std::to_string(sum) +
                            " mOhm: the supply-path resistance at and above t_rtotal_threshold must be positive");
    }
}

// The c_rtotal quadratic in thousandths of a milliohm, in milliohms.
struct cold_curve {
    long double a, b, k;
    long double operator()(int64_t t) const { return (a * t * t + b * t + k) / 1000; }
};

void cold_resistance_positive(check& c, const cold_curve& r, int64_t coldest, int64_t warmest, number threshold)
{
    int64_t worst_t = coldest;
    long double worst = 0;
    for (int64_t t = coldest; t <= warmest; ++t) {
        long double mohm = r(t);
        if (t == coldest || mohm < worst) {
            worst = mohm;
            worst_t = t;
        }
    }
    if (worst <= 0)
        implausible(c, "c_rtotal_c",
                    "the c_rtotal quadratic gives a supply-path resistance of " + whole(worst) + " mOhm at " +
                        std::to_string(worst_t) + " C (it applies below t_rtotal_threshold = " + text_of(threshold) +
                        " C): a resistance must be positive");
}

// A colder battery has more resistance: the quadratic must not fall as the
// battery cools. The linear term is then negative; the square term bends
// the curve back only outside the temperatures it applies to.
void cold_resistance_direction(check& c, const cold_curve& r, int64_t coldest, int64_t warmest)
{
    rise up = largest_rise(coldest, warmest, r);
    if (up.by < RISE_MIN)
        return;
    std::string fall = " the supply-path resistance fall as the battery gets colder (" + whole(r(up.to)) + " mOhm at " +
                       std::to_string(up.to) + " C, " + whole(r(up.from)) + " mOhm at " + std::to_string(up.from) +
                       " C): a colder battery has more resistance";
    if (r.b > 0) {
        number b = *checked(c, "c_rtotal_b");
        cold_curve flipped{r.a, -r.b, r.k};
        bool sign_slip = largest_rise(coldest, warmest, flipped).by < RISE_MIN;
        implausible(c, "c_rtotal_b",
                    "c_rtotal_b = " + text_of(b) + " makes" + fall + ", so the linear term is negative" +
                        (sign_slip ? " (likely " + text_of(number{!b.negative, b.magnitude}) + ")" : ""));
        return;
    }
    // The slope 2at + b must stay at or below 0 from the coldest to the
    // warmest temperature: a convex curve (a > 0; it can rise only where the
    // warmest is above 0) must end at its lowest point, a concave one must
    // not turn down before the coldest.
    std::string ways;
    if (r.a > 0)
        ways = "; the curve is lowest at " + whole(-r.b / (2 * r.a)) + " C, so " +
               ways_text({{"c_rtotal_a must be at most", std::floor(-r.b / (2.0L * warmest))},
                          {"t_rtotal_threshold at most", std::floor(-r.b / (2 * r.a)) + 1, " C"},
                          {"c_rtotal_b at most", std::floor(-2 * r.a * warmest)}});
    else
        ways = "; " + ways_text({{"c_rtotal_a must be at least", std::ceil(-r.b / (2.0L * coldest))},
                                 {"c_rtotal_b at most", std::floor(-2 * r.a * coldest)}});
    implausible(c, "c_rtotal_a",
                "c_rtotal_a = " + text_of(*checked(c, "c_rtotal_a")) + " and c_rtotal_b = " +
                    text_of(*checked(c, "c_rtotal_b")) + " make" + fall + ways + ", for it to rise as the battery cools "
                    "from " + std::to_string(warmest) + " to " + std::to_string(coldest) + " C");
}

// Below the threshold the resistance follows the c_rtotal quadratic, in
// thousandths of a milliohm.
void cold_resistance(check& c)
{
    std::optional<number> threshold = checked(c, "t_rtotal_threshold");
    std::optional<number> a = checked(c, "c_rtotal_a");
    std::optional<number> b = checked(c, "c_rtotal_b");
    std::optional<number> k = checked(c, "c_rtotal_c");
    if (threshold && (below(*threshold, TEMPERATURE_MIN_C) || above(*threshold, TEMPERATURE_MAX_C)))
        implausible(c, "t_rtotal_threshold",
                    "t_rtotal_threshold = " + text_of(*threshold) + " C is not a plausible battery temperature (" +
                        std::to_string(TEMPERATURE_MIN_C) + " to " + std::to_string(TEMPERATURE_MAX_C) + " C)");
    if (!threshold || !a || !b || !k)
        return;
    int64_t coldest = TEMPERATURE_MIN_C;
    int64_t warmest = std::min<int64_t>(saturated(*threshold) - 1, TEMPERATURE_MAX_C);
    if (warmest < coldest)
        return; // the quadratic is never used on a battery in its range
    cold_curve r{as_real(*a), as_real(*b), as_real(*k)};
    if (is_zero(*k) && coldest <= 0 && warmest >= 0)
        implausible(c, "c_rtotal_c",
                    "c_rtotal_c = 0 leaves no supply-path resistance at 0 C (the c_rtotal quadratic applies below "
                    "t_rtotal_threshold = " + text_of(*threshold) + " C)");
    else
        cold_resistance_positive(c, r, coldest, warmest, *threshold);
    cold_resistance_direction(c, r, coldest, warmest);
}

void resistances(check& c)
{
    fixed_resistance(c);
    cold_resistance(c);
}

// An LED's forward voltage rises with its current. With a rising linear
// term (c_vf_b; one that does not rise has a finding of its own) a negative
// square term must not bend the curve down within the currents the driver
// drives.
void forward_voltage_direction(check& c)
{
    std::optional<number> a = checked(c, "c_vf_a");
    std::optional<number> b = checked(c, "c_vf_b");
    std::optional<number> k = checked(c, "c_vf_c");
    if (!a || !b || !k || !above(*b, 0))
        return;
    // As the model has it: the square term cut to whole thousands first, the
    // current in mA, the curve in millionths of a mV.
    long double square = static_cast<long double>(saturated(*a) / 1000);
    long double linear = as_real(*b);
    long double constant = as_real(*k);
    auto mv = [&](int64_t ma) { return (square * ma * ma + linear * ma + constant * 1000) / 1e6L; };
    const int64_t lo = CHIP_CURRENT_MIN_UA / UA_PER_MA;
    const int64_t hi = CHIP_FLASH_MAX_UA / UA_PER_MA;
    rise down = largest_rise(lo, hi, [&](int64_t ma) { return -mv(ma); });
    if (down.by < RISE_MIN)
        return;
    // The slope 2 x square x i + linear stays positive up to hi for a square
    // term (in thousands) of at least -linear / (2 x hi), or a linear term of
    // at least -2 x square x hi.
    long double least = std::ceil(-linear / (2.0L * hi)) * 1000;
    implausible(c, "c_vf_a",
                "c_vf_a = " + text_of(*a) + " and c_vf_b = " + text_of(*b) +
                    " make the LED's forward voltage fall as its current rises (" + whole(mv(down.from)) + " mV at " +
                    std::to_string(down.from) + " mA, " + whole(mv(down.to)) + " mV at " + std::to_string(down.to) +
                    " mA): " +
                    ways_text({{"c_vf_a must be at least", least}, {"c_vf_b at least", std::ceil(-2 * square * hi)}}) +
                    ", for it to rise with the current up to the chip's flash ceiling of " + std::to_string(hi) + " mA");
}

// The allowed drop is corrected by a quadratic in the light's duration: a
// light that lasts longer must not be allowed more drop. Durations run from
// 0 to the torch's longest request (a flash's longest is shorter).
void allowed_drop_direction(check& c)
{
    std::optional<number> a = checked(c, "c_vdrop_a");
    std::optional<number> b = checked(c, "c_vdrop_b");
    if (!a || !b)
        return;
    long double square = as_real(*a);
    auto drop = [square](long double linear) {
        return [square, linear](int64_t ms) { return square * ms * ms / 1e9L + linear * ms / 1e6L; };
    };
    const int64_t longest = CHIP_TORCH_MAX_MS;
    long double linear = as_real(*b);
    rise up = largest_rise(0, longest, drop(linear));
    if (up.by < RISE_MIN)
        return;
    std::string more = " a longer light more battery voltage drop (" + whole(up.by) + " mV more at " +
                       std::to_string(up.to) + " ms than at " + std::to_string(up.from) + " ms)";
    if (above(*b, 0)) {
        bool sign_slip = largest_rise(0, longest, drop(-linear)).by < RISE_MIN;
        implausible(c, "c_vdrop_b",
                    "c_vdrop_b = " + text_of(*b) + " allows" + more +
                        ": the allowed drop shrinks as a light lasts longer, so the linear term is negative or 0" +
                        (sign_slip ? " (likely " + text_of(number{!b->negative, b->magnitude}) + ")" : ""));
        return;
    }
    // The slope 2 x square x t / 1e9 + linear / 1e6 stays at or below 0 up to
    // the longest duration for a square term of at most
    // -linear x 1000 / (2 x longest), or a linear term of at most
    // -2 x square x longest / 1000.
    long double most = std::floor(-linear * 1000 / (2.0L * longest));
    implausible(c, "c_vdrop_a",
                "c_vdrop_a = " + text_of(*a) + " and c_vdrop_b = " + text_of(*b) + " allow" + more +
                    ": " +
                    ways_text({{"c_vdrop_a must be at most", most},
                               {"c_vdrop_b at most", std::floor(-2 * square * longest / 1000)}}) +
                    ", for the allowed drop not to grow with the duration up to " + std::to_string(longest) + " ms");
}

void coefficients(check& c)
{
    if (std::optional<number> v = checked(c, "c_vf_c"); v && !above(*v, 0))
        implausible(c, "c_vf_c",
                    "c_vf_c = " + text_of(*v) + " leaves the LED no forward voltage: it is the constant term of the "
                    "forward-voltage curve, in thousandths of a mV (an LED's is near 3000 mV)");
    if (std::optional<number> v = checked(c, "c_vf_b"); v && !above(*v, 0))
        implausible(c, "c_vf_b",
                    "c_vf_b = " + text_of(*v) + ": the LED's forward voltage would not rise with its current (the "
                    "curve's linear term must be positive)");
    forward_voltage_direction(c);
    allowed_drop_direction(c);
    if (std::optional<number> v = checked(c, "c_vf_t"); v && above(*v, 0))
        implausible(c, "c_vf_t",
                    "c_vf_t = " + text_of(*v) + ": an LED's forward voltage falls as it warms, so its temperature "
                    "coefficient is negative (or 0)");
    if (std::optional<number> v = checked(c, "t_ref"); v && above(*v, TEMPERATURE_MAX_C))
        implausible(c, "t_ref",
                    "t_ref = " + text_of(*v) + " C is not a plausible reference temperature of the forward voltage (0 "
                    "to " + std::to_string(TEMPERATURE_MAX_C) + " C)");
}

// The largest currents tried, against the chip's ceilings.
void maxima(check& c)
{
    struct ceiling {
        const char* key;
        int64_t chip_max;
        const char* light;
    };
    for (const ceiling& m : {ceiling{"max_if_flash", CHIP_FLASH_MAX_UA, "flash"},
                             ceiling{"max_if_torch_3a", CHIP_TORCH_MAX_UA, "torch"}}) {
        std::optional<number> v = checked(c, m.key);
        if (v && is_zero(*v))
            implausible(c, m.key,
                        std::string(m.key) + " = 0 uA: no " + m.light +
                            " current is ever tried, so every request gets the fallback");
        else if (v && above(*v, m.chip_max))
            implausible(c, m.key,
                        std::string(m.key) + " = " + ua_text(*v) + " is above the chip's " + m.light +
                            " ceiling of " + std::to_string(m.chip_max) + " uA, which the result is cut to");
    }
    if (std::optional<number> v = checked(c, "if_torch_vr"); v && above(*v, CHIP_TORCH_MAX_UA))
        implausible(c, "if_torch_vr",
                    "if_torch_vr = " + ua_text(*v) + ", the video torch current, is above the chip's torch ceiling "
                    "of " + std::to_string(CHIP_TORCH_MAX_UA) + " uA");
}

// A fallback above the largest current the calculation tries.
void fallbacks(check& c)
{
    struct fallback {
        const char* key;
        const char* maximum;
        int64_t chip_max;
        const char* what;
    };
    for (const fallback& f : {fallback{"if_flash_critical", "max_if_flash", CHIP_FLASH_MAX_UA, "the flash fallback"},
                              fallback{"if_torch_vr", "max_if_torch_3a", CHIP_TORCH_MAX_UA, "the torch fallback"},
                              fallback{"if_torch_critical", "max_if_torch_3a", CHIP_TORCH_MAX_UA,
                                       "the critical torch current"}}) {
        std::optional<number> v = checked(c, f.key);
        std::optional<number> m = value_of(c, f.maximum);
        if (!v || !m || (!is_zero(*m) && below(*m, CHIP_CURRENT_MIN_UA)))
            continue; // a maximum below the driver's smallest current is said on its own line
        bool chip_lower = above(*m, f.chip_max);
        number limit = chip_lower ? from_signed(f.chip_max) : *m;
        if (compare(*v, limit) <= 0)
            continue;
        if (chip_lower && std::string(f.key) == "if_torch_vr")
            continue; // said already against the chip's ceiling
        implausible(c, f.key,
                    std::string(f.key) + " = " + ua_text(*v) + ", " + f.what + ", is above " +
                        (chip_lower ? "the chip's ceiling of " + std::to_string(f.chip_max) + " uA"
                                    : std::string(f.maximum) + " = " + ua_text(*m)) +
                        ": a request that falls back gets more than the calculation ever gives");
    }
}

// The battery's limits, the fuel gauge's ranges and the debug switch.
void limits(check& c)
{
    struct limit {
        const char* key;
        const char* what;
    };
    for (const limit& l : {limit{"i_batt_max_high", "a flash at 60 C or more"}, limit{"i_batt_max_torch", "the torch"}})
        if (std::optional<number> v = checked(c, l.key); v && is_zero(*v))
            implausible(c, l.key,
                        std::string(l.key) + " = 0 uA leaves the battery no current for " + l.what +
                            ": it never gets a computed current, only the fallback");
    for (const char* name : {"v_batt_meas_range", "i_batt_meas_range"})
        if (std::optional<number> v = checked(c, name); v && is_zero(*v))
            implausible(c, name, std::string(name) + " = 0 is no measurement range of the fuel gauge");
    if (std::optional<number> v = checked(c, "debug_log"); v && !is_zero(*v))
        implausible(c, "debug_log",
                    "debug_log = " + text_of(*v) + " turns the library's debug log on: every request then writes "
                    "dozens of log lines (ship a calibration with 0)");
}

// What a current key is to the LED driver.
enum class current_kind {
    flash,     // a flash current the driver is set to, or results are cut to
    torch,     // a torch current the driver is set to, or results are cut to
    threshold, // an LED current the model compares its trials with
    battery,   // a current the battery may supply to the driver
};

struct current_rule {
    const char* key;
    current_kind kind;
    bool ceiling;      // results are cut to it (else the driver is set to it, or the model compares with it)
    bool zero_too;     // 0 is no current the driver drives either: it is set to it
    const char* below; // what a value below the driver's smallest current does
};

// The keys in uA that the driver or the model uses. The indicator's current
// is not among them: the tally light is not on the flash block.
constexpr current_rule CURRENT_RULES[] = {
    {"if_torch_vr", current_kind::torch, false, true,
     "the video torch is lit at the driver's smallest current for it, and a torch request that falls back gets less "
     "than the driver drives"},
    {"if_flash_critical", current_kind::flash, false, false,
     "a flash request that falls back gets less than the driver drives"},
    {"if_torch_critical", current_kind::torch, false, false, "the critical torch current is less than the driver drives"},
    {"max_if_flash", current_kind::flash, true, false,
     "every computed flash current is cut to it, and then raised to the driver's smallest"},
    {"max_if_torch_3a", current_kind::torch, true, false,
     "every computed torch current (and a hot flash's) is cut to it, and then raised to the driver's smallest"},
    {"drv_eff_threshold", current_kind::threshold, false, false,
     "eff_h then applies to every current the driver drives, and eff_l to none"},
    {"i_batt_max_high", current_kind::battery, false, false,
     "a flash at 60 C or more then gets the fallback, or the driver's smallest current"},
    {"i_batt_max_torch", current_kind::battery, false, false,
     "the torch then gets the fallback, or the driver's smallest current"},
};

constexpr bool current_rules_name_keys()
{
    for (const current_rule& r : CURRENT_RULES)
        if (key_index(r.key) < 0)
            return false;
    return true;
}
static_assert(current_rules_name_keys(), "a current rule names a key the library does not have");

// The largest current a key of this kind can mean, in uA.
int64_t largest_meant(current_kind kind)
{
    switch (kind) {
    case current_kind::torch: return CHIP_TORCH_MAX_UA;
    case current_kind::battery: return BATTERY_CURRENT_MAX_UA;
    case current_kind::flash:
    case current_kind::threshold: break;
    }
    return CHIP_FLASH_MAX_UA;
}

// A current below the driver's smallest, and what it means when it is
// read as mA.
void below_smallest(check& c, const current_rule& rule, number v)
{
    std::string message = std::string(rule.key) + " = " + ua_text(v) + " is below the LED driver's smallest current, " +
                          std::to_string(CHIP_CURRENT_MIN_UA) + " uA (two steps of " +
                          std::to_string(CHIP_CURRENT_STEP_UA) + " uA): " + rule.below;
    uint64_t as_ua = v.magnitude * UA_PER_MA;
    if (as_ua >= static_cast<uint64_t>(CHIP_CURRENT_MIN_UA) && as_ua <= static_cast<uint64_t>(largest_meant(rule.kind)))
        message += "; it reads as mA where uA is expected: " + text_of(v) + " mA would be " + std::to_string(as_ua) +
                   " uA";
    implausible(c, rule.key, message);
}

// A current between the driver's smallest and its ceiling that is not a
// whole number of steps.
void between_steps(check& c, const current_rule& rule, number v)
{
    uint64_t lower = v.magnitude / CHIP_CURRENT_STEP_UA * CHIP_CURRENT_STEP_UA;
    std::string what = rule.ceiling ? "the largest result it allows is " + std::to_string(lower) + " uA"
                                    : "a light set to it drives " + std::to_string(lower) + " uA";
    implausible(c, rule.key,
                std::string(rule.key) + " = " + ua_text(v) + " is no current the chip drives: it drives whole steps of " +
                    std::to_string(CHIP_CURRENT_STEP_UA) + " uA, so " + what + " (the nearest steps are " +
                    std::to_string(lower) + " and " + std::to_string(lower + CHIP_CURRENT_STEP_UA) + " uA)");
}

// Currents against the LED driver's steps: below its smallest (often a
// value in mA), or, for a current it is set to or cut to, between two steps.
void driver_steps(check& c)
{
    for (const current_rule& rule : CURRENT_RULES) {
        std::optional<number> v = checked(c, rule.key);
        if (!v || (is_zero(*v) && !rule.zero_too))
            continue;
        if (below(*v, CHIP_CURRENT_MIN_UA)) {
            below_smallest(c, rule, *v);
            continue;
        }
        bool driven = rule.kind == current_kind::flash || rule.kind == current_kind::torch;
        if (driven && !above(*v, largest_meant(rule.kind)) && v->magnitude % CHIP_CURRENT_STEP_UA != 0)
            between_steps(c, rule, *v);
    }
}

void currents(check& c)
{
    maxima(c);
    fallbacks(c);
    limits(c);
    driver_steps(c);
}

// ---------------------------------------------------------------------------
// The library's verdict against this reading.

std::string failure_line(const calibration_verdict& v)
{
    for (const log_line& l : v.load_log)
        if (l.priority >= ANDROID_LOG_ERROR)
            return printable(l.text);
    return "no error line was logged";
}

void against_library(check& c, bool predicted_valid, const calibration_verdict& v, const std::string& failure)
{
    const std::string report = "; please report this with the file";
    if (predicted_valid != v.valid) {
        add(c, stage::whole, 0, true, "",
            std::string("internal error: the checker reads the file as ") + (predicted_valid ? "valid" : "not valid") +
                ", but the library loads it as " + (v.valid ? "valid" : "not valid (" + failure + ")") + report);
        return;
    }
    if (!v.valid)
        return;
    if (!v.record || !v.indicator_level) {
        add(c, stage::whole, 0, true, "", "internal error: the library's record of a valid load was not passed back" +
                                              report);
        return;
    }
    const unsigned char* record = reinterpret_cast<const unsigned char*>(&*v.record);
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i) {
        const calcparam_key& k = CALCPARAM_KEYS[i];
        const reading* r = last_store(c, i);
        uint64_t mask = k.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << k.bits) - 1;
        uint64_t expected = r != nullptr ? r->bits & mask : 0; // an absent key stays zero
        uint64_t held = 0;
        if (k.offset == CALCPARAM_KEY_OUTSIDE_RECORD) {
            held = *v.indicator_level;
        } else if (k.bits == 64) {
            std::memcpy(&held, record + k.offset, 8);
        } else if (k.bits == 16) {
            uint16_t h = 0;
            std::memcpy(&h, record + k.offset, 2);
            held = h;
        } else {
            held = record[k.offset];
        }
        if (held != expected)
            add(c, stage::whole, r != nullptr ? r->p.line : 0, true, k.name,
                std::string("internal error: the checker reads ") + k.name + " as " +
                    text_of(held_of(k, expected)) + ", but the library holds " + text_of(held_of(k, held)) + report);
    }
}

// Each reading's own findings, in file order.
void line_by_line(check& c, const std::string& bytes)
{
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
        int n = static_cast<int>(i);
        switch (c.readings[i].what) {
        case taken::comment:
        case taken::blank:
            break;
        case taken::indented:
            indented(c, n);
            break;
        case taken::no_value:
            no_value(c, n);
            break;
        case taken::not_a_number:
            not_a_number(c, n);
            break;
        case taken::unknown:
            // The byte-order mark's finding speaks for line 1's key.
            if (!(i == 0 && bytes.compare(0, 3, BOM) == 0))
                unknown_key(c, n);
            break;
        case taken::stored:
            stored(c, n);
            c.stores[c.readings[i].index].push_back(n);
            break;
        }
    }
}

// Required keys the loader never sets. A key that a line means to set is
// named in that line's finding, which becomes an error; any other is missing
// from the file. Returns whether any is missing.
bool missing_keys(check& c, const std::string& bytes)
{
    bool any_key = false;
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i)
        any_key = any_key || !c.stores[i].empty() || c.hint[i] >= 0;
    if (!any_key) {
        add(c, stage::whole, 0, true, "",
            bytes.empty() ? "the file is empty: all " + std::to_string(required_count()) + " required keys are missing"
                          : "no line of the file sets a calibration key: all " + std::to_string(required_count()) +
                                " required keys are missing");
        return true;
    }
    bool missing_any = false;
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i) {
        if (!required(i) || !c.stores[i].empty())
            continue;
        missing_any = true;
        if (c.hint[i] >= 0) {
            calibration_finding& f = c.out[c.hint[i]].f;
            if (!f.error) {
                f.error = true;
                f.key = CALCPARAM_KEYS[i].name;
                f.message += "; the required key " + f.key + " is then missing";
            }
            continue;
        }
        add(c, stage::whole, 0, true, CALCPARAM_KEYS[i].name,
            std::string("the required key ") + CALCPARAM_KEYS[i].name + " is missing");
    }
    return missing_any;
}

// The findings in their order (the file's form, its lines, the file as a
// whole; by line within each), counted.
void gathered(check& c, calibration_findings* out)
{
    std::stable_sort(c.out.begin(), c.out.end(), [](const staged& a, const staged& b) {
        if (a.at != b.at)
            return a.at < b.at;
        return a.f.line < b.f.line;
    });
    for (staged& s : c.out) {
        (s.f.error ? out->errors : out->warnings) += 1;
        out->findings.push_back(std::move(s.f));
    }
}

} // namespace

std::string count_text(int count, const char* singular)
{
    return std::to_string(count) + " " + singular + (count == 1 ? "" : "s");
}

calibration_findings calibration_check(const std::string& bytes, const calibration_verdict& verdict)
{
    check c;
    for (const piece& p : pieces_of(bytes))
        c.readings.push_back(take(p));
    for (std::size_t i = 0; i < c.readings.size() && c.ending < 0; ++i)
        if (ends_load(c.readings[i].what))
            c.ending = static_cast<int>(i);

    bom(c, bytes);
    line_ends(c, bytes);
    long_lines(c);
    line_by_line(c, bytes);
    bool missing_any = missing_keys(c, bytes);
    // Every value the file gives, whether the load gets to it or not.
    percentages(c);
    voltages(c);
    resistances(c);
    coefficients(c);
    currents(c);

    calibration_findings out;
    if (!verdict.valid)
        out.library_failure = failure_line(verdict);
    against_library(c, c.ending < 0 && !missing_any, verdict, out.library_failure);
    gathered(c, &out);
    return out;
}
