#include "model/spread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include <ini.h>

#include "base/files.h"
#include "model/battery_internal.h"

using namespace battery_internal;

namespace {

// Each quantity's range: a factor within the battery file's range of its
// ageing factor, an offset within a volt.
const spread_quantity_info QUANTITIES[SPREAD_QUANTITIES] = {
    {"resistance_scale", "", 0.1, 10},
    {"capacity_scale", "", 0.01, 2},
    {"led_vf_offset_mv", "mV", -1000, 1000},
    {"vf_factory_error_mv", "mV", -1000, 1000},
};

// inih reads at most INI_MAX_LINE bytes at a time, the line end and the
// terminating NUL included.
static_assert(SPREAD_LINE_MAX_CHARS + 3 <= INI_MAX_LINE, "a spread file line must fit inih's line buffer");

const char* kind_name(spread_kind k)
{
    return k == spread_kind::uniform ? "uniform" : "normal";
}

std::string range_text(const spread_quantity_info& q)
{
    return number_text(q.min) + " to " + number_text(q.max) + (q.unit[0] != '\0' ? std::string(" ") + q.unit : "");
}

// The problems of one distribution of a quantity, each a reason.
std::vector<std::string> distribution_problems(const spread_quantity_info& q, const spread_distribution& d)
{
    std::vector<std::string> out;
    auto within = [&](double v) { return std::isfinite(v) && v >= q.min && v <= q.max; };
    auto check = [&](const char* key, double v) {
        if (!within(v))
            out.push_back(std::string("out of range: ") + key + " = " + number_text(v) + " is not within " +
                          range_text(q));
    };
    check("min", d.min);
    check("max", d.max);
    if (d.kind == spread_kind::normal) {
        check("mean", d.mean);
        const double widest = q.max - q.min;
        if (!(std::isfinite(d.sd) && d.sd >= 0 && d.sd <= widest))
            out.push_back("out of range: sd = " + number_text(d.sd) + " is not within 0 to " + number_text(widest));
    }
    if (!out.empty())
        return out;
    if (d.min > d.max)
        out.push_back("min " + number_text(d.min) + " is above max " + number_text(d.max));
    else if (d.kind == spread_kind::normal && (d.mean < d.min || d.mean > d.max))
        out.push_back("the mean " + number_text(d.mean) + " is outside the limits " + number_text(d.min) + " to " +
                      number_text(d.max) + ": the limits screen the units at either side of it");
    return out;
}

// --- The file's reader -------------------------------------------------------------

enum line_kind : char { LINE_BLANK, LINE_SECTION, LINE_BAD_SECTION, LINE_OTHER, LINE_COLON };

// One key as given: its value and line.
struct given {
    std::string value;
    int line = 0;
};

struct reader {
    std::string file;
    const std::string* text = nullptr;
    std::size_t pos = 0;
    int line = 0;
    std::vector<line_kind> kinds; // by line - 1
    std::vector<char> handled;    // by line - 1
    int section = -1;             // the quantity of the header last read; -1 none
    bool ignore_keys = false;     // an unknown section or one given twice
    int section_line[SPREAD_QUANTITIES] = {};
    std::map<std::string, given> keys[SPREAD_QUANTITIES];
    std::vector<battery_error> errors;
};

void fail(reader* R, int line, const std::string& reason)
{
    if (R->errors.size() + 1 < BATTERY_ERRORS_MAX)
        R->errors.push_back({R->file, line, reason});
    else if (R->errors.size() + 1 == BATTERY_ERRORS_MAX)
        R->errors.push_back(
            {R->file, 0, "more problems follow; only the first " + std::to_string(BATTERY_ERRORS_MAX - 1) + " are shown"});
}

int quantity_of(const std::string& name)
{
    for (int q = 0; q < SPREAD_QUANTITIES; ++q)
        if (name == QUANTITIES[q].name)
            return q;
    return -1;
}

std::string sections_text()
{
    std::string s;
    for (int q = 0; q < SPREAD_QUANTITIES; ++q)
        s += std::string(q == 0 ? "" : ", ") + "[" + QUANTITIES[q].name + "]";
    return s;
}

// inih's reader: one whole line at a time, its leading blanks removed (so no
// line continues the one before), a byte-order mark dropped; notes what each
// line is and which section it opens.
char* read_line(char* buf, int size, void* user)
{
    reader* R = static_cast<reader*>(user);
    const std::string& t = *R->text;
    if (R->pos >= t.size())
        return nullptr;
    if (R->pos == 0 && t.compare(0, 3, "\xEF\xBB\xBF") == 0)
        R->pos = 3;
    std::size_t end = t.find('\n', R->pos);
    end = end == std::string::npos ? t.size() : end + 1;
    std::size_t start = R->pos;
    R->pos = end;
    while (start < end && (t[start] == ' ' || t[start] == '\t'))
        ++start;
    const std::size_t len = std::min(end - start, static_cast<std::size_t>(size - 1)); // lines were checked to fit
    std::memcpy(buf, t.data() + start, len);
    buf[len] = '\0';
    ++R->line;

    std::string s(buf, len);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    line_kind kind = LINE_OTHER;
    if (s.empty() || s[0] == '#' || s[0] == ';') {
        kind = LINE_BLANK;
    } else if (s[0] != '[') {
        const std::size_t colon = s.find(':'), equals = s.find('=');
        if (colon != std::string::npos && (equals == std::string::npos || colon < equals))
            kind = LINE_COLON;
    } else {
        // The name ends at the first ']', as inih reads it; a ';' after a
        // blank before it starts a comment, and then the header has no end.
        std::size_t close = std::string::npos;
        for (std::size_t k = 1; k < s.size(); ++k) {
            if (s[k] == ']') {
                close = k;
                break;
            }
            if (s[k] == ';' && (s[k - 1] == ' ' || s[k - 1] == '\t'))
                break;
        }
        R->section = -1;
        R->ignore_keys = true;
        if (close == std::string::npos) {
            kind = LINE_BAD_SECTION;
        } else {
            kind = LINE_SECTION;
            const std::string name = s.substr(1, close - 1);
            const int q = quantity_of(name);
            if (q < 0)
                fail(R, R->line, "unknown section [" + name + "]; the sections are " + sections_text());
            else if (R->section_line[q] != 0)
                fail(R, R->line,
                     "section [" + name + "] given twice (first on line " + std::to_string(R->section_line[q]) + ")");
            else {
                R->section_line[q] = R->line;
                R->section = q;
                R->ignore_keys = false;
            }
        }
    }
    R->kinds.push_back(kind);
    R->handled.push_back(0);
    return buf;
}

int on_key(void* user, const char* section_c, const char* name_c, const char* value_c)
{
    reader* R = static_cast<reader*>(user);
    if (R->line >= 1)
        R->handled[static_cast<std::size_t>(R->line - 1)] = 1;
    if (R->line >= 1 && R->kinds[static_cast<std::size_t>(R->line - 1)] == LINE_COLON)
        return 1; // reported with the lines inih did not take
    const std::string key = name_c, value = value_c != nullptr ? value_c : "";
    if (section_c[0] == '\0') {
        fail(R, R->line, "key " + key + " is outside any section; it belongs under one of " + sections_text());
        return 1;
    }
    if (R->ignore_keys || R->section < 0)
        return 1; // the section's header has been reported
    static const char* const KEYS[] = {"distribution", "mean", "sd", "min", "max"};
    if (std::find_if(std::begin(KEYS), std::end(KEYS), [&](const char* k) { return key == k; }) == std::end(KEYS)) {
        fail(R, R->line, "unknown key " + key + " in [" + QUANTITIES[R->section].name +
                             "]; its keys are distribution, mean, sd, min, max");
        return 1;
    }
    auto& keys = R->keys[R->section];
    auto seen = keys.find(key);
    if (seen != keys.end()) {
        fail(R, R->line, "key " + key + " given twice in [" + QUANTITIES[R->section].name + "] (first on line " +
                             std::to_string(seen->second.line) + ")");
        return 1;
    }
    keys[key] = {value, R->line};
    return 1;
}

// One section's distribution from its keys; false when a problem was reported.
bool section_distribution(reader* R, int q, spread_distribution* d)
{
    const spread_quantity_info& info = QUANTITIES[q];
    const auto& keys = R->keys[q];
    const int header = R->section_line[q];
    const std::string sec = std::string("[") + info.name + "]";
    auto it = keys.find("distribution");
    if (it == keys.end()) {
        fail(R, header, sec + " names no distribution: give distribution = normal or distribution = uniform");
        return false;
    }
    if (it->second.value != "normal" && it->second.value != "uniform") {
        fail(R, it->second.line, "unknown distribution \"" + it->second.value + "\"; it is normal or uniform");
        return false;
    }
    spread_distribution out;
    out.kind = it->second.value == "uniform" ? spread_kind::uniform : spread_kind::normal;
    out.min = info.min;
    out.max = info.max;
    bool ok = true;
    auto number = [&](const char* key, double* to) {
        auto k = keys.find(key);
        if (k == keys.end())
            return false;
        std::string why;
        if (!parse_number(k->second.value, to, &why)) {
            fail(R, k->second.line, why);
            ok = false;
        }
        return true;
    };
    if (out.kind == spread_kind::uniform) {
        for (const char* key : {"mean", "sd"})
            if (auto k = keys.find(key); k != keys.end()) {
                fail(R, k->second.line, std::string("a uniform distribution has no ") + key + ": give min and max");
                ok = false;
            }
        const bool has_min = number("min", &out.min), has_max = number("max", &out.max);
        if (!has_min || !has_max) {
            fail(R, header, sec + " is uniform: give both min and max");
            return false;
        }
    } else {
        const bool has_mean = number("mean", &out.mean), has_sd = number("sd", &out.sd);
        number("min", &out.min);
        number("max", &out.max);
        if (!has_mean || !has_sd) {
            fail(R, header, sec + " is normal: give its mean and sd (min and max are optional)");
            return false;
        }
    }
    if (!ok)
        return false;
    for (const std::string& p : distribution_problems(info, out)) {
        fail(R, header, sec + " " + p);
        ok = false;
    }
    if (ok)
        *d = out;
    return ok;
}

} // namespace

