/*
 * Rewrites text one byte at a time into a new string, with no regard to its encoding. One set of
 * rules serves terminals and yields pure ASCII; the other serves XML and lets bytes of 0x80 and
 * above through, so UTF-8 survives it.
 */
#include "base/escape.h"

#include <cstdio>

std::string escaped(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // Read as unsigned, so that 0x80 and above compare as large numbers and print as two hex
    // digits: 0xe9 becomes \xe9, without sign extension.
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string printable(const std::string& text)
{
    std::size_t end = text.size();
    // Only the newlines at the end go; one inside the text is still shown as \n.
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    return escaped(text.substr(0, end));
}

std::string xml_text(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Control bytes are not allowed in XML 1.0.
            if (c < 0x20 && c != '\t')
                out += '?';
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}
