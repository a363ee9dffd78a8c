// Text from files, logs and the command line made safe to show on a
// terminal, a byte at a time.
#ifndef GLINTBEACON_TOOL_ESCAPE_H
#define GLINTBEACON_TOOL_ESCAPE_H

#include <string>

// Printable ASCII as it is, a backslash doubled, tab, CR and LF as \t \r
// \n, and every other byte (control bytes, DEL, 0x80 and above) as \xNN.
std::string escaped(const std::string& bytes);
// A log line without its trailing newlines, escaped.
std::string printable(const std::string& text);
// Text made safe inside an XML element or attribute: markup characters as
// entities, and a control byte, which XML 1.0 does not allow, as '?'.
std::string xml_text(const std::string& text);

#endif