const spread_quantity_info& spread_info(int quantity)
{
    return QUANTITIES[quantity];
}

production_spread spread_default()
{
    production_spread s;
    s.d[SPREAD_RESISTANCE_SCALE] = {spread_kind::normal, 1, 0.05, 0.85, 1.25};
    s.d[SPREAD_CAPACITY_SCALE] = {spread_kind::normal, 1, 0.015, 0.95, 1.03};
    s.d[SPREAD_LED_VF_OFFSET_MV] = {spread_kind::uniform, 0, 0, -150, 150};
    s.d[SPREAD_VF_FACTORY_ERROR_MV] = {spread_kind::normal, 0, 10, -30, 30};
    return s;
}

std::vector<battery_error> spread_check(const production_spread& spread)
{
    std::vector<battery_error> out;
    for (int q = 0; q < SPREAD_QUANTITIES; ++q) {
        const spread_distribution& d = spread.d[q];
        if (d.kind != spread_kind::normal && d.kind != spread_kind::uniform) {
            out.push_back({"", 0, std::string("[") + QUANTITIES[q].name + "] has no known distribution"});
            continue;
        }
        for (const std::string& p : distribution_problems(QUANTITIES[q], d))
            out.push_back({"", 0, std::string("[") + QUANTITIES[q].name + "] " + p});
    }
    return out;
}

