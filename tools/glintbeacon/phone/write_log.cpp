/*
 * Turns write records into tab-separated lines and back, and reads them out of a file that may
 * still be growing. Formatting escapes the path and the bytes, so a raw tab or newline only ever
 * separates; parsing relies on that to split first and unescape afterwards. Reading hands back the
 * offset where it stopped, which the caller passes in again to continue.
 */
#include "phone/write_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/escape.h"

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes escaped() made text of.
bool unescape(const std::string& text, std::string* out)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case '\\': *out += '\\'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'n': *out += '\n'; break;
        case 'x': {
            // Both digits must exist: in \x41 the x is at index 1 and i + 2 is 3, the last index
            // of four; \x4 is refused.
            if (i + 2 >= text.size())
                return false;
            int hi = hex_digit(text[i + 1]);
            int lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            *out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        // Empty fields are kept, so a write of no bytes still gives its seventh field.
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

bool number(const std::string& text, int64_t* v)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // The whole text has to be a number within 64 bits: 12x stops at x, and an overflow sets
    // errno.
    if (errno != 0 || *end != '\0')
        return false;
    *v = n;
    return true;
}

} // namespace

int write_log_errno(const std::string& name)
{
    for (int e = 1; e < 200; ++e) {
        const char* n = strerrorname_np(e);
        if (n != nullptr && name == n)
            return e;
    }
    return 0;
}

std::string write_log_line(const logged_write& w)
{
    const char* result = "ok";
    char unknown[32];
    if (w.error != 0) {
        result = strerrorname_np(w.error);
        if (result == nullptr) {
            // An error without a name is written by number, as E300, which parsing turns back into
            // 300.
            std::snprintf(unknown, sizeof unknown, "E%d", w.error);
            result = unknown;
        }
    }
    char head[160];
    std::snprintf(head, sizeof head, "%" PRIu64 "\t%" PRId64 "\t%" PRId64 "\t%ld\t%s\t", w.seq, w.wall_ns, w.phone_us,
                  w.tid, result);
    return head + escaped(w.path) + "\t" + escaped(w.bytes) + "\n";
}

bool write_log_parse(const std::string& line, logged_write* out)
{
    std::vector<std::string> f = split_tabs(line);
    if (f.size() != 7)
        return false;
    int64_t seq = 0;
    int64_t tid = 0;
    logged_write w;
    if (!number(f[0], &seq) || !number(f[1], &w.wall_ns) || !number(f[2], &w.phone_us) || !number(f[3], &tid))
        return false;
    w.seq = static_cast<uint64_t>(seq);
    w.tid = static_cast<long>(tid);
    if (f[4] != "ok") {
        w.error = write_log_errno(f[4]);
        // Real names start with E too, so the number is tried only after the name lookup fails. E0
        // still ends as 0 and the line is refused.
        if (w.error == 0 && f[4].size() > 1 && f[4][0] == 'E') {
            int64_t e = 0;
            if (number(f[4].substr(1), &e))
                w.error = static_cast<int>(e);
        }
        if (w.error == 0)
            return false;
    }
    // The caller's record is assigned only after every field has passed, so a refused line leaves
    // it untouched.
    if (!unescape(f[5], &w.path) || !unescape(f[6], &w.bytes))
        return false;
    *out = std::move(w);
    return true;
}

std::vector<logged_write> write_log_read(const std::string& file, uint64_t offset, uint64_t* end)
{
    std::vector<logged_write> out;
    *end = offset;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return out;
    std::string text;
    char buf[65536];
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    close(fd);
    std::size_t start = 0;
    // Stops at the last newline, leaving a half-written line for the next read: from offset 100,
    // four bytes with their newline and then two more give an end of 104. A whole line that does
    // not parse is skipped but still counted in the offset.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        logged_write w;
        if (write_log_parse(text.substr(start, nl - start), &w))
            out.push_back(std::move(w));
    }
    *end = offset + start;
    return out;
}
