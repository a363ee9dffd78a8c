#include "model/spread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include <ini.h>

#include "model/battery_internal.h"
#include "model/ini_reading.h"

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

// One key as given: its value and line.
struct given {
    std::string value;
    int line = 0;
};

// A spread file being read: its lines as inih is handed them, the keys of
// each quantity's section and what was wrong with it.
struct reader {
    std::string file;
    ini_feed feed;
    int section = -1;             // the quantity of the header last read; -1 none
    bool ignore_keys = false;     // an unknown section or one given twice
    int section_line[SPREAD_QUANTITIES] = {};
    std::map<std::string, given> keys[SPREAD_QUANTITIES];
    std::vector<battery_error> errors;
};

// A problem of the file at a line (0: the whole file).
void add_file_error(reader* R, int line, const std::string& reason)
{
    add_error_capped(&R->errors, {R->file, line, reason});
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

// inih's reader: hands it one whole line at a time (ini_reading.h) and opens
// the quantity's section a header names, unless it is unknown or given
// twice.
char* feed_spread_line(char* buf, int size, void* user)
{
    reader* R = static_cast<reader*>(user);
    std::string name;
    if (!feed_line(&R->feed, buf, size, &name))
        return nullptr;
    const line_kind kind = R->feed.kinds.back();
    if (kind != LINE_SECTION && kind != LINE_BAD_SECTION)
        return buf;
    R->section = -1;
    R->ignore_keys = true;
    if (kind == LINE_BAD_SECTION)
        return buf;
    const int line = R->feed.line;
    const int q = quantity_of(name);
    if (q < 0) {
        add_file_error(R, line, "unknown section [" + name + "]; the sections are " + sections_text());
    } else if (R->section_line[q] != 0) {
        add_file_error(R, line,
                       "section [" + name + "] given twice (first on line " + std::to_string(R->section_line[q]) + ")");
    } else {
        R->section_line[q] = line;
        R->section = q;
        R->ignore_keys = false;
    }
    return buf;
}

// inih's handler: one key = value of the section last opened, kept with
// its line until the section's distribution is read.
int take_key(void* user, const char* section_c, const char* name_c, const char* value_c)
{
    reader* R = static_cast<reader*>(user);
    if (!key_line_to_read(&R->feed))
        return 1;
    const int line = R->feed.line;
    const std::string key = name_c, value = value_c != nullptr ? value_c : "";
    if (section_c[0] == '\0') {
        add_file_error(R, line, "key " + key + " is outside any section; it belongs under one of " + sections_text());
        return 1;
    }
    if (R->ignore_keys || R->section < 0)
        return 1; // the section's header has been reported
    static const char* const KEYS[] = {"distribution", "mean", "sd", "min", "max"};
    if (std::find_if(std::begin(KEYS), std::end(KEYS), [&](const char* k) { return key == k; }) == std::end(KEYS)) {
        add_file_error(R, line, "unknown key " + key + " in [" + QUANTITIES[R->section].name +
                                    "]; its keys are distribution, mean, sd, min, max");
        return 1;
    }
    auto& keys = R->keys[R->section];
    auto seen = keys.find(key);
    if (seen != keys.end()) {
        add_file_error(R, line, "key " + key + " given twice in [" + QUANTITIES[R->section].name +
                                    "] (first on line " + std::to_string(seen->second.line) + ")");
        return 1;
    }
    keys[key] = {value, line};
    return 1;
}

std::string section_name(int q)
{
    return std::string("[") + QUANTITIES[q].name + "]";
}

// The number a section's key gives: false when the section does not give
// the key; a bad number is reported and clears *numbers_ok.
bool section_number(reader* R, int q, const char* key, double* to, bool* numbers_ok)
{
    auto k = R->keys[q].find(key);
    if (k == R->keys[q].end())
        return false;
    std::string why;
    if (!parse_number(k->second.value, to, &why)) {
        add_file_error(R, k->second.line, why);
        *numbers_ok = false;
    }
    return true;
}

// The distribution a section names; false when it names none it knows
// (reported).
bool section_kind(reader* R, int q, spread_kind* kind)
{
    const auto& keys = R->keys[q];
    auto it = keys.find("distribution");
    if (it == keys.end()) {
        add_file_error(R, R->section_line[q],
                       section_name(q) +
                           " names no distribution: give distribution = normal or distribution = uniform");
        return false;
    }
    if (it->second.value != "normal" && it->second.value != "uniform") {
        add_file_error(R, it->second.line,
                       "unknown distribution \"" + it->second.value + "\"; it is normal or uniform");
        return false;
    }
    *kind = it->second.value == "uniform" ? spread_kind::uniform : spread_kind::normal;
    return true;
}

// A uniform distribution's min and max, both given; mean and sd refused.
// false when a key it needs is missing (reported).
bool read_uniform_keys(reader* R, int q, spread_distribution* d, bool* numbers_ok)
{
    for (const char* key : {"mean", "sd"})
        if (auto k = R->keys[q].find(key); k != R->keys[q].end()) {
            add_file_error(R, k->second.line,
                           std::string("a uniform distribution has no ") + key + ": give min and max");
            *numbers_ok = false;
        }
    const bool has_min = section_number(R, q, "min", &d->min, numbers_ok),
               has_max = section_number(R, q, "max", &d->max, numbers_ok);
    if (!has_min || !has_max) {
        add_file_error(R, R->section_line[q], section_name(q) + " is uniform: give both min and max");
        return false;
    }
    return true;
}

// A normal distribution's mean and sd, and its min and max if given. false
// when a key it needs is missing (reported).
bool read_normal_keys(reader* R, int q, spread_distribution* d, bool* numbers_ok)
{
    const bool has_mean = section_number(R, q, "mean", &d->mean, numbers_ok),
               has_sd = section_number(R, q, "sd", &d->sd, numbers_ok);
    section_number(R, q, "min", &d->min, numbers_ok);
    section_number(R, q, "max", &d->max, numbers_ok);
    if (!has_mean || !has_sd) {
        add_file_error(R, R->section_line[q],
                       section_name(q) + " is normal: give its mean and sd (min and max are optional)");
        return false;
    }
    return true;
}

// One section's distribution from its keys; false when a problem was reported.
bool section_distribution(reader* R, int q, spread_distribution* d)
{
    const spread_quantity_info& info = QUANTITIES[q];
    spread_distribution out;
    if (!section_kind(R, q, &out.kind))
        return false;
    out.min = info.min;
    out.max = info.max;
    bool numbers_ok = true;
    const bool keys_given = out.kind == spread_kind::uniform ? read_uniform_keys(R, q, &out, &numbers_ok)
                                                             : read_normal_keys(R, q, &out, &numbers_ok);
    if (!keys_given || !numbers_ok)
        return false;
    bool ok = true;
    for (const std::string& p : distribution_problems(info, out)) {
        add_file_error(R, R->section_line[q], section_name(q) + " " + p);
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
            out.push_back({"", 0, section_name(q) + " has no known distribution"});
            continue;
        }
        for (const std::string& p : distribution_problems(QUANTITIES[q], d))
            out.push_back({"", 0, section_name(q) + " " + p});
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
    // inih must see whole lines of text; the first problem is told.
    if (!text_is_whole_lines(text, SPREAD_LINE_MAX_CHARS, [&](int line, const std::string& reason) {
            errors->push_back({file, line, reason});
            return false;
        }))
        return false;

    reader R;
    R.file = file;
    R.feed.text = &text;
    const int rc = ini_parse_stream(feed_spread_line, &R, take_key, &R);
    report_untaken_lines(R.feed, R.file, &R.errors);
    if (rc < 0)
        add_file_error(&R, 0, "the INI reader failed");

    // The sections' distributions once every line reads as one.
    production_spread out = spread_default();
    for (int q = 0; q < SPREAD_QUANTITIES && R.errors.empty(); ++q)
        if (R.section_line[q] != 0)
            section_distribution(&R, q, &out.d[q]);
    sort_by_line(&R.errors);
    if (!R.errors.empty()) {
        errors->insert(errors->end(), R.errors.begin(), R.errors.end());
        return false;
    }
    *spread = out;
    return true;
}

bool spread_load_file(const std::string& path, production_spread* spread, std::vector<battery_error>* errors)
{
    std::string bytes;
    return read_file_whole(path, SPREAD_FILE_MAX_BYTES, &bytes, errors) &&
           spread_load_text(bytes, path, spread, errors);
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