bool spread_load_text(const std::string& text, const std::string& file, production_spread* spread,
                      std::vector<battery_error>* errors)
{
    std::vector<battery_error> discard;
    if (errors == nullptr)
        errors = &discard;
    if (spread == nullptr)
        return false;
    if (text.size() > SPREAD_FILE_MAX_BYTES) {
        errors->push_back({file, 0, "larger than " + std::to_string(SPREAD_FILE_MAX_BYTES) + " bytes"});
        return false;
    }
    // inih must see whole lines of text.
    int line = 1;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k < text.size() && text[k] == '\0') {
            errors->push_back({file, line, "holds a NUL byte: not a text file"});
            return false;
        }
        if (k == text.size() || text[k] == '\n') {
            std::size_t len = k - start;
            if (len > 0 && text[k - 1] == '\r')
                --len;
            if (len > SPREAD_LINE_MAX_CHARS) {
                errors->push_back(
                    {file, line, "the line is longer than " + std::to_string(SPREAD_LINE_MAX_CHARS) + " characters"});
                return false;
            }
            ++line;
            start = k + 1;
        }
    }

    reader R;
    R.file = file;
    R.text = &text;
    const int rc = ini_parse_stream(read_line, &R, on_key, &R);
    for (std::size_t k = 0; k < R.kinds.size(); ++k) {
        const int n = static_cast<int>(k + 1);
        if (R.kinds[k] == LINE_BAD_SECTION)
            fail(&R, n, "a section header without its closing ]");
        else if (R.kinds[k] == LINE_OTHER && !R.handled[k])
            fail(&R, n, "neither a [section] header nor a key = value line");
        else if (R.kinds[k] == LINE_COLON)
            fail(&R, n, "not a key = value line: a ':' does not separate a key from its value; write key = value");
    }
    if (rc < 0)
        fail(&R, 0, "the INI reader failed");

    // The sections' distributions once every line reads as one.
    production_spread out = spread_default();
    for (int q = 0; q < SPREAD_QUANTITIES && R.errors.empty(); ++q)
        if (R.section_line[q] != 0)
            section_distribution(&R, q, &out.d[q]);
    std::stable_sort(R.errors.begin(), R.errors.end(), [](const battery_error& a, const battery_error& b) {
        auto key = [](const battery_error& e) { return e.line > 0 ? e.line : std::numeric_limits<int>::max(); };
        return key(a) < key(b);
    });
    if (!R.errors.empty()) {
        errors->insert(errors->end(), R.errors.begin(), R.errors.end());
        return false;
    }
    *spread = out;
    return true;
}

