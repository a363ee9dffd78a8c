// A calibration file read line by line as the library's loader reads it,
// and everything in it that changes what it means or will mislead the
// flash-current calculation. The key table, the widths and the signedness
// all come from the library's own CALCPARAM_KEYS; this reading adds what the
// loader does not tell: line numbers, skipped lines, the pieces of a long
// line, the line that ends a load, and the value every line leaves held.
//
// The reading is a function of the file's bytes and of the library's own
// verdict on them (a load in a fresh library): nothing here touches a file.
#ifndef GLINTBEACON_TOOL_CALIBRATION_CHECK_H
#define GLINTBEACON_TOOL_CALIBRATION_CHECK_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glintbeacon.h>

#include "phone/library.h"

// A calibration file is a few kilobytes; a file larger than this is not one
// and is refused before it is read.
constexpr std::size_t CALIBRATION_FILE_MAX = std::size_t{1} << 20;

struct calibration_finding {
    int line = 0;        // 1-based; 0: the file as a whole
    bool error = false;  // else a warning
    std::string key;     // the calibration key it is about, or ""
    std::string message; // printable as it is: the file's bytes escaped
};

// What a fresh library made of the file.
struct calibration_verdict {
    bool valid = false;
    std::vector<log_line> load_log;
    // When valid: the record it holds (flashledcalc_get_params) and the
    // indicator level held beside it.
    std::optional<struct flashledcalc_params> record;
    std::optional<uint64_t> indicator_level;
};

struct calibration_findings {
    // The file's form first (byte-order mark, line ends), then line by
    // line, then what holds for the file as a whole (missing keys).
    std::vector<calibration_finding> findings;
    int errors = 0;
    int warnings = 0;
    std::string library_failure; // the load's first error line, escaped; "" when valid
};

calibration_findings calibration_check(const std::string& bytes, const calibration_verdict& verdict);

// "1 error", "2 warnings".
std::string count_text(int count, const char* singular);

#endif
