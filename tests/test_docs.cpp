// docs/calibration-file.md against the library's loader: the same keys, in
// the same order, with the widths and signedness the loader really applies.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaded.h"

using namespace gbtest;

namespace {

struct doc_row {
    std::string key;
    std::string width; // "unsigned 8-bit", "signed conversion, unsigned 8-bit", ...
};

std::vector<doc_row> documented_keys()
{
    std::ifstream in(std::string(GB_SOURCE_DIR) + "/docs/calibration-file.md");
    std::vector<doc_row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| `", 0) != 0)
            continue;
        std::vector<std::string> cells;
        std::stringstream s(line.substr(1));
        for (std::string cell; std::getline(s, cell, '|');) {
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[2]});
    }
    return rows;
}

// The value the loader should hold for a token, by the documented width.
std::string expected_held(const std::string& width, bool negative_huge)
{
    bool signed_conversion = width.rfind("signed", 0) == 0;
    bool signed_field = signed_conversion && width.find("unsigned") == std::string::npos;
    int bits = std::stoi(width.substr(width.rfind(' ') + 1));
    // "-1": all bits set. "-99999999999999999999": the unsigned conversion
    // clamps to all bits set, the signed one to INT64_MIN (low bits 0).
    bool all_ones = !negative_huge || !signed_conversion;
    if (signed_field)
        return all_ones ? "-1" : bits == 64 ? "-9223372036854775808" : "0";
    if (!all_ones)
        return "0";
    return bits == 64 ? "18446744073709551615" : std::to_string((uint64_t{1} << bits) - 1);
}

// Echo lines of a load: key label (as the loader names it) and value held.
std::vector<std::pair<std::string, std::string>> echoes()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const LogLine& l : load_lines()) {
        auto set = l.text.find(" set to");
        if (set == std::string::npos)
            continue;
        auto start = l.text.rfind(' ', set - 1);
        std::string key = l.text.substr(start == std::string::npos ? 0 : start + 1,
                                        set - (start == std::string::npos ? 0 : start + 1));
        auto v = l.text.find_first_of("-0123456789", set);
        auto v_end = l.text.find_first_not_of("-0123456789", v);
        out.emplace_back(key == "indicator_level" ? "if_indicator_level" : key, l.text.substr(v, v_end - v));
    }
    return out;
}

} // namespace

TEST(Docs, CalibrationKeyTableMatchesTheLoader)
{
    const std::vector<doc_row> rows = documented_keys();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(CALCPARAM_KEY_COUNT));
    // The library's key table, key by key: name, width and signedness.
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i) {
        const calcparam_key& k = CALCPARAM_KEYS[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(rows[i].key, k.name);
        std::string width = std::string(k.held_signed ? "signed " : "unsigned ") + std::to_string(k.bits) + "-bit";
        if (k.parse_signed && !k.held_signed)
            width = "signed conversion, " + width;
        EXPECT_EQ(rows[i].width, width);
    }
    for (bool negative_huge : {false, true}) {
        SCOPED_TRACE(negative_huge ? "-99999999999999999999" : "-1");
        Phone phone;
        std::string text;
        for (const doc_row& r : rows)
            text += r.key + " = " + (r.key == "debug_log" ? "1" : negative_huge ? "-99999999999999999999" : "-1") + "\n";
        phone.calibration_text(text);
        run_loaded(phone, [&](const Lib&) {
            auto held = echoes();
            // Every key echoed, in the documented order (debug_log last, set to 1).
            ASSERT_EQ(held.size(), rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                SCOPED_TRACE(rows[i].key);
                EXPECT_EQ(held[i].first, rows[i].key);
                if (rows[i].key != "debug_log") {
                    EXPECT_EQ(held[i].second, expected_held(rows[i].width, negative_huge)) << rows[i].width;
                }
            }
        });
    }
}