bool spread_load_file(const std::string& path, production_spread* spread, std::vector<battery_error>* errors)
{
    std::vector<battery_error> discard;
    if (errors == nullptr)
        errors = &discard;
    file_read_result f = file_read(path, SPREAD_FILE_MAX_BYTES);
    std::string why;
    switch (f.problem) {
    case file_problem::none: break;
    case file_problem::cannot_open:
    case file_problem::link: why = std::string("cannot open: ") + std::strerror(f.error); break;
    case file_problem::cannot_stat:
    case file_problem::cannot_read: why = std::string("cannot read: ") + std::strerror(f.error); break;
    case file_problem::folder: why = "not a regular file (a directory)"; break;
    case file_problem::not_regular: why = "not a regular file (a device, pipe or socket)"; break;
    case file_problem::too_large: why = "larger than " + std::to_string(SPREAD_FILE_MAX_BYTES) + " bytes"; break;
    }
    if (f.problem != file_problem::none) {
        errors->push_back({path, 0, why});
        return false;
    }
    return spread_load_text(f.bytes, path, spread, errors);
}

std::string spread_write_ini(const production_spread& spread)
{
    static const char* const WHAT[SPREAD_QUANTITIES] = {
        "the cell's R0, R1 and R2 times this, on top of the battery file's ageing",
        "the cell's capacity times this, on top of the battery file's ageing",
        "mV added to every forward voltage of the LED's table: the LED's bin",
        "mV: the factory value the line writes, less the LED's true offset",
    };
    std::string s = "# Production spread: how the units that leave the line differ from the\n"
                    "# battery file's typical one. normal: mean and sd, truncated to min and max;\n"
                    "# uniform: min to max.\n";
    for (int q = 0; q < SPREAD_QUANTITIES; ++q) {
        const spread_distribution& d = spread.d[q];
        s += std::string("\n# ") + WHAT[q] + "\n[" + QUANTITIES[q].name + "]\n";
        s += std::string("distribution = ") + kind_name(d.kind) + "\n";
        if (d.kind == spread_kind::normal)
            s += "mean = " + number_text(d.mean) + "\nsd = " + number_text(d.sd) + "\n";
        s += "min = " + number_text(d.min) + "\nmax = " + number_text(d.max) + "\n";
    }
    return s;
}

bool spread_equal(const production_spread& a, const production_spread& b)
{
    for (int q = 0; q < SPREAD_QUANTITIES; ++q) {
        const spread_distribution &x = a.d[q], &y = b.d[q];
        if (x.kind != y.kind || x.min != y.min || x.max != y.max)
            return false;
        if (x.kind == spread_kind::normal && (x.mean != y.mean || x.sd != y.sd))
            return false;
    }
    return true;
}

namespace {

// The standard normal's lower tail.
double normal_cdf(double x)
{
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

// The standard normal's quantile for 0 < p <= 0.5 and a little beyond:
// Acklam's rational approximation (relative error below 1.2e-9), refined by
// one Halley step on the exact lower tail, which brings it to the
// precision of a double.
double normal_quantile(double p)
{
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    constexpr double P_LOW = 0.02425;
    constexpr double SQRT_2PI = 2.5066282746310002;
    if (!(p > 0))
        return -std::numeric_limits<double>::infinity();
    double x;
    if (p < P_LOW) {
        const double q = std::sqrt(-2 * std::log(p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else {
        const double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    }
    const double e = normal_cdf(x) - p;
    const double u = e * SQRT_2PI * std::exp(x * x / 2);
    return x - u / (1 + x * u / 2);
}

} // namespace

double spread_quantile(const spread_distribution& d, double u)
{
    if (d.kind == spread_kind::uniform)
        return std::clamp(d.min + u * (d.max - d.min), d.min, d.max);
    if (!(d.sd > 0))
        return d.mean;
    // The probability below the lower limit and above the upper one; the
    // quantile is taken from whichever tail is nearer, so that neither
    // loses its precision to 1 - p.
    const double below = normal_cdf((d.min - d.mean) / d.sd), above = normal_cdf((d.mean - d.max) / d.sd);
    const double mass = 1 - below - above;
    const double p = below + u * mass;
    const double z = p <= 0.5 ? normal_quantile(p) : -normal_quantile(above + (1 - u) * mass);
    return std::clamp(d.mean + d.sd * z, d.min, d.max);
}

std::vector<spread_unit> spread_draw(const production_spread& spread, std::size_t units, uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::vector<spread_unit> out(units);
    for (spread_unit& unit : out)
        for (int q = 0; q < SPREAD_QUANTITIES; ++q) {
            // 53 random bits, centred in their interval: strictly within (0, 1).
            const double u = (static_cast<double>(engine() >> 11) + 0.5) * 0x1p-53;
            unit.v[q] = spread_quantile(spread.d[q], u);
        }
    return out;
}

battery_model spread_unit_model(const battery_model& typical, const spread_unit& unit)
{
    battery_model m = typical;
    m.resistance_scale *= unit.v[SPREAD_RESISTANCE_SCALE];
    m.capacity_scale *= unit.v[SPREAD_CAPACITY_SCALE];
    for (std::vector<double>& row : m.led_vf.vf_mv)
        for (double& vf : row)
            vf += unit.v[SPREAD_LED_VF_OFFSET_MV];
    return m;
}

uint16_t spread_factory_mv(uint16_t typical_mv, const spread_unit& unit)
{
    const double v = std::round(typical_mv + unit.v[SPREAD_LED_VF_OFFSET_MV] + unit.v[SPREAD_VF_FACTORY_ERROR_MV]);
    return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
}

std::optional<spread_interval> spread_wilson(std::size_t k, std::size_t n, double z)
{
    if (n == 0 || k > n)
        return std::nullopt;
    const double nn = static_cast<double>(n), p = static_cast<double>(k) / nn, z2 = z * z;
    const double denominator = 1 + z2 / nn;
    const double centre = (p + z2 / (2 * nn)) / denominator;
    const double half = z * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn)) / denominator;
    spread_interval i;
    i.low = k == 0 ? 0 : std::max(0.0, centre - half);
    i.high = k == n ? 1 : std::min(1.0, centre + half);
    return i;
}
